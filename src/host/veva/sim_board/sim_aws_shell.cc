/*
 * Models the slot shell's mailbox: writes to the window build a message in a transmit buffer, and
 * writing its length hands it to Receive, which records it, acknowledges it, asks Answer for the
 * reply and queues it. Deliver then moves one queued reply into the receive buffer whenever none
 * is waiting. Answer first ends any busy period whose time has passed, so the slot changes state
 * only when a message arrives or a test queries it. The public methods take the single mutex, and
 * the private helpers expect it to be held already.
 */
#include "veva/sim_board/sim_aws_shell.h"

#include <algorithm>
#include <cstring>

#include "veva/core/veva_time.h"

namespace veva {

namespace {

// Window registers.
constexpr uint32_t kShellVersionReg = 0x00;
constexpr uint32_t kStatusReg = 0x0C;
constexpr uint32_t kTxStart = 0x20;
constexpr uint32_t kTxData = 0x24;
constexpr uint32_t kTxLength = 0x28;
constexpr uint32_t kRxStart = 0x30;
constexpr uint32_t kRxData = 0x34;
constexpr uint32_t kRxLength = 0x38;
constexpr uint32_t kReplyWaiting = 1u << 0;
constexpr uint32_t kAcked = 1u << 1;
// Messages.
constexpr uint32_t kReplyMark = 1u << 24;
constexpr uint32_t kHeaderWords = 4;
constexpr uint32_t kOpError = 0;
constexpr uint32_t kOpLoad = 1;
constexpr uint32_t kOpMetrics = 2;
constexpr uint32_t kOpClear = 3;
constexpr uint32_t kMetricsRead = 2;
constexpr uint32_t kMetricsReset = 4;
constexpr size_t kImageIdBytes = 64;
constexpr size_t kStatusWordByte = 72;
constexpr size_t kMetricsByte = 80;
// A foreign reply differs from the real one in its command count.
constexpr uint32_t kForeignIdBits = 0x80000000u;

// The body is zeroed and rounded up to whole words, e.g. 584 bytes gives 4 + 146 words. Words 0
// and 3 echo the message's words 0 and 3, or 0 when the message is too short.
std::vector<uint32_t> Header(const std::vector<uint32_t>& message, uint32_t op, size_t bodyBytes) {
  std::vector<uint32_t> reply(kHeaderWords + (bodyBytes + 3) / 4, 0);
  reply[0] = message.size() > 0 ? message[0] : 0;
  reply[1] = op;
  reply[2] = static_cast<uint32_t>(bodyBytes) | kReplyMark;
  reply[3] = message.size() > 3 ? message[3] : 0;
  return reply;
}

// The byte offset counts from the start of the body, and callers stay inside the size they passed
// to Header: the image goes in bytes 0-63 and the status word in bytes 72-75.
void PutBytes(std::vector<uint32_t>& reply, size_t bodyByte, const void* data, size_t size) {
  std::memcpy(reinterpret_cast<uint8_t*>(reply.data() + kHeaderWords) + bodyByte, data, size);
}

}  // namespace

SimAwsShell::SimAwsShell() : m_metrics(kMetricsBytes, 0) {}
SimAwsShell::~SimAwsShell() = default;

uint32_t SimAwsShell::Read(uint32_t offset) {
  std::lock_guard<std::mutex> lock(m_mutex);
  switch (offset) {
    case kShellVersionReg:
      return m_shellVersion;
    case kStatusReg:
      return m_statusBits;
    case kRxData:
      // Each read advances the index, and reads past the end return 0 without moving it.
      return m_rxIndex < m_rx.size() ? m_rx[m_rxIndex++] : 0;
    case kRxLength:
      return static_cast<uint32_t>(m_rx.size());
    default:
      return 0;
  }
}

void SimAwsShell::Write(uint32_t offset, uint32_t value) {
  std::lock_guard<std::mutex> lock(m_mutex);
  switch (offset) {
    case kStatusReg:
      // Only bits 0 and 1 are cleared, and other bits in the value are ignored.
      m_statusBits &= ~(value & (kReplyWaiting | kAcked));
      if ((value & kReplyWaiting) != 0) Deliver();
      break;
    case kTxStart:
      m_tx.clear();
      break;
    case kTxData:
      m_tx.push_back(value);
      break;
    case kTxLength: {
      // A length larger than the words written is clamped to them, and a smaller one drops the
      // rest.
      std::vector<uint32_t> message(m_tx.begin(), m_tx.begin() + std::min<size_t>(value, m_tx.size()));
      m_tx.clear();
      Receive(message);
      break;
    }
    case kRxStart:
      m_rxIndex = 0;
      break;
    default:
      break;
  }
}

void SimAwsShell::Receive(const std::vector<uint32_t>& message) {
  m_messages.push_back(message);
  // A dropped acknowledgement skips Answer too, so the message appears in Messages but not in
  // Commands.
  if (m_dropAcks > 0) {
    --m_dropAcks;
    return;
  }
  m_statusBits |= kAcked;
  std::vector<uint32_t> reply = Answer(message);
  // The edit runs once, on the real reply and before the foreign copy is made, so the copy carries
  // the edit as well.
  if (m_edit) {
    m_edit(reply);
    m_edit = nullptr;
  }
  if (m_foreignReplies > 0) {
    --m_foreignReplies;
    std::vector<uint32_t> foreign = reply;
    // Flipping the top bit of word 3 changes the id, and the copy is queued before the real reply,
    // so the client sees it first. If a drop is also pending, only the copy is sent.
    if (foreign.size() > 3) foreign[3] ^= kForeignIdBits;
    m_pending.push_back(foreign);
  }
  if (m_dropReplies > 0) {
    --m_dropReplies;
  } else {
    m_pending.push_back(reply);
  }
  Deliver();
}

void SimAwsShell::Deliver() {
  // At most one reply is visible at a time, and the next waits until the client clears bit 0.
  if ((m_statusBits & kReplyWaiting) != 0 || m_pending.empty()) return;
  m_rx = m_pending.front();
  m_pending.pop_front();
  m_rxIndex = 0;
  m_statusBits |= kReplyWaiting;
}

void SimAwsShell::Settle() {
  // A deadline of 0 means no busy period is ending. The +1 where deadlines are set keeps them
  // nonzero even at time 0 with a busy time of 0.
  if (m_slotStatus != kBusy || m_busyUntilUs == 0 || LayerNowUs() < m_busyUntilUs) return;
  m_slotStatus = m_afterStatus;
  m_slotImage = m_afterImage;
  m_busyUntilUs = 0;
}

std::vector<uint32_t> SimAwsShell::Answer(const std::vector<uint32_t>& message) {
  Settle();
  const uint32_t op = message.size() > 1 ? message[1] : kOpError;
  const uint32_t body = message.size() > kHeaderWords ? message[kHeaderWords] : 0;
  Command command{op, message.size() > 3 ? message[3] : 0, body, ""};
  if (op == kOpLoad) {
    const auto* text = reinterpret_cast<const char*>(message.data() + kHeaderWords);
    // For 20 body words this is 80 bytes, and the id is read up to its first NUL within min(80,
    // 64) = 64 bytes.
    const size_t bodyBytes = (message.size() - std::min<size_t>(message.size(), kHeaderWords)) * 4;
    command.image.assign(text, strnlen(text, std::min(bodyBytes, kImageIdBytes)));
    // The flags sit at word 4 + 72 / 4 = 22.
    const size_t flagsWord = kHeaderWords + kStatusWordByte / 4;
    command.flags = message.size() > flagsWord ? message[flagsWord] : 0;
  }
  // Commands are recorded before any injected error, so commands that got error replies still
  // appear.
  m_commands.push_back(command);
  auto error = [&](uint32_t code) {
    std::vector<uint32_t> reply = Header(message, kOpError, 4);
    reply[kHeaderWords] = code;
    return reply;
  };
  // An injected error also leaves the slot untouched for a load or clear.
  if (m_errorReplies > 0) {
    --m_errorReplies;
    return error(m_errorCode);
  }
  switch (op) {
    case kOpMetrics: {
      // Flags 4 zero the block but send no block: the body is 80 bytes, or 24 words in all. With
      // flags 2 it is 584 bytes.
      if (body == kMetricsReset) std::fill(m_metrics.begin(), m_metrics.end(), 0);
      const bool withBlock = body == kMetricsRead;
      std::vector<uint32_t> reply = Header(message, kOpMetrics, kMetricsByte + (withBlock ? kMetricsBytes : 0));
      PutBytes(reply, 0, m_slotImage.data(), std::min(m_slotImage.size(), kImageIdBytes));
      PutBytes(reply, kStatusWordByte, &m_slotStatus, 4);
      if (withBlock) PutBytes(reply, kMetricsByte, m_metrics.data(), kMetricsBytes);
      return reply;
    }
    case kOpLoad:
    case kOpClear: {
      // This check follows Settle, so a busy period that has already ended does not block.
      if (m_slotStatus == kBusy) return error(kErrorBusy);
      m_slotStatus = kBusy;
      // For example, at 5,000,000 us with 2000 ms of busy time, the deadline is 7,000,001 us.
      m_busyUntilUs = LayerNowUs() + m_busyTimeMs * 1000 + 1;
      if (op == kOpClear) {
        m_afterStatus = kCleared;
        m_afterImage.clear();
      } else if (m_failLoads > 0) {
        --m_failLoads;
        m_afterStatus = m_failStatus;
        m_afterImage = m_failImage;
      } else {
        m_afterStatus = kLoaded;
        m_afterImage = command.image;
      }
      return Header(message, op, 4);
    }
    default:
      // Op 0 and every unknown op reach this case.
      return error(kErrorUnspecified);
  }
}

void SimAwsShell::SetShellVersion(uint32_t version) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_shellVersion = version;
}

