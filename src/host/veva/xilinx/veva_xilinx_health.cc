// The Xilinx card's health and identity: its I2C bus and EEPROM, the
// temperature sensor and hardware monitor, the identity fields, the boot
// image selection and the configuration flash.
#include "veva/xilinx/veva_xilinx_board.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "infra/debug/dlog.h"
#include "infra/storage/file_utils.h"
#include "infra/util/string_utils.h"
#include "infra/util/sys_logger.h"
#include "veva/core/veva_afu.h"
#include "veva/core/veva_fpga_lock.h"
#include "veva/core/veva_platform.h"
#include "veva/core/veva_signal_mask.h"
#include "veva/core/veva_time.h"
#include "veva/core/veva_version.h"
#include "veva/flash/veva_xilinx_flasher.h"
#include "veva/internal/console.h"
#include "veva/public/platform_paths.h"
#include "veva/public/veva_error.h"
#include "veva/xilinx/internal/xilinx_board_steps.h"
#include "veva/xilinx/veva_xiic.h"
#include "veva/xilinx/veva_xilinx_cms.h"

#define VEVA_TRACE(...) DLOG_TRACE(3, "VEVA", __VA_ARGS__)

namespace veva {

using namespace xilinx_board;

// ============================================================== I2C and EEPROM

template <typename Card>
void BoardXilinxCRTP<Card>::I2C_Init(bool force) {
  // The compare-exchange loop sets bit 0 of m_i2cInit and leaves in previous the value seen just
  // before this call set it, retrying whenever another thread changes the word in between. Only a
  // caller that sees 0 runs the reset sequence below; every later call returns at once unless
  // force is true.
  uint32_t previous = m_i2cInit.load();
  while (!m_i2cInit.compare_exchange_weak(previous, previous | 1u)) {
  }
  if (previous != 0 && !force) return;
  // The soft reset comes first so the later writes start from the controller's reset state;
  // interrupts are turned off through the global and enable registers before the status register
  // is written and the controller is enabled.
  I2C_WriteReg(XIic::kSoftReset, XIic::kResetKey);
  I2C_WriteReg(XIic::kGie, 0);
  I2C_WriteReg(XIic::kIer, 0);
  I2C_WriteReg(XIic::kIsr, 0xFFFFFFFFu);
  I2C_WriteReg(XIic::kCr, XIic::kCrEnable);
  I2C_WriteReg(XIic::kRxFifoPirq, 0);
  // The same mask is written to the status register and then ORed into the enable register, so
  // enable bits already set are kept.
  I2C_WriteReg(XIic::kIsr, 0x21);
  I2C_WriteReg(XIic::kIer, I2C_ReadReg(XIic::kIer) | 0x21);
}

template <typename Card>
void BoardXilinxCRTP<Card>::I2C_WaitIdle() {
  // Polls the bus-busy bit, pausing kMs between reads. On timeout it only prints a message and
  // returns, so callers go on with their transfer as if the bus were idle; nothing is reported
  // back.
  const uint64_t start = NowMs();
  while ((I2C_ReadReg(XIic::kSr) & XIic::kSrBusBusy) != 0) {
    if (NowMs() - start > kI2cIdleMs) {
      Print(gen_string_("I2C wait idle timeout after ", 100, "ms\n"));
      return;
    }
    LayerSleepUs(kMs);
  }
}

template <typename Card>
void BoardXilinxCRTP<Card>::I2C_ResetTxFifo() {
  // Every failure path in this file (mux select and both ack polls) calls this before returning,
  // so the next transfer starts after the control register has been rewritten.
  I2C_WriteReg(XIic::kCr, 0x02);
  I2C_WriteReg(XIic::kCr, 0x01);
}

template <typename Card>
void BoardXilinxCRTP<Card>::I2C_MuxSelectEeprom() {
  // EEPromRead and EEPromWrite call this after I2C_Init and before any EEPROM transfer, sending
  // the one channel byte to the mux. A failed send is printed and the TX FIFO reset, but the
  // caller is not told and goes on with its transfer.
  const uint8_t channel = kMuxEepromChannel;
  if (XIic_Send(this, kMuxAddress, &channel, 1, 0) != 1) {
    Print("I2C_Init() failed\n");
    I2C_ResetTxFifo();
  }
}

template <typename Card>
uint16_t BoardXilinxCRTP<Card>::I2C_SlaveWriteBytes(uint8_t base, uint16_t offset, const uint8_t* data,
                                                    uint16_t length) {
  // The frame is one address byte (the low 8 bits of offset) followed by the data; the rest of the
  // offset reaches the bus only through EepromDevice. The result counts data bytes sent, without
  // the address byte; 0 means a rejected length or an ack poll that timed out.
  I2C_Init(false);
  // This check keeps the memcpy inside frame, which holds one page plus the address byte; a length
  // of 0 still sends the address byte alone.
  if (length > kEepromPage) {
    Print("WARNING: I2C write with invalid size\n");
    return 0;
  }
  uint8_t frame[kEepromPage + 1];
  frame[0] = static_cast<uint8_t>(offset & 0xFF);
  if (length > 0) std::memcpy(frame + 1, data, length);
  const uint8_t device = EepromDevice(base, offset);
  // Ack polling: the address byte alone is resent until the device acknowledges it or kAckPollMs
  // pass, with kAckPollPauseUs between tries. Run before the write it waits for the device to be
  // ready; run after it, the function does not return until the device accepts addressing again,
  // so the next page write in EEPromWrite does not start early.
  auto ackPoll = [&](const char* warning) {
    const uint64_t start = NowMs();
    while (XIic_Send(this, device, frame, 1, 0) != 1) {
      if (NowMs() - start > kAckPollMs) {
        Print(warning);
        I2C_ResetTxFifo();
        return false;
      }
      LayerSleepUs(kAckPollPauseUs);
    }
    return true;
  };
  if (!ackPoll("WARNING: I2C write failed\n")) return 0;
  // The count of this send is not checked here; it only shapes the return value once the second
  // poll succeeds.
  const unsigned sent = XIic_Send(this, device, frame, length + 1u, 0);
  if (!ackPoll("WARNING: I2C write ACK failed\n")) return 0;
  // The sent == 0 guard keeps the unsigned subtraction from wrapping to 65535; for 8 data bytes
  // XIic_Send reports 9 and the function returns 8.
  return static_cast<uint16_t>(sent == 0 ? 0 : sent - 1);
}

template <typename Card>
uint16_t BoardXilinxCRTP<Card>::I2C_SlaveReadBytes(uint8_t base, uint16_t offset, uint8_t* buffer,
                                                   uint16_t length) {
  // A random read: the address byte is written first, retried until acknowledged or kAckPollMs
  // pass, then length bytes are received from the same device. It returns XIic_Recv's count cut to
  // 16 bits, or 0 on timeout after resetting the TX FIFO.
  I2C_Init(false);
  I2C_WaitIdle();
  const uint8_t device = EepromDevice(base, offset);
  const uint8_t word = static_cast<uint8_t>(offset & 0xFF);
  const uint64_t start = NowMs();
  for (;;) {
    const unsigned sent = XIic_Send(this, device, &word, 1, 0);
    if (sent == 1) return static_cast<uint16_t>(XIic_Recv(this, device, buffer, length, 0));
    if (NowMs() - start > kAckPollMs) {
      char text[64];
      std::snprintf(text, sizeof(text), "WARNING: I2C read failed %d != %d\n", static_cast<int>(sent), 1);
      Print(text);
      I2C_ResetTxFifo();
      return 0;
    }
    LayerSleepUs(kAckPollPauseUs);
  }
}

template <typename Card>
unsigned BoardXilinxCRTP<Card>::EEPromGetSize() const {
  // RequireBoardFeature gates the call; the size itself is the constant kEepromBytes.
  RequireBoardFeature(Site::kXlxEepromSizeFeature, kFeatureEEProm);
  return kEepromBytes;
}

template <typename Card>
int BoardXilinxCRTP<Card>::EEPromGetTestArea(unsigned& offset, unsigned& size) {
  // A fixed 16-byte area, bytes 240 to 255, that tests may write; the function always reports
  // success.
  offset = 240;
  size = 16;
  return 1;
}

template <typename Card>
int BoardXilinxCRTP<Card>::EEPromRead(unsigned offset, uint8_t* data, unsigned length) {
  RequireBoardFeature(Site::kXlxEepromReadFeature, kFeatureEEProm);
  // The bound is checked in 64 bits so offset + length cannot wrap: offset 0xFFFFFFF0 with length
  // 0x20 would wrap to 0x10 in 32 bits and pass. An out-of-range request returns 0 before the lock
  // is taken.
  if (uint64_t{EEPromGetSize()} < uint64_t{offset} + length) return 0;
  // The board lock spans the mux selection and the transfer, so no other holder of this lock can
  // switch the mux or use the bus in between.
  FpgaLock fpga(static_cast<int>(GetInstance()), infra::SharedRecursiveLock::WAIT);
  I2C_Init(false);
  I2C_MuxSelectEeprom();
  // Returns 1 only when every requested byte came back; a short or failed read gives 0.
  return I2C_SlaveReadBytes(kEepromBase, static_cast<uint16_t>(offset), data, static_cast<uint16_t>(length)) ==
                 length
             ? 1
             : 0;
}

template <typename Card>
int BoardXilinxCRTP<Card>::EEPromWrite(unsigned offset, const uint8_t* data, unsigned length) {
  RequireBoardFeature(Site::kXlxEepromWriteFeature, kFeatureEEProm);
  if (uint64_t{EEPromGetSize()} < uint64_t{offset} + length) return 0;
  FpgaLock fpga(static_cast<int>(GetInstance()), infra::SharedRecursiveLock::WAIT);
  // SignalMask is held for the whole page loop, as in FlashProgram and FlashErase below.
  SignalMask mask;
  I2C_Init(false);
  I2C_MuxSelectEeprom();
  unsigned done = 0;
  while (done < length) {
    const unsigned at = offset + done;
    // Each piece ends at the next page boundary so no write crosses a page. With a 16-byte page,
    // offset 10 and length 20 give pieces of 6 bytes (10 to 15) and 14 bytes (16 to 29).
    const unsigned piece = std::min(length - done, kEepromPage - at % kEepromPage);
    if (I2C_SlaveWriteBytes(kEepromBase, static_cast<uint16_t>(at), data + done, static_cast<uint16_t>(piece)) <
        piece) {
      // A short piece ends the loop with 0; pieces already written stay written.
      return 0;
    }
    done += piece;
  }
  return 1;
}

// A field is valid when every byte before the first NUL is printable; bytes after that NUL are not
// examined, an empty field passes, and a field that fills all length bytes without a NUL passes if
// they are all printable.
bool ValidateEepromField(const char* text, uint8_t length) {
  for (unsigned i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0) return true;
    if (std::isprint(c) == 0) return false;
  }
  return true;
}

