// The AXI board's health: its I2C bus and identity EEPROM, the temperature
// sensor and the hardware monitor.
#include "veva/axi/veva_osprelaxi_board.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>

#include "infra/linux/memory_info.h"
#include "infra/storage/file_utils.h"
#include "infra/util/string_utils.h"
#include "infra/util/sys_logger.h"
#include "veva/axi/connection/veva_connection_axi.h"
#include "veva/axi/internal/osprelaxi_board_steps.h"
#include "veva/connection/packet_settings.h"
#include "veva/connection/veva_connection.h"
#include "veva/connection/veva_packet.h"
#include "veva/core/veva_afu.h"
#include "veva/core/veva_fpga_lock.h"
#include "veva/core/veva_image_check.h"
#include "veva/core/veva_platform.h"
#include "veva/core/veva_shmem.h"
#include "veva/core/veva_signal_mask.h"
#include "veva/core/veva_state.h"
#include "veva/core/veva_time.h"
#include "veva/core/veva_version.h"
#include "veva/dma/dma_pool.h"
#include "veva/flash/flash_programmer.h"
#include "veva/internal/console.h"
#include "veva/ipdriver/bar_register.h"
#include "veva/ipdriver/veva_i2c_master.h"
#include "veva/layer/veva_boardmanager.h"
#include "veva/public/platform_paths.h"
#include "veva/public/veva_error.h"