void SimAwsShell::SetSlot(uint32_t status, const std::string& imageId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_slotStatus = status;
  m_slotImage = imageId;
  // Clearing the deadline cancels any busy period still running.
  m_busyUntilUs = 0;
}

void SimAwsShell::SetBusy(uint64_t ms, uint32_t thenStatus, const std::string& thenImage) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_slotStatus = kBusy;
  m_busyUntilUs = LayerNowUs() + ms * 1000 + 1;
  m_afterStatus = thenStatus;
  m_afterImage = thenImage;
}

void SimAwsShell::SetBusyTime(uint64_t ms) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_busyTimeMs = ms;
}

void SimAwsShell::FailLoads(unsigned count, uint32_t status, const std::string& imageId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_failLoads = count;
  m_failStatus = status;
  m_failImage = imageId;
}

uint32_t SimAwsShell::SlotStatus() {
  std::lock_guard<std::mutex> lock(m_mutex);
  Settle();
  return m_slotStatus;
}

std::string SimAwsShell::SlotImage() {
  std::lock_guard<std::mutex> lock(m_mutex);
  Settle();
  return m_slotImage;
}

void SimAwsShell::SetMetric(uint32_t offset, uint64_t value, uint32_t size) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Fields that would extend past the 504-byte block, or that are wider than 8 bytes, are ignored.
  if (offset + size > m_metrics.size() || size > sizeof value) return;
  std::memcpy(m_metrics.data() + offset, &value, size);
}

