/*
 * Sends each record to syslog or to a test sink, optionally appends a timestamped copy line to a
 * per-process file, and echoes it on request. All mutable state that writers share lives in one
 * leaked Shared block whose mutex is held for each whole record. The *Locked helpers assume that
 * lock is held. The copy switches on only after InitLogToOutputDir combines the directory, mode
 * and cloud flags; the file itself is opened lazily by the first record written after that.
 * Messages are masked before the lock is taken, so the lock covers only the writing.
 */
#include "infra/util/sys_logger.h"

#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

#include "infra/linux/system_info.h"
#include "infra/public/mutex.h"
#include "infra/util/cmd_line_utils.h"
#include "infra/util/vardex_exception.h"

namespace {

// LOG_CONS falls back to the console when syslog cannot be reached; LOG_NDELAY connects at openlog
// time rather than on the first syslog.
constexpr int kSyslogOptions = LOG_PID | LOG_CONS | LOG_NDELAY;
constexpr int kFormatBufferSize = 1024;

// Everything shared between writers: the copy controls, the test sink, and
// the lock that makes each record one uninterrupted unit.
struct Shared {
  infra::Mutex mu;
  std::string outLogDir GUARDED_BY(mu);
  bool outDirValid GUARDED_BY(mu) = false;
  // The default mode makes a valid directory count only on a cloud host.
  SysLogger::LogOutDir outDirEnabled GUARDED_BY(mu) = SysLogger::OUTDIR_WHEN_VALID_ON_CLOUD;
  bool isCloud GUARDED_BY(mu) = false;
  bool copyEnabled GUARDED_BY(mu) = false;
  SysLogger::Sink sink GUARDED_BY(mu);
};

Shared& TheShared() {
  static Shared* shared = new Shared;  // records may be written during exit
  return *shared;
}

// Holds the single writer once Instance has published it; it is set at most once and never
// cleared.
std::atomic<SysLogger*> g_instance{nullptr};

// Uses getline with its default line-end separator, so a trailing line feed adds no empty line.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Falls back to "root" when the user database has no entry for the uid or the 16 KiB buffer is too
// small.
std::string RealUserName() {
  const uid_t uid = getuid();
  if (uid == 0) return "root";
  passwd pw{};
  passwd* result = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr) return pw.pw_name;
  return "root";
}

