// veva::SimQspi: the AXI Quad SPI core of the software card, a card region
// in front of two SPI-NOR devices (sim_spi_nor.h).
//
// Registers (offsets in the region):
//  - 0x40 software reset: writing 0xA resets the core (registers, FIFOs,
//    error bit);
//  - 0x60 control: bit 1 enable, bit 2 master, bit 5 / bit 6 reset the
//    transmit / receive FIFO (they read back 0), bit 7 manual slave select,
//    bit 8 transaction inhibit;
//  - 0x64 status: bit 0 receive FIFO empty, bit 1 receive FIFO full, bit 2
//    transmit FIFO empty, bit 3 transmit FIFO full, bit 10 error;
//  - 0x68 transmit data (one byte; dropped when the FIFO is full), 0x6C
//    receive data (one byte; 0 when empty);
//  - 0x70 slave select, active low: bit 0 device 0, bit 1 device 1. A device
//    is selected when its bit goes to 0 and ends its command when it goes
//    back to 1;
//  - 0x74 / 0x78 transmit / receive FIFO occupancy (entries - 1; 0 when
//    empty).
// While the core is enabled, master and not inhibited, every byte of the
// transmit FIFO is shifted at once: out to the selected devices and the
// byte they answer (0xFF with none; the AND of both when both are selected)
// into the receive FIFO, dropped when that is full. Both FIFOs hold
// FifoDepth bytes (16 by default).
//
// Faults: the error bit raised after a number of status reads (it stays
// until a software reset), and a transmit FIFO that never drains.
//
// Not thread-safe on its own: the card's lock serialises every access; the
// devices are reached through Device() under the same rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "veva/sim_board/sim_card.h"
#include "veva/sim_board/sim_spi_nor.h"

namespace veva {

class SimQspi : public SimRegion {
 public:
  static constexpr uint32_t kRegionBytes = 0x80;
  static constexpr uint32_t kSoftwareReset = 0x40;
  static constexpr uint32_t kControl = 0x60;
  static constexpr uint32_t kStatus = 0x64;
  static constexpr uint32_t kTransmit = 0x68;
  static constexpr uint32_t kReceive = 0x6C;
  static constexpr uint32_t kSlaveSelect = 0x70;
  static constexpr uint32_t kTransmitOccupancy = 0x74;
  static constexpr uint32_t kReceiveOccupancy = 0x78;
  static constexpr uint32_t kResetKey = 0xA;
  // Control bits.
  static constexpr uint32_t kEnable = 1u << 1;
  static constexpr uint32_t kMaster = 1u << 2;
  static constexpr uint32_t kTransmitReset = 1u << 5;
  static constexpr uint32_t kReceiveReset = 1u << 6;
  static constexpr uint32_t kManualSelect = 1u << 7;
  static constexpr uint32_t kInhibit = 1u << 8;
  // Status bits.
  static constexpr uint32_t kReceiveEmpty = 1u << 0;
  static constexpr uint32_t kReceiveFull = 1u << 1;
  static constexpr uint32_t kTransmitEmpty = 1u << 2;
  static constexpr uint32_t kTransmitFull = 1u << 3;
  static constexpr uint32_t kError = 1u << 10;
  static constexpr uint32_t kNoneSelected = 0x3;
  static constexpr unsigned kDevices = 2;
  static constexpr size_t kDefaultFifoDepth = 16;

  SimQspi();

  uint32_t Read(uint32_t offset) override;
  void Write(uint32_t offset, uint32_t value) override;

  [[nodiscard]] SimSpiNor& Device(unsigned index) { return m_devices[index % kDevices]; }
  void SetFifoDepth(size_t depth) { m_depth = depth; }
  // The error bit appears on the status read after `reads` more reads.
  void FailErrorAfterStatusReads(unsigned reads);
  void FailStuckTransmit() { m_stuckTransmit = true; }

 private:
  void Reset();
  void Shift();
  [[nodiscard]] uint32_t Status();

  SimSpiNor m_devices[kDevices];
  size_t m_depth = kDefaultFifoDepth;
  uint32_t m_control = 0;
  uint32_t m_select = kNoneSelected;
  std::deque<uint8_t> m_transmit;
  std::deque<uint8_t> m_receive;
  bool m_error = false;
  bool m_errorArmed = false;
  unsigned m_errorAfter = 0;
  bool m_stuckTransmit = false;
};

}  // namespace veva