std::vector<uint8_t> SimAwsShell::MetricsBlock() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_metrics;
}

void SimAwsShell::ErrorReplies(unsigned count, uint32_t code) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_errorReplies = count;
  m_errorCode = code;
}

void SimAwsShell::ForeignReplies(unsigned count) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_foreignReplies = count;
}

void SimAwsShell::DropReplies(unsigned count) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_dropReplies = count;
}

void SimAwsShell::DropAcks(unsigned count) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_dropAcks = count;
}

void SimAwsShell::EditNextReply(std::function<void(std::vector<uint32_t>& words)> edit) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_edit = std::move(edit);
}

void SimAwsShell::LeaveStaleFlags() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // No reply is queued here, so the receive buffer keeps what it held until the client clears bit
  // 0.
  m_statusBits |= kReplyWaiting | kAcked;
}

std::vector<SimAwsShell::Command> SimAwsShell::Commands() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_commands;
}

std::vector<std::vector<uint32_t>> SimAwsShell::Messages() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_messages;
}

// Messages whose acknowledgement was dropped never reach Commands and are not counted.
unsigned SimAwsShell::CommandsOfOp(uint32_t op) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return static_cast<unsigned>(
      std::count_if(m_commands.begin(), m_commands.end(), [op](const Command& c) { return c.op == op; }));
}

uint32_t SimAwsShell::StatusBits() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_statusBits;
}

}  // namespace veva