bool IsLocalDirectory(const std::string& dir) {
  // Only local directories can hold the copy file; a location of another
  // backend (anything with "://" but localhost://) never counts as valid.
  std::string path = dir;
  if (path.find("://") != std::string::npos) {
    if (path.compare(0, 12, "localhost://") != 0) return false;
    path = path.substr(12);
  }
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Only the VARDEX identity records a host name. For the others m_hostName stays empty, which
// leaves that field empty in copy lines.
SysLogger::SysLogger(Log identity, bool verbose) : m_progName(program_invocation_short_name), m_verbose(verbose) {
  switch (identity) {
    case VARDEX:
      m_ident = "vardex";
      m_hostName = infra::GetShortHostName();
      break;
    case VARDEX_MOND:
      m_ident = "vardex_mond";
      break;
    case VARDEXD_HP:
      m_ident = "vardexd_hp";
      break;
    case VARDEXD:
      m_ident = "vardexd";
      break;
    default:
      VARDEX_ASSERT(false, "Unrecognized log file");
  }
  m_userName = RealUserName();
}

SysLogger::~SysLogger() {
  if (m_outFile.is_open()) m_outFile.close();
}

// The fast path is a plain acquire load. The first writers may each build an object, but only the
// one that wins the compare-exchange is published.
SysLogger* SysLogger::Instance(Log identity, bool verbose) {
  SysLogger* current = g_instance.load(std::memory_order_acquire);
  if (current) return current;
  // Built outside any lock: a failing construction raises an Assertion,
  // whose reporting itself asks for the writer.
  auto created = std::make_unique<SysLogger>(identity, verbose);
  SysLogger* expected = nullptr;
  if (g_instance.compare_exchange_strong(expected, created.get(), std::memory_order_acq_rel)) {
    return created.release();
  }
  // On a lost race, expected now holds the winner's pointer; this call's own object is freed by
  // its unique_ptr.
  return expected;
}

void SysLogger::WriteRecordLocked(int level, const std::string& message) {
  // The caller holds the shared lock (every record runs under it).
  Shared& sh = TheShared();
  const bool copy = sh.copyEnabled;
  const Sink& sink = sh.sink;
  // The flag is set before the open, so a failed open is not retried on later records and copy
  // lines are then skipped silently.
  if (copy && !m_outFileOpened) {
    m_outFileOpened = true;
    LogOpenLocked();
  }
  // The sink takes the prefix built as a string, while syslog gets the same prefix through its
  // format. Each syslog record opens and closes its own connection.
  if (sink) {
    sink(level, "(" + std::string(m_progName) + "|" + m_userName + ") " + message);
  } else {
    openlog(m_ident.c_str(), kSyslogOptions, LOG_USER);
    syslog(level, "(%s|%s) %s", m_progName, m_userName.c_str(), message.c_str());
    closelog();
  }
  if (copy) WriteSyslogToOutputDirLocked(message);
}

// The name uses milliseconds and the pid, so each run gets its own file, created empty through
// trunc.
void SysLogger::LogOpenLocked() {
  Shared& sh = TheShared();
  const std::string dir = sh.outLogDir;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const std::string name = "vardex_syslog_" + std::to_string(ms) + "_" + std::to_string(getpid()) + ".log";
  const std::string path = (std::filesystem::path(dir) / name).string();
  if (path.find("://") != std::string::npos) return;  // not a local file: no copy
  m_outFile.open(path, std::ios::out | std::ios::trunc | std::ios::binary);
  if (!m_outFile) {
    const int err = errno;
    std::cout << "Unable to create local file " << path << ": " << std::strerror(err) << "\n";
    std::cout << "Unable to create local file " << path << "\n";
  } else {
    std::cout << "Generating system log at " << path << "\n";
  }
}

// A copy line follows the usual syslog layout: timestamp, host, program[pid], then the same
// "(prog|user)" prefix as the record.
void SysLogger::WriteSyslogToOutputDirLocked(const std::string& message) {
  if (!m_outFile.is_open() || !m_outFile) return;
  m_outFile << LogTimestamp(std::chrono::system_clock::now()) << " " << m_hostName << " " << m_progName << "["
            << getpid() << "]: (" << m_progName << "|" << m_userName << ") " << message << "\n";
  // Flushing every line makes each record reach the file before the shared lock is released.
  m_outFile.flush();
}

// A null message is logged as an empty record.
void SysLogger::SysLog(int level, const char* message) {
  const std::string text = CmdLineUtils::MaskUrlSecrets(message ? message : "");
  infra::MutexLock lock(TheShared().mu);
  WriteRecordLocked(level, text);
}

void SysLogger::LogInfo(const std::string& message, bool echo) {
  const std::string text = CmdLineUtils::MaskUrlSecrets(message);
  infra::MutexLock lock(TheShared().mu);
  WriteRecordLocked(LOG_INFO, text);
  // The echo goes to stdout whenever the writer is verbose. The echo flag alone is enough as well.
  if (m_verbose || echo) std::cout << text << std::endl;
}

void SysLogger::LogError(const std::string& message, bool echo) {
  const std::string text = CmdLineUtils::MaskUrlSecrets(message);
  infra::MutexLock lock(TheShared().mu);
  WriteRecordLocked(LOG_ERR, text);
  // Errors go to stderr only when echo is set, whatever m_verbose says.
  if (echo) std::cerr << text << std::endl;
}

void SysLogger::LogFormattedInfo(const char* format, ...) {
  char buf[kFormatBufferSize];
  va_list args;
  va_start(args, format);
  // vsnprintf cuts the text at 1023 characters and always ends buf with a zero.
  std::vsnprintf(buf, sizeof(buf), format, args);
  va_end(args);
  const std::string text = CmdLineUtils::MaskUrlSecrets(buf);
  infra::MutexLock lock(TheShared().mu);
  WriteRecordLocked(LOG_INFO, text);
}

void SysLogger::LogInfoLines(const std::string& text, bool echo) {
  for (const std::string& line : SplitLines(text)) LogInfo(line, echo);
}

// The lock is held across every line, so another thread's record cannot appear between them. A
// single openlog also serves all lines.
void SysLogger::LogErrorLines(const std::string& text) {
  std::vector<std::string> lines = SplitLines(text);
  for (std::string& line : lines) line = CmdLineUtils::MaskUrlSecrets(line);
  Shared& sh = TheShared();
  infra::MutexLock lock(sh.mu);
  const Sink sink = sh.sink;
  if (!sink) openlog(m_ident.c_str(), kSyslogOptions, LOG_USER);
  for (const std::string& line : lines) {
    char buf[kFormatBufferSize];
    // Cuts each line to 1023 characters, as LogFormattedInfo does.
    std::snprintf(buf, sizeof(buf), "%s", line.c_str());
    if (sink) {
      sink(LOG_ERR, "(" + std::string(m_progName) + "|" + m_userName + ") " + buf);
    } else {
      syslog(LOG_ERR, "(%s|%s) %s", m_progName, m_userName.c_str(), buf);
    }
  }
  if (!sink) closelog();
}

// Each masked argument is followed by a blank, so the record ends with one.
void SysLogger::LogCommandLine(int argc, const char* const* argv, bool echo, bool logCwd) {
  std::string text = "Command Line: ";
  for (const std::string& arg : CmdLineUtils().GetMasked(argc, argv)) text += arg + " ";
  LogInfo(text, echo);
  if (logCwd) LogInfo("CWD: " + std::filesystem::current_path().string() + "\n", false);
}

void SysLogger::LogSetOutputDirectory(const std::string& dir) {
  // The directory is checked with stat before the lock is taken. A directory that fails the check
  // clears the valid flag but keeps the earlier outLogDir.
  const bool exists = IsLocalDirectory(dir);
  Shared& sh = TheShared();
  infra::MutexLock lock(sh.mu);
  if (exists) {
    sh.outDirValid = true;
    sh.outLogDir = dir;
  } else {
    sh.outDirValid = false;
  }
}

void SysLogger::LogSetValidOutDir(bool valid) {
  infra::MutexLock lock(TheShared().mu);
  TheShared().outDirValid = valid;
}

bool SysLogger::LogIsValidOutDir() {
  infra::MutexLock lock(TheShared().mu);
  return TheShared().outDirValid;
}

void SysLogger::LogSetOutDirEnable(LogOutDir mode) {
  infra::MutexLock lock(TheShared().mu);
  TheShared().outDirEnabled = mode;
}

SysLogger::LogOutDir SysLogger::LogOutDirEnabled() {
  infra::MutexLock lock(TheShared().mu);
  return TheShared().outDirEnabled;
}

void SysLogger::LogSetOnCloud(bool cloud) {
  infra::MutexLock lock(TheShared().mu);
  TheShared().isCloud = cloud;
}

bool SysLogger::LogIsCloud() {
  infra::MutexLock lock(TheShared().mu);
  return TheShared().isCloud;
}

// The copy is on when the directory is valid and either the mode is OUTDIR_WHEN_VALID, or the mode
// is OUTDIR_WHEN_VALID_ON_CLOUD on a cloud host. A valid directory in mode 3 on a non-cloud host
// leaves it off. Once switched on, the copy is never switched off again here.
void SysLogger::InitLogToOutputDir() {
  Shared& sh = TheShared();
  infra::MutexLock lock(sh.mu);
  if ((sh.outDirValid && sh.outDirEnabled == OUTDIR_WHEN_VALID) ||
      (sh.outDirValid && sh.outDirEnabled == OUTDIR_WHEN_VALID_ON_CLOUD && sh.isCloud)) {
    sh.copyEnabled = true;
  }
}

// "%F %T" yields 19 characters, date then time; localtime_r avoids the shared buffer that
// localtime uses.
std::string SysLogger::LogTimestamp(std::chrono::system_clock::time_point t) const {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  tm local{};
  localtime_r(&secs, &local);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof(buf), "%F %T", &local);
  return std::string(buf, n);
}

void SysLogger::SetSinkForTesting(Sink sink) {
  infra::MutexLock lock(TheShared().mu);
  TheShared().sink = std::move(sink);
}

// A null message is logged as empty. The writer is created with the default identity if this is
// the first call.
extern "C" void SysLoggerLogInfo(const char* message) { SysLogger::Instance()->LogInfo(message ? message : "", false); }
