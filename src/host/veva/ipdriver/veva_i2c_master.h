// veva::I2cMaster: the transactions of the I2C master core that the FPGA
// images of both card families carry, written once. The core sits in the
// card's indirect space at kBase; its four registers are 64 bits wide:
// control 0x00, status 0x08, transmit FIFO 0x10 (bit 8 puts a start
// condition before the byte), receive FIFO 0x18.
//
// A family supplies the register access (Registers: 64-bit indirect reads
// and writes that take no lock of their own) and its differences (Family):
// the failure sites of the byte reads, whether the byte-level entries reset
// the interface at every call or only once per process (the family's
// once-flag), and whether SlaveWriteBytes masks signals around its writes.
// The board instance whose FpgaLock the byte-level entries hold (waiting)
// is given to the constructor.
//
// Protocol: a transaction ORs the byte counts and the start bit into the
// control word, polls the status up to kPolls reads without pausing (a
// time-out or a transmit error is reported with the decoded core state on
// the system log and standard error), then clears the counts with the
// interrupt acknowledge and polls again; a failure there resets the
// interface ("I2C transaction aborted, interface reset" on standard output
// as well). Byte reads that fail answer -1 (ReadByte) or 0xFFFFFFFF
// (ReadMultBytes); SlaveReadBytes raises; byte writes answer false after
// logging, and each good byte write waits the EEPROM's write cycle (10 ms of
// layer time).
//
// Trace lines go to standard output when the trace switch is on.
//
// The object is cheap and holds no resource: build one per operation. One
// thread per object; the FpgaLock serialises the bus across threads and
// processes.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "veva/internal/error_sites.h"

namespace veva {

class I2cMaster {
 public:
  static constexpr uint32_t kBase = 0xF0034000;
  static constexpr unsigned kControl = 0x00;
  static constexpr unsigned kStatus = 0x08;
  static constexpr unsigned kTxFifo = 0x10;
  static constexpr unsigned kRxFifo = 0x18;
  // Status reads of one transaction before it counts as timed out.
  static constexpr int kPolls = 1001;
  static constexpr uint32_t kWriteCycleUs = 10000;

  class Registers {
   public:
    virtual ~Registers() = default;
    // The 64-bit register at the indirect address.
    [[nodiscard]] virtual uint64_t Read(uint32_t address) = 0;
    virtual void Write(uint32_t address, uint64_t value) = 0;
  };

  struct Family {
    Site readBuffer;  // a byte of SlaveReadBytes into a buffer failed
    Site maxBytes;    // SlaveReadBytes into a value of more than 8 bytes
    Site readValue;   // a byte of SlaveReadBytes into a value failed
    // Null: the byte-level entries reset the interface at every call.
    // Otherwise the first of them in the process does (Init) and sets it.
    std::atomic<bool>* initDone;
    bool masksSignalsForWrites;
  };

  I2cMaster(Registers& registers, const Family& family, int lockInstance, bool trace)
      : m_registers(registers), m_family(family), m_lockInstance(lockInstance), m_trace(trace) {}

  [[nodiscard]] uint64_t Read(unsigned reg);
  void Write(unsigned reg, uint64_t value);
  // Core enable off, then on.
  void ResetLink();
  // The family's once-per-process reset (nothing without a once-flag).
  void Init();
  [[nodiscard]] bool PollBusy();
  [[nodiscard]] bool RunTransaction(int writes, int reads);
  [[nodiscard]] int ReadByte(uint8_t device, uint8_t reg);
  [[nodiscard]] uint64_t ReadMultBytes(uint8_t device, uint8_t reg, uint8_t count);
  unsigned SlaveReadBytes(uint8_t device, uint8_t reg, uint8_t* buffer, unsigned length);
  [[nodiscard]] uint64_t SlaveReadBytes(uint8_t device, uint8_t reg, unsigned count);
  [[nodiscard]] bool SlaveWriteByte(uint8_t device, uint8_t reg, uint8_t value);
  // Stops at the first failed byte.
  [[nodiscard]] bool SlaveWriteBytes(uint8_t device, uint8_t reg, const uint8_t* buffer, unsigned length);
  // The decoded control and status registers, five lines each led by `prefix`.
  std::ostream& PrintState(std::ostream& out, const std::string& prefix);

 private:
  void Trace(const std::string& text) const;
  // Before a byte-level entry's bus traffic: Init or a link reset.
  void Prepare();
  // Queues start/device/register/repeated start/device-read and runs it.
  [[nodiscard]] bool RunRead(uint8_t device, uint8_t reg);
  [[noreturn]] void FailRead(Site site, uint8_t device, uint8_t reg, unsigned count);

  Registers& m_registers;
  const Family& m_family;
  int m_lockInstance;
  bool m_trace;
};

}  // namespace veva
