/*
 * Models a card in software: BAR 0, its PCI configuration space, an indirect register space and
 * paged card memory. A BAR access goes to a region model when one covers the offset, and otherwise
 * to a sparse word map that keeps read-only bits. Region models are user regions from AddRegion,
 * or built-in blocks for the queue blocks, stream enable word, indirect window and chip
 * information. Inputs handed over through a queue block become outputs of the stream's engine
 * whenever a register write or Step runs Process. MapQcb replaces register traffic with a memory
 * image that Step reads and republishes. One recursive mutex guards all state.
 */
#include "veva/sim_board/sim_card.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace veva {

namespace {

constexpr unsigned kWordBytes = 4;
constexpr unsigned kWordBits = 32;
// Clears the two low bits, so an access at 0x1003 reaches the word at 0x1000.
constexpr uint32_t kAlignMask = ~uint32_t{kWordBytes - 1};
constexpr uint32_t kAllOnes = 0xFFFFFFFFu;
// Status and capacity registers pack three 8-bit counts in bits 0-7, 8-15 and 16-23; counts above
// 255 keep only their low 8 bits.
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
// Same bit as kNoDataBit: in a control word it selects the transfer direction, and in a status
// word it marks an output without data.
constexpr uint64_t kFromCardBit = 1ull << 60;
// Control word: the job id and the bit that ends a job.
constexpr unsigned kJobIdShift = 16;
constexpr uint64_t kJobIdBits = 0x7FFFull << kJobIdShift;
constexpr uint64_t kEndOfJobBit = 1ull << 61;
// Bit an unstable status register flips on every read.
constexpr uint32_t kFlickerBit = 1u << 28;
// The low 20 bits of an indirect address select a register inside its engine window;
// kEngineWindowMask selects the window.
constexpr unsigned kRegisterMask = 0xFFFFF;
// A mapped queue is one slot deep: one memory word carries one command
// between two steps.
constexpr uint32_t kMappedCapacity = 1;

uint32_t Low(uint64_t v) { return static_cast<uint32_t>(v); }
uint32_t High(uint64_t v) { return static_cast<uint32_t>(v >> kWordBits); }
// Join(0x1, 0x2) is 0x200000001; Low and High take it apart again.
uint64_t Join(uint32_t lo, uint32_t hi) { return (uint64_t{hi} << kWordBits) | lo; }

std::string Hex(uint64_t v) {
  // 24 bytes hold "0x", up to 16 hex digits and the terminator.
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

}  // namespace

SimRegion::~SimRegion() = default;

// The built-in blocks are regions like any other, answered from the card's
// own state (the card's lock is held when they run).
class SimCard::QcbRegion : public SimRegion {
 public:
  explicit QcbRegion(SimCard& card) : m_card(card) {}
  // An offset into the block splits into the stream (offset / kQcbStride) and the register inside
  // that stream's block (offset % kQcbStride).
  uint32_t Read(uint32_t offset) override { return m_card.QcbRead(offset / kQcbStride, offset % kQcbStride); }
  void Write(uint32_t offset, uint32_t value) override {
    m_card.QcbWrite(offset / kQcbStride, offset % kQcbStride, value);
  }

 private:
  SimCard& m_card;
};

class SimCard::EnableRegion : public SimRegion {
 public:
  explicit EnableRegion(SimCard& card) : m_card(card) {}
  // The block is one word, so the offset is ignored. Writes go through WriteEnable so that newly
  // enabled streams start.
  uint32_t Read(uint32_t) override { return m_card.m_enable; }
  void Write(uint32_t, uint32_t value) override { m_card.WriteEnable(value); }

 private:
  SimCard& m_card;
};

class SimCard::WindowRegion : public SimRegion {
 public:
  explicit WindowRegion(SimCard& card) : m_card(card) {}
  // The region's base is kIndirectControl, so adding it back gives the absolute register constants
  // that WindowRead and WindowWrite switch on.
  uint32_t Read(uint32_t offset) override { return m_card.WindowRead(kIndirectControl + offset); }
  void Write(uint32_t offset, uint32_t value) override { m_card.WindowWrite(kIndirectControl + offset, value); }

 private:
  SimCard& m_card;
};

SimCard::SimCard()
    : m_pciConfig(kPciConfigBytes / kWordBytes, 0),
      m_pciConfigReadOnly(kPciConfigBytes / kWordBytes, 0) {
  InstallBuiltIns();
}

SimCard::~SimCard() = default;

class SimCard::ChipInfoRegion : public SimRegion {
 public:
  explicit ChipInfoRegion(SimCard& card) : m_card(card) {}
  uint32_t Read(uint32_t offset) override { return m_card.m_chipInfo->Word(offset); }
  // BAR writes are dropped; chip information words change only through SetWord or SetChipInfo.
  void Write(uint32_t, uint32_t) override {}