// Prints up to length bytes, stopping at the first NUL, with each non-printable byte written as
// \xNN; the bytes 'A', 0x07 print as A\x07.
void DumpBuffer(const char* text, uint16_t length) {
  std::string out;
  for (uint8_t i = 0; i < length && text[i] != 0; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (std::isprint(c) != 0) {
      out += static_cast<char>(c);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof(escape), "\\x%02x", c);
      out += escape;
    }
  }
  Print(out + "\n");
}

// =================================================== sensors and hardware monitor

template <typename Card>
float BoardXilinxCRTP<Card>::GetCelcius(uint32_t code) {
  // A linear conversion of the sensor code: code times 509.314, divided by 65536, minus 280.23087.
  // Code 40000 gives 20,372,560 / 65536 = 310.86, minus 280.23, about 30.63 degrees.
  const float scaled = static_cast<float>(code) * 509.314f;
  return static_cast<float>(static_cast<double>(scaled) / 65536.0 - static_cast<double>(280.23087f));
}

template <typename Card>
float BoardXilinxCRTP<Card>::GetCelciusMax(uint32_t code) {
  // The same shape with the constants used for the maximum register: code 40000 gives 20,303,685 /
  // 65536 = 309.81, minus 279.43, about 30.38 degrees.
  const float scaled = static_cast<float>(code) * 507.59213f;
  return static_cast<float>(static_cast<double>(scaled) / 65536.0 - static_cast<double>(279.42657f));
}

