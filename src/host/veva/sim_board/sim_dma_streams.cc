/*
 * Simulates the stream DMA engines, which move descriptors between rings kept in host memory. Step
 * holds the mutex and visits each attached stream. It zeroes the status rows of a disabled stream
 * and hands an enabled one to StepStream. StepStream drains published inputs, and for each one it
 * fills the head buffer, writes an output entry and advances the card's counters. Ring positions
 * are free-running 16-bit counters that are masked by entries - 1 only when indexing a slot.
 */
#include "veva/sim_board/sim_dma_streams.h"

#include <cstring>
#include <stdexcept>

namespace veva {
namespace {

constexpr uint8_t kControlData = 0x80;
constexpr uint8_t kControlMemRead = 0x10;
constexpr size_t kJobWord = 6;
constexpr size_t kAddress = 8;
// Rows of the pointer words: status (the card's) and host.
enum Row : unsigned { kInput = 0, kBuffer = 1, kOutput = 2, kCompleted = 3 };

uint16_t LoadWord(const uint16_t* words, unsigned row) {
  // Row r of the pointer words sits r * kRowWords 16-bit words after the first. The acquire load
  // ensures that entries the host wrote before publishing a counter are visible here.
  return __atomic_load_n(words + row * SimDmaStreams::kRowWords, __ATOMIC_ACQUIRE);
}

void StoreWord(uint16_t* words, unsigned row, uint16_t value) {
  __atomic_store_n(words + row * SimDmaStreams::kRowWords, value, __ATOMIC_RELEASE);
}

}  // namespace

std::shared_ptr<SimDmaStreams> SimDmaStreams::Install(SimCard& card) {
  auto region = std::make_shared<SimDmaStreams>(card);
  card.AddRegion(kConfigBase, kConfigBytes, region);
  return region;
}

// at() throws std::out_of_range for an index of kStreams or more, so a stray offset cannot write
// past the array.
uint32_t SimDmaStreams::Read(uint32_t offset) { return m_config.at(offset / 4); }

void SimDmaStreams::Write(uint32_t offset, uint32_t value) { m_config.at(offset / 4) = value; }

void SimDmaStreams::Attach(unsigned stream, const StreamMemory& memory) {
  if (stream >= kStreams) throw std::invalid_argument("SimDmaStreams: no such stream");
  // Rejects 0 and non-powers of two, because slots are found by masking: 8 & 7 == 0 passes, while
  // 6 & 5 == 4 throws.
  if (memory.entries == 0 || (memory.entries & (memory.entries - 1)) != 0) {
    throw std::invalid_argument("SimDmaStreams: ring entries must be a power of two");
  }
  // Taking the lock makes a reattach wait until any Step running on another thread has finished.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_streams[stream] = memory;
}

void SimDmaStreams::SetHostMemory(std::function<void*(uint64_t)> resolve) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_resolve = std::move(resolve);
}

void* SimDmaStreams::Resolve(uint64_t address) const {
  // With no resolver, a host address is used directly as a process pointer.
  return m_resolve ? m_resolve(address) : reinterpret_cast<void*>(address);
}

void SimDmaStreams::Step() {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (unsigned i = 0; i < kStreams; ++i) {
    const StreamMemory& m = m_streams[i];
    // A stream that was never attached has a null status pointer and is skipped.
    if (m.status == nullptr) continue;
    if (!m_card.StreamEnabled(i)) {
      if (!m_neverZeroes.load()) {
        for (unsigned row = kInput; row <= kCompleted; ++row) StoreWord(m.status, row, 0);
      }
      continue;
    }
    if (!m_refuseInputs.load()) StepStream(m);
  }
}

void SimDmaStreams::StepStream(const StreamMemory& m) {
  // For 8 entries the mask is 7, so counter 9 selects slot 1.
  const uint32_t mask = m.entries - 1;
  // Compares the full 16-bit counters, so a ring that has wrapped still shows whether inputs are
  // pending.
  while (LoadWord(m.status, kInput) != LoadWord(m.host, kInput)) {
    // One slot is kept empty. With 8 entries, card tail 7 and host head 0 give (7+1)&7 == 0, which
    // means full, so at most 7 outputs are outstanding.
    if (((LoadWord(m.status, kOutput) + 1u) & mask) == (LoadWord(m.host, kOutput) & mask)) break;  // output full
    unsigned char result[kEntryBytes];
    std::memcpy(result, m.iq + (LoadWord(m.status, kInput) & mask) * kEntryBytes, kEntryBytes);
    uint32_t first = 0;
    std::memcpy(&first, result, 4);
    const uint32_t size = first & 0xFFFFFF;
    const auto control = uint8_t(first >> 24);
    // A descriptor is a memory write only if neither control bit is set; for example, control 0x90
    // needs a buffer.
    const bool memWrite = (control & (kControlData | kControlMemRead)) == 0;
    // Breaking leaves the input unconsumed, so a later Step retries it once the host posts a
    // buffer.
    if (!memWrite && LoadWord(m.status, kBuffer) == LoadWord(m.host, kBuffer)) break;  // no buffer posted
    uint64_t source = 0;
    std::memcpy(&source, result + kAddress, 8);
    uint64_t out = 0;
    if (!memWrite) {
      std::memcpy(&out, m.bq + (LoadWord(m.status, kBuffer) & mask) * kEntryBytes, 8);
      // Bit 0 marks a posted buffer and is not part of the address.
      out &= ~uint64_t(1);
      std::memcpy(Resolve(out), Resolve(source), size);
      StoreWord(m.status, kBuffer, uint16_t(LoadWord(m.status, kBuffer) + 1));
    }
    // The output reuses the input entry with the job word cleared and the address replaced, which
    // is 0 for a memory write.
    std::memset(result + kJobWord, 0, 2);
    std::memcpy(result + kAddress, &out, 8);
    // When results are dropped, the input and any buffer are still consumed below, but the output
    // counter does not move.
    if (!m_dropResults.load()) {
      std::memcpy(m.oq + (LoadWord(m.status, kOutput) & mask) * kEntryBytes, result, kEntryBytes);
      // The counter is stored after the entry is copied in, and the release pairs with the host's
      // acquire.
      StoreWord(m.status, kOutput, uint16_t(LoadWord(m.status, kOutput) + 1));
    }
    const auto consumed = uint16_t(LoadWord(m.status, kInput) + 1);
    StoreWord(m.status, kInput, consumed);
    // Completed inputs track the input head; both wrap from 0xFFFF to 0 through the uint16_t cast.
    StoreWord(m.status, kCompleted, consumed);
  }
}

}  // namespace veva
