// BoardOsprelNwl: the identity EEPROM, the identity texts and chip id, the
// CPLD, the boot image and the PCIe link reset, over the register manager's
// operations on the card's I2C bus.
#include <exception>
#include <iostream>

#include "infra/util/sys_logger.h"
#include "veva/nwl/i2c_driver.h"
#include "veva/public/veva_error.h"
#include "veva/nwl/board/veva_osprelnwl_board.h"

namespace veva {
namespace {

// SetSerialNumber writes exactly kSerialLength bytes from this EEPROM offset, so a serial fills
// bytes 15 to 27, which lies below EEPromGetTestArea's area at 112.
constexpr unsigned kSerialOffset = 15;
constexpr std::size_t kSerialLength = 13;
// CPLD register that CpldGetVersion reads, always with a count of 4.
constexpr uint8_t kCpldVersion = 8;

}  // namespace

unsigned BoardOsprelNwl::EEPromGetSize() const {
  if (!HasFeatureEEProm()) veva_fail(Site::kNwlEEPromSize, "Board doesn't support feature 'EEProm'");
  return kEEPromSize;
}

// Returns 1 when the register manager reports success and 0 when it reports failure; a board
// without the EEPROM feature gets veva_fail instead of a 0.
int BoardOsprelNwl::EEPromWrite(unsigned offset, const uint8_t* data, unsigned length) {
  if (!HasFeatureEEProm()) veva_fail(Site::kNwlEEPromWrite, "Board doesn't support feature 'EEProm'");
  return m_regMgr->WriteEEPROM(offset, data, length) ? 1 : 0;
}

int BoardOsprelNwl::EEPromRead(unsigned offset, uint8_t* data, unsigned length) {
  if (!HasFeatureEEProm()) veva_fail(Site::kNwlEEPromRead, "Board doesn't support feature 'EEProm'");
  return m_regMgr->ReadEEPROM(offset, data, length) ? 1 : 0;
}

// Fixed area of 16 bytes at offset 112, bytes 112 to 127; it checks no feature and always reports
// 1.
int BoardOsprelNwl::EEPromGetTestArea(unsigned& offset, unsigned& size) {
  offset = 112;
  size = 16;
  return 1;
}

int BoardOsprelNwl::SetSerialNumber(const std::string& serial) {
  // Any other length returns 0 before anything is written: a 12-character serial writes nothing, a
  // 13-character one goes through EEPromWrite and its feature check.
  if (serial.size() != kSerialLength) return 0;
  return EEPromWrite(kSerialOffset, reinterpret_cast<const uint8_t*>(serial.data()),
                     static_cast<unsigned>(kSerialLength)) != 0
             ? 1
             : 0;
}

// These four map the register manager's boolean result to 1 or 0 and check no board feature.
int BoardOsprelNwl::GetSerialNumber(std::string& serial) { return m_regMgr->ReadBoardHwId(serial) ? 1 : 0; }
int BoardOsprelNwl::GetProductNumber(std::string& text) { return m_regMgr->ReadBoardRefId(text) ? 1 : 0; }
int BoardOsprelNwl::GetProductRev(std::string& text) { return m_regMgr->ReadBoardFuncRev(text) ? 1 : 0; }
int BoardOsprelNwl::GetChipId(std::string& text) { return m_regMgr->GetChipId(text) ? 1 : 0; }

int BoardOsprelNwl::I2cRead(uint8_t device, uint8_t reg, int count) {
  if (!HasFeatureI2c()) veva_fail(Site::kNwlI2cRead, "Board doesn't support feature 'I2c'");
  return static_cast<int>(m_regMgr->ReadI2CRegister(device, reg, count));
}

int BoardOsprelNwl::CpldGetVersion() {
  if (!HasFeatureI2c()) veva_fail(Site::kNwlCpldVersion, "Board doesn't support feature 'I2c'");
  return static_cast<int>(m_regMgr->ReadCPLDRegister(kCpldVersion, 4));
}

int BoardOsprelNwl::CpldRead(uint8_t reg, int count) {
  if (!HasFeatureI2c()) veva_fail(Site::kNwlCpldRead, "Board doesn't support feature 'I2c'");
  return static_cast<int>(m_regMgr->ReadCPLDRegister(reg, static_cast<uint32_t>(count)));
}

int BoardOsprelNwl::BootGetImage() { return static_cast<int>(m_regMgr->GetFPGAConfig()); }

// Neither boot call checks a feature, and the result of SetFPGAConfig is dropped, so a failed
// selection is not reported.
void BoardOsprelNwl::BootSelectImage(uint8_t image) { (void)m_regMgr->SetFPGAConfig(image); }

void BoardOsprelNwl::BootSelectBackupImage() { BootSelectImage(RegisterMgr::kBackupImage); }

void BoardOsprelNwl::BootSelectDefaultImage() { BootSelectImage(RegisterMgr::kDefaultImage); }

// The connection is opened for this one query and closed on both paths, with Disconnect before the
// rethrow; a loaded backup image replaces the image id recorded by PartialReconfigLoadImage with
// 0.
bool BoardOsprelNwl::ConfigBackupImageLoaded() {
  bool backup = false;
  Connect();
  try {
    backup = m_regMgr->IsBackupImageLoaded();
  } catch (...) {
    Disconnect();
    throw;
  }
  Disconnect();
  if (backup) m_currentImage = 0;
  return backup;
}

// Only the feature check fails through veva_fail; a failing link-reset write over I2C is caught
// and only logged, to the system log and standard output, so the caller sees no failure.
void BoardOsprelNwl::PciResetLink() {
  if (!HasFeaturePci()) veva_fail(Site::kNwlPciResetLink, "Board doesn't support feature 'Pci'");
  try {
    I2CDriver i2c(m_regMgr, m_trace);
    (void)i2c.SlaveWriteByte(RegisterMgr::kCpldDevice, RegisterMgr::kCpldControl, RegisterMgr::kCpldLinkReset);
  } catch (const std::exception&) {
    SysLogger::Instance()->LogInfo("BoardOsprelNwl - Reset PCIE Link", false);
    std::cout << "BoardOsprelNwl - Reset PCIE Link\n";
    std::cout.flush();
  }
}

}  // namespace veva