template <typename Card>
int64_t BoardXilinxCRTP<Card>::GetAdcCount(int32_t degrees) {
  // The inverse of GetCelcius, truncated toward zero: 30 degrees gives 310.23 * 65536 / 509.314 =
  // 39918.97, so 39918. Converting 39918 back gives 29.99, which becomes 29 in the int-returning
  // callers.
  const float shifted = static_cast<float>(degrees) + 280.23087f;
  return static_cast<int64_t>(static_cast<double>(shifted) * 65536.0 / static_cast<double>(509.314f));
}

template <typename Card>
int64_t BoardXilinxCRTP<Card>::GetAdcCountMax(int32_t degrees) {
  // The inverse of GetCelciusMax, truncated toward zero the same way.
  const float shifted = static_cast<float>(degrees) + 279.42657f;
  return static_cast<int64_t>(static_cast<double>(shifted) * 65536.0 / static_cast<double>(507.59213f));
}

template <typename Card>
void BoardXilinxCRTP<Card>::SensorEnable(int sensor) {
  RequireBoardFeature(Site::kXlxSensorEnableFeature, kFeatureSensor);
  // Only sensor 0 exists; any other number goes to veva_fail, and sensor 0 needs nothing further
  // here.
  if (sensor != 0) veva_fail(Site::kXlxSensorEnableNumber, "Sensor ", sensor, " not supported");
}

