/*
 * Converts between sensor codes and degrees, programs the sensor's alarm thresholds, and turns the
 * chip status register into log messages and a result code, all through a board's HwMonitorAccess.
 * HwMonitorProgram writes the thresholds and records each programmed one in HwMonitorThresholds.
 * HwMonitorCheck later uses those kept values only to word its reports. HwMonitorClear clears the
 * software over-temperature bit once the sensor is no longer above its threshold.
 */
#include "veva/ipdriver/veva_hw_monitor.h"

#include <cstdio>
#include <string>

namespace veva {

namespace {
constexpr uint32_t kXadcTemperatureConfig = 0x41;
constexpr uint32_t kXadcAlarmOff = 0x2;
constexpr uint32_t kXadcHardwareThreshold = 0x50;
constexpr uint32_t kCsrEnable = 0x00;
constexpr uint32_t kCsrStatus = 0x08;
constexpr uint32_t kCsrAboveSoftware = 1u << 16;
constexpr uint32_t kCsrSoftwareThreshold = 0x70;
constexpr uint32_t kCsrSoftwareAlarmOn = 0x10000;
constexpr uint32_t kCsrTemperatureThreshold = 0x78;
constexpr uint32_t kSoftwareOverTemp = 1u << 0;
constexpr uint32_t kHardwareOverTemp = 1u << 1;
constexpr uint32_t kFatalGroup = 1u << 31;
constexpr uint32_t kUnhandled = 0x7FFFFC00u;  // bits 10 to 30
constexpr uint32_t kProgramSettleUs = 100000;
constexpr char kUnhandledText[] = "FATAL: A chip status alarm has been set that is not handled by vardex_mond";

// The threshold is printed when it is nonzero and either set or named by this card even when
// unset. The sensor line follows for any threshold except -999, so a threshold of 0 gets the
// temperatures without the threshold text.
void Report(HwMonitorAccess& card, Board::MessageLogger& logger, const std::string& message, uint32_t status,
            int threshold) {
  const bool known =
      threshold != 0 && (threshold != Board::kSensorNotStarted || card.NamesUnsetThreshold());
  std::string text = message;
  if (known) text += " -- temp threshold: " + std::to_string(threshold);
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08x", status);
  logger.Message(text + " (Chip status: 0x" + hex + ")");
  if (threshold == Board::kSensorNotStarted) return;
  int current = 0, minimum = 0, maximum = 0;
  card.SensorReadSet(current, minimum, maximum);
  logger.Message("Current Zyrtan Processor temp: " + std::to_string(current) + ", Max temp: " +
                 std::to_string(maximum) + ", Min temp: " + std::to_string(minimum));
}
}  // namespace

// Drops the four low bits, scales the 12-bit code to kelvin and subtracts 273.15. E.g. 0x9B00
// gives code 2480, about 305.14 K, so 31. GetAdcCode(31) is 2471, and GetCelcius(2471 << 4) is 30,
// since both truncate.
int GetCelcius(uint32_t code) { return static_cast<int>((code >> 4) * 503.975 / 4096 - 273.15); }

int GetAdcCode(int degrees) {
  const auto t = static_cast<float>(degrees);
  return static_cast<int>(static_cast<float>((static_cast<double>(t) + 273.15) * 4096 / 503.975));
}

void HwMonitorProgram(HwMonitorAccess& card, int temperature, int softwareOverTemp, int hardwareOverTemp,
                      HwMonitorThresholds& kept) {
  card.SensorEnable();
  const uint32_t config = card.XAdcRead(kXadcTemperatureConfig);
  // The alarm-off bit stays set while thresholds are rewritten; it is cleared again only when a
  // hardware threshold is given, so with -999 that alarm is left off.
  card.XAdcWrite(kXadcTemperatureConfig, config | kXadcAlarmOff);
  card.ChipStatusWrite(kHardwareOverTemp);
  if (hardwareOverTemp != Board::kSensorNotStarted) {
    // The code is shifted into bits 4 and up, the same place GetCelcius reads it from.
    card.XAdcWrite(kXadcHardwareThreshold, static_cast<uint32_t>(GetAdcCode(hardwareOverTemp)) << 4 | 3);
    card.XAdcCsrWrite(kCsrEnable, 0);
    card.XAdcCsrWrite(kCsrEnable, 1);
    card.XAdcWrite(kXadcTemperatureConfig, config & ~kXadcAlarmOff);
    // Only programmed values update kept; a -999 argument leaves the earlier kept value in place.
    kept.hardwareOverTemp = hardwareOverTemp;
  }
  // The software threshold is zeroed before its status bit is cleared, and is written again only
  // if a new one is given.
  card.XAdcCsrWrite(kCsrSoftwareThreshold, 0);
  card.ChipStatusWrite(kSoftwareOverTemp);
  if (softwareOverTemp != Board::kSensorNotStarted) {
    card.XAdcCsrWrite(kCsrSoftwareThreshold, static_cast<uint32_t>(GetAdcCode(softwareOverTemp)) | kCsrSoftwareAlarmOn);
    kept.softwareOverTemp = softwareOverTemp;
  }
  if (temperature != Board::kSensorNotStarted) {
    card.XAdcCsrWrite(kCsrTemperatureThreshold, static_cast<uint32_t>(GetAdcCode(temperature)));
    kept.temperature = temperature;
  }
  card.Sleep(kProgramSettleUs);
}

int HwMonitorCheck(HwMonitorAccess& card, const HwMonitorThresholds& kept, Board::MessageLogger& logger) {
  const uint32_t s = card.ChipStatusRead();
  // Bit 31 gates the fatal group: without it, bits 1, 4 to 6 and 9 to 30 are never examined, and
  // only the warnings below are checked.
  if ((s & kFatalGroup) != 0) {
    int r = 1;
    bool any = false;
    const struct {
      uint32_t bit;
      const char* text;
    } fatal[] = {{kHardwareOverTemp, "FATAL: Zyrtan Processor hardware over temperature alarm has been triggered"},
                 {1u << 4, "FATAL: Power 0 alarm has been triggered"},
                 {1u << 5, "FATAL: Power 1 alarm has been triggered"},
                 {1u << 6, "FATAL: Zyrtan Processor power alarm has been triggered"}};
    for (const auto& f : fatal) {
      if ((s & f.bit) == 0) continue;
      const bool hardware = f.bit == kHardwareOverTemp;
      Report(card, logger, f.text, s, hardware ? kept.hardwareOverTemp : Board::kSensorNotStarted);
      // The result is 1 for any fatal alarm and 3 when the hardware over-temperature bit is among
      // them; e.g. 0x80000022 reports bits 1 and 5 and returns 3.
      if (hardware) r = 3;
      any = true;
    }
    // Bit 9 returns at once with the current result even when no fatal bit above was set, so
    // 0x80000200 returns 1.
    if ((s & (1u << 9)) != 0) {
      Report(card, logger, "FATAL: SI5338 alarm has been triggered", s, Board::kSensorNotStarted);
      if ((s & kUnhandled) != 0) Report(card, logger, kUnhandledText, s, Board::kSensorNotStarted);
      return r;
    }
    if ((s & kUnhandled) != 0) {
      Report(card, logger, kUnhandledText, s, Board::kSensorNotStarted);
      return r;
    }
    // With bit 31 set but none of bits 1, 4 to 6 or 9 to 30, control falls through to the
    // warnings.
    if (any) return r;
  }
  int r = 0;
  const struct {
    uint32_t bit;
    const char* text;
  } warnings[] = {{1u << 2, "Board SPD over temperature alarm has been triggered"},
                  {1u << 3, "SODIMM over temperature alarm has been triggered"},
                  {1u << 7, "Fan 0 alarm has been triggered"},
                  {1u << 8, "Fan 1 alarm has been triggered"}};
  // Each warning is logged as plain text without the status, then passed to MaskAlarm; any of them
  // gives 4, e.g. 0x84 logs two lines and returns 4.
  for (const auto& w : warnings) {
    if ((s & w.bit) == 0) continue;
    logger.Message(w.text);
    card.MaskAlarm(w.bit);
    r = 4;
  }
  // The software over-temperature bit is reported but leaves the result unchanged, and it is not
  // cleared here; HwMonitorClear does that.
  if ((s & kSoftwareOverTemp) != 0) {
    Report(card, logger, "WARNING: Zyrtan Processor software over temperature alarm has been triggered", s,
           kept.softwareOverTemp);
  }
  return r;
}

bool HwMonitorClear(HwMonitorAccess& card) {
  // While CSR status bit 16 is set, nothing is written and the alarm stays set.
  if ((card.XAdcCsrRead(kCsrStatus) & kCsrAboveSoftware) != 0) return false;
  card.ChipStatusWrite(kSoftwareOverTemp);
  return true;
}

}  // namespace veva
