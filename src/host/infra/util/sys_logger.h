// SysLogger: the process-wide writer to the host's system log.
//
// Each record is sent with openlog(ident, LOG_PID|LOG_CONS|LOG_NDELAY,
// LOG_USER), syslog(level, "(%s|%s) %s", program, user, message), closelog();
// the message is always an argument of that fixed format. A record may be
// echoed to the console and, once InitLogToOutputDir has switched the copy on,
// appended to a "vardex_syslog_<ms>_<pid>.log" file in the output directory
// (the way to read records on a host without a syslog daemon). URL
// credentials and signature/token query values in a message are masked
// (CmdLineUtils::MaskUrlSecrets) before it is written anywhere.
//
// Lifetime: Instance() creates the writer on first use (thread-safe) and it is
// never destroyed. Thread-safety: every record, including its copy line and
// echo, is written under one process-wide lock, so records of different
// threads never interleave. The static copy controls take the same lock.
#pragma once

#include <chrono>
#include <fstream>
#include <functional>
#include <string>

#include "infra/public/thread_annotations.h"

class SysLogger {
 public:
  enum Log { VARDEX = 0, VARDEX_MOND = 1, VARDEXD_HP = 3, VARDEXD = 4 };
  enum LogOutDir { OUTDIR_NEVER = 0, OUTDIR_WHEN_VALID = 1, OUTDIR_NEVER_2 = 2, OUTDIR_WHEN_VALID_ON_CLOUD = 3 };

  // An identity outside the enumeration fails the assertion "Unrecognized log
  // file".
  SysLogger(Log identity, bool verbose);
  ~SysLogger();
  SysLogger(const SysLogger&) = delete;
  SysLogger& operator=(const SysLogger&) = delete;

  // The process-wide writer; the arguments count only on the first call.
  static SysLogger* Instance(Log identity = VARDEX, bool verbose = false);

  void SysLog(int level, const char* message);
  void LogInfo(const std::string& message, bool echo = false);
  void LogError(const std::string& message, bool echo = false);
  // Formats into 1024 bytes (longer texts are cut to 1023 characters); never
  // echoes.
  void LogFormattedInfo(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // One record per line; a final line feed does not start another line.
  void LogInfoLines(const std::string& text, bool echo = false);
  // One connection for all lines; each line cut to 1023 characters; no copy
  // line, no echo.
  void LogErrorLines(const std::string& text);
  // "Command Line: " + each masked argument and a blank; with logCwd also
  // "CWD: <dir>\n" as a second record.
  void LogCommandLine(int argc, const char* const* argv, bool echo, bool logCwd);

  // Copy controls; they take effect through a later InitLogToOutputDir.
  static void LogSetOutputDirectory(const std::string& dir);
  static void LogSetValidOutDir(bool valid);
  [[nodiscard]] static bool LogIsValidOutDir();
  static void LogSetOutDirEnable(LogOutDir mode);
  [[nodiscard]] static LogOutDir LogOutDirEnabled();
  static void LogSetOnCloud(bool cloud);
  [[nodiscard]] static bool LogIsCloud();
  static void InitLogToOutputDir();

  // "%F %T" in local time.
  [[nodiscard]] std::string LogTimestamp(std::chrono::system_clock::time_point t) const;

  const std::string& UserName() const { return m_userName; }
  const std::string& HostName() const { return m_hostName; }
  const std::string& Ident() const { return m_ident; }

  // Test seam: while set, records go to sink(level, "(prog|user) message")
  // instead of the system log. Copy lines and echoes are unchanged.
  using Sink = std::function<void(int level, const std::string& record)>;
  static void SetSinkForTesting(Sink sink);

 private:
  // Called with the shared record lock held (it lives in the .cc file, so
  // the analysis cannot name it here).
  void WriteRecordLocked(int level, const std::string& message) NO_THREAD_SAFETY_ANALYSIS;
  void LogOpenLocked() NO_THREAD_SAFETY_ANALYSIS;
  void WriteSyslogToOutputDirLocked(const std::string& message);

  std::ofstream m_outFile;
  const char* m_progName;
  std::string m_userName;
  std::string m_ident;
  std::string m_hostName;
  bool m_verbose;
  bool m_outFileOpened = false;
};

// The process-wide writer's LogInfo(message, false), for code that cannot
// use the class.
extern "C" void SysLoggerLogInfo(const char* message);