template <typename Card>
void BoardXilinxCRTP<Card>::SensorDisable(int sensor) {
  RequireBoardFeature(Site::kXlxSensorDisableFeature, kFeatureSensor);
  if (sensor != 0) veva_fail(Site::kXlxSensorDisableNumber, "Sensor ", sensor, " not supported");
}

template <typename Card>
int BoardXilinxCRTP<Card>::SensorRead(int sensor) {
  RequireBoardFeature(Site::kXlxSensorReadFeature, kFeatureSensor);
  if (sensor != 0) veva_fail(Site::kXlxSensorReadNumber, "Sensor ", sensor, " not supported");
  // DeviceRead is called with true here, whereas SensorReadSet holds FpgaLock itself and passes
  // false. The reading is truncated to whole degrees.
  return static_cast<int>(GetCelcius(DeviceRead(kTempCurrent, true)));
}

template <typename Card>
void BoardXilinxCRTP<Card>::SensorReadSet(int sensor, int& current, int& minimum, int& maximum) {
  RequireBoardFeature(Site::kXlxSensorReadSetFeature, kFeatureSensor);
  // The lock is taken before the sensor check and covers all three reads. The minimum goes through
  // GetCelcius; only the maximum uses GetCelciusMax.
  FpgaLock fpga(static_cast<int>(GetInstance()), infra::SharedRecursiveLock::WAIT);
  if (sensor != 0) veva_fail(Site::kXlxSensorReadSetNumber, "Sensor ", sensor, " not supported");
  current = static_cast<int>(GetCelcius(DeviceRead(kTempCurrent, false)));
  minimum = static_cast<int>(GetCelcius(DeviceRead(kTempMin, false)));
  maximum = static_cast<int>(GetCelciusMax(DeviceRead(kTempMax, false)));
}

template <typename Card>
int BoardXilinxCRTP<Card>::HwMonitorGetThresholds(int& lower, int& software, int& hardware) {
  // Fixed values, returned regardless of the thresholds stored by HwMonitorEnable.
  lower = 75;
  software = 85;
  hardware = 95;
  return 1;
}

