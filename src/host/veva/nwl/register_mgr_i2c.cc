// RegisterMgr: the CPLD and the identity EEPROM on the card's I2C bus, and
// the FPGA's chip id.
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <vector>

#include "infra/util/sys_logger.h"
#include "veva/internal/console.h"
#include "veva/nwl/i2c_driver.h"
#include "veva/nwl/register_mgr.h"
#include "veva/public/veva_error.h"

namespace veva {
namespace {

// GetChipId prints the high word (0x804C) before the low word.
constexpr uint64_t kChipIdLow = 0x8048;
constexpr uint64_t kChipIdHigh = 0x804C;
// The bound InEeprom checks transfers against.
constexpr uint32_t kEepromSize = 256;

void Log(const std::string& line) { SysLogger::Instance()->LogInfo(line, false); }

}  // namespace

uint32_t RegisterMgr::GetFPGAConfig() {
  Log("CPLD - Reading offset 18 to determine FPGA configuration");
  I2CDriver i2c(this, m_debug);
  // One byte from CPLD register 0x12, read through a fresh driver.
  return static_cast<uint32_t>(i2c.SlaveReadBytes(kCpldDevice, kCpldConfig, 1u));
}

bool RegisterMgr::SetFPGAConfig(uint8_t value) {
  Log(gen_string_("CPLD - Setting offset 18 to ", static_cast<int>(value)));
  I2CDriver i2c(this, m_debug);
  // The result is only ever true: a failed write is logged and raised through veva_fail.
  if (i2c.SlaveWriteByte(kCpldDevice, kCpldConfig, value)) return true;
  const std::string message = gen_string_("Could not write value 0x", std::hex, static_cast<int>(value),
                                          " to CPLD register 0x12");
  Log(message);
  veva_fail(Site::kRegMgrCpldWrite, message);
}

bool RegisterMgr::IsBackupImageLoaded() {
  Log("CPLD - Reading offset 18 to determine if the backup image is loaded");
  I2CDriver i2c(this, m_debug);
  // Any value other than kDefaultImage, including an unexpected one, counts as the backup image.
  if (i2c.SlaveReadBytes(kCpldDevice, kCpldConfig, 1u) == kDefaultImage) return false;
  Log("WARNING - backup image is loaded!!");
  return true;
}

// The SetFPGAConfig result is discarded because that call raises on failure. An exception from the
// link-reset write is absorbed and logged, so the method answers true whenever it returns.
bool RegisterMgr::BootToBackup() {
  Log("Confguring the CPLD to boot to the backup image");
  (void)SetFPGAConfig(kBackupImage);
  try {
    I2CDriver i2c(this, m_debug);
    // The link goes down under this write: its outcome says nothing.
    (void)i2c.SlaveWriteByte(kCpldDevice, kCpldControl, kCpldLinkReset);
  } catch (const std::exception&) {
    Log("RegisterMgr - Reset PCIE Link");
    PrintLine("RegisterMgr - Reset PCIE Link");
  }
  return true;
}

uint64_t RegisterMgr::ReadCPLDRegister(uint32_t offset, uint32_t count) {
  Log(gen_string_("CPLD: Reading ", count, " bytes from offset ", offset));
  I2CDriver i2c(this, m_debug);
  // The offset is truncated to 8 bits.
  return i2c.SlaveReadBytes(kCpldDevice, static_cast<uint8_t>(offset), count);
}

namespace {
// The text of an identity field: its bytes up to the first NUL.
bool ReadField(RegisterMgr* mgr, bool debug, uint8_t offset, unsigned length, std::string& text) {
  // One zeroed byte beyond the field ends the text even when the field holds no NUL, so a full
  // 15-byte part number gives 15 characters. The read's result is ignored and the answer is always
  // true.
  std::vector<uint8_t> field(length + 1, 0);
  I2CDriver i2c(mgr, debug);
  (void)i2c.SlaveReadBytes(RegisterMgr::kEepromDevice, offset, field.data(), length);
  text = reinterpret_cast<const char*>(field.data());
  return true;
}

bool InEeprom(uint32_t offset, uint32_t length) {
  // Summed in 64 bits so the sum cannot wrap: offset 250 with length 6 gives 256 and passes,
  // length 7 fails, and offset 0xFFFFFFFF with length 2 fails instead of wrapping to 1.
  return static_cast<uint64_t>(offset) + length <= kEepromSize;
}
}  // namespace

bool RegisterMgr::ReadBoardRefId(std::string& text) { return ReadField(this, m_debug, 0, 15, text); }

bool RegisterMgr::ReadBoardHwId(std::string& text) {
  Log("I2C - Reading Board Serial Number");
  return ReadField(this, m_debug, 15, 14, text);
}

bool RegisterMgr::ReadBoardFuncRev(std::string& text) {
  Log("I2C - Reading Board Functional Revision");
  return ReadField(this, m_debug, 29, 3, text);
}

bool RegisterMgr::ReadEEPROM(uint32_t offset, uint8_t* buffer, uint32_t length) {
  if (!InEeprom(offset, length)) return false;
  I2CDriver i2c(this, m_debug);
  (void)i2c.SlaveReadBytes(kEepromDevice, static_cast<uint8_t>(offset), buffer, length);
  // Once in range the answer is true; the read's own result is not checked.
  return true;
}

bool RegisterMgr::WriteEEPROM(uint32_t offset, const uint8_t* data, uint32_t length) {
  if (!InEeprom(offset, length)) return false;
  Log("I2C - Writing EEPROM");
  I2CDriver i2c(this, m_debug);
  // A half-written field must not pass for a stored one.
  return i2c.SlaveWriteBytes(kEepromDevice, static_cast<uint8_t>(offset), data, length);
}

uint64_t RegisterMgr::ReadI2CRegister(uint8_t device, uint8_t reg, int count) {
  I2CDriver i2c(this, m_debug);
  // count is truncated to 8 bits.
  return i2c.ReadMultBytes(device, reg, static_cast<uint8_t>(count));
}

bool RegisterMgr::GetChipId(std::string& text) const {
  char digits[17];
  // Each word is printed as 8 zero-padded upper-case digits: high 0x12 and low 0xABCDEF give
  // "0000001200ABCDEF". The 17th byte holds the terminator.
  std::snprintf(digits, sizeof digits, "%08" PRIX32 "%08" PRIX32, ReadRegister(kChipIdHigh), ReadRegister(kChipIdLow));
  text.assign(digits, 16);
  return true;
}

}  // namespace veva
