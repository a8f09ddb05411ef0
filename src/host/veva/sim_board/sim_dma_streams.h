// veva::SimDmaStreams: the stream engines of the dispatcher's image, a
// region of the software card. The host keeps each stream's three rings and
// its pointer words in its own memory; the card reads the host's words and
// the rings and writes its own words and the output ring there, as a card's
// DMA engine does.
//
// Contract:
// - Install puts the region over the stream configuration words, BAR 0
//   kConfigBase + 4 x s (s < kStreams), which keep what is written. The
//   stream-enable word stays the card's own (SimCard::kStreamEnable).
// - Attach tells the card where stream s lives in host memory: its four
//   status words (the card's: input head, buffer head, output tail,
//   completed inputs) and its host words (input tail, buffer tail, output
//   head), each a row of 16-bit words kRowWords apart; and its input, buffer
//   and output rings of `entries` 32-byte entries (a power of two).
// - Step (the card does nothing between steps) runs every attached stream:
//   a disabled stream zeroes its status words; an enabled one consumes the
//   published input descriptors in order while its output ring has room.
//   A data or memory-read input (control bits 0x80 or 0x10 of the byte at
//   offset 3) needs a posted buffer: its bytes (size in the low 24 bits of
//   the first word, source at offset 8) are copied into the buffer at the
//   head of the buffer ring (address at offset 0, bit 0 set), which it
//   consumes. A memory write is acknowledged without a buffer. The output
//   descriptor is the input with the job word (offset 6) cleared and the
//   address (offset 8) naming the buffer used (0 without one). The card
//   answers into whatever buffer heads the ring, whoever posted it.
// - Host addresses are turned into process addresses by the resolver
//   (SetHostMemory); without one they are process addresses already.
// - Faults: status words never zeroed on disable, inputs never taken,
//   results dropped (the input and its buffer are consumed, nothing is
//   written to the output ring).
// Threads: Step runs on the caller's thread, one step at a time; the host
// words are read acquiring and the card's words written releasing, so the
// host sees the entries written before them. Faults may be set from any
// thread. The configuration words run under the card's lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "veva/sim_board/sim_card.h"

namespace veva {

class SimDmaStreams : public SimRegion {
 public:
  static constexpr uint32_t kConfigBase = 0x2600;
  static constexpr unsigned kStreams = 32;
  static constexpr uint32_t kConfigBytes = 4 * kStreams;
  static constexpr size_t kEntryBytes = 32;
  // 16-bit words between two rows of pointer words.
  static constexpr unsigned kRowWords = 32;

  struct StreamMemory {
    uint16_t* status = nullptr;
    const uint16_t* host = nullptr;
    unsigned char* iq = nullptr;
    unsigned char* bq = nullptr;
    unsigned char* oq = nullptr;
    uint32_t entries = 0;
  };

  explicit SimDmaStreams(SimCard& card) : m_card(card) {}
  // Registers a new region on `card` and returns it.
  static std::shared_ptr<SimDmaStreams> Install(SimCard& card);

  uint32_t Read(uint32_t offset) override;
  void Write(uint32_t offset, uint32_t value) override;

  void Attach(unsigned stream, const StreamMemory& memory);
  void SetHostMemory(std::function<void*(uint64_t)> resolve);
  void Step();

  void NeverZeroStatus(bool on) { m_neverZeroes = on; }
  void RefuseInputs(bool on) { m_refuseInputs = on; }
  void DropResults(bool on) { m_dropResults = on; }

 private:
  [[nodiscard]] void* Resolve(uint64_t address) const;
  void StepStream(const StreamMemory& m);

  SimCard& m_card;
  std::array<uint32_t, kStreams> m_config{};
  // Written by the test before it steps the card, read by Step.
  std::mutex m_mutex;
  std::array<StreamMemory, kStreams> m_streams{};
  std::function<void*(uint64_t)> m_resolve;
  std::atomic<bool> m_neverZeroes{false};
  std::atomic<bool> m_refuseInputs{false};
  std::atomic<bool> m_dropResults{false};
};

}  // namespace veva
