/*
 * Adapts the register manager's indirect window to the shared I2cMaster: each entry builds a
 * short-lived I2cMaster over the window, the card's lock instance and the trace flag, with one
 * process-wide family description.
 */
#include "veva/nwl/i2c_driver.h"

#include "veva/nwl/register_mgr.h"

namespace veva {

// Static, so every driver in the process shares one flag and the core's reset runs once, however
// many drivers are made.
std::atomic<bool> I2CDriver::m_initDone{false};

I2CDriver::I2CDriver(RegisterMgr* regMgr, bool debug)
    : m_registers(regMgr), m_lockInstance(regMgr->WindowLockInstance()), m_debug(debug) {}

uint64_t I2CDriver::WindowRegisters::Read(uint32_t address) {
  return m_regMgr->ReadIndirectRegisterNoLock(address, true);
}

void I2CDriver::WindowRegisters::Write(uint32_t address, uint64_t value) {
  m_regMgr->WriteIndirectRegisterNoLock(address, value, true);
}

I2cMaster I2CDriver::Master() {
  // Reset once per process; writes leave the signal mask alone.
  static const I2cMaster::Family family = {Site::kI2cDrvReadBuffer, Site::kI2cDrvMaxBytes, Site::kI2cDrvReadValue,
                                           &m_initDone, false};
  return I2cMaster(m_registers, family, m_lockInstance, m_debug);
}

}  // namespace veva
