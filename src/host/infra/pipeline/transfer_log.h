// infra::DataProcessorLogger: the optional, process-wide CSV log of
// transfers. Stages report the start of each file, each part moved and each
// error; once Configure has been called, every report becomes one line of
// "<directory>/streaming_log_<user>.csv":
//
//   time(s),filename,numbytes,info
//   12.3,<name>,<bytes>,start | part <n> | ,<error text>
//
// The time is the seconds since the logger was made (one decimal). Names and
// error texts are written with URL credentials and signature/token query
// values masked, so no secret reaches the file. Until Configure, every report
// returns at once; the first Configure wins and the log stays on until the
// process ends. The file is opened as the converter's outputs are: a
// symbolic link or anything but a regular file at its path is refused, and a
// new file is readable by its user only (mode 0600). A path where the file
// cannot be made raises an infrastructure error ("Error opening <path>:
// <reason>").
//
// Each line is flushed as it is written, so a process that dies keeps the
// lines that explain it.
//
// Thread-safety: all static operations may be called from any thread; one
// mutex serialises configuration and lines, so lines never interleave. An
// instance (for tests) is used by one thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "infra/public/mutex.h"

namespace infra {

class DataProcessorLogger {
 public:
  static void Configure(const std::string& directory);
  static void LogStart(const std::string& name);
  static void LogBuffer(const std::string& name, uint32_t bytes, int32_t part);
  static void LogError(const std::string& name, const std::string& info);

  // The members behind the static operations.
  DataProcessorLogger();
  void DoConfigure(const std::string& path);
  // part < 0 writes a start line.
  void DoLogBuffer(const std::string& name, uint32_t bytes, int32_t part);
  void DoLogError(const std::string& name, const std::string& info);

 private:
  std::string TimeText() const;
  // One line to the file, flushed.
  void Write(const std::string& line);

  int64_t m_start;  // system clock, nanoseconds
  std::string m_path;
  std::unique_ptr<FILE, int (*)(FILE*)> m_file{nullptr, &std::fclose};
};

}  // namespace infra