template <typename Card>
void BoardXilinxCRTP<Card>::HwMonitorEnable(int lower, int software, int hardware) {
  RequireBoardFeature(Site::kXlxHwMonitorEnableFeature, kFeatureHwMonitor);
  SensorEnable(0);
  // kSensorNotStarted means leave that threshold as it is, so a caller can change one threshold
  // alone.
  if (hardware != kSensorNotStarted) m_hardwareThreshold = hardware;
  if (software != kSensorNotStarted) m_softwareThreshold = software;
  if (lower != kSensorNotStarted) m_lowerThreshold = lower;
  LayerSleepUs(10 * kMs);
}

template <typename Card>
void BoardXilinxCRTP<Card>::HwMonitorDisable() {
  RequireBoardFeature(Site::kXlxHwMonitorDisableFeature, kFeatureHwMonitor);
  SensorDisable(0);
}

template <typename Card>
int BoardXilinxCRTP<Card>::HwMonitorClearAlarm() {
  RequireBoardFeature(Site::kXlxHwMonitorClearFeature, kFeatureHwMonitor);
  // Only the feature check runs; there is no alarm state to clear and the result is always 0.
  return 0;
}

template <typename Card>
void BoardXilinxCRTP<Card>::LogChipstatError(MessageLogger& logger, const std::string& text, uint32_t status,
                                             int32_t threshold) {
  std::string message = text;
  // The threshold is appended only when nonzero, and status is shown as 8 hex digits: 85 prints as
  // 0x00000055.
  if (threshold != 0) message += gen_string_(" -- temp threshold: ", threshold);
  char word[16];
  std::snprintf(word, sizeof(word), "%08x", status);
  logger.Message(message + " (Chip status: 0x" + word + ")");
  // With kSensorNotStarted as threshold only the first line is logged; both callers in this file
  // pass it, so the temperature line comes only from other callers.
  if (threshold == kSensorNotStarted) return;
  int current = 0;
  int minimum = 0;
  int maximum = 0;
  SensorReadSet(0, current, minimum, maximum);
  logger.Message(gen_string_("Temperature: current ", current, ", min ", minimum, ", max ", maximum));
}

template <typename Card>
int BoardXilinxCRTP<Card>::HwMonitorCheckAlarms(MessageLogger* logger) {
  RequireBoardFeature(Site::kXlxHwMonitorCheckFeature, kFeatureHwMonitor);
  // Compares one reading against the stored thresholds. 3 means the hardware threshold was
  // reached, 2 only the software one, 0 neither; with thresholds 85 and 95, a reading of 96 logs
  // both messages and returns 3, a reading of 90 returns 2. The status passed to LogChipstatError
  // is the threshold itself.
  const int t = SensorRead(0);
  int result = 0;
  if (t >= m_hardwareThreshold) {
    if (logger != nullptr) {
      LogChipstatError(*logger, "FATAL: Zyrtan Processor hardware over temperature alarm has been triggered",
                       static_cast<uint32_t>(m_hardwareThreshold), kSensorNotStarted);
    }
    result = 3;
  }
  if (t >= m_softwareThreshold) {
    if (logger != nullptr) {
      LogChipstatError(*logger, "WARNING: Zyrtan Processor software over temperature alarm has been triggered",
                       static_cast<uint32_t>(m_softwareThreshold), kSensorNotStarted);
    }
    if (result == 0) result = 2;
  }
  return result;
}

// ===================================================================== identity

