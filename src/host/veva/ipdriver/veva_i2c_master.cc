/*
 * Drives a register-mapped I2C master. Read and Write reach core registers at kBase plus an offset
 * through m_registers, and each access is optionally echoed to standard output. A transaction
 * queues its bytes in the TX FIFO, with each address byte flagged by a start condition.
 * RunTransaction then writes the byte counts and start bit, polls until the core is idle, and
 * clears the counts with an acknowledge, resetting the link if that second poll fails. The public
 * Slave calls hold the FPGA lock and run Prepare first, which resets the link on every call or
 * only once while the family's initDone flag is false.
 */
#include "veva/ipdriver/veva_i2c_master.h"

#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include "infra/util/string_utils.h"
#include "infra/util/sys_logger.h"
#include "veva/public/veva_error.h"
#include "veva/core/veva_fpga_lock.h"
#include "veva/core/veva_signal_mask.h"
#include "veva/core/veva_time.h"

namespace veva {
namespace {

constexpr uint64_t kEnable = 0x1;
constexpr uint32_t kStartCondition = 0x100;
constexpr uint64_t kStartBit = 0x10;
constexpr uint64_t kAcknowledge = 0x20;
constexpr uint64_t kCountFields = 0x1FF1F00;
constexpr uint64_t kTransmitting = 0x2;
constexpr uint64_t kTransmitError = 0x4;

// Plain hex digits; callers add the 0x prefix themselves.
std::string Hex(uint64_t v) { return gen_string_(std::hex, v); }

// Extracts bits first to last inclusive; e.g. Bits(c, 8, 12) is (c >> 8) & 0x1F.
unsigned Bits(uint64_t v, unsigned first, unsigned last) {
  return static_cast<unsigned>((v >> first) & ((1ull << (last - first + 1)) - 1));
}

void LogInfo(const std::string& text) { SysLogger::Instance()->LogInfo(text, false); }

}  // namespace

// Each trace line is flushed at once, so it appears even if the process stops mid-transaction.
void I2cMaster::Trace(const std::string& text) const {
  if (!m_trace) return;
  std::cout << text;
  std::cout.flush();
}

uint64_t I2cMaster::Read(unsigned reg) {
  Trace("  indirect read @ 0x" + Hex(reg) + "\n");
  const uint64_t value = m_registers.Read(kBase + reg);
  Trace("  = " + Hex(value) + "\n");
  return value;
}

void I2cMaster::Write(unsigned reg, uint64_t value) {
  Trace("  indirect write @ 0x" + Hex(reg) + ", value = 0x" + Hex(value) + "\n");
  m_registers.Write(kBase + reg, value);
  // The writes of one transaction must reach the core in program order.
  std::atomic_thread_fence(std::memory_order_release);
  Trace("  write done\n");
}

// Clears and then sets the enable bit, keeping every other control bit as read; it serves both for
// initialization and after an aborted transaction.
void I2cMaster::ResetLink() {
  const uint64_t control = Read(kControl);
  Write(kControl, control & ~kEnable);
  Write(kControl, control | kEnable);
}

void I2cMaster::Init() {
  // A null flag means the family has no one-time init and Init does nothing; the flag is stored
  // only after the reset has run.
  std::atomic<bool>* done = m_family.initDone;
  if (done == nullptr || done->load()) return;
  Trace("Running I2C init\n");
  ResetLink();
  Trace("I2C init done\n");
  done->store(true);
}

void I2cMaster::Prepare() {
  // Without a flag the link is reset before every transaction; with one, a reset happens only
  // while the flag is still false.
  if (m_family.initDone == nullptr) {
    ResetLink();
  } else {
    Init();
  }
}

std::ostream& I2cMaster::PrintState(std::ostream& out, const std::string& prefix) {
  const uint64_t c = Read(kControl);
  const uint64_t s = Read(kStatus);
  out << prefix << "I2C control register =" << std::hex << std::setw(8) << std::setfill('0') << c << std::dec
      << std::setfill(' ') << "\n";
  out << prefix << "  core en=" << Bits(c, 0, 0) << ", irq en=" << Bits(c, 1, 1) << ", start=" << Bits(c, 4, 4)
      << ", iack=" << Bits(c, 5, 5) << ", write bytes=" << Bits(c, 8, 12) << ", read bytes=" << Bits(c, 16, 24)
      << ", prescale=" << Bits(c, 32, 47) << "\n";
  out << prefix << "I2C status register =" << std::hex << std::setw(8) << std::setfill('0') << s << std::dec
      << std::setfill(' ') << "\n";
  out << prefix << "  irq pending=" << Bits(s, 0, 0) << ", TX in progress=" << Bits(s, 1, 1)
      << ", TX error=" << Bits(s, 2, 2) << ", TX fifo empty=" << Bits(s, 4, 4) << ", TX fifo full=" << Bits(s, 5, 5)
      << ", RX fifo empty=" << Bits(s, 6, 6) << ", RX fifo full=" << Bits(s, 7, 7) << "\n";
  out << prefix << "  write bytes=" << Bits(s, 8, 12) << ", read bytes=" << Bits(s, 16, 24)
      << ", ARB lost=" << Bits(s, 25, 25) << ", busy=" << Bits(s, 26, 26) << ", RX ack=" << Bits(s, 27, 27)
      << ", SCL in=" << Bits(s, 28, 28) << ", SDA in=" << Bits(s, 29, 29) << "\n";
  return out;
}

bool I2cMaster::PollBusy() {
  Trace("    Polling\n");
  uint64_t status = Read(kStatus);
  int reads = 1;
  // reads counts every status read, including the first; the loop ends when the busy bit clears or
  // reads reaches kPolls.
  while ((status & kTransmitting) != 0 && reads < kPolls) {
    status = Read(kStatus);
    ++reads;
  }
  // The last of all polls is taken only after 1000 busy reads: a time-out
  // whatever it shows.
  const char* failure = nullptr;
  if (reads == kPolls) {
    failure = "I2C transaction timeout";
  } else if ((status & kTransmitError) != 0) {
    failure = "I2C TX transaction error";
  }
  if (failure == nullptr) {
    Trace("    I2C polling OK\n");
    return true;
  }
  // On failure the state goes to standard output only when tracing, but is always logged and
  // written to standard error; PrintState reads both registers again, so those reads also show in
  // the trace.
  if (m_trace) {
    std::cout << "    " << failure << "\n";
    (void)PrintState(std::cout, "");
    std::cout.flush();
  }
  std::ostringstream report;
  report << "ERROR: " << failure << "\n";
  (void)PrintState(report, "");
  LogInfo(report.str());
  std::cerr << report.str();
  std::cerr.flush();
  return false;
}

bool I2cMaster::RunTransaction(int writes, int reads) {
  const uint64_t control = Read(kControl);
  Trace(gen_string_("  Run transaction: ", writes, " write(s) + ", reads, " read(s)\n"));
  // Counts are ORed into the control value as read: reads into bits 16 to 24, writes into bits 8
  // to 12, plus the start bit. For 3 writes and 1 read that adds 0x10310; a count past its field
  // width is masked off, e.g. 32 writes gives 0.
  Write(kControl, control | ((static_cast<uint64_t>(reads) << 16) & 0x1FF0000) |
                      ((static_cast<uint64_t>(writes) << 8) & 0x1F00) | kStartBit);
  if (!PollBusy()) return false;
  Trace("  Clear counts\n");
  const uint64_t again = Read(kControl);
  // Clears both count fields (kCountFields covers bits 8 to 12 and 16 to 24) and sets the
  // acknowledge bit; unlike a failure of the first poll, a failure here also resets the link.
  Write(kControl, (again & ~kCountFields) | kAcknowledge);
  if (PollBusy()) {
    Trace("  clear counts OK\n");
    return true;
  }
  ResetLink();
  LogInfo("I2C transaction aborted, interface reset");
  std::cout << "I2C transaction aborted, interface reset\n";
  std::cout.flush();
  return false;
}

bool I2cMaster::RunRead(uint8_t device, uint8_t reg) {
  // Start, device with the write bit, register; repeated start, device with
  // the read bit.
  Write(kTxFifo, static_cast<uint32_t>(device << 1) | kStartCondition);
  Write(kTxFifo, reg);
  // For device 0x50 the first entry was 0x1A0 (0xA0 with the start flag); this one is 0x1A1, the
  // same address with the read bit.
  Write(kTxFifo, static_cast<uint32_t>((device << 1) + 1) | kStartCondition);
  if (RunTransaction(3, 1)) return true;
  Trace("  read result = <invalid read>\n");
  return false;
}

int I2cMaster::ReadByte(uint8_t device, uint8_t reg) {
  Trace("Read byte, device=0x" + Hex(device) + ", register=0x" + Hex(reg) + "\n");
  if (!RunRead(device, reg)) return -1;
  const uint64_t v = Read(kRxFifo);
  Trace("  read result = 0x" + Hex(v) + "\n");
  // Only the low byte of the RX FIFO word is kept, so a successful read is 0 to 255 and cannot
  // clash with -1.
  return static_cast<int>(v & 0xFF);
}

uint64_t I2cMaster::ReadMultBytes(uint8_t device, uint8_t reg, uint8_t count) {
  // Takes the lock but, unlike the Slave calls, runs no Prepare first.
  FpgaLock lock(m_lockInstance, infra::SharedRecursiveLock::WAIT);
  Trace("Read bytes, device=0x" + Hex(device) + ", register=0x" + Hex(reg) + "\n");
  // A failed read returns 0xFFFFFFFF instead of going to veva_fail.
  if (!RunRead(device, reg)) return 0xFFFFFFFFu;
  uint64_t result = 0;
  for (unsigned i = 0; i < count; ++i) {
    const uint64_t v = Read(kRxFifo);
    Trace("  read result = 0x" + Hex(v) + "\n");
    // The first byte read ends up highest: 0x12 then 0x34 gives 0x1234; past eight bytes, the
    // earliest ones shift out.
    result = result << 8 | (v & 0xFF);
  }
  return result;
}

// The message goes to the system log before veva_fail receives it with the caller's site.
void I2cMaster::FailRead(Site site, uint8_t device, uint8_t reg, unsigned count) {
  const std::string message = "Invalid value read from I2C device: dev_addr=0x" + Hex(device) + ", reg=0x" +
                              Hex(reg) + ", maxbytes=" + std::to_string(count);
  LogInfo(message);
  veva_fail(site, message);
}

unsigned I2cMaster::SlaveReadBytes(uint8_t device, uint8_t reg, uint8_t* buffer, unsigned length) {
  FpgaLock lock(m_lockInstance, infra::SharedRecursiveLock::WAIT);
  Prepare();
  for (unsigned i = 0; i < length; ++i) {
    // Each byte is its own one-byte transaction at reg + i; the register wraps through the uint8_t
    // cast, e.g. reg 0xFF with length 2 reads 0xFF then 0x00.
    const int b = ReadByte(device, static_cast<uint8_t>(reg + i));
    if (b < 0) FailRead(m_family.readBuffer, device, reg, length);
    buffer[i] = static_cast<uint8_t>(b);
  }
  return length;
}

uint64_t I2cMaster::SlaveReadBytes(uint8_t device, uint8_t reg, unsigned count) {
  FpgaLock lock(m_lockInstance, infra::SharedRecursiveLock::WAIT);
  Prepare();
  // More than eight bytes would not fit the 64-bit result.
  if (count > 8) {
    veva_fail(m_family.maxBytes, "maxbytes <= 8 -- Exceeded maximum number of bytes, maxbytes=", count);
  }
  uint64_t result = 0;
  for (unsigned i = 0; i < count; ++i) {
    const int b = ReadByte(device, static_cast<uint8_t>(reg + i));
    if (b < 0) FailRead(m_family.readValue, device, reg, count);
    // Byte i lands at bit 8 * (count - 1 - i), first byte highest; count 2 with 0x12 and 0x34
    // gives 0x1234, and count 0 returns 0.
    result |= static_cast<uint64_t>(b) << (8 * (count - 1 - i));
  }
  return result;
}

bool I2cMaster::SlaveWriteByte(uint8_t device, uint8_t reg, uint8_t value) {
  FpgaLock lock(m_lockInstance, infra::SharedRecursiveLock::WAIT);
  Prepare();
  Trace("Write byte, device=0x" + Hex(device) + ", register=0x" + Hex(reg) + ", value=0x" + Hex(value) + "\n");
  // Start with the write address, then the register, then the data byte: three writes and no
  // reads.
  Write(kTxFifo, static_cast<uint32_t>(device << 1) | kStartCondition);
  Write(kTxFifo, reg);
  Write(kTxFifo, value);
  if (!RunTransaction(3, 0)) {
    LogInfo("I2C write to device 0x" + Hex(device) + " offset 0x" + Hex(reg) + " value 0x" + Hex(value) +
            " failed\n");
    return false;
  }
  Trace("  write result = OK\n");
  // The kWriteCycleUs pause follows only a successful write; a failed one returns at once.
  LayerSleepUs(kWriteCycleUs);
  return true;
}

bool I2cMaster::SlaveWriteBytes(uint8_t device, uint8_t reg, const uint8_t* buffer, unsigned length) {
  // When the family asks for it, signals stay masked across all bytes, while SlaveWriteByte takes
  // and releases the FPGA lock once per byte.
  std::optional<SignalMask> masked;
  if (m_family.masksSignalsForWrites) masked.emplace();
  for (unsigned i = 0; i < length; ++i) {
    // Stops at the first failed byte and the bytes before it stay written; a length of 0 returns
    // true.
    if (!SlaveWriteByte(device, static_cast<uint8_t>(reg + i), buffer[i])) return false;
  }
  return true;
}

}  // namespace veva