 private:
  SimCard& m_card;
};

// ---------------------------------------------------------------- layout

void SimCard::CheckFree(uint32_t base, uint32_t size, bool builtIn) const {
  // Bases and sizes must be whole words. The fit test compares size with barSize - base, so base +
  // size cannot wrap. Ranges are half-open: 0x100+0x10 and 0x10C+4 overlap because 0x10C < 0x110
  // and 0x100 < 0x110, while 0x110+4 does not. A built-in is not checked against other built-ins,
  // but any user region blocks both kinds.
  if (size == 0 || (base % kWordBytes) != 0 || (size % kWordBytes) != 0 || base >= m_layout.barSize ||
      size > m_layout.barSize - base) {
    throw std::invalid_argument("card region " + Hex(base) + "+" + Hex(size) + " does not fit BAR 0 of " +
                                Hex(m_layout.barSize) + " bytes");
  }
  for (const auto& [start, route] : m_routes) {
    if (builtIn && route.builtIn) continue;
    if (base < start + route.size && start < base + size) {
      throw std::invalid_argument("card region " + Hex(base) + "+" + Hex(size) + " overlaps the region at " +
                                  Hex(start));
    }
  }
}

void SimCard::InstallBuiltIns() {
  // Old built-ins are erased first so they can move with the layout; erase returns the following
  // element.
  for (auto it = m_routes.begin(); it != m_routes.end();) {
    it = it->second.builtIn ? m_routes.erase(it) : std::next(it);
  }
  // Each block sits at an offset inside the AXI register block. CheckFree throws if a user region
  // now covers one of them and leaves the routes partly rebuilt, so callers restore their earlier
  // state and install again.
  const uint32_t block = m_layout.axiBlockBase;
  auto add = [&](uint32_t base, uint32_t size, std::shared_ptr<SimRegion> region) {
    CheckFree(base, size, true);
    m_routes[base] = Route{size, std::move(region), true};
  };
  // The queue blocks span layout.streams * kQcbStride bytes. With kNoQcb nothing is routed, Step
  // processes no stream and MapQcb returns nullptr.
  if (m_layout.qcbBase != SimImageLayout::kNoQcb) {
    add(block + m_layout.qcbBase, m_layout.streams * kQcbStride, std::make_shared<QcbRegion>(*this));
  }
  add(block + kStreamEnable, kWordBytes, std::make_shared<EnableRegion>(*this));
  add(block + kIndirectControl, kIndirectWindowSize, std::make_shared<WindowRegion>(*this));
  if (m_chipInfo) add(block + SimChipInfo::kBase, SimChipInfo::kSize, std::make_shared<ChipInfoRegion>(*this));
}

void SimCard::SetLayout(const SimImageLayout& layout) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // All checks run before anything changes. The AXI block must be aligned to its size and lie
  // wholly in BAR 0. The queue blocks must fit inside the AXI block, again tested by subtraction
  // so nothing wraps.
  if (layout.streams == 0 || layout.streams > kMaxStreams) {
    throw std::invalid_argument("a card image has 1 to 32 streams, not " + std::to_string(layout.streams));
  }
  if (layout.axiBlockBase % kAxiBlockSize != 0 || layout.axiBlockBase >= layout.barSize ||
      kAxiBlockSize > layout.barSize - layout.axiBlockBase) {
    throw std::invalid_argument("the AXI register block at " + Hex(layout.axiBlockBase) +
                                " does not fit BAR 0 of " + Hex(layout.barSize) + " bytes");
  }
  if (layout.qcbBase != SimImageLayout::kNoQcb &&
      (layout.qcbBase % kQcbStride != 0 || layout.qcbBase > kAxiBlockSize ||
       layout.streams * kQcbStride > kAxiBlockSize - layout.qcbBase)) {
    throw std::invalid_argument("the queue blocks at " + Hex(layout.qcbBase) + " do not fit the AXI register block");
  }
  // The new layout is applied tentatively. If a user region no longer fits the new BAR size or
  // meets a moved block, the old layout and its built-ins are restored before the exception
  // leaves, so layout and routes stay as they were.
  const SimImageLayout before = m_layout;
  m_layout = layout;
  try {
    // User regions must still fit and must not meet the new blocks.
    for (const auto& [base, route] : m_routes) {
      if (!route.builtIn && (base >= layout.barSize || route.size > layout.barSize - base)) {
        throw std::invalid_argument("card region " + Hex(base) + " does not fit the new BAR size");
      }
    }
    InstallBuiltIns();
  } catch (...) {
    m_layout = before;
    InstallBuiltIns();
    throw;
  }
  // Only after success is the queue image dropped; the next MapQcb builds one sized for the new
  // stream count and resets the queues.
  m_mapped.clear();
}

SimImageLayout SimCard::Layout() const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_layout;
}

void SimCard::AddRegion(uint32_t base, uint32_t size, std::shared_ptr<SimRegion> region) {
  // A null model is refused before the lock is taken. CheckFree rejects any overlap, so the slot
  // at base is free by the time it is assigned.
  if (!region) throw std::invalid_argument("card region " + Hex(base) + " has no model");
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  CheckFree(base, size, false);
  m_routes[base] = Route{size, std::move(region), false};
}

bool SimCard::RemoveRegion(uint32_t base) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  const auto it = m_routes.find(base);
  // Only a user region at exactly this base is removed; built-ins and unknown bases give false.
  if (it == m_routes.end() || it->second.builtIn) return false;
  m_routes.erase(it);
  return true;
}

std::pair<uint32_t, SimRegion*> SimCard::Find(uint32_t offset) const {
  // upper_bound finds the first region starting after offset, so the one before it is the only
  // candidate. With regions at 0x100 (size 0x10) and 0x200, offset 0x108 hits 0x100 at offset 8,
  // while 0x110 finds nothing because 0x10 is not below the size.
  auto it = m_routes.upper_bound(offset);
  if (it == m_routes.begin()) return {0, nullptr};
  --it;
  if (offset - it->first >= it->second.size) return {0, nullptr};
  return {it->first, it->second.region.get()};
}