template <typename Card>
bool BoardXilinxCRTP<Card>::ReadIdentity(unsigned row, std::string& text) {
  // The buffer is one byte longer than the field and zeroed, so a field that fills all its bytes
  // still ends in a NUL. A failed read, or an invalid field after its warning and a dump of the
  // raw bytes, goes to veva_fail; text then takes the characters up to the first NUL.
  const IdentityRow& r = kIdentity[row];
  std::vector<char> field(r.length + 1, 0);
  if (EEPromRead(r.offset, reinterpret_cast<uint8_t*>(field.data()), r.length) == 0) {
    veva_fail(r.unreadableSite, r.unreadable);
  }
  field[r.length] = 0;
  if (!ValidateEepromField(field.data(), static_cast<uint8_t>(r.length))) {
    Print(r.warning);
    DumpBuffer(field.data(), static_cast<uint16_t>(r.length));
    veva_fail(r.invalidSite, r.invalid);
  }
  text = field.data();
  return true;
}

template <typename Card>
int BoardXilinxCRTP<Card>::GetSerialNumber(std::string& serial) {
  // ReadIdentity returns true whenever it returns, so these getters report 1.
  return ReadIdentity(kSerialRow, serial) ? 1 : 0;
}

template <typename Card>
int BoardXilinxCRTP<Card>::GetProductNumber(std::string& text) {
  return ReadIdentity(kProductRow, text) ? 1 : 0;
}

template <typename Card>
int BoardXilinxCRTP<Card>::GetProductRev(std::string& text) {
  return ReadIdentity(kRevRow, text) ? 1 : 0;
}

template <typename Card>
int BoardXilinxCRTP<Card>::SetSerialNumber(const std::string& serial) {
  const IdentityRow& r = kIdentity[kSerialRow];
  // A serial longer than the field is rejected with 0. Shorter ones are zero-padded to the full
  // field so no characters of an older, longer serial remain; one of exactly the field length is
  // stored with no NUL, which ReadIdentity still reads back whole.
  if (serial.size() > r.length) return 0;
  std::vector<uint8_t> field(r.length, 0);
  std::memcpy(field.data(), serial.data(), serial.size());
  return EEPromWrite(r.offset, field.data(), r.length);
}

template <typename Card>
int BoardXilinxCRTP<Card>::GetChipId(std::string& text) {
  char id[17];
  // High word first, each as 8 uppercase hex digits, so the 16 characters plus the NUL fill id
  // exactly: words 0x1 and 0xAB give 00000001000000AB.
  std::snprintf(id, sizeof(id), "%08X%08X", PciBarRead(kChipIdHigh, 0), PciBarRead(kChipIdLow, 0));
  text = id;
  return 1;
}

// ================================================================== boot image

template <typename Card>
int BoardXilinxCRTP<Card>::BootGetImage() {
  RequireBoardFeature(Site::kXlxBootGetFeature, kFeatureBoot);
  // Always 0; the image stored by BootSelectImage is not consulted.
  return 0;
}

template <typename Card>
void BoardXilinxCRTP<Card>::BootSelectImage(uint8_t image) {
  RequireBoardFeature(Site::kXlxBootSelectFeature, kFeatureBoot);
  // Only the member changes; nothing is written to the card here.
  m_bootImage = image;
}

template <typename Card>
void BoardXilinxCRTP<Card>::BootSelectBackupImage() {
  RequireBoardFeature(Site::kXlxBootBackupFeature, kFeatureBoot);
  BootSelectImage(1);
}

template <typename Card>
void BoardXilinxCRTP<Card>::BootSelectDefaultImage() {
  RequireBoardFeature(Site::kXlxBootDefaultFeature, kFeatureBoot);
  BootSelectImage(0);
}

// ======================================================================= flash

template <typename Card>
uint32_t BoardXilinxCRTP<Card>::FlashRegRead(uint32_t offset) {
  // Flash registers sit at kFlashBase in the device space; DeviceRead and DeviceWrite get false
  // here, as in SensorReadSet, which holds FpgaLock itself.
  return DeviceRead(kFlashBase + offset, false);
}

template <typename Card>
void BoardXilinxCRTP<Card>::FlashRegWrite(uint32_t offset, uint32_t value) {
  DeviceWrite(kFlashBase + offset, value, false);
}

