/*
 * Implements the memory-controller regions. Each initialisation block stores its words and logs
 * every write. The calibration word counts its own reads and reports one ready bit per controller
 * once enough polls have passed. Each test engine is a small state machine driven by command and
 * configuration writes. InstallMemoryControllers creates one initialisation block and one engine
 * per controller as indirect regions, plus one shared calibration word in the AXI block, and
 * returns shared pointers so tests can arm faults and inspect the logs.
 */
#include "veva/sim_board/sim_memc.h"

#include <stdexcept>

namespace veva {

namespace {

constexpr uint32_t kCommand = 0x00;
constexpr uint32_t kConfig = 0x04;
constexpr uint32_t kStatus = 0x60;
constexpr uint32_t kErrorCount = 0x64;
constexpr uint32_t kAddressHigh = 0x6C;
constexpr uint32_t kAddressLow = 0x70;
constexpr uint32_t kLevel = 0xBC;
constexpr uint32_t kConfigReset = 0x800;
constexpr uint32_t kConfigFifoStep = 0x40000;
constexpr uint32_t kStatusDone = 1;
constexpr uint32_t kRegNumMemc = 0x800C;
constexpr unsigned kMaxControllers = 4;

}  // namespace

// at() throws for an offset past the 16-byte block; offset 0x10 would be index 4, one beyond the
// four words.
uint32_t SimMemcInit::Read(uint32_t offset) { return m_words.at(offset / 4); }

void SimMemcInit::Write(uint32_t offset, uint32_t value) {
  m_words.at(offset / 4) = value;
  writes.emplace_back(offset, value);
}

uint32_t SimMemcCalibration::Read(uint32_t) {
  ++m_reads;
  // The read is counted before the compare, so with pollsToCalibrate 2, reads 1 and 2 return 0 and
  // read 3 returns the bits; with 0 the first read already shows them. For 3 controllers with
  // controller 1 set never to calibrate, the bits are 0b101.
  if (m_reads <= m_polls) return 0;
  uint32_t bits = 0;
  for (unsigned c = 0; c < m_controllers; ++c) {
    if (m_never.count(c) == 0) bits |= 1u << c;
  }
  return bits;
}

uint32_t SimMemcTestEngine::Read(uint32_t offset) {
  switch (offset) {
    case kCommand:
      return m_command;
    case kConfig:
      return m_config;
    case kStatus:
      return m_status;
    case kErrorCount:
      return m_errorCount;
    case kLevel:
      return static_cast<uint32_t>(fifo.size());
    default:
      break;
  }
  // Entry registers answer only after the first FIFO step, and read 0 once the index has passed
  // the last entry.
  if (!m_fifoStarted || m_fifoIndex >= fifo.size()) return 0;
  const FifoEntry& e = fifo[m_fifoIndex];
  if (offset == kAddressHigh) return e.addressHigh;
  if (offset == kAddressLow) return e.addressLow;
  for (unsigned i = 0; i < kWords; ++i) {
    // Words 0-8 sit in two runs (read-back from 0x74, expected from 0x98); words 9-15 alternate at
    // 8-byte spacing, e.g. i = 9 gives read-back 0x7C + 0x48 = 0xC4 and expected 0x78 + 0x48 =
    // 0xC0.
    if (offset == (i < 9 ? 0x74 + 4 * i : 0x7C + 8 * i)) return e.readback[i];
    if (offset == (i < 9 ? 0x98 + 4 * i : 0x78 + 8 * i)) return e.expected[i];
  }
  return 0;
}

void SimMemcTestEngine::Write(uint32_t offset, uint32_t value) {
  if (offset == kConfig) {
    if (value == kConfigFifoStep) {
      // The first step only starts the FIFO at entry 0; each later step advances one entry, so
      // reading entry n takes n + 1 steps.
      if (m_fifoStarted) ++m_fifoIndex;
      m_fifoStarted = true;
    } else if (value == kConfigReset) {
      m_command = 0;
      m_config = m_stuckReset ? kConfigReset : 0;
    } else {
      m_config = value;
    }
    return;
  }
  if (offset == kCommand) Start(value);
}

void SimMemcTestEngine::Start(uint32_t command) {
  m_command = command;
  switch (command) {
    case 0:
      // Stopping ends a continuous run.
      m_status = m_neverDone ? 0 : kStatusDone | (m_status & ~kStatusDone);
      break;
    case 1:
      continuousRuns.push_back(m_config);
      // A continuous run reports the armed error bits without the done bit and consumes the
      // arming; done appears only on stop.
      m_status = m_errorStatus;
      m_errorStatus = 0;
      break;
    case 2: {
      singleRuns.push_back(m_config);
      m_errorCount = 0;
      // Runs count from 1: after the push, singleRuns.size() is this run's ordinal, so
      // ErrorsInSingleRun(2, 5) gives a count of 5 on the second single run only; with two entries
      // for one run, the later one wins.
      for (const auto& [run, errors] : m_errorRuns) {
        if (run == singleRuns.size()) m_errorCount = errors;
      }
      m_status = m_neverDone ? 0 : kStatusDone | m_errorStatus;
      m_errorStatus = 0;
      break;
    }
    default:
      break;
  }
}

SimMemoryControllers InstallMemoryControllers(SimCard& card, unsigned count, unsigned pollsToCalibrate) {
  // The check comes before any change, so an invalid count leaves the card untouched.
  if (count > kMaxControllers) throw std::invalid_argument("at most 4 memory controllers");
  SimMemoryControllers out;
  const uint32_t block = card.Layout().axiBlockBase;
  card.SetWord(block + kRegNumMemc, count);
  for (unsigned c = 0; c < count; ++c) {
    out.init.push_back(std::make_shared<SimMemcInit>());
    // Controller 2 gets its initialisation block at 0x22000000 and its engine at 0x20200000 | (2
    // << 24) = 0x22200000, since | binds looser than <<.
    card.AddIndirectRegion(SimMemcInit::kBase + c * SimMemcInit::kStride, SimMemcInit::kSize, out.init.back());
    out.engines.push_back(std::make_shared<SimMemcTestEngine>());
    card.AddIndirectRegion(SimMemcTestEngine::kBase | c << 24, SimMemcTestEngine::kSize, out.engines.back());
  }
  out.calibration = std::make_shared<SimMemcCalibration>(count, pollsToCalibrate);
  card.AddRegion(block + SimMemcCalibration::kRegister, 4, out.calibration);
  return out;
}

}  // namespace veva