// ---------------------------------------------------------------- BAR 0

uint32_t SimCard::Read(uint32_t offset) {
  offset &= kAlignMask;
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // Past BAR 0 the read returns all ones. A routed offset goes to its region relative to the
  // region's base. Any other word reads what was stored, or 0 if it was never written.
  if (offset >= m_layout.barSize) return kAllOnes;
  const auto [base, region] = Find(offset);
  if (region != nullptr) return region->Read(offset - base);
  const auto it = m_words.find(offset);
  return it == m_words.end() ? 0 : it->second;
}

void SimCard::Write(uint32_t offset, uint32_t value) {
  offset &= kAlignMask;
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // Writes past BAR 0 are dropped, and region writes ignore read-only masks. For a plain word, set
  // mask bits keep the old value: with mask 0xFF00 and stored 0x1234, writing 0xABCD gives 0x12CD.
  if (offset >= m_layout.barSize) return;
  const auto [base, region] = Find(offset);
  if (region != nullptr) {
    region->Write(offset - base, value);
    return;
  }
  const auto ro = m_readOnly.find(offset);
  if (ro == m_readOnly.end()) {
    m_words[offset] = value;
    return;
  }
  const auto it = m_words.find(offset);
  const uint32_t kept = it == m_words.end() ? 0 : it->second;
  m_words[offset] = (value & ~ro->second) | (kept & ro->second);
}

uint64_t SimCard::Read64(uint32_t offset) {
  // The lock is held across both halves, and the low word is read first; the recursive mutex lets
  // the nested Read calls take it again.
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  const uint32_t lo = Read(offset);
  return Join(lo, Read(offset + kWordBytes));
}

void SimCard::Write64(uint32_t offset, uint64_t value) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  Write(offset, Low(value));
  Write(offset + kWordBytes, High(value));
}

bool SimCard::MemoryRead(unsigned bar, uint64_t offset, uint8_t* out, size_t length) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // Range checks avoid adding offset and length. Bytes come out of whole words in host byte order,
  // and each word read goes through regions like any BAR read. For offset 0x1002 and length 4, two
  // bytes come from the word at 0x1000 from byte 2 on, then two from 0x1004.
  if (bar != 0 || offset > m_layout.barSize || length > m_layout.barSize - offset) return false;
  for (size_t done = 0; done < length;) {
    const uint64_t at = offset + done;
    const uint32_t word = Read(static_cast<uint32_t>(at & kAlignMask));
    const size_t skip = at % kWordBytes;
    const size_t n = std::min(length - done, kWordBytes - skip);
    std::memcpy(out + done, reinterpret_cast<const uint8_t*>(&word) + skip, n);
    done += n;
  }
  return true;
}

bool SimCard::MemoryWrite(unsigned bar, uint64_t offset, const uint8_t* data, size_t length) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (bar != 0 || offset > m_layout.barSize || length > m_layout.barSize - offset) return false;
  for (size_t done = 0; done < length;) {
    const uint64_t at = offset + done;
    const uint32_t wordAt = static_cast<uint32_t>(at & kAlignMask);
    const size_t skip = at % kWordBytes;
    const size_t n = std::min(length - done, kWordBytes - skip);
    // A whole word is written without a read first, so region read side effects are not triggered.
    // A partial word is read, merged and written back, so read-only bits still apply.
    uint32_t word = n == kWordBytes ? 0 : Read(wordAt);
    std::memcpy(reinterpret_cast<uint8_t*>(&word) + skip, data + done, n);
    Write(wordAt, word);
    done += n;
  }
  return true;
}

bool SimCard::PciConfigRead(uint32_t offset, uint8_t* out, size_t length) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // Reads raw bytes; the read-only masks matter only for writes.
  if (offset > kPciConfigBytes || length > kPciConfigBytes - offset) return false;
  std::memcpy(out, reinterpret_cast<const uint8_t*>(m_pciConfig.data()) + offset, length);
  return true;
}

bool SimCard::PciConfigWrite(uint32_t offset, const uint8_t* data, size_t length) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (offset > kPciConfigBytes || length > kPciConfigBytes - offset) return false;
  // Each byte is merged under its word's read-only mask. Byte 6 lies in word 1 at shift 16, so
  // only the bits of 0x00FF0000 not marked read-only change.
  for (size_t i = 0; i < length; ++i) {
    const size_t byte = offset + i;
    const uint32_t shift = static_cast<uint32_t>(byte % kWordBytes) * 8;
    const uint32_t mask = (uint32_t{0xFF} << shift) & ~m_pciConfigReadOnly[byte / kWordBytes];
    uint32_t& word = m_pciConfig[byte / kWordBytes];
    word = (word & ~mask) | ((uint32_t{data[i]} << shift) & mask);
  }
  return true;
}

void SimCard::SetPciConfigWord(uint32_t offset, uint32_t value, uint32_t readOnlyMask) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // Sets value and mask as given, bypassing the current mask; offset / 4 selects the word that
  // contains the offset.
  if (offset >= kPciConfigBytes) throw std::invalid_argument("no PCI configuration word at " + Hex(offset));
  m_pciConfig[offset / kWordBytes] = value;
  m_pciConfigReadOnly[offset / kWordBytes] = readOnlyMask;
}

