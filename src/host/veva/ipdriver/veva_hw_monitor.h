// The FPGA temperature sensor (XADC) and the chip-status alarms as both card
// families drive them: the code/degree conversions, the threshold
// programming sequence, the alarm check and its report, and the clearing of
// the software over-temperature alarm. A board supplies the register access
// (HwMonitorAccess) and keeps the thresholds (HwMonitorThresholds, -999 for
// none until programmed).
//
// Alarm check result: 0 nothing to report (or only the software
// over-temperature warning), 4 a masked warning handled, 1 a fatal alarm,
// 3 a fatal FPGA hardware over-temperature. A report names its threshold
// only when one is known (neither 0 nor -999), and then adds the sensor's
// current, maximum and minimum temperature.
//
// Not thread-safe: one monitoring thread programs and polls a board.
#pragma once

#include <cstdint>

#include "veva/public/veva_board.h"

namespace veva {

// XADC code (12-bit value in bits 4-15) to whole degrees Celsius, and whole
// degrees to the 12-bit code; both truncate toward zero.
[[nodiscard]] int GetCelcius(uint32_t code);
[[nodiscard]] int GetAdcCode(int degrees);

class HwMonitorAccess {
 public:
  virtual ~HwMonitorAccess() = default;
  [[nodiscard]] virtual uint32_t XAdcRead(uint32_t reg) = 0;
  virtual void XAdcWrite(uint32_t reg, uint32_t value) = 0;
  [[nodiscard]] virtual uint32_t XAdcCsrRead(uint32_t offset) = 0;
  virtual void XAdcCsrWrite(uint32_t offset, uint32_t value) = 0;
  [[nodiscard]] virtual uint32_t ChipStatusRead() = 0;
  // Writing a bit clears that alarm.
  virtual void ChipStatusWrite(uint32_t bits) = 0;
  // Masks the alarms and clears them.
  virtual void MaskAlarm(uint32_t bits) = 0;
  virtual void SensorEnable() = 0;
  virtual void SensorReadSet(int& current, int& minimum, int& maximum) = 0;
  virtual void Sleep(uint32_t microseconds) = 0;
  // The NWL card's reports name an unset threshold (-999) too; only 0 is
  // left out there.
  [[nodiscard]] virtual bool NamesUnsetThreshold() const { return false; }
};

struct HwMonitorThresholds {
  int temperature = Board::kSensorNotStarted;
  int softwareOverTemp = Board::kSensorNotStarted;
  int hardwareOverTemp = Board::kSensorNotStarted;
};

// Sensor on, hardware and software over-temperature alarms cleared, the
// given thresholds (-999: leave that one off) programmed and kept.
void HwMonitorProgram(HwMonitorAccess& card, int temperature, int softwareOverTemp, int hardwareOverTemp,
                      HwMonitorThresholds& kept);
[[nodiscard]] int HwMonitorCheck(HwMonitorAccess& card, const HwMonitorThresholds& kept,
                                 Board::MessageLogger& logger);
// False (nothing cleared) while the temperature is above the software
// threshold.
[[nodiscard]] bool HwMonitorClear(HwMonitorAccess& card);

}  // namespace veva
