// RegisterMgr: the card memory's set-up, sized by the memory module's SPD
// on the card's I2C bus, and the addressable DMA mode.
#include "infra/util/sys_logger.h"
#include "veva/nwl/i2c_driver.h"
#include "veva/nwl/register_mgr.h"
#include "veva/public/veva_error.h"

namespace veva {
namespace {

constexpr uint64_t kClusterCountReg = 0x8008;
constexpr uint64_t kMemoryMaskHigh = 0x810C;
constexpr uint64_t kStreamEnableReg = 0x8110;
constexpr uint8_t kSpdModuleByte = 5;

}  // namespace

uint8_t RegisterMgr::GetSodimmSize() {
  I2CDriver i2c(this, m_debug);
  return (i2c.SlaveReadBytes(kSpdDevice, kSpdModuleByte, 1u) & 1) != 0 ? 8 : 16;
}

uint32_t RegisterMgr::ConfigureMemory() {
  if (m_dma->IsMockDriver()) return 0;
  if (GetSodimmSize() == 8) return 8;
  WriteRegister(kMemoryMaskHigh, 0xF);
  if (ReadRegister(kMemoryMaskHigh) != 0xF) veva_fail(Site::kRegMgrMemoryMask, "Could not write mask 810c");
  const auto clusters = static_cast<int32_t>(ReadRegister(kClusterCountReg));
  for (int32_t i = 0; i < clusters; ++i) {
    const uint32_t base = 0x20000000U | (static_cast<uint32_t>(i) << 24);
    WriteIndirectRegister(base + 4, 1, false);
    WriteIndirectRegister(base + 0, 0, false);
    WriteIndirectRegister(base + 8, 11, false);
    WriteIndirectRegister(base + 0, 1, false);
    WriteIndirectRegister(base + 4, 0, false);
  }
  return 16;
}

void RegisterMgr::EnableAddrMode() {
  (void)ConfigureMemory();
  SysLogger::Instance()->LogInfo("Enabling addressable mode - setting register 0x8110 to 0x1", false);
  WriteRegister(kStreamEnableReg, 1);
}

}  // namespace veva