void SimCard::SetWord(uint32_t offset, uint32_t value) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  offset &= kAlignMask;
  // Only the chip information window is redirected. Other offsets are stored directly, past
  // read-only masks and regions, so a word under another region stays hidden from Read while that
  // region covers it.
  const uint32_t chipInfo = m_layout.axiBlockBase + SimChipInfo::kBase;
  if (m_chipInfo && offset >= chipInfo && offset - chipInfo < SimChipInfo::kSize) {
    m_chipInfo->SetWord(offset - chipInfo, value);
    return;
  }
  m_words[offset] = value;
}

void SimCard::SetChipInfo(const SimChipInfo& info) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // Replacing existing chip information only swaps the values. The first call also installs the
  // region; if that collides with a user region, the chip information is dropped again, the
  // built-ins are restored and the exception passes on.
  const bool installed = m_chipInfo.has_value();
  m_chipInfo = info;
  if (installed) return;
  try {
    InstallBuiltIns();
  } catch (...) {
    m_chipInfo.reset();
    InstallBuiltIns();
    throw;
  }
}

SimChipInfo SimCard::ChipInfo() const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // Without chip information this returns a default SimChipInfo.
  return m_chipInfo.value_or(SimChipInfo{});
}

void SimCard::SetReadOnlyBits(uint32_t offset, uint32_t mask) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_readOnly[offset & kAlignMask] = mask;
}

// ---------------------------------------------------------------- queues

uint32_t SimCard::Status(Queue& q) {
  // Free input slots are the capacity minus the waiting inputs, and a flush scripted to hang hides
  // one free slot while flushing. With input capacity 4 and one input waiting, output-buffer
  // capacity 2 with none posted, and 3 outputs ready, the word is 3 | 2 << 8 | 3 << 16 = 0x030203.
  uint32_t idescFree = q.idescCapa - static_cast<uint32_t>(q.inputs.size());
  if (q.flushing && q.flushStuck && idescFree > 0) --idescFree;
  uint32_t value = (idescFree & kSlotField) |
                   (((q.obuffCapa - static_cast<uint32_t>(q.obuffs.size())) & kSlotField) << kObuffShift) |
                   ((static_cast<uint32_t>(q.outputs.size()) & kSlotField) << kOdescShift);
  if (q.completed) value |= kStatusCompleted;
  // With unstable status, every second read (the 2nd, 4th and so on) flips kFlickerBit; the
  // counter advances only while the flicker is scripted.
  if (q.unstableStatus && (q.statusReads++ & 1u) != 0) value ^= kFlickerBit;
  return value;
}

uint32_t SimCard::Capacity(unsigned stream) const {
  const Queue& q = m_queues[stream];
  // Reports the three capacities in the status field layout, plus kCapacityReady while the
  // stream's enable bit is set.
  return (q.idescCapa & kSlotField) | ((q.obuffCapa & kSlotField) << kObuffShift) |
         ((q.odescCapa & kSlotField) << kOdescShift) | (((m_enable >> stream) & 1u) != 0 ? kCapacityReady : 0);
}

uint32_t SimCard::QcbRead(unsigned stream, unsigned reg) {
  Queue& q = m_queues[stream];
  // The output descriptor words show the oldest output: address low, address high, size, flags
  // low, flags high. All read 0 when no output is ready. Reading removes nothing; a write of 1 to
  // kOdescPop does.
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
      // Reading the completion word clears the completed flag and returns the last completed
      // buffer id, or the scripted bogus id.
      q.completed = false;
      return q.bogusCompletion ? q.bogusCompletionId : q.lastCompleted;
    case kStatus:
      return Status(q);
    case kCapacity:
      return Capacity(stream);
    case kEngineId:
      return q.engineId;
    default: {
      const auto it = q.otherWords.find(reg);
      return it == q.otherWords.end() ? 0 : it->second;
    }
  }
}

void SimCard::QcbWrite(unsigned stream, unsigned reg, uint32_t value) {
  Queue& q = m_queues[stream];
  // Offsets below the end of the input descriptor are staged in idescWords at offset / 4 and take
  // effect only when 1 is written to kIdescCtrl.
  if (reg < kIdesc + kIdescWords * kWordBytes) {
    q.idescWords[reg / kWordBytes] = value;
    return;
  }
  switch (reg) {
    case kObuffAddrLo:
      // Each half of the buffer address replaces only its own 32 bits, so the two halves may be
      // written in either order before the push.
      q.obuffAddr = Join(value, High(q.obuffAddr));
      break;
    case kObuffAddrHi:
      q.obuffAddr = Join(Low(q.obuffAddr), value);
      break;
    case kObuffSize:
      q.obuffSize = value;
      break;
    case kIdescCtrl:
      if (value == 1) HandOver(stream);
      break;
    case kObuffPush:
      // A push past the buffer capacity is dropped silently. Processing is retried after every
      // push or pop, whatever value was written.
      if (value == 1 && q.obuffs.size() < q.obuffCapa) q.obuffs.emplace_back(q.obuffAddr, q.obuffSize);
      Process(stream);
      break;
    case kOdescPop:
      if (value == 1 && !q.outputs.empty()) q.outputs.pop_front();
      Process(stream);
      break;
    case kEngineId:
      // The stream's route: the engine id routing software connects to it.
      q.engineId = value;
      break;
    case kFlush:
      // Writing 1 drops all inputs, buffers and outputs and holds the queue in flushing, where
      // Process does nothing. Any other value ends the flush, but inputs handed over meanwhile
      // start only at the next push, pop, hand-over, enable or Step.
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
      // The queue's counters and other words hold what was written.
      q.otherWords[reg] = value;
      break;
  }
}

