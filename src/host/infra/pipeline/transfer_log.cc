/*
 * Holds the one process-wide logger in a lazily made singleton: Configure creates it under the
 * mutex and publishes its pointer in an atomic. The static reports return at once while that
 * pointer is null; otherwise they lock and have the instance format one CSV line, with secrets
 * masked, and flush it.
 */
#include "infra/pipeline/transfer_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "infra/linux/system_info.h"
#include "infra/pipeline/internal/checks.h"
#include "infra/util/cmd_line_utils.h"
#include "infra/util/output_files.h"

namespace infra {

using pipeline_internal::kLoggerUnit;

namespace {

// The shared pointer owns the logger; active mirrors it so reports can test it without the lock,
// and it is never cleared once set.
struct ProcLogger {
  Mutex mutex;
  std::shared_ptr<DataProcessorLogger> logger GUARDED_BY(mutex);
  // Read without the lock, so that reports cost nothing while the log is off.
  std::atomic<DataProcessorLogger*> active{nullptr};
};

// Destroyed at exit, which closes the file.
ProcLogger& g_procLogger() {
  // A function-local static is made on first use, with thread-safe initialisation.
  static ProcLogger logger;
  return logger;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

DataProcessorLogger::DataProcessorLogger() : m_start(NowNs()) {}

void DataProcessorLogger::Configure(const std::string& directory) {
  ProcLogger& g = g_procLogger();
  MutexLock lock(g.mutex);
  // A later Configure changes nothing, even with another directory.
  if (g.logger) return;
  g.logger = std::make_shared<DataProcessorLogger>();
  g.active = g.logger.get();
  g.logger->DoConfigure(directory + "/streaming_log_" + GetUserId() + ".csv");
}

void DataProcessorLogger::DoConfigure(const std::string& path) {
  m_path = path;
  // A predictable name in a shared folder: opened as the converter's outputs
  // are (no link followed, no FIFO), readable by this user only.
  const int fd = OpenOutputFile(path, O_TRUNC, 0600);
  FILE* file = fd < 0 ? nullptr : fdopen(fd, "w");
  if (file == nullptr) {
    // errno is saved before close, which may overwrite it.
    const int err = errno;
    if (fd >= 0) ::close(fd);
    PIPE_FAIL(kLoggerUnit, 60, "Error opening ", path, ": ", OutputErrorText(err));
  }
  m_file.reset(file);
  Write("time(s),filename,numbytes,info\n");
}

void DataProcessorLogger::Write(const std::string& line) {
  std::fputs(line.c_str(), m_file.get());
  std::fflush(m_file.get());
}

std::string DataProcessorLogger::TimeText() const {
  // For example, 12,345,000,000 ns since the start prints as "12.3".
  const float seconds = static_cast<float>(NowNs() - m_start) / 1e9f;
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(seconds));
  return text;
}

void DataProcessorLogger::DoLogBuffer(const std::string& name, uint32_t bytes, int32_t part) {
  std::string line = TimeText() + "," + CmdLineUtils::MaskUrlSecrets(name) + "," + std::to_string(bytes);
  // For example, 16777216 bytes of part 3 give "12.3,<name>,16777216,part 3"; a start line ends in
  // ",start".
  line += part < 0 ? ",start\n" : ",part " + std::to_string(part) + "\n";
  Write(line);
}

void DataProcessorLogger::DoLogError(const std::string& name, const std::string& info) {
  // The numbytes column stays empty on error lines.
  Write(TimeText() + "," + CmdLineUtils::MaskUrlSecrets(name) + ",," + CmdLineUtils::MaskUrlSecrets(info) + "\n");
}

void DataProcessorLogger::LogStart(const std::string& name) { LogBuffer(name, 0, -1); }

void DataProcessorLogger::LogBuffer(const std::string& name, uint32_t bytes, int32_t part) {
  ProcLogger& g = g_procLogger();
  // Once active is set the logger exists for the rest of the process, so the locked dereference
  // after this check has a target.
  if (g.active.load(std::memory_order_acquire) == nullptr) return;
  MutexLock lock(g.mutex);
  g.logger->DoLogBuffer(name, bytes, part);
}

void DataProcessorLogger::LogError(const std::string& name, const std::string& info) {
  ProcLogger& g = g_procLogger();
  if (g.active.load(std::memory_order_acquire) == nullptr) return;
  MutexLock lock(g.mutex);
  g.logger->DoLogError(name, info);
}

}  // namespace infra
