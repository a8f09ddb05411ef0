#include "veva/sim_board/sim_card.h"

#include <algorithm>
#include <cstring>

namespace veva {

namespace {

constexpr unsigned kWordBytes = 4;
constexpr unsigned kWordBits = 32;
constexpr uint32_t kSlotField = 0xFF;
constexpr unsigned kObuffShift = 8;
constexpr unsigned kOdescShift = 16;
// The bits of a control word an engine hands back in its status word: the
// job id, the end mark of bit 31 and the end of job (bit 61).
constexpr uint64_t kEchoedControlBits = (0x7FFFull << 16) | (1ull << 31) | (1ull << 61);
// Status word bit of a descriptor without data; control word bit that makes
// the memory engine read its card memory into the buffer (clear: write the
// buffer into card memory).
constexpr uint64_t kNoDataBit = 1ull << 60;
constexpr uint64_t kFromCardBit = 1ull << 60;
// Bit an unstable status register flips on every read.
constexpr uint32_t kFlickerBit = 1u << 28;
constexpr unsigned kRegisterMask = 0xFFFFF;

uint32_t Low(uint64_t v) { return static_cast<uint32_t>(v); }
uint32_t High(uint64_t v) { return static_cast<uint32_t>(v >> kWordBits); }
uint64_t Join(uint32_t lo, uint32_t hi) { return (uint64_t{hi} << kWordBits) | lo; }

}  // namespace

SimCard::SimCard() : m_cardMemory(kCardMemoryBytes, 0) {}

uint32_t SimCard::Status(Queue& q) {
  uint32_t idescFree = q.idescCapa - static_cast<uint32_t>(q.inputs.size());
  if (q.flushing && q.flushStuck && idescFree > 0) --idescFree;
  uint32_t value = (idescFree & kSlotField) |
                   (((q.obuffCapa - static_cast<uint32_t>(q.obuffs.size())) & kSlotField) << kObuffShift) |
                   ((static_cast<uint32_t>(q.outputs.size()) & kSlotField) << kOdescShift);
  if (q.completed) value |= kStatusCompleted;
  if (q.unstableStatus && (q.statusReads++ & 1u) != 0) value ^= kFlickerBit;
  return value;
}

uint32_t SimCard::QcbRead(unsigned offset) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Queue& q = m_queues[(offset - kQcbBase) / kQcbStride];
  const unsigned reg = offset % kQcbStride;
  if (reg >= kOdesc && reg < kOdesc + kOdescWords * kWordBytes) {
    if (q.outputs.empty()) return 0;
    const OutputDesc& d = q.outputs.front();
    const uint32_t words[kOdescWords] = {Low(d.addr), High(d.addr), d.size, Low(d.flags), High(d.flags)};
    return words[(reg - kOdesc) / kWordBytes];
  }
  switch (reg) {
    case kOdescBufid:
      return q.outputs.empty() ? 0 : q.outputs.front().bufid;
    case kIdescCtrl:
      q.completed = false;
      return q.bogusCompletion ? q.bogusCompletionId : q.lastCompleted;
    case kStatus:
      return Status(q);
    case kCapacity:
      return (q.idescCapa & kSlotField) | ((q.obuffCapa & kSlotField) << kObuffShift) |
             ((q.odescCapa & kSlotField) << kOdescShift) | (q.ready ? kCapacityReady : 0);
    case kEngineId:
      return q.engineId;
    default:
      return 0;
  }
}

void SimCard::QcbWrite(unsigned offset, uint32_t value) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Queue& q = m_queues[(offset - kQcbBase) / kQcbStride];
  const unsigned reg = offset % kQcbStride;
  if (reg < kIdesc + kIdescWords * kWordBytes) {
    q.idescWords[reg / kWordBytes] = value;
    return;
  }
  switch (reg) {
    case kObuffAddrLo:
      q.obuffAddr = Join(value, High(q.obuffAddr));
      break;
    case kObuffAddrHi:
      q.obuffAddr = Join(Low(q.obuffAddr), value);
      break;
    case kObuffSize:
      q.obuffSize = value;
      break;
    case kIdescCtrl:
      if (value == 1) HandOver(q);
      break;
    case kObuffPush:
      if (value == 1 && q.obuffs.size() < q.obuffCapa) q.obuffs.emplace_back(q.obuffAddr, q.obuffSize);
      Process(q);
      break;
    case kOdescPop:
      if (value == 1 && !q.outputs.empty()) q.outputs.pop_front();
      Process(q);
      break;
    case kFlush:
      if (value == 1) {
        // Everything the queue held is dropped.
        q.flushing = true;
        ++q.flushes;
        q.inputs.clear();
        q.obuffs.clear();
        q.outputs.clear();
        q.completed = false;
      } else {
        q.flushing = false;
      }
      break;
    default:
      break;
  }
}

void SimCard::HandOver(Queue& q) {
  if (q.inputs.size() >= q.idescCapa) return;
  const uint32_t* w = q.idescWords;
  // The packed 32-byte input descriptor: addr (8), size (4), flags (8), mem
  // (8), bufid (4).
  InputDesc in;
  in.addr = Join(w[0], w[1]);
  in.size = w[2];
  in.flags = Join(w[3], w[4]);
  in.mem = Join(w[5], w[6]);
  in.bufid = w[7];
  q.inputs.push_back(in);
  Process(q);
}