void SimCard::WriteEnable(uint32_t value) {
  const uint32_t before = m_enable;
  m_enable = value;
  // Inputs that waited for their stream start now.
  const uint32_t started = value & ~before;
  for (unsigned s = 0; s < kMaxStreams; ++s) {
    if (((started >> s) & 1u) != 0) Process(s);
    // The ready bit of a mapped queue follows the enable word at once, as
    // the register would.
    if (!m_mapped.empty() && s < m_layout.streams && (((value ^ before) >> s) & 1u) != 0) {
      m_mapped[(s * kQcbStride + kCapacity) / kWordBytes] = Capacity(s);
    }
  }
}

void SimCard::HandOver(unsigned stream) {
  Queue& q = m_queues[stream];
  // A hand-over to a full input queue is dropped, and no status changes.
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
  Process(stream);
}

void SimCard::Process(unsigned stream) {
  Queue& q = m_queues[stream];
  // Nothing runs while Working() is false or the stream is disabled. The loop ends when no input
  // waits, a flush is on, or no output descriptor slot is free.
  if (!Working() || ((m_enable >> stream) & 1u) == 0) return;
  while (!q.inputs.empty() && !q.flushing && q.outputs.size() < q.odescCapa) {
    const InputDesc in = q.inputs.front();
    switch (q.engine) {
      case Engine::kLoopback: {
        // A loopback input waits until a buffer is posted, then copies min(size, room) bytes: size
        // 100 into a 64-byte buffer writes 64 and reports size 64. An unresolved address skips the
        // copy but still yields an output, with buffer id 0.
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
        // Every memory input is logged, including those that move no data.
        m_memoryCommands.push_back(MemoryCommand{stream, in.size, in.flags, in.mem});
        const bool read = (in.flags & kFromCardBit) != 0;
        const int64_t job = static_cast<int64_t>((in.flags & kJobIdBits) >> kJobIdShift);
        // endedReadJob holds the job of the last read piece that carried the end-of-job bit, and a
        // piece of another job clears it. After the final read piece of job 5, another read piece
        // of job 5 increments m_readJobFaults and moves nothing, while a piece of job 6 clears the
        // mark and runs.
        if (job != q.endedReadJob) q.endedReadJob = -1;
        // A read piece after its job's last one belongs to no read the host
        // asked for.
        const bool inOrder = !(read && q.endedReadJob >= 0);
        if (read && (in.flags & kEndOfJobBit) != 0) q.endedReadJob = job;
        // The host buffer is resolved before the checks, so an unresolvable address is counted
        // even when the piece is rejected. A card range past the memory size counts one more bad
        // address. Every memory input yields an output with its requested size.
        uint8_t* buffer = Resolve(in.addr, in.size);
        if (!inOrder) {
          ++m_readJobFaults;
        } else if (!CardMemoryFits(in.mem, in.size)) {
          ++m_badAddresses;
        } else if (buffer != nullptr) {
          if (read) {
            CopyFromCard(in.mem, buffer, in.size);
          } else {
            CopyToCard(in.mem, buffer, in.size);
          }
        }
        Emit(q, OutputDesc{in.addr, in.size, StatusWord(in.flags), in.bufid});
        break;
      }
      case Engine::kStatusOnly:
        // Yields an output of size 0 with kNoDataBit set in its status word.
        Emit(q, OutputDesc{in.addr, 0, StatusWord(in.flags) | kNoDataBit, in.bufid});
        break;
    }
    Complete(q, in);
  }
}

void SimCard::Complete(Queue& q, const InputDesc& in) {
  // Runs once per input, after its output is emitted. The completed flag stays set until the
  // completion word is read or a step clears it.
  q.inputs.pop_front();
  q.lastCompleted = in.bufid;
  q.completed = true;
}

void SimCard::Emit(Queue& q, OutputDesc out) {
  // A scripted bogus address replaces the address of the next output only.
  if (q.bogusOutput) {
    out.addr = q.bogusOutputAddress;
    q.bogusOutput = false;
  }
  q.outputs.push_back(out);
}

uint8_t* SimCard::Resolve(uint64_t cardAddress, uint32_t size) {
  // Without a host memory function, every address counts as bad.
  uint8_t* p = m_hostMemory ? m_hostMemory(cardAddress, size) : nullptr;
  if (p == nullptr) ++m_badAddresses;
  return p;
}

// Keeps only the job id, bit 31 and the end-of-job bit of the control word; the direction bit, for
// one, is dropped.
uint64_t SimCard::StatusWord(uint64_t control) { return control & kEchoedControlBits; }

void SimCard::SetStepMode(bool on) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_stepMode = on;
}

void SimCard::Step() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // m_stepping is set for the whole pass. Streams go in ascending order, and in mapped mode each
  // one first takes its commands from memory, then runs, then publishes its new state.
  m_stepping = true;
  const unsigned streams = m_layout.qcbBase == SimImageLayout::kNoQcb ? 0 : m_layout.streams;
  for (unsigned s = 0; s < streams; ++s) {
    if (!m_mapped.empty()) StepMapped(s);
    Process(s);
    if (!m_mapped.empty()) PublishMapped(s);
  }
  m_stepping = false;
}