namespace veva {

using namespace osprelaxi_board;

// ======================================================= I2C bus and identity

namespace {
// Gives the AXI board its I2C access, identity EEPROM fields, CPLD boot-image control, temperature
// readings and hardware-monitor hooks. Every I2C call builds a new I2cMaster over the I2cRegisters
// adapter, which turns bus register traffic into 64-bit PCI indirect accesses, so the master
// itself carries nothing from one call to the next. The EEPROM and CPLD methods sit on the slave
// byte calls with fixed device addresses. The monitor methods wrap the board in an
// AxiMonitorAccess and hand it, with the board's m_thresholds, to shared HwMonitor routines that
// drive the XADC registers and the chip status register.
constexpr unsigned kSerialOffset = 15;
// The serial read back by GetSerialNumber spans 14 bytes (offsets 15 to 28), but only 13 are
// written, so SetSerialNumber leaves the byte at offset 28 as it was.
constexpr unsigned kSerialWritten = 13;
constexpr uint8_t kCpldVersion = 0x08;
constexpr uint8_t kCpldControl = 0x10;
constexpr uint8_t kCpldLinkReset = 0x44;
constexpr uint8_t kCpldBootImage = 0x12;

// std::hex without showbase gives bare hex digits, so callers prepend "0x" themselves.
std::string Hex(uint64_t v) { return gen_string_(std::hex, v); }

// This card's way with the shared I2C master: its own failure sites, the
// interface reset at every byte-level call, signals masked around writes.
const I2cMaster::Family kAxiI2c = {Site::kOaxI2cReadBuffer, Site::kOaxI2cMaxBytes, Site::kOaxI2cReadValue,
                                   nullptr, true};

}  // namespace

// Bus() hands this adapter to I2cMaster, so every I2C register access becomes a 64-bit PCI
// indirect access with the final flag false.
uint64_t BoardOsprelAxi::I2cRegisters::Read(uint32_t address) { return m_board.PciIndirectRead64(address, false); }
void BoardOsprelAxi::I2cRegisters::Write(uint32_t address, uint64_t value) {
  m_board.PciIndirectWrite64(address, value, false);
}

// A temporary master is built for each call from the register adapter, the AXI family, the board
// instance and the trace flag; each I2C_ wrapper below uses one and drops it.
I2cMaster BoardOsprelAxi::Bus() { return I2cMaster(m_i2cRegisters, kAxiI2c, static_cast<int>(m_instance), m_i2cTrace); }

uint64_t BoardOsprelAxi::I2C_Read(unsigned reg) { return Bus().Read(reg); }
void BoardOsprelAxi::I2C_Write(unsigned reg, uint64_t value) { Bus().Write(reg, value); }
void BoardOsprelAxi::I2C_ResetLink() { Bus().ResetLink(); }
std::ostream& BoardOsprelAxi::I2C_PrintState(std::ostream& out, const std::string& prefix) {
  return Bus().PrintState(out, prefix);
}
bool BoardOsprelAxi::I2C_PollBusy() { return Bus().PollBusy(); }
bool BoardOsprelAxi::I2C_RunTransaction(int writes, int reads) { return Bus().RunTransaction(writes, reads); }
int BoardOsprelAxi::I2C_ReadByte(uint8_t device, uint8_t reg) { return Bus().ReadByte(device, reg); }
uint64_t BoardOsprelAxi::I2C_ReadMultBytes(uint8_t device, uint8_t reg, uint8_t count) {
  return Bus().ReadMultBytes(device, reg, count);
}
unsigned BoardOsprelAxi::I2C_SlaveReadBytes(uint8_t device, uint8_t reg, uint8_t* buffer, unsigned length) {
  return Bus().SlaveReadBytes(device, reg, buffer, length);
}
uint64_t BoardOsprelAxi::I2C_SlaveReadBytes(uint8_t device, uint8_t reg, unsigned count) {
  return Bus().SlaveReadBytes(device, reg, count);
}
bool BoardOsprelAxi::I2C_SlaveWriteByte(uint8_t device, uint8_t reg, uint8_t value) {
  return Bus().SlaveWriteByte(device, reg, value);
}
bool BoardOsprelAxi::I2C_SlaveWriteBytes(uint8_t device, uint8_t reg, const uint8_t* buffer, unsigned length) {
  return Bus().SlaveWriteBytes(device, reg, buffer, length);
}

// The I2C feature is checked before any bus traffic. count is narrowed to 8 bits, so 256 becomes
// 0, and the up-to-64-bit result is narrowed to int.
int BoardOsprelAxi::I2cRead(uint8_t device, uint8_t reg, int count) {
  RequireBoardFeature(Site::kOaxI2cFeature, kFeatureI2c);
  return static_cast<int>(I2C_ReadMultBytes(device, reg, static_cast<uint8_t>(count)));
}

bool BoardOsprelAxi::ReadIdentity(unsigned offset, unsigned length, std::string& text) {
  // The buffer is one byte longer than the field and zero-filled, so the text always ends in a
  // NUL; it stops at the first zero byte read, so it may be shorter than length. The read's byte
  // count is discarded and true is returned whatever the bus did.
  std::vector<uint8_t> field(length + 1, 0);
  (void)I2C_SlaveReadBytes(kI2cEeprom, static_cast<uint8_t>(offset), field.data(), length);
  text = reinterpret_cast<const char*>(field.data());
  return true;
}

// These three share one layout: product number at bytes 0 to 14, serial at 15 to 28, revision at
// 29 to 31. Each returns 1 because ReadIdentity returns true.
int BoardOsprelAxi::GetProductNumber(std::string& text) { return ReadIdentity(0, 15, text) ? 1 : 0; }
int BoardOsprelAxi::GetSerialNumber(std::string& serial) { return ReadIdentity(kSerialOffset, 14, serial) ? 1 : 0; }
int BoardOsprelAxi::GetProductRev(std::string& text) { return ReadIdentity(29, 3, text) ? 1 : 0; }

int BoardOsprelAxi::SetSerialNumber(const std::string& serial) {
  // Only a serial of exactly 13 characters is accepted; any other length returns 0 before the
  // EEPROM is touched. The bytes are written without a terminator.
  if (serial.size() != kSerialWritten) return 0;
  return EEPromWrite(kSerialOffset, reinterpret_cast<const uint8_t*>(serial.data()), kSerialWritten);
}

unsigned BoardOsprelAxi::EEPromGetSize() const {
  RequireFeature(kFeatureEEProm);
  return kEEPromSize;
}

int BoardOsprelAxi::EEPromGetTestArea(unsigned& offset, unsigned& size) {
  // A fixed 16-byte window at offsets 112 to 127, reported without any feature check.
  offset = 112;
  size = 16;
  return 1;
}

int BoardOsprelAxi::EEPromRead(unsigned offset, uint8_t* data, unsigned length) {
  RequireBoardFeature(Site::kOaxEEPromRead, kFeatureEEProm);
  // Widening to 64 bits keeps the bound from wrapping: offset 0xFFFFFFF0 with length 0x20 would
  // give 0x10 in 32 bits and pass, but gives 0x100000010 here and is rejected. The read's byte
  // count is not checked, so 1 means only that the range was in bounds.
  if (static_cast<uint64_t>(offset) + length > EEPromGetSize()) return 0;
  (void)I2C_SlaveReadBytes(kI2cEeprom, static_cast<uint8_t>(offset), data, length);
  return 1;
}

int BoardOsprelAxi::EEPromWrite(unsigned offset, const uint8_t* data, unsigned length) {
  RequireBoardFeature(Site::kOaxEEPromWrite, kFeatureEEProm);
  if (static_cast<uint64_t>(offset) + length > EEPromGetSize()) return 0;
  // A failed byte is a failed write: callers must not take a half-written
  // identity for a stored one.
  return I2C_SlaveWriteBytes(kI2cEeprom, static_cast<uint8_t>(offset), data, length) ? 1 : 0;
}

// The four bytes read from the CPLD version register come back as one value and are narrowed to
// int.
int BoardOsprelAxi::CpldGetVersion() {
  RequireBoardFeature(Site::kOaxCpldVersion, kFeatureI2c);
  return static_cast<int>(I2C_SlaveReadBytes(kI2cCpld, kCpldVersion, 4u));
}

// A negative count becomes a very large unsigned count here.
int BoardOsprelAxi::CpldRead(uint8_t reg, int count) {
  RequireBoardFeature(Site::kOaxCpldRead, kFeatureI2c);
  return static_cast<int>(I2C_SlaveReadBytes(kI2cCpld, reg, static_cast<unsigned>(count)));
}

int BoardOsprelAxi::BootGetImage() {
  RequireBoardFeature(Site::kOaxBootGetImage, kFeatureBoot);
  LogInfo(gen_string_("CPLD - Reading offset ", static_cast<int>(kCpldBootImage), " to determine FPGA configuration"));
  // The single CPLD byte returned here is the one ConfigBackupImageLoaded compares with
  // kBootDefaultImage.
  return static_cast<int>(I2C_SlaveReadBytes(kI2cCpld, kCpldBootImage, 1u));
}

void BoardOsprelAxi::BootSelectImage(uint8_t image) {
  RequireBoardFeature(Site::kOaxBootSelect, kFeatureBoot);
  LogInfo(gen_string_("CPLD - Setting offset ", static_cast<int>(kCpldBootImage), " to ", static_cast<int>(image)));
  // Success returns quietly; a failed write is logged and raised through veva_fail, so the caller
  // sees failure as an error, not a return value.
  if (I2C_SlaveWriteByte(kI2cCpld, kCpldBootImage, image)) return;
  const std::string message = "Could not write value 0x" + Hex(image) + " to CPLD register 0x" + Hex(kCpldBootImage);
  LogInfo(message);
  veva_fail(Site::kOaxBootSelectWrite, message);
}

void BoardOsprelAxi::BootSelectBackupImage() {
  // The boot feature is checked here and again inside BootSelectImage, each check with its own
  // failure site; the same holds for BootSelectDefaultImage.
  RequireBoardFeature(Site::kOaxBootBackupFeature, kFeatureBoot);
  BootSelectImage(kBootBackupImage);
}

void BoardOsprelAxi::BootSelectDefaultImage() {
  RequireBoardFeature(Site::kOaxBootDefaultFeature, kFeatureBoot);
  BootSelectImage(kBootDefaultImage);
}

bool BoardOsprelAxi::ConfigBackupImageLoaded() {
  int image = 0;
  {
    // The connection is held only for the read and is released before the result is acted on.
    ConnectScope connection(*this);
    image = CpldRead(kCpldBootImage, 1);
  }
  // Any value other than kBootDefaultImage counts as the backup image; that clears m_currentImage
  // and logs a warning.
  if (image == kBootDefaultImage) return false;
  m_currentImage = 0;
  LogInfo("WARNING - backup image is loaded!!");
  return true;
}

void BoardOsprelAxi::PciResetLink() {
  RequireBoardFeature(Site::kOaxPciResetLink, kFeaturePci);
  // The write's result is ignored. A std::exception from it is caught and reported on the log and
  // stdout, so none escapes this method; the success path prints nothing.
  try {
    (void)I2C_SlaveWriteByte(kI2cCpld, kCpldControl, kCpldLinkReset);
  } catch (const std::exception&) {
    LogInfo("BoardOsprelAxi - Reset PCIE link");
    std::cout << "BoardOsprelAxi - Reset PCIE link\n";
    std::cout.flush();
  }
}

// ================================================ temperature sensor and monitor

namespace {
// The shared monitor sequences over this board's registers.
class AxiMonitorAccess : public HwMonitorAccess {
 public:
  // Adapts the board to HwMonitorAccess for the length of one call: sensor calls are fixed to
  // sensor 0, chip status goes through the kRegChipStatus BAR register and sleeps use
  // LayerSleepUs. It keeps a reference, so it must not outlive the board.
  explicit AxiMonitorAccess(BoardOsprelAxi& board) : m_board(board) {}
  uint32_t XAdcRead(uint32_t reg) override { return m_board.XAdcRead(reg); }
  void XAdcWrite(uint32_t reg, uint32_t value) override { m_board.XAdcWrite(reg, value); }
  uint32_t XAdcCsrRead(uint32_t offset) override { return m_board.XAdcCsrRead(offset); }
  void XAdcCsrWrite(uint32_t offset, uint32_t value) override { m_board.XAdcCsrWrite(offset, value); }
  uint32_t ChipStatusRead() override { return m_board.PciBarRead(BoardOsprelAxi::kRegChipStatus); }
  void ChipStatusWrite(uint32_t bits) override { m_board.PciBarWrite(BoardOsprelAxi::kRegChipStatus, bits); }
  void MaskAlarm(uint32_t bits) override { m_board.MaskAlarm(bits); }
  void SensorEnable() override { m_board.SensorEnable(0); }
  void SensorReadSet(int& current, int& minimum, int& maximum) override {
    m_board.SensorReadSet(0, current, minimum, maximum);
  }
  void Sleep(uint32_t microseconds) override { LayerSleepUs(microseconds); }

