// The card's memory controllers as the software card answers them: per
// controller c an initialisation block at indirect 0x20000000 + c x
// 0x01000000 and a test engine at (c << 24) | 0x20200000, and the
// calibration word at BAR 0 0x8120 (in the AXI block). InstallMemoryControllers
// puts them on a card and writes the controller count (BAR 0 0x800C).
//
// Initialisation block: 32-bit words that keep what is written (the
// controller reads its set-up back) and a log of the writes in order.
//
// Calibration: bit c of 0x8120 sets once the word has been read
// `pollsToCalibrate` times (the card has no clock: its delay is counted in
// the polls that see it); a controller set never to calibrate keeps its bit
// clear.
//
// Test engine: command 0x00 (0 stop, 1 continuous run, 2 single run),
// configuration 0x04 (0x800 resets the engine: both registers read 0 after
// it; 0x40000 steps the error FIFO and is not kept; any other value is
// kept), status 0x60 (bit 0 done, bits 1-2 error), error count 0x64, FIFO
// level 0xBC and the FIFO entry registers (address 0x6C/0x70, read-back and
// expected words). A single run is done at once and logs its configuration
// word; errors come on demand: an error count for the n-th single run, an
// error status for the next run, an engine that never finishes, a reset
// that does not clear the configuration.
//
// Threads: runs under the card's lock; tests read it between operations.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "veva/sim_board/sim_card.h"

namespace veva {

class SimMemcInit : public SimRegion {
 public:
  static constexpr uint32_t kBase = 0x20000000;
  static constexpr uint32_t kStride = 0x01000000;
  static constexpr uint32_t kSize = 0x10;
  uint32_t Read(uint32_t offset) override;
  void Write(uint32_t offset, uint32_t value) override;
  // (offset, value) of every write, in order.
  std::vector<std::pair<uint32_t, uint32_t>> writes;

 private:
  std::array<uint32_t, kSize / 4> m_words{};
};

class SimMemcCalibration : public SimRegion {
 public:
  static constexpr uint32_t kRegister = 0x8120;
  SimMemcCalibration(unsigned controllers, unsigned pollsToCalibrate)
      : m_controllers(controllers), m_polls(pollsToCalibrate) {}
  uint32_t Read(uint32_t offset) override;
  void Write(uint32_t, uint32_t) override {}
  void NeverCalibrate(unsigned controller) { m_never.insert(controller); }
  [[nodiscard]] unsigned Reads() const { return m_reads; }

 private:
  unsigned m_controllers;
  unsigned m_polls;
  unsigned m_reads = 0;
  std::set<unsigned> m_never;
};

class SimMemcTestEngine : public SimRegion {
 public:
  static constexpr uint32_t kBase = 0x20200000;
  static constexpr uint32_t kSize = 0x100;
  static constexpr unsigned kWords = 16;
  struct FifoEntry {
    uint32_t addressHigh = 0;
    uint32_t addressLow = 0;
    std::array<uint32_t, kWords> readback{};
    std::array<uint32_t, kWords> expected{};
  };
  uint32_t Read(uint32_t offset) override;
  void Write(uint32_t offset, uint32_t value) override;

  // Faults.
  void ErrorsInSingleRun(unsigned run, uint32_t errors) { m_errorRuns.emplace_back(run, errors); }
  void ErrorStatusNextRun(uint32_t statusBits) { m_errorStatus = statusBits; }
  void NeverDone() { m_neverDone = true; }
  void StuckReset() { m_stuckReset = true; }
  std::vector<FifoEntry> fifo;

  // Configuration word of every single run, in order; continuous starts.
  std::vector<uint32_t> singleRuns;
  std::vector<uint32_t> continuousRuns;
  [[nodiscard]] uint32_t Command() const { return m_command; }

 private:
  void Start(uint32_t command);
  uint32_t m_command = 0;
  uint32_t m_config = 0;
  uint32_t m_status = 0;
  uint32_t m_errorCount = 0;
  size_t m_fifoIndex = 0;
  bool m_fifoStarted = false;
  std::vector<std::pair<unsigned, uint32_t>> m_errorRuns;
  uint32_t m_errorStatus = 0;
  bool m_neverDone = false;
  bool m_stuckReset = false;
};

struct SimMemoryControllers {
  std::vector<std::shared_ptr<SimMemcInit>> init;
  std::vector<std::shared_ptr<SimMemcTestEngine>> engines;
  std::shared_ptr<SimMemcCalibration> calibration;
};

// Adds `count` controllers (at most 4) to the card, calibrating after
// `pollsToCalibrate` reads of the calibration word.
SimMemoryControllers InstallMemoryControllers(SimCard& card, unsigned count, unsigned pollsToCalibrate = 0);

}  // namespace veva
