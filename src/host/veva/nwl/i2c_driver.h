// veva::I2CDriver: the NWL card's driver of the card's I2C master core (the
// shared I2cMaster of veva_i2c_master.h) over a RegisterMgr's indirect
// window (64-bit no-lock accesses; not owned). The register manager makes
// one per EEPROM, CPLD or SPD operation and drops it when it returns.
//
// The byte-level entries hold the FpgaLock of the manager's own card (its
// Dma's board index), as on the AXI card, so two cards' buses never wait for
// each other. NWL differences from the AXI card's use of the same core: the
// interface is reset only once per process (Init, m_initDone) instead of at
// every call; writes leave the signal mask alone. Failures of byte reads
// name this unit (lines 317, 333, 344).
//
// Trace lines on standard output with the trace switch (the manager's
// debug flag). One thread per object; the FpgaLock serialises the bus.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "veva/ipdriver/veva_i2c_master.h"

namespace veva {

class RegisterMgr;

class I2CDriver {
 public:
  I2CDriver(RegisterMgr* regMgr, bool debug);
  ~I2CDriver() = default;
  I2CDriver(const I2CDriver&) = delete;
  I2CDriver& operator=(const I2CDriver&) = delete;

  [[nodiscard]] uint64_t Read(unsigned reg) { return Master().Read(reg); }
  void Write(unsigned reg, uint64_t value) { Master().Write(reg, value); }
  void ResetLink() { Master().ResetLink(); }
  // The first call of the process resets the core; later ones do nothing.
  void Init() { Master().Init(); }
  [[nodiscard]] bool PollBusy() { return Master().PollBusy(); }
  [[nodiscard]] bool RunTransaction(int writes, int reads) { return Master().RunTransaction(writes, reads); }
  // 0-255, or -1 when the transaction failed.
  [[nodiscard]] int ReadByte(uint8_t device, uint8_t reg) { return Master().ReadByte(device, reg); }
  // First byte most significant; 0xFFFFFFFF when the transaction failed.
  [[nodiscard]] uint64_t ReadMultBytes(uint8_t device, uint8_t reg, uint8_t count) {
    return Master().ReadMultBytes(device, reg, count);
  }
  // Raise when a byte cannot be read; the value form takes at most 8 bytes.
  unsigned SlaveReadBytes(uint8_t device, uint8_t reg, uint8_t* buffer, unsigned length) {
    return Master().SlaveReadBytes(device, reg, buffer, length);
  }
  [[nodiscard]] uint64_t SlaveReadBytes(uint8_t device, uint8_t reg, unsigned count) {
    return Master().SlaveReadBytes(device, reg, count);
  }
  // False (and logged) when the write failed.
  [[nodiscard]] bool SlaveWriteByte(uint8_t device, uint8_t reg, uint8_t value) {
    return Master().SlaveWriteByte(device, reg, value);
  }
  [[nodiscard]] bool SlaveWriteBytes(uint8_t device, uint8_t reg, const uint8_t* buffer, unsigned length) {
    return Master().SlaveWriteBytes(device, reg, buffer, length);
  }
  std::ostream& PrintState(std::ostream& out, const std::string& prefix) { return Master().PrintState(out, prefix); }

  // Tests: the process is new again for Init.
  static void ResetInitForTesting() { m_initDone = false; }
  [[nodiscard]] static bool InitDone() { return m_initDone; }

 private:
  class WindowRegisters : public I2cMaster::Registers {
   public:
    explicit WindowRegisters(RegisterMgr* regMgr) : m_regMgr(regMgr) {}
    [[nodiscard]] uint64_t Read(uint32_t address) override;
    void Write(uint32_t address, uint64_t value) override;

   private:
    RegisterMgr* m_regMgr;
  };

  [[nodiscard]] I2cMaster Master();

  // The register manager's window (m_registers holds the manager).
  WindowRegisters m_registers;
  // The board index of the manager's card: whose FpgaLock guards the bus.
  int m_lockInstance;
  bool m_debug;
  static std::atomic<bool> m_initDone;
};

}  // namespace veva