uint32_t* SimCard::MapQcb() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // The first call builds a zeroed image of all queue blocks, empties every queue, sets all three
  // capacities to one slot and publishes the initial state. Later calls return the same storage
  // until SetLayout drops it.
  if (m_layout.qcbBase == SimImageLayout::kNoQcb) return nullptr;
  if (m_mapped.empty()) {
    m_mapped.assign(m_layout.streams * kQcbStride / kWordBytes, 0);
    for (unsigned s = 0; s < m_layout.streams; ++s) {
      Queue& q = m_queues[s];
      q.inputs.clear();
      q.obuffs.clear();
      q.outputs.clear();
      q.completed = false;
      q.idescCapa = q.obuffCapa = q.odescCapa = kMappedCapacity;
      m_mappedCtrl[s] = 0;
      m_mappedFlush[s] = 0;
      PublishMapped(s);
    }
  }
  return m_mapped.data();
}

void SimCard::StepMapped(unsigned stream) {
  Queue& q = m_queues[stream];
  uint32_t* regs = m_mapped.data() + stream * kQcbStride / kWordBytes;
  auto reg = [&](unsigned offset) -> uint32_t& { return regs[offset / kWordBytes]; };
  // A read of IDESC_CTRL, which clears the completion, cannot be seen in
  // memory: a completion is reported for one step only.
  q.completed = false;
  // The flush word is forwarded only when it changes, so a stored 1 starts one flush and a later 0
  // ends it.
  const uint32_t flush = reg(kFlush);
  if (flush != m_mappedFlush[stream]) {
    QcbWrite(stream, kFlush, flush);
    m_mappedFlush[stream] = flush;
  }
  // Pop and push act on the value 1. PublishMapped resets both to 0 after the step, so each
  // written command runs once.
  if (reg(kOdescPop) == 1) QcbWrite(stream, kOdescPop, 1);
  if (reg(kObuffPush) == 1) {
    q.obuffAddr = Join(reg(kObuffAddrLo), reg(kObuffAddrHi));
    q.obuffSize = reg(kObuffSize);
    QcbWrite(stream, kObuffPush, 1);
  }
  // A hand-over runs only when the word reads 1 and the card did not publish that 1 itself as a
  // completed id, so a completion of buffer 1 is not mistaken for a command.
  if (reg(kIdescCtrl) == 1 && m_mappedCtrl[stream] != 1) {
    for (unsigned i = 0; i < kIdescWords; ++i) q.idescWords[i] = regs[i];
    QcbWrite(stream, kIdescCtrl, 1);
  }
}

void SimCard::PublishMapped(unsigned stream) {
  Queue& q = m_queues[stream];
  uint32_t* regs = m_mapped.data() + stream * kQcbStride / kWordBytes;
  auto reg = [&](unsigned offset) -> uint32_t& { return regs[offset / kWordBytes]; };
  reg(kObuffPush) = 0;
  reg(kOdescPop) = 0;
  // m_mappedCtrl keeps the completion word published here for the next StepMapped to compare
  // against.
  for (unsigned i = 0; i < kOdescWords; ++i) reg(kOdesc + i * kWordBytes) = QcbRead(stream, kOdesc + i * kWordBytes);
  reg(kOdescBufid) = QcbRead(stream, kOdescBufid);
  uint32_t status = Status(q);
  if (q.completed) {
    // The completed id shares its word with the hand-over command: while it
    // is shown, no input slot is offered, so the word cannot be overwritten
    // before it is read.
    status &= ~kSlotField;
    reg(kIdescCtrl) = q.bogusCompletion ? q.bogusCompletionId : q.lastCompleted;
  } else {
    reg(kIdescCtrl) = 0;
  }
  m_mappedCtrl[stream] = reg(kIdescCtrl);
  reg(kStatus) = status;
  reg(kCapacity) = Capacity(stream);
  reg(kEngineId) = q.engineId;
}

// ---------------------------------------------------------------- indirect

SimRegion* SimCard::FindIndirect(unsigned address, uint32_t& offset) const {
  // Same lookup as Find, over the indirect regions; offset is written only on a hit.
  auto it = m_indirectRegions.upper_bound(address);
  if (it == m_indirectRegions.begin()) return nullptr;
  --it;
  if (address - it->first >= it->second.first) return nullptr;
  offset = address - it->first;
  return it->second.second.get();
}

void SimCard::AddIndirectRegion(uint32_t base, uint32_t size, std::shared_ptr<SimRegion> region) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // Indirect regions are not checked for overlap, and a region at the same base is replaced.
  m_indirectRegions[base] = {size, std::move(region)};
}

uint32_t SimCard::IndirectReadLocked(unsigned address) {
  uint32_t offset = 0;
  // Regions answer first, then the dump registers of a window that has a graph dump set, then
  // stored words, which read 0 if never written. The dump word is firstWord plus the window's
  // current index: first word 0x100 at index 3 reads 0x103.
  if (SimRegion* region = FindIndirect(address, offset)) return region->Read(offset);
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

void SimCard::IndirectWriteLocked(unsigned address, uint32_t value) {
  // Every write is logged, including those a region handles. A write to the index register is also
  // stored as a plain word.
  m_indirectWrites.emplace_back(address, value);
  uint32_t offset = 0;
  if (SimRegion* region = FindIndirect(address, offset)) {
    region->Write(offset, value);
    return;
  }
  m_indirect[address] = value;
  if ((address & kRegisterMask) == kGraphDumpIndex) m_graphDumpIndex[address & kEngineWindowMask] = value;
}

std::vector<SimCard::MemoryCommand> SimCard::MemoryCommands() const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_memoryCommands;
}

