// SystemFileReader: reads a small system file (usually under /proc) for one
// caller and reports the bytes it read to the watchdog as ignorable, so the
// I/O monitor does not count them as the program's own input. It has the
// monitor interface but never reports a fault.
//
// Belongs to the thread that created it; the text returned by Read stays
// valid until the next Read or the reader's end.
#pragma once

#include <string>

#include "infra/debug/monitor_base.h"

class WatchDog;

class SystemFileReader : public MonitorBase {
 public:
  explicit SystemFileReader(std::string path);
  ~SystemFileReader() override;

  // The first 2047 bytes of the file followed by a newline, zero-terminated;
  // an empty text when the file cannot be read.
  const char* Read();

  [[nodiscard]] bool IsAwake(uint32_t seconds) const override;
  [[nodiscard]] bool DetectFault(uint32_t seconds) override;
  void DumpHangInfo(std::ostream& os) override;

 private:
  const std::string m_path;
  WatchDog* const m_watchDog;
  char m_empty[1] = {'\0'};
};
