// veva::SimAwsShell: a model of a cloud FPGA slot's shell as its management
// mailbox shows it, for running the mailbox client and the cloud instance
// board with no cloud instance present. It is a region of the software card
// (SimCard::AddRegion, kWindowBytes long) and answers the mailbox window:
//   0x00 shell version; 0x0C status: bit 0 a reply waits, bit 1 the last
//   message was acknowledged; writing a bit clears it (clearing bit 0 brings
//   the next queued reply); 0x20 write: empties the transmit FIFO; 0x24
//   transmit FIFO (each write appends a word); 0x28 transmit length in words:
//   writing it hands the message over; 0x30 write: rewinds the reply; 0x34
//   receive FIFO (each read takes the next word, 0 past the end); 0x38
//   receive length in words.
//
// A message is acknowledged at once and answered at once (header: the
// command's version, op and id, the body length with bit 24 set):
//  - metrics (op 2), flags 0 / 2 / 4: a status reply (body: the loaded
//    image id in bytes 0-63, the FPGA status word at byte 72), with flags 2
//    also the 504-byte metrics block from byte 80; flags 4 zeroes the block;
//  - load (op 1): the image id of body bytes 0-63 and the flags of body byte
//    72 are recorded; the slot is busy for the busy time, then loaded with
//    that image (or ends as FailLoads says); a busy slot gets error reply 3;
//  - clear (op 3): busy for the busy time, then cleared (no image);
//  - any other op: error reply 14.
// Time is the layer's (veva_time.h): in tests the fake clock, which moves
// only when the client sleeps, so the slot's busy time passes with the
// client's polling and no real waiting.
//
// Faults: error replies (op 0 with a code), a reply with a foreign id before
// the real one, replies that never come, messages never acknowledged, and
// any reply edited before it is sent (size, marks, words).
//
// Thread-safe: one mutex guards the model; the card calls it under its own
// lock as well.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "veva/public/veva_mailbox_window.h"
#include "veva/sim_board/sim_card.h"

namespace veva {

class SimAwsShell : public SimRegion {
 public:
  static constexpr uint32_t kWindowBytes = 0x4000;
  // FPGA status words.
  static constexpr uint32_t kLoaded = 0;
  static constexpr uint32_t kCleared = 1;
  static constexpr uint32_t kBusy = 2;
  static constexpr uint32_t kBlank = 3;
  static constexpr uint32_t kLoadFailed = 7;
  static constexpr size_t kMetricsBytes = 504;
  // The error code of a load or clear asked of a busy slot.
  static constexpr uint32_t kErrorBusy = 3;
  static constexpr uint32_t kErrorUnspecified = 14;

  struct Command {
    uint32_t op;
    uint32_t id;
    uint32_t flags;     // metrics flags, or the load flags word
    std::string image;  // load: the image id asked for
  };

  SimAwsShell();
  ~SimAwsShell() override;

  uint32_t Read(uint32_t offset) override;
  void Write(uint32_t offset, uint32_t value) override;

  // ---- The slot -------------------------------------------------------------
  void SetShellVersion(uint32_t version);
  // The slot's state from now on.
  void SetSlot(uint32_t status, const std::string& imageId);
  // Busy for `ms` of layer time from now, then in the given state.
  void SetBusy(uint64_t ms, uint32_t thenStatus, const std::string& thenImage);
  // How long a load or clear keeps the slot busy (default 2000 ms).
  void SetBusyTime(uint64_t ms);
  // The next `count` loads end in this state instead of loading the image.
  void FailLoads(unsigned count, uint32_t status, const std::string& imageId);
  // The slot as the client would see it now.
  [[nodiscard]] uint32_t SlotStatus();
  [[nodiscard]] std::string SlotImage();

  // ---- Metrics ----------------------------------------------------------------
  // Stores a little-endian field of `size` bytes at `offset` of the block.
  void SetMetric(uint32_t offset, uint64_t value, uint32_t size);
  [[nodiscard]] std::vector<uint8_t> MetricsBlock() const;

  // ---- Faults --------------------------------------------------------------------
  // The next `count` messages get an error reply with this code.
  void ErrorReplies(unsigned count, uint32_t code);
  // The next `count` replies come after one with another id.
  void ForeignReplies(unsigned count);
  // The next `count` messages are acknowledged and never answered.
  void DropReplies(unsigned count);
  // The next `count` messages are neither acknowledged nor answered.
  void DropAcks(unsigned count);
  // The next reply is passed through `edit` (words, header included) first.
  void EditNextReply(std::function<void(std::vector<uint32_t>& words)> edit);
  // Both status bits set, as an earlier user of the mailbox left them.
  void LeaveStaleFlags();

  // ---- What happened -----------------------------------------------------------
  [[nodiscard]] std::vector<Command> Commands() const;
  // Every message handed over, as its words.
  [[nodiscard]] std::vector<std::vector<uint32_t>> Messages() const;
  [[nodiscard]] unsigned CommandsOfOp(uint32_t op) const;
  [[nodiscard]] uint32_t StatusBits() const;

 private:
  void Settle();  // ends a busy period whose time has come
  void Receive(const std::vector<uint32_t>& message);
  [[nodiscard]] std::vector<uint32_t> Answer(const std::vector<uint32_t>& message);
  void Deliver();

  mutable std::mutex m_mutex;
  uint32_t m_shellVersion = 0x04261818;
  uint32_t m_slotStatus = kCleared;
  std::string m_slotImage;
  uint64_t m_busyUntilUs = 0;
  uint32_t m_afterStatus = kCleared;
  std::string m_afterImage;
  uint64_t m_busyTimeMs = 2000;
  unsigned m_failLoads = 0;
  uint32_t m_failStatus = kLoadFailed;
  std::string m_failImage;
  std::vector<uint8_t> m_metrics;
  unsigned m_errorReplies = 0;
  uint32_t m_errorCode = 0;
  unsigned m_foreignReplies = 0;
  unsigned m_dropReplies = 0;
  unsigned m_dropAcks = 0;
  std::function<void(std::vector<uint32_t>&)> m_edit;
  uint32_t m_statusBits = 0;
  std::vector<uint32_t> m_tx;
  std::vector<uint32_t> m_rx;
  size_t m_rxIndex = 0;
  std::deque<std::vector<uint32_t>> m_pending;
  std::vector<Command> m_commands;
  std::vector<std::vector<uint32_t>> m_messages;
};

// The mailbox window of a shell registered at `base` of the card's BAR 0.
class SimMailboxWindow : public MailboxWindow {
 public:
  SimMailboxWindow(SimCard& card, uint32_t base) : m_card(card), m_base(base) {}
  uint32_t read32(uint32_t offset) override { return m_card.Read(m_base + offset); }
  void write32(uint32_t offset, uint32_t value) override { m_card.Write(m_base + offset, value); }

 private:
  SimCard& m_card;
  uint32_t m_base;
};

}  // namespace veva