// The Locked variants expect m_mutex to be held already; the window region calls them from BAR
// accesses, which hold it.
uint32_t SimCard::IndirectRead(unsigned address) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return IndirectReadLocked(address);
}

void SimCard::IndirectWrite(unsigned address, uint32_t value) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  IndirectWriteLocked(address, value);
}

uint32_t SimCard::WindowRead(uint32_t reg) {
  switch (reg) {
    case kIndirectControl: {
      // After each command the control word reads busy for m_windowBusyPolls reads, then the error
      // bit or 0: with 2 polls the reads give busy, busy, result. Both result words read 0 while
      // busy.
      if (m_windowBusyLeft > 0) {
        --m_windowBusyLeft;
        return kIndirectBusy;
      }
      return m_windowError ? kIndirectError : 0;
    }
    case kIndirectWriteLow:
      return m_windowWriteLow;
    case kIndirectWriteHigh:
      return m_windowWriteHigh;
    case kIndirectReadLow:
      return m_windowBusyLeft > 0 ? 0 : m_windowReadLow;
    case kIndirectReadHigh:
      if (m_windowBusyLeft > 0) return 0;
      // The high word is fetched here only when address + 4 lies in a region, so that region sees
      // the read only if software reads the high word.
      if (m_windowHighPending) {
        m_windowHighPending = false;
        m_windowReadHigh = IndirectReadLocked(m_windowHighAddress);
      }
      return m_windowReadHigh;
    default:
      return 0;
  }
}

void SimCard::WindowWrite(uint32_t reg, uint32_t value) {
  switch (reg) {
    case kIndirectControl: {
      const unsigned address = value & ~kIndirectCommandBits;
      // A failure scripted with FailNextIndirectCommand is used up by this command, which then
      // neither reads nor writes. A read fetches the low word at once; a write stores only the
      // staged low word at the address.
      m_windowBusyLeft = m_windowBusyPolls;
      m_windowError = m_windowFailNext;
      m_windowHighPending = false;
      m_windowFailNext = false;
      if (m_windowError) break;
      if ((value & kIndirectCommandBits) == kIndirectReadCommand) {
        m_windowReadLow = IndirectReadLocked(address);
        uint32_t offset = 0;
        m_windowHighPending = FindIndirect(address + kWordBytes, offset) != nullptr;
        m_windowHighAddress = address + kWordBytes;
        if (!m_windowHighPending) m_windowReadHigh = IndirectReadLocked(address + kWordBytes);
      } else {
        IndirectWriteLocked(address, m_windowWriteLow);
      }
      break;
    }
    case kIndirectWriteLow:
      m_windowWriteLow = value;
      break;
    case kIndirectWriteHigh:
      m_windowWriteHigh = value;
      break;
    default:
      break;
  }
}

void SimCard::SetIndirectBusyPolls(unsigned polls) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_windowBusyPolls = polls;
}

void SimCard::FailNextIndirectCommand() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_windowFailNext = true;
}

void SimCard::SetGraphDump(unsigned window, uint32_t entries, uint32_t firstWord) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // The window is reduced with kEngineWindowMask, matching the lookup in IndirectReadLocked.
  m_graphDumps[window & kEngineWindowMask] = {entries, firstWord};
}

// ---------------------------------------------------------------- set-up

void SimCard::SetHostMemory(HostMemory resolve) {
  // The resolver maps a card address and size to host bytes or nullptr; Process calls it with the
  // card's lock held.
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_hostMemory = std::move(resolve);
}

void SimCard::SetEngine(unsigned stream, Engine engine) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // Stream arguments go through at(), which throws std::out_of_range past the queue array.
  m_queues.at(stream).engine = engine;
}

void SimCard::SetEngineId(unsigned stream, uint32_t engineId) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_queues.at(stream).engineId = engineId;
}

void SimCard::SetCapacity(unsigned stream, uint32_t idesc, uint32_t obuff, uint32_t odesc) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  Queue& q = m_queues.at(stream);
  q.idescCapa = idesc;
  q.obuffCapa = obuff;
  q.odescCapa = odesc;
}

void SimCard::EnableStream(unsigned stream, bool on) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // Stream numbers wrap modulo kMaxStreams, here and in StreamEnabled.
  const uint32_t bit = 1u << (stream % kMaxStreams);
  WriteEnable(on ? (m_enable | bit) : (m_enable & ~bit));
}

bool SimCard::StreamEnabled(unsigned stream) const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return ((m_enable >> (stream % kMaxStreams)) & 1u) != 0;
}

void SimCard::FailUnstableStatus(unsigned stream) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // The flicker, the hanging flush and the bogus completion id stay in force once set;
  // FailNextOutputAddress affects a single output.
  m_queues.at(stream).unstableStatus = true;
}

void SimCard::FailFlush(unsigned stream) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_queues.at(stream).flushStuck = true;
}

