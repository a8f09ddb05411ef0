/*
 * Simulates an I2C controller behind 64-bit registers that are accessed as two 32-bit halves, with
 * bit 2 of the offset choosing the high half. Words written to the TX FIFO queue up a transaction,
 * and writing the control low half with Start set runs it through Run. Run addresses one of the
 * known devices, each backed by 256 bytes of memory. A read transaction fills the RX FIFO, which
 * RX register reads then drain one byte at a time. Fault counters force errors, and other counters
 * record transactions, writes, enable toggles and link resets.
 */
#include "veva/sim_board/sim_i2c.h"

#include <algorithm>

namespace veva {

namespace {
constexpr uint32_t kControl = 0x00;
constexpr uint32_t kStatus = 0x08;
constexpr uint32_t kTxFifo = 0x10;
constexpr uint32_t kRxFifo = 0x18;
constexpr uint64_t kEnable = 0x1;
constexpr uint64_t kStart = 0x10;
constexpr uint64_t kAcknowledge = 0x20;
constexpr uint32_t kStartCondition = 0x100;
}  // namespace

std::array<uint8_t, 256>& SimI2cCore::Device(uint8_t device) { return m_devices[device]; }

// Busy shows on the first m_busyReads status reads after a transaction and counts down once per
// read. With m_busyReads at 3, the fourth read is no longer busy.
uint64_t SimI2cCore::Status() {
  uint64_t s = 0;
  if (m_busyLeft > 0) {
    --m_busyLeft;
    s |= 0x2;
  }
  if (m_txError) s |= 0x4;
  if (m_tx.empty()) s |= 0x10;
  if (m_rx.empty()) s |= 0x40;
  return s;
}

uint32_t SimI2cCore::Read(uint32_t offset) {
  // For example, offset 0x0C gives register 0x08 with the high half selected, which reads as 0.
  const uint32_t reg = offset & ~7u;
  const bool high = (offset & 4u) != 0;
  switch (reg) {
    case kControl:
      return static_cast<uint32_t>(high ? m_control >> 32 : m_control);
    case kStatus: {
      if (high) return 0;
      // The hook runs before status is computed, so it can alter state that the read will report.
      if (m_onStatus) m_onStatus();
      return static_cast<uint32_t>(Status());
    }
    case kRxFifo: {
      if (high || m_rx.empty()) return 0;
      const uint8_t v = m_rx.front();
      m_rx.pop_front();
      return v;
    }
    default:
      return 0;
  }
}

void SimI2cCore::Write(uint32_t offset, uint32_t value) {
  const uint32_t reg = offset & ~7u;
  const bool high = (offset & 4u) != 0;
  if (reg == kTxFifo && !high) {
    // Nine bits are kept: the data byte plus the 0x100 start-condition flag.
    m_tx.push_back(value & 0x1FF);
    return;
  }
  if (reg != kControl) return;
  if (high) {
    m_control = (m_control & 0xFFFFFFFFull) | static_cast<uint64_t>(value) << 32;
    return;
  }
  m_control = (m_control & ~0xFFFFFFFFull) | value;
  // Clearing Enable resets both FIFOs, the error flag and the busy count, and counts the toggle.
  if ((value & kEnable) == 0) {
    ++m_enableToggles;
    m_tx.clear();
    m_rx.clear();
    m_txError = false;
    m_busyLeft = 0;
    return;
  }
  // An injected acknowledge failure uses up one count and skips Run, even when Start is also set.
  if ((value & kAcknowledge) != 0 && m_failAcknowledges > 0) {
    --m_failAcknowledges;
    m_txError = true;
    return;
  }
  if ((value & kStart) != 0 && !m_tx.empty()) Run();
}

void SimI2cCore::Run() {
  ++m_transactions;
  m_busyLeft = m_busyReads;
  m_txError = false;
  std::vector<uint32_t> bytes(m_tx.begin(), m_tx.end());
  m_tx.clear();
  if (m_failNext > 0) {
    --m_failNext;
    m_txError = true;
    return;
  }
  // The 7-bit address comes from the first byte: 0xA0 gives device 0x50.
  const uint8_t device = static_cast<uint8_t>((bytes[0] & 0xFF) >> 1);
  const bool known = device == kEeprom || device == kCpld || device == kSpd || device == kMux;
  // A valid transaction needs a start condition on the address word, a known device, and at least
  // address plus register.
  if ((bytes[0] & kStartCondition) == 0 || !known || bytes.size() < 2) {
    m_txError = true;
    return;
  }
  auto& memory = m_devices[device];
  const uint8_t reg = static_cast<uint8_t>(bytes[1]);
  if (bytes.size() >= 3 && (bytes[2] & kStartCondition) != 0) {
    // Register offset, repeated start with the read bit: a read.
    const unsigned count = static_cast<unsigned>((m_control >> 16) & 0x1FF);
    for (unsigned i = 0; i < count; ++i) m_rx.push_back(memory[static_cast<uint8_t>(reg + i)]);
    return;
  }
  // Each matching fault entry fails one write and is then removed.
  const auto failing = std::find(m_failWrites.begin(), m_failWrites.end(), std::make_pair(device, reg));
  if (failing != m_failWrites.end()) {
    m_failWrites.erase(failing);
    m_txError = true;
    return;
  }
  WriteRecord record{device, reg, {}};
  for (size_t i = 2; i < bytes.size(); ++i) {
    const auto v = static_cast<uint8_t>(bytes[i]);
    // Data bytes start at index 2 and land at consecutive registers, wrapping past 0xFF.
    const auto at = static_cast<uint8_t>(reg + i - 2);
    memory[at] = v;
    record.bytes.push_back(v);
    // A CPLD write of 0x44 to register 0x10 counts as one link reset.
    if (device == kCpld && at == 0x10 && v == 0x44) ++m_linkResets;
  }
  // A write is recorded even when it carries no data bytes.
  m_writes.push_back(record);
}

}  // namespace veva
