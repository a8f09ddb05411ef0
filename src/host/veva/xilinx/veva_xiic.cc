/*
 * Runs blocking I2C master transfers on a Xilinx I2C core, reaching its registers through the
 * board's I2C_ReadReg and I2C_WriteReg. Send and Recv drive start, stop and acknowledge through
 * the control register. The Dyn variants instead put start and stop flags into the words they
 * write to the TX FIFO. Every wait polls status or interrupt registers with bounded reads and
 * sleeps, and a timeout is printed and cut short. A nonzero option leaves the bus held for the
 * next transfer's repeated start, and the next Send or Recv sees that in the control register.
 */
#include "veva/xilinx/veva_xiic.h"

#include <cstdio>
#include <string>

#include "veva/xilinx/veva_xilinx_board.h"
#include "veva/core/veva_time.h"

namespace veva {

namespace {

using namespace XIic;  // NOLINT(google-build-using-namespace): the core's register names

// The void pointer must point to a BoardXilinx; every register access in this file goes through
// these two wrappers.
BoardXilinx& B(void* board) { return *static_cast<BoardXilinx*>(board); }
uint32_t Rd(void* board, uint32_t reg) { return B(board).I2C_ReadReg(reg); }
void Wr(void* board, uint32_t reg, uint32_t value) { B(board).I2C_WriteReg(reg, value); }

void Report(const char* what, int line) {
  // Flushed at once so the message appears in order with the register dump that may follow it.
  std::printf("ERROR: Xilinx I2C %s, line %d\n", what, line);
  std::fflush(stdout);
}

// Clears interrupt status bits the core's way: read, write back the bits
// that are set among `mask`.
void ClearIsr(void* board, uint32_t mask) { Wr(board, kIsr, Rd(board, kIsr) & mask); }

// Bus-free wait: false after 3000 sleeps of 1 ms with the bus still busy.
bool BusFree(void* board) {
  // The bus is tested before each sleep, so a bus that is already free returns without sleeping.
  for (int sleeps = 0; (Rd(board, kSr) & kSrBusBusy) != 0; ++sleeps) {
    if (sleeps == kBusFreeSleeps) {
      Report("wait bus timeout", 1517);
      return false;
    }
    LayerSleepUs(1000);
  }
  return true;
}

// Reads `reg` until `done` holds, at most `reads` further reads, pausing
// `pauseUs` between them (none for 0). False when it never held.
template <typename Done>
bool PollUntil(void* board, uint32_t reg, int reads, uint32_t pauseUs, Done done, uint32_t* last = nullptr) {
  // Reads up to reads + 1 times, because the first read is not counted; e.g. reads = 2 gives three
  // reads, and *last holds the final value seen.
  for (int i = 0; i <= reads; ++i) {
    const uint32_t v = Rd(board, reg);
    if (last != nullptr) *last = v;
    if (done(v)) return true;
    if (pauseUs != 0) LayerSleepUs(pauseUs);
  }
  return false;
}

bool WaitBounded(void* board, uint32_t reg, uint32_t bits, bool set, const char* what, int line) {
  // Succeeds when whether any of `bits` is set matches `set`, so one helper waits for bits to
  // appear or to clear.
  if (PollUntil(board, reg, kPollReads, kPollPauseUs, [&](uint32_t v) { return ((v & bits) != 0) == set; })) {
    return true;
  }
  Report(what, line);
  return false;
}

}  // namespace

unsigned XIic_Send(void* board, uint8_t address, const uint8_t* data, unsigned count, uint8_t option) {
  // A bus held by the previous transfer for a repeated start stays busy
  // until this transfer's stop: waiting for it to be free would only time out.
  const bool held = (Rd(board, kCr) & kCrRepeatedStart) != 0;
  if (!held && !BusFree(board)) return 0;
  // The 7-bit address goes into the top bits with a write bit of 0; e.g. 0x50 becomes 0xA0.
  const auto addressByte = static_cast<uint32_t>((address << 1) & 0xFF);
  if (held) {
    Wr(board, kTxFifo, addressByte);
  } else {
    Wr(board, kTxFifo, addressByte);
    // Going by the bit names XIic_DumpOneReg prints, this clears arbitration-lost, transmit-error
    // and transmit-empty, and control 0x0D sets enable, master and transmit, which starts the
    // transfer.
    ClearIsr(board, 0x07);
    Wr(board, kCr, 0x0D);
    if (!PollUntil(board, kSr, kBusReads, 0, [](uint32_t v) { return (v & kSrBusBusy) != 0; })) {
      Report("timeout waiting for bus busy", 866);
      XIic_DumpRegs(board);
      return 0;
    }
    ClearIsr(board, 0x10);
  }
  unsigned remaining = count;
  bool error = false;
  while (remaining != 0) {
    uint32_t isr = 0;
    // Each byte waits for room in the FIFO or for an error bit (arbitration lost, transmit error
    // or bus not busy); a timeout returns 0 even when some bytes were already sent.
    if (!PollUntil(
            board, kIsr, kPollReads, kPollPauseUs, [](uint32_t v) { return (v & 0x13) != 0 || (v & kIntTxEmpty) != 0; },
            &isr)) {
      Report("timeout waiting for transmit FIFO empty", 880);
      return 0;
    }
    if ((isr & 0x13) != 0) {
      // On error the TX FIFO is reset (0x03, then enable alone with 0x01) and the loop stops, so
      // the count returned is the bytes sent before the error.
      Wr(board, kCr, 0x03);
      Wr(board, kCr, 0x01);
      error = true;
      break;
    }
    const uint8_t byte = data[count - remaining];
    if (remaining > 1) {
      Wr(board, kTxFifo, byte);
    } else if (option == 0) {
      // For a plain last byte, master is cleared (0x09 keeps enable and transmit) before the byte
      // goes in, so the core ends with a stop after it.
      Wr(board, kCr, 0x09);
      Wr(board, kTxFifo, byte);
    } else {
      Wr(board, kTxFifo, byte);
      ClearIsr(board, 0x04);
      if (!WaitBounded(board, kIsr, kIntTxEmpty, true, "timeout waiting for transmit FIFO empty", 895)) return 0;
      // For a held last byte, the FIFO is drained first, then 0x2D adds repeated start to enable,
      // master and transmit, so the bus is not released.
      Wr(board, kCr, 0x2D);
    }
    ClearIsr(board, 0x04);
    --remaining;
  }
  if (!error && option == 0) {
    if (!WaitBounded(board, kIsr, kIntBusNotBusy, true, "timeout waiting for bus not busy", 903)) return 0;
  }
  const uint32_t cr = Rd(board, kCr);
  // With repeated start set the bus stays held and the byte count is returned at once; otherwise a
  // core still in master mode leaves it and waits for the bus to go idle.
  if ((cr & kCrRepeatedStart) != 0) return count - remaining;
  if ((cr & kCrMaster) != 0) {
    Wr(board, kCr, cr & ~kCrMaster);
    if (!PollUntil(board, kSr, kBusReads, 0, [](uint32_t v) { return (v & kSrBusBusy) == 0; })) {
      Report("timeout waiting for bus idle", 912);
      XIic_DumpRegs(board);
      return 0;
    }
  }
  // A core left addressed as a slave is disabled by writing 0 to control.
  if ((Rd(board, kSr) & kSrAddressedAsSlave) != 0) Wr(board, kCr, 0);
  return count - remaining;
}

unsigned XIic_Recv(void* board, uint8_t address, uint8_t* buffer, unsigned count, uint8_t option) {
  ClearIsr(board, 0x0B);
  Wr(board, kRxFifoPirq, 0);
  // The read bit is set in the address byte; e.g. 0x50 becomes 0xA1.
  const auto addressByte = static_cast<uint32_t>(((address << 1) | 1) & 0xFF);
  const uint32_t cr0 = Rd(board, kCr);
  if ((cr0 & kCrRepeatedStart) != 0) {
    // On a held bus the transmit bit is dropped to turn the direction round; a single-byte read
    // also sets no-ack so its only byte is not acknowledged.
    Wr(board, kCr, (cr0 & ~kCrTransmit) | (count == 1 ? kCrNoAck : 0));
    Wr(board, kTxFifo, addressByte);
  } else {
    Wr(board, kTxFifo, addressByte);
    // 0x15 starts as master with no-ack for a one-byte read; 0x05 starts as master with
    // acknowledge.
    Wr(board, kCr, count == 1 ? 0x15 : 0x05);
    if (!WaitBounded(board, kSr, kSrBusBusy, true, "timeout waiting for bus busy", 940)) return 0;
    ClearIsr(board, 0x10);
  }
  unsigned remaining = count;
  bool ranToEnd = true;
  bool handedOver = false;
  while (remaining != 0) {
    // On the last byte the transmit-error bit (0x02) is left out, so only arbitration lost and bus
    // not busy end the read.
    const uint32_t errors = remaining == 1 ? 0x11 : 0x13;
    uint32_t isr = 0;
    if (!PollUntil(
            board, kIsr, kPollReads, kPollPauseUs,
            [&](uint32_t v) { return (v & kIntRxFull) != 0 || (v & errors) != 0; }, &isr)) {
      Report("timeout waiting for receive FIFO full", 952);
      return 0;
    }
    // An error bit without receive-full ends the loop, and ranToEnd then skips the bus-not-busy
    // wait below.
    if ((isr & kIntRxFull) == 0) {
      ranToEnd = false;
      break;
    }
    // This test comes before the remaining == 2 case: on the plain last byte master is cleared
    // before the read so a stop follows.
    if (option == 0 && remaining == 1) {
      Wr(board, kCr, 0x01);
      buffer[count - remaining] = static_cast<uint8_t>(Rd(board, kRxFifo));
    } else if (remaining == 2) {
      // No-ack is set one byte early so the core does not acknowledge the final byte.
      Wr(board, kCr, Rd(board, kCr) | kCrNoAck);
      buffer[count - remaining] = static_cast<uint8_t>(Rd(board, kRxFifo));
    } else {
      buffer[count - remaining] = static_cast<uint8_t>(Rd(board, kRxFifo));
      if (option == 1 && remaining == 1) {
        // With option 1 the last byte is followed by 0x25 (enable, master, repeated start),
        // keeping the bus for the next transfer.
        Wr(board, kCr, 0x25);
        ClearIsr(board, 0x0B);
        remaining = 0;
        handedOver = true;
        break;
      }
    }
    ClearIsr(board, 0x0B);
    --remaining;
  }
  // Handed over, the bus stays held for the next transfer's repeated start,
  // so it is not waited free.
  if (handedOver) return count;
  if (ranToEnd && option == 0) {
    if (!WaitBounded(board, kIsr, kIntBusNotBusy, true, "timeout waiting for bus not busy", 975)) return 0;
  }
  if ((Rd(board, kCr) & kCrRepeatedStart) == 0) Wr(board, kCr, 0);
  if (!BusFree(board)) return 0;
  return count - remaining;
}

unsigned XIic_DynSend(void* board, uint16_t address, const uint8_t* data, uint8_t count, uint8_t option) {
  if (!BusFree(board)) return 0;
  ClearIsr(board, 0x07);
  // The first FIFO word holds the address byte plus the start flag; bit 0x200 of the address also
  // adds the stop flag to that word.
  uint32_t first = static_cast<uint32_t>((address << 1) & 0xFF) | kDynStart;
  if ((address & 0x200) != 0) first |= kDynStop;
  Wr(board, kTxFifo, first);
  if (!WaitBounded(board, kSr, kSrBusBusy, true, "timeout waiting for bus busy", 1010)) return 0;
  ClearIsr(board, 0x10);
  for (unsigned i = 0; i < count; ++i) {
    uint32_t isr = 0;
    if (!PollUntil(
            board, kIsr, kPollReads, kPollPauseUs, [](uint32_t v) { return (v & 0x13) != 0 || (v & kIntTxEmpty) != 0; },
            &isr)) {
      Report("timeout waiting for transmit FIFO empty", 1018);
      // A timeout or error bit returns the number of data bytes already written, i; the error path
      // also resets the TX FIFO.
      return i;
    }
    if ((isr & 0x13) != 0) {
      Wr(board, kCr, 0x03);
      Wr(board, kCr, 0x01);
      return i;
    }
    uint32_t word = data[i];
    // Only with option 0 does the last data byte carry the stop flag, so any other option leaves
    // the bus held.
    if (i + 1 == count && option == 0) word |= kDynStop;
    Wr(board, kTxFifo, word);
  }
  if (option == 0) {
    // A timeout here returns 0 even though every byte was written.
    if (!WaitBounded(board, kIsr, kIntBusNotBusy, true, "timeout waiting for bus not busy", 1031)) return 0;
  }
  return count;
}

unsigned XIic_DynRecv(void* board, uint8_t address, uint8_t* buffer, uint8_t count) {
  ClearIsr(board, 0x07);
  Wr(board, kTxFifo, static_cast<uint32_t>(((address << 1) | 1) & 0xFF) | kDynStart);
  if (!WaitBounded(board, kSr, kSrBusBusy, true, "timeout waiting for bus busy", 1040)) return 0;
  ClearIsr(board, 0x10);
  // After the address, the byte count goes into the FIFO with the stop flag, so the core reads
  // that many bytes and then stops; count is at most 255.
  Wr(board, kTxFifo, static_cast<uint32_t>(count) | kDynStop);
  unsigned remaining = count;
  while (remaining != 0) {
    const uint32_t errors = remaining == 1 ? 0x11 : 0x13;
    bool ready = false;
    bool failed = false;
    // Each poll checks both the error bits and whether the receive FIFO has data, so an error ends
    // the wait without waiting out the full bound.
    for (int i = 0; i <= kPollReads && !ready && !failed; ++i) {
      failed = (Rd(board, kIsr) & errors) != 0;
      ready = (Rd(board, kSr) & kSrRxEmpty) == 0;
      if (!ready && !failed) LayerSleepUs(kPollPauseUs);
    }
    if (!ready) {
      // An error bit ends the read quietly; only a plain timeout is reported, and either way the
      // bytes already read are counted.
      if (!failed) Report("timeout waiting for receive data", 1055);
      break;
    }
    buffer[count - remaining] = static_cast<uint8_t>(Rd(board, kRxFifo));
    --remaining;
  }
  if (!BusFree(board)) return 0;
  return count - remaining;
}

int XIic_DynInit(void* board) {
  // Soft-resets the core, sets the receive threshold to 0x0F, then pulses TX FIFO reset (0x02)
  // before enabling it (0x01).
  Wr(board, kSoftReset, kResetKey);
  Wr(board, kRxFifoPirq, 0x0F);
  Wr(board, kCr, 0x02);
  Wr(board, kCr, 0x01);
  // Returns 0 only when status reads exactly 0xC0, which by the dump's bit names is both FIFOs
  // empty and every other status bit clear.
  return Rd(board, kSr) == 0xC0 ? 0 : 1;
}

int XIic_CheckIsBusBusy(void* board) { return (Rd(board, kSr) & kSrBusBusy) != 0 ? 1 : 0; }

int XIic_WaitBusFree(void* board) { return BusFree(board) ? 0 : 1; }

void XIic_DumpOneReg(void* board, uint32_t reg) {
  const uint32_t v = Rd(board, reg);
  auto bit = [v](int n) { return static_cast<int>((v >> n) & 1u); };
  std::printf("  0x%03x: %08x\n", reg, v);
  switch (reg) {
    case kGie:
      std::printf("         genable=%d\n", static_cast<int>(v & 0x80000000u));
      break;
    case kIsr:
    case kIer:
      std::printf("         arblost=%d, txerr=%d, txempty=%d, rxfull=%d, bnb=%d, aas=%d, naas=%d, txhalf=%d\n", bit(0),
                  bit(1), bit(2), bit(3), bit(4), bit(5), bit(6), bit(7));
      break;
    case kSoftReset:
      std::printf("         rstmask=%08x\n", v & 0x0A);
      break;
    case kCr:
      std::printf("         devenable=%d, txfiforeset=%d, msms=%d, txdir=%d, noack=%d, repeatedstart=%d, gencall=%d\n",
                  bit(0), bit(1), bit(2), bit(3), bit(4), bit(5), bit(6));
      break;
    case kSr:
      std::printf(
          "         mastergc=%d, as_slv=%d, busbusy=%d, master2slv=%d, txfifofull=%d, rxfifofull=%d, rxfifoempty=%d, "
          "txfifoempty=%d\n",
          bit(0), bit(1), bit(2), bit(3), bit(4), bit(5), bit(6), bit(7));
      break;
    default:
      break;
  }
  std::fflush(stdout);
}

void XIic_DumpRegs(void* board) {
  // Prints every register in this fixed order, decoding the interrupt, control and status bits as
  // XIic_DumpOneReg names them.
  for (uint32_t reg : {kGie, kIsr, kIer, kSoftReset, kCr, kSr, kTxFifo, kRxFifo, kAdr, kTxFifoOcy, kRxFifoOcy, kTenAdr,
                       kRxFifoPirq, kGpo}) {
    XIic_DumpOneReg(board, reg);
  }
}

}  // namespace veva