template <typename Card>
int BoardXilinxCRTP<Card>::FlashParamConfig(int, int, bool, const std::string&) {
  // The parameters are ignored and the result is always 0 after the feature check.
  RequireBoardFeature(Site::kXlxFlashConfigFeature, kFeatureFlash);
  return 0;
}

template <typename Card>
int BoardXilinxCRTP<Card>::FlashProgram(const std::string& file) {
  RequireBoardFeature(Site::kXlxFlashProgramFeature, kFeatureFlash);
  FpgaLock fpga(static_cast<int>(GetInstance()), infra::SharedRecursiveLock::WAIT);
  SignalMask mask;
  // The flasher gets 0 and kGoldenBytes; Flash with false programs the file, while FlashValidate
  // makes the same call with true and without SignalMask.
  XilinxFlasher flasher(this, 0, kGoldenBytes);
  return flasher.Flash(file, 0, false);
}

template <typename Card>
int BoardXilinxCRTP<Card>::FlashValidate(const std::string& file) {
  RequireBoardFeature(Site::kXlxFlashValidateFeature, kFeatureFlash);
  FpgaLock fpga(static_cast<int>(GetInstance()), infra::SharedRecursiveLock::WAIT);
  XilinxFlasher flasher(this, 0, kGoldenBytes);
  return flasher.Flash(file, 0, true);
}

template <typename Card>
int BoardXilinxCRTP<Card>::FlashErase(uint64_t start, uint64_t size) {
  FpgaLock fpga(static_cast<int>(GetInstance()), infra::SharedRecursiveLock::WAIT);
  SignalMask mask;
  // A size of 0 means everything after the golden region, and the given start is ignored: on a 128
  // MiB flash with a 32 MiB golden region, 96 MiB are erased from offset 32 MiB.
  if (size == 0) {
    start = kGoldenBytes;
    size = FlashGetSize() - kGoldenBytes;
  }
  XilinxFlasher flasher(this, 0, kGoldenBytes);
  return flasher.Erase(0, start, size);
}

template <typename Card>
int BoardXilinxCRTP<Card>::FlashValidateGolden() {
  FpgaLock fpga(static_cast<int>(GetInstance()), infra::SharedRecursiveLock::WAIT);
  typename Card::GoldenImage golden;
  // The card class supplies the expected length and MD5 for this board type; an unknown type goes
  // to veva_fail.
  if (!Card::GoldenImageOf(GetType(), golden)) veva_fail(Site::kXlxGoldenType, "Unknown board type");
  XilinxFlasher flasher(this, 0, kGoldenBytes);
  std::string digest;
  const int r = flasher.ComputeMd5(0, 0, golden.length, digest);
  // A nonzero result from ComputeMd5 is passed back as is. A match returns 0, a mismatch the
  // all-ones value cast to int.
  if (r != 0) return r;
  if (digest == golden.md5) {
    Print("\nGolden image MD5 matches " + golden.md5 + "\n");
    return 0;
  }
  Print("Golden image MD5 " + digest + ", doesn't match expected " + golden.md5 + "\n");
  return static_cast<int>(0xFFFFFFFFu);
}

// The members defined in this file, for the one card class (the class
// itself is instantiated with veva_xilinx_card.cc).
template void BoardXilinxCRTP<BoardXilinxDefault>::I2C_Init(bool force);
template void BoardXilinxCRTP<BoardXilinxDefault>::I2C_WaitIdle();
template void BoardXilinxCRTP<BoardXilinxDefault>::I2C_ResetTxFifo();
template void BoardXilinxCRTP<BoardXilinxDefault>::I2C_MuxSelectEeprom();
template uint16_t BoardXilinxCRTP<BoardXilinxDefault>::I2C_SlaveWriteBytes(uint8_t base, uint16_t offset,
    const uint8_t* data, uint16_t length);
template uint16_t BoardXilinxCRTP<BoardXilinxDefault>::I2C_SlaveReadBytes(uint8_t base, uint16_t offset,
    uint8_t* buffer, uint16_t length);
