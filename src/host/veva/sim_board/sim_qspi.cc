/*
 * Implements the Quad SPI core. Register writes update control, the FIFOs and slave select, and
 * each handled write ends with Shift, which exchanges every queued transmit byte with the selected
 * devices at once. Status reads derive their flags from the FIFO sizes and may raise an injected
 * error. Reset returns the core to its reset state and ends any device command in progress.
 */
#include "veva/sim_board/sim_qspi.h"

namespace veva {

namespace {

// What the core's control register holds after a reset: the core is
// disabled, a slave, automatic select, transactions inhibited.
constexpr uint32_t kControlAtReset = 0x180;
constexpr uint8_t kNoDevice = 0xFF;
// Only the low ten control bits are stored.
constexpr uint32_t kControlBits = 0x3FF;

}  // namespace

SimQspi::SimQspi() { Reset(); }

void SimQspi::Reset() {
  m_control = kControlAtReset;
  // Devices still selected are deselected before m_select is overwritten, so a reset ends their
  // command just as raising the line would.
  for (unsigned d = 0; d < kDevices; ++d) {
    if (((m_select >> d) & 1u) == 0) m_devices[d].Deselect();
  }
  m_select = kNoneSelected;
  m_transmit.clear();
  m_receive.clear();
  m_error = false;
  m_errorArmed = false;
}

void SimQspi::FailErrorAfterStatusReads(unsigned reads) {
  m_errorArmed = true;
  m_errorAfter = reads;
}

uint32_t SimQspi::Status() {
  if (m_errorArmed) {
    // After FailErrorAfterStatusReads(2), reads 1 and 2 count down and read 3 raises the error;
    // with 0, the very next read raises it.
    if (m_errorAfter == 0) {
      m_error = true;
      m_errorArmed = false;
    } else {
      --m_errorAfter;
    }
  }
  uint32_t value = 0;
  if (m_receive.empty()) value |= kReceiveEmpty;
  if (m_receive.size() >= m_depth) value |= kReceiveFull;
  if (m_transmit.empty()) value |= kTransmitEmpty;
  if (m_transmit.size() >= m_depth) value |= kTransmitFull;
  if (m_error) value |= kError;
  return value;
}

uint32_t SimQspi::Read(uint32_t offset) {
  switch (offset) {
    case kControl:
      return m_control;
    case kStatus:
      return Status();
    case kReceive: {
      if (m_receive.empty()) return 0;
      const uint8_t b = m_receive.front();
      m_receive.pop_front();
      return b;
    }
    case kSlaveSelect:
      return m_select;
    case kTransmitOccupancy:
      // Occupancy is entries minus one: 3 queued bytes read 2. One entry and an empty FIFO both
      // read 0; only the status empty bit tells them apart.
      return m_transmit.empty() ? 0 : static_cast<uint32_t>(m_transmit.size() - 1);
    case kReceiveOccupancy:
      return m_receive.empty() ? 0 : static_cast<uint32_t>(m_receive.size() - 1);
    default:
      return 0;
  }
}

void SimQspi::Write(uint32_t offset, uint32_t value) {
  switch (offset) {
    case kSoftwareReset:
      // Any other value written to the reset register is ignored.
      if (value == kResetKey) Reset();
      return;
    case kControl:
      if ((value & kTransmitReset) != 0) m_transmit.clear();
      if ((value & kReceiveReset) != 0) m_receive.clear();
      // The FIFO-reset bits act once and are not stored, so they read back 0.
      m_control = value & kControlBits & ~(kTransmitReset | kReceiveReset);
      break;
    case kTransmit:
      if (m_transmit.size() < m_depth) m_transmit.push_back(static_cast<uint8_t>(value));
      break;
    case kSlaveSelect: {
      const uint32_t before = m_select;
      m_select = value;
      for (unsigned d = 0; d < kDevices; ++d) {
        // Active low: a bit going from 1 to 0 selects its device, 0 to 1 deselects it, and
        // unchanged bits leave the device alone.
        const bool was = ((before >> d) & 1u) == 0;
        const bool now = ((value >> d) & 1u) == 0;
        if (was && !now) m_devices[d].Deselect();
        if (!was && now) m_devices[d].Select();
      }
      break;
    }
    default:
      return;
  }
  // Shift follows every control, transmit and slave-select write, so enabling the core with bytes
  // already queued shifts them at once.
  Shift();
}

void SimQspi::Shift() {
  if (m_stuckTransmit) return;
  // The reset control value 0x180 has the inhibit bit set, so nothing shifts until the driver sets
  // enable and master and clears inhibit.
  if ((m_control & (kEnable | kMaster)) != (kEnable | kMaster) || (m_control & kInhibit) != 0) return;
  while (!m_transmit.empty()) {
    const uint8_t out = m_transmit.front();
    m_transmit.pop_front();
    uint8_t in = kNoDevice;
    for (unsigned d = 0; d < kDevices; ++d) {
      // The answer starts at 0xFF and each selected device's reply is ANDed in, so with none
      // selected the byte read is 0xFF.
      if (((m_select >> d) & 1u) == 0) in &= m_devices[d].Transfer(out);
    }
    // A full receive FIFO drops the answer, but the transmit FIFO still drains.
    if (m_receive.size() < m_depth) m_receive.push_back(in);
  }
}

}  // namespace veva
