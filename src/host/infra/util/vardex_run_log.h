// VardexRunLog: the process-wide run log, one plain-text file per process
// ("vardex_run_<epoch ms>_<pid>.log") in the run-log directory, each line
// behind a local time stamp ("%b %d %T"). time_stamp and iso8601_time_stamp
// are the time-stamp helpers other parts use.
//
// Order of use: setLogDir (the converter passes "/var/log/runfold/"), then
// Instance() (fixes the file name and tests the directory), then
// enableLogging() (opens the file). When the directory did not exist at
// construction the log stays silent for the life of the instance, echoes
// included. The file is created with mode 0644 under the process umask and
// opened with O_NOFOLLOW, so a planted symbolic link is never followed.
// URL credentials and signature/token query values are masked in every line.
//
// Thread-safety: log() may be called from any thread; each call reaches the
// file as one line and its echo as one line. setLogDir and setLogDirOverride
// must run while no other thread uses the run log (setLogDirOverride deletes
// the instance). The instance otherwise lives until the process ends; every
// line is written straight to the file, so nothing waits for a destructor.
#pragma once

#include <atomic>
#include <string>

#include "infra/public/mutex.h"

class VardexRunLog {
 public:
  static const std::string kDefaultLogDir;  // "/var/log/vardex/"

  static VardexRunLog* Instance();

  // Stores dir (a "/" is appended when missing). Once an instance exists, only
  // the exact current directory is accepted; anything else fails the
  // assertion "m_Instance == NULL or newDir == VardexRunLog::m_LogDir".
  static void setLogDir(const std::string& dir);
  // Deletes the instance; then, when the current directory does not exist or
  // force is set, switches to dir (the working directory when dir is empty).
  static void setLogDirOverride(const std::string& dir, bool force);
  [[nodiscard]] static std::string getLogDir();
  [[nodiscard]] static bool isDefaultLogDir();

  VardexRunLog();
  ~VardexRunLog();
  VardexRunLog(const VardexRunLog&) = delete;
  VardexRunLog& operator=(const VardexRunLog&) = delete;

  // Opens the file for appending; raises VardexRunLogException "Could not open
  // log file <path>" when it cannot.
  void enableLogging();
  // Writes "<time stamp> <text>\n"; echoes text to stdout, or else to stderr,
  // when asked. Does nothing while not enabled.
  void log(const char* text, bool echoStdout = false, bool echoStderr = false);
  // One entry: masked command line, CWD, PID, PPID and host name.
  void logStartOfRun(int argc, const char* const* argv);
  // Points "<dir>vardex_last_good_run.log" at this run's file. Unless
  // keepPrevious, the previous target is deleted first, but only when it is a
  // regular file in the log directory named like a run log.
  void updateSymLink(bool keepPrevious);
  // "%b %d %T" in local time into buf (at least 80 bytes); returns its length.
  static int getTimestamp(char* buf);

  [[nodiscard]] const std::string& logFilePath() const { return m_logFilePath; }
  [[nodiscard]] const std::string& linkPath() const { return m_linkPath; }
  [[nodiscard]] bool isEnabled() const { return m_enabled.load(); }

 private:
  explicit VardexRunLog(const std::string& dir);

  std::string m_logFilePath;
  std::string m_linkPath;
  bool m_dirExists = false;
  std::atomic<bool> m_enabled{false};
  infra::Mutex m_writeMutex;
  int m_fd GUARDED_BY(m_writeMutex) = -1;
};

// Local time of day "HH:MM:SS.mmm" (milliseconds truncated).
[[nodiscard]] std::string time_stamp();
// Newly allocated "%FT%TZ" UTC text (20 characters), or nullptr; release it
// with free().
[[nodiscard]] char* iso8601_time_stamp();
