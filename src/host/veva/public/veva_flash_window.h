// veva::FlashWindow: the register window of a board's configuration-flash
// controller (an AXI Quad SPI core), one 32-bit register per call, as the
// flash driver reaches it. Offsets are the core's own register offsets
// (0x60 control, 0x64 status, 0x68 transmit data, 0x6C receive data, 0x70
// slave select, 0x74 transmit FIFO occupancy); the board adds the base of
// its window. The accessors take no lock: the caller holds the board's FPGA
// lock for the whole flash operation and runs one driver at a time.
#pragma once

#include <cstdint>

namespace veva {

class FlashWindow {
 public:
  virtual ~FlashWindow() = default;
  [[nodiscard]] virtual uint32_t FlashRegRead(uint32_t offset) = 0;
  virtual void FlashRegWrite(uint32_t offset, uint32_t value) = 0;
};

}  // namespace veva