template unsigned BoardXilinxCRTP<BoardXilinxDefault>::EEPromGetSize() const;
template int BoardXilinxCRTP<BoardXilinxDefault>::EEPromGetTestArea(unsigned& offset, unsigned& size);
template int BoardXilinxCRTP<BoardXilinxDefault>::EEPromRead(unsigned offset, uint8_t* data, unsigned length);
template int BoardXilinxCRTP<BoardXilinxDefault>::EEPromWrite(unsigned offset, const uint8_t* data, unsigned length);
template float BoardXilinxCRTP<BoardXilinxDefault>::GetCelcius(uint32_t code);
template float BoardXilinxCRTP<BoardXilinxDefault>::GetCelciusMax(uint32_t code);
template int64_t BoardXilinxCRTP<BoardXilinxDefault>::GetAdcCount(int32_t degrees);
template int64_t BoardXilinxCRTP<BoardXilinxDefault>::GetAdcCountMax(int32_t degrees);
template void BoardXilinxCRTP<BoardXilinxDefault>::SensorEnable(int sensor);
template void BoardXilinxCRTP<BoardXilinxDefault>::SensorDisable(int sensor);
template int BoardXilinxCRTP<BoardXilinxDefault>::SensorRead(int sensor);
template void BoardXilinxCRTP<BoardXilinxDefault>::SensorReadSet(int sensor, int& current, int& minimum, int& maximum);
template int BoardXilinxCRTP<BoardXilinxDefault>::HwMonitorGetThresholds(int& lower, int& software, int& hardware);
template void BoardXilinxCRTP<BoardXilinxDefault>::HwMonitorEnable(int lower, int software, int hardware);
template void BoardXilinxCRTP<BoardXilinxDefault>::HwMonitorDisable();
template int BoardXilinxCRTP<BoardXilinxDefault>::HwMonitorClearAlarm();
template void BoardXilinxCRTP<BoardXilinxDefault>::LogChipstatError(MessageLogger& logger, const std::string& text,
    uint32_t status, int32_t threshold);
template int BoardXilinxCRTP<BoardXilinxDefault>::HwMonitorCheckAlarms(MessageLogger* logger);
template bool BoardXilinxCRTP<BoardXilinxDefault>::ReadIdentity(unsigned row, std::string& text);
template int BoardXilinxCRTP<BoardXilinxDefault>::GetSerialNumber(std::string& serial);
template int BoardXilinxCRTP<BoardXilinxDefault>::GetProductNumber(std::string& text);
template int BoardXilinxCRTP<BoardXilinxDefault>::GetProductRev(std::string& text);
template int BoardXilinxCRTP<BoardXilinxDefault>::SetSerialNumber(const std::string& serial);
template int BoardXilinxCRTP<BoardXilinxDefault>::GetChipId(std::string& text);
template int BoardXilinxCRTP<BoardXilinxDefault>::BootGetImage();
template void BoardXilinxCRTP<BoardXilinxDefault>::BootSelectImage(uint8_t image);
template void BoardXilinxCRTP<BoardXilinxDefault>::BootSelectBackupImage();
template void BoardXilinxCRTP<BoardXilinxDefault>::BootSelectDefaultImage();
template uint32_t BoardXilinxCRTP<BoardXilinxDefault>::FlashRegRead(uint32_t offset);
template void BoardXilinxCRTP<BoardXilinxDefault>::FlashRegWrite(uint32_t offset, uint32_t value);
template int BoardXilinxCRTP<BoardXilinxDefault>::FlashParamConfig(int, int, bool, const std::string&);
template int BoardXilinxCRTP<BoardXilinxDefault>::FlashProgram(const std::string& file);
template int BoardXilinxCRTP<BoardXilinxDefault>::FlashValidate(const std::string& file);
template int BoardXilinxCRTP<BoardXilinxDefault>::FlashErase(uint64_t start, uint64_t size);
template int BoardXilinxCRTP<BoardXilinxDefault>::FlashValidateGolden();

}  // namespace veva