void SimCard::FailCompletionId(unsigned stream, uint32_t bogusId) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_queues.at(stream).bogusCompletion = true;
  m_queues.at(stream).bogusCompletionId = bogusId;
}

void SimCard::FailNextOutputAddress(unsigned stream, uint64_t bogusAddress) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_queues.at(stream).bogusOutput = true;
  m_queues.at(stream).bogusOutputAddress = bogusAddress;
}

// ---------------------------------------------------------------- observers

std::vector<std::pair<unsigned, uint32_t>> SimCard::IndirectWrites() const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // Observers return copies, which stay valid after the lock is released.
  return m_indirectWrites;
}

void SimCard::ClearIndirectWrites() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_indirectWrites.clear();
}

unsigned SimCard::BadAddresses() const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_badAddresses;
}

unsigned SimCard::ReadJobFaults() const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_readJobFaults;
}

unsigned SimCard::Flushes(unsigned stream) const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_queues.at(stream).flushes;
}

bool SimCard::QueueIdle(unsigned stream) const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  const Queue& q = m_queues.at(stream);
  return q.inputs.empty() && q.obuffs.empty() && q.outputs.empty();
}

size_t SimCard::InputsWaiting(unsigned stream) const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_queues.at(stream).inputs.size();
}

size_t SimCard::OutputsReady(unsigned stream) const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_queues.at(stream).outputs.size();
}

size_t SimCard::BuffersPosted(unsigned stream) const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_queues.at(stream).obuffs.size();
}

// ---------------------------------------------------------------- card memory

uint64_t SimCard::CardMemorySize() const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // The size is kept in two BAR 0 words as an address mask of size - 1. If neither word was
  // written the default kCardMemoryBytes applies, and a missing half counts as 0.
  // SetCardMemorySize(0x1000) stores 0xFFF, which reads back as 0x1000.
  const uint32_t at = m_layout.axiBlockBase + kDramAddressMask;
  const auto low = m_words.find(at);
  const auto high = m_words.find(at + kWordBytes);
  if (low == m_words.end() && high == m_words.end()) return kCardMemoryBytes;
  const uint64_t mask = Join(low == m_words.end() ? 0 : low->second, high == m_words.end() ? 0 : high->second);
  // A mask of all ones stands for the whole address space; keep it finite.
  return mask == ~uint64_t{0} ? mask : mask + 1;
}

void SimCard::SetCardMemorySize(uint64_t bytes) {
  // Zero is refused because the stored mask is size - 1. The words are stored directly, past
  // read-only masks, and a software write to them changes the size.
  if (bytes == 0) throw std::invalid_argument("card memory of 0 bytes");
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  const uint32_t at = m_layout.axiBlockBase + kDramAddressMask;
  m_words[at] = Low(bytes - 1);
  m_words[at + kWordBytes] = High(bytes - 1);
}

bool SimCard::CardMemoryFits(uint64_t offset, uint64_t size) const {
  // Tested by subtraction so offset + size cannot wrap; a range that ends exactly at the size
  // fits.
  const uint64_t total = CardMemorySize();
  return offset <= total && size <= total - offset;
}

void SimCard::CopyToCard(uint64_t offset, const uint8_t* data, size_t size) {
  while (size > 0) {
    const uint64_t page = offset / kCardMemoryPage;
    const size_t at = static_cast<size_t>(offset % kCardMemoryPage);
    // Copies split at page boundaries: with page size P, 4 bytes at P - 2 go as 2 bytes to page 0
    // and 2 bytes to page 1. Pages are allocated on first write.
    const size_t n = std::min(size, kCardMemoryPage - at);
    auto& bytes = m_cardPages[page];
    if (!bytes) bytes = std::make_unique<uint8_t[]>(kCardMemoryPage);  // zero-filled
    std::memcpy(bytes.get() + at, data, n);
    offset += n;
    data += n;
    size -= n;
  }
}

void SimCard::CopyFromCard(uint64_t offset, uint8_t* out, size_t size) const {
  while (size > 0) {
    const uint64_t page = offset / kCardMemoryPage;
    const size_t at = static_cast<size_t>(offset % kCardMemoryPage);
    const size_t n = std::min(size, kCardMemoryPage - at);
    const auto it = m_cardPages.find(page);
    // A page never written reads as zeros and is not allocated.
    if (it == m_cardPages.end()) {
      std::memset(out, 0, n);
    } else {
      std::memcpy(out, it->second.get() + at, n);
    }
    offset += n;
    out += n;
    size -= n;
  }
}

std::vector<uint8_t> SimCard::CardMemory(uint64_t offset, size_t size) const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // Unlike engine transfers, which only count bad addresses, an out-of-range request here throws
  // std::out_of_range.
  if (!CardMemoryFits(offset, size)) throw std::out_of_range("card memory range " + Hex(offset) + "+" + Hex(size));
  std::vector<uint8_t> out(size);
  CopyFromCard(offset, out.data(), size);
  return out;
}

void SimCard::SetCardMemory(uint64_t offset, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (!CardMemoryFits(offset, bytes.size())) {
    throw std::out_of_range("card memory range " + Hex(offset) + "+" + Hex(bytes.size()));
  }
  CopyToCard(offset, bytes.data(), bytes.size());
}

size_t SimCard::CardMemoryPages() const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // Counts allocated pages, that is, pages written at least once.
  return m_cardPages.size();
}

}  // namespace veva