 private:
  BoardOsprelAxi& m_board;
};
// XADC register numbers; XAdcRead spaces registers 8 bytes apart, so kXadcMinimum 0x24 lands at
// kXadcBase + 0x120.
constexpr uint32_t kXadcTemperature = 0x00;
constexpr uint32_t kXadcMaximum = 0x20;
constexpr uint32_t kXadcMinimum = 0x24;
// Byte of the SPD device whose low bit EmbeddedMemoryGetModuleSize tests.
constexpr uint8_t kSpdModuleByte = 5;
}  // namespace

// CSR offsets are plain byte offsets from kXadcCsrBase, unlike XAdcRead and XAdcWrite, which
// multiply the register number by 8; all four use 32-bit indirect access with the final flag true.
uint32_t BoardOsprelAxi::XAdcCsrRead(uint32_t offset) { return PciIndirectRead(kXadcCsrBase + offset, true); }
void BoardOsprelAxi::XAdcCsrWrite(uint32_t offset, uint32_t value) {
  PciIndirectWrite(kXadcCsrBase + offset, value, true);
}
uint32_t BoardOsprelAxi::XAdcRead(uint32_t reg) { return PciIndirectRead(kXadcBase + 8 * reg, true); }
void BoardOsprelAxi::XAdcWrite(uint32_t reg, uint32_t value) { PciIndirectWrite(kXadcBase + 8 * reg, value, true); }

void BoardOsprelAxi::SensorEnable(int sensor) {
  RequireFeature(kFeatureSensor);
  // Only sensor 0 exists; any other number fails before the enable bit (1 at CSR offset 0) is
  // written. SensorDisable writes 0 to the same offset.
  if (sensor != 0) veva_fail(Site::kOaxSensorReadNumber, "Sensor ", sensor, " not supported");
  XAdcCsrWrite(0, 1);
}

void BoardOsprelAxi::SensorDisable(int sensor) {
  RequireFeature(kFeatureSensor);
  if (sensor != 0) veva_fail(Site::kOaxSensorReadNumber, "Sensor ", sensor, " not supported");
  XAdcCsrWrite(0, 0);
}

int BoardOsprelAxi::HwMonitorGetThresholds(int& temperature, int& softwareOverTemp, int& hardwareOverTemp) {
  // Fixed values in ascending order, 75, 85 and 100; the method always returns 1.
  temperature = 75;
  softwareOverTemp = 85;
  hardwareOverTemp = 100;
  return 1;
}

int BoardOsprelAxi::SensorRead(int sensor) {
  RequireBoardFeature(Site::kOaxSensorReadFeature, kFeatureSensor);
  if (sensor != 0) veva_fail(Site::kOaxSensorReadNumber, "Sensor ", sensor, " not supported");
  // The raw XADC word goes through GetCelcius before it is returned.
  return GetCelcius(XAdcRead(kXadcTemperature));
}

void BoardOsprelAxi::SensorReadSet(int sensor, int& current, int& minimum, int& maximum) {
  RequireBoardFeature(Site::kOaxSensorReadSetFeature, kFeatureSensor);
  if (sensor != 0) veva_fail(Site::kOaxSensorReadSetNumber, "Sensor ", sensor, " not supported");
  // Three separate reads, so current, minimum and maximum are not taken as one snapshot.
  current = GetCelcius(XAdcRead(kXadcTemperature));
  minimum = GetCelcius(XAdcRead(kXadcMinimum));
  maximum = GetCelcius(XAdcRead(kXadcMaximum));
}

void BoardOsprelAxi::HwMonitorEnable(int temperature, int softwareOverTemp, int hardwareOverTemp) {
  RequireBoardFeature(Site::kOaxHwMonitorEnable, kFeatureHwMonitor);
  AxiMonitorAccess access(*this);
  // HwMonitorProgram receives m_thresholds, the same object HwMonitorCheckAlarms later passes to
  // HwMonitorCheck.
  HwMonitorProgram(access, temperature, softwareOverTemp, hardwareOverTemp, m_thresholds);
}

int BoardOsprelAxi::HwMonitorCheckAlarms(MessageLogger* logger) {
  RequireFeature(kFeatureHwMonitor);
  // The feature is still required, but without a logger nothing is checked and 0 is returned.
  if (logger == nullptr) return 0;
  AxiMonitorAccess access(*this);
  return HwMonitorCheck(access, m_thresholds, *logger);
}

int BoardOsprelAxi::HwMonitorClearAlarm() {
  RequireBoardFeature(Site::kOaxHwMonitorClear, kFeatureHwMonitor);
  AxiMonitorAccess access(*this);
  return HwMonitorClear(access) ? 1 : 0;
}

void BoardOsprelAxi::HwMonitorDisable() {
  RequireFeature(kFeatureHwMonitor);
  // Disabling the monitor only turns sensor 0 off; m_thresholds is left as it is.
  SensorDisable(0);
}

uint64_t BoardOsprelAxi::EmbeddedMemoryGetModuleSize() {
  RequireBoardFeature(Site::kOaxMemModuleFeature, kFeatureEmbeddedMemory);
  // A set low bit in SPD byte 5 gives 8 and a clear one gives 16; for example 0x03 gives 8 and
  // 0x02 gives 16.
  return (I2C_SlaveReadBytes(kI2cSpd, kSpdModuleByte, 1u) & 1) != 0 ? 8 : 16;
}

}  // namespace veva