void SimCard::Process(Queue& q) {
  while (!q.inputs.empty() && !q.flushing && q.outputs.size() < q.odescCapa) {
    const InputDesc in = q.inputs.front();
    switch (q.engine) {
      case Engine::kLoopback: {
        if (q.obuffs.empty()) return;
        const auto [addr, room] = q.obuffs.front();
        q.obuffs.pop_front();
        const uint32_t n = std::min(in.size, room);
        const uint8_t* src = Resolve(in.addr, n);
        uint8_t* dst = Resolve(addr, n);
        if (src != nullptr && dst != nullptr) std::memcpy(dst, src, n);
        Emit(q, OutputDesc{addr, n, StatusWord(in.flags), 0});
        break;
      }
      case Engine::kMemory: {
        uint8_t* buffer = Resolve(in.addr, in.size);
        if (in.mem > m_cardMemory.size() || in.size > m_cardMemory.size() - in.mem) {
          ++m_badAddresses;
        } else if (buffer != nullptr) {
          uint8_t* card = m_cardMemory.data() + in.mem;
          if ((in.flags & kFromCardBit) != 0) {
            std::memcpy(buffer, card, in.size);
          } else {
            std::memcpy(card, buffer, in.size);
          }
        }
        Emit(q, OutputDesc{in.addr, in.size, StatusWord(in.flags), in.bufid});
        break;
      }
      case Engine::kStatusOnly:
        Emit(q, OutputDesc{in.addr, 0, StatusWord(in.flags) | kNoDataBit, in.bufid});
        break;
    }
    Complete(q, in);
  }
}

void SimCard::Complete(Queue& q, const InputDesc& in) {
  q.inputs.pop_front();
  q.lastCompleted = in.bufid;
  q.completed = true;
}

void SimCard::Emit(Queue& q, OutputDesc out) {
  if (q.bogusOutput) {
    out.addr = q.bogusOutputAddress;
    q.bogusOutput = false;
  }
  q.outputs.push_back(out);
}

uint8_t* SimCard::Resolve(uint64_t cardAddress, uint32_t size) {
  uint8_t* p = m_hostMemory ? m_hostMemory(cardAddress, size) : nullptr;
  if (p == nullptr) ++m_badAddresses;
  return p;
}

uint64_t SimCard::StatusWord(uint64_t control) { return control & kEchoedControlBits; }

uint32_t SimCard::IndirectRead(unsigned address) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const unsigned window = address & kEngineWindowMask;
  const unsigned reg = address & kRegisterMask;
  const auto dump = m_graphDumps.find(window);
  if (dump != m_graphDumps.end()) {
    if (reg == kGraphDumpCount) return dump->second.first;
    if (reg == kGraphDumpWord) return dump->second.second + m_graphDumpIndex[window];
  }
  const auto it = m_indirect.find(address);
  return it == m_indirect.end() ? 0 : it->second;
}

void SimCard::IndirectWrite(unsigned address, uint32_t value) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_indirectWrites.emplace_back(address, value);
  m_indirect[address] = value;
  if ((address & kRegisterMask) == kGraphDumpIndex) m_graphDumpIndex[address & kEngineWindowMask] = value;
}

void SimCard::SetHostMemory(HostMemory resolve) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_hostMemory = std::move(resolve);
}

void SimCard::SetEngine(unsigned stream, Engine engine) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_queues[stream].engine = engine;
}

void SimCard::SetEngineId(unsigned stream, uint32_t engineId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_queues[stream].engineId = engineId;
}

void SimCard::SetCapacity(unsigned stream, uint32_t idesc, uint32_t obuff, uint32_t odesc) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Queue& q = m_queues[stream];
  q.idescCapa = idesc;
  q.obuffCapa = obuff;
  q.odescCapa = odesc;
}

void SimCard::EnableStream(unsigned stream, bool on) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_queues[stream].ready = on;
}

void SimCard::SetGraphDump(unsigned window, uint32_t entries, uint32_t firstWord) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_graphDumps[window & kEngineWindowMask] = {entries, firstWord};
}

void SimCard::FailUnstableStatus(unsigned stream) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_queues[stream].unstableStatus = true;
}

void SimCard::FailFlush(unsigned stream) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_queues[stream].flushStuck = true;
}

void SimCard::FailCompletionId(unsigned stream, uint32_t bogusId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_queues[stream].bogusCompletion = true;
  m_queues[stream].bogusCompletionId = bogusId;
}

void SimCard::FailNextOutputAddress(unsigned stream, uint64_t bogusAddress) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_queues[stream].bogusOutput = true;
  m_queues[stream].bogusOutputAddress = bogusAddress;
}

std::vector<std::pair<unsigned, uint32_t>> SimCard::IndirectWrites() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_indirectWrites;
}

void SimCard::ClearIndirectWrites() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_indirectWrites.clear();
}

unsigned SimCard::BadAddresses() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_badAddresses;
}

unsigned SimCard::Flushes(unsigned stream) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_queues[stream].flushes;
}

bool SimCard::QueueIdle(unsigned stream) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  const Queue& q = m_queues[stream];
  return q.inputs.empty() && q.obuffs.empty() && q.outputs.empty();
}

std::vector<uint8_t> SimCard::CardMemory(size_t offset, size_t size) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return std::vector<uint8_t>(m_cardMemory.begin() + static_cast<std::ptrdiff_t>(offset),
                              m_cardMemory.begin() + static_cast<std::ptrdiff_t>(offset + size));
}

}  // namespace veva
