// veva::MailboxWindow: the register window of a cloud FPGA slot's
// management mailbox, reached as 32-bit reads and writes at byte offsets of
// the window.
//
// Two of the window's registers are FIFOs: each write of the transmit word
// appends one word to the message being sent, each read of the receive word
// takes the next word of the reply. A plain mapped file cannot stand in for
// that, so the mailbox client reaches the window only through this seam: in
// programs it is the management node's shared mapping, in tests a model of
// the cloud shell.
//
// Accesses are made by one thread at a time (the client's).
#pragma once

#include <cstdint>

namespace veva {

class MailboxWindow {
 public:
  virtual ~MailboxWindow() = default;
  [[nodiscard]] virtual uint32_t read32(uint32_t offset) = 0;
  virtual void write32(uint32_t offset, uint32_t value) = 0;
};

}  // namespace veva
