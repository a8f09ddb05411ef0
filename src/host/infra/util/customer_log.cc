#include "infra/util/customer_log.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "infra/util/cmd_line_utils.h"
#include "infra/util/output_files.h"
#include "infra/util/string_utils.h"
#include "infra/util/thread_utils.h"
#include "infra/util/vardex_exception.h"
#include "infra/util/vardex_run_log.h"

namespace {

struct CustomerLog {
  std::string directory;
  std::string errorsPath;
  std::string warningsPath;
  std::string infoPath;
  FILE* errors = nullptr;
  FILE* warnings = nullptr;
  FILE* info = nullptr;
};

// Set and cleared only while no other thread writes; atomic so that readers
// on other threads see a complete record.
std::atomic<CustomerLog*> CLOG{nullptr};

enum class Kind { kError, kWarning, kInfo };

std::string MakeTag() {
  char* stamp = iso8601_time_stamp();
  if (stamp == nullptr) return std::string();
  std::string tag = std::string(stamp) + " thread " + std::to_string(infra::get_thread_id()) + " ";
  std::free(stamp);
  return tag;
}

// Formats one message and writes it to its file, console and the run log.
// With keep, returns the composed text (tag included) for the caller to free.
char* msgwrite(Kind kind, FILE* console, const char* prefix, bool tagged, bool keep, const char* format,
               va_list args) {
  va_list measure;
  va_copy(measure, args);
  const int numBytes = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);

  FILE* file = nullptr;
  std::string path;
  if (CustomerLog* log = CLOG.load()) {
    switch (kind) {
      case Kind::kError:
        file = log->errors;
        path = log->errorsPath;
        break;
      case Kind::kWarning:
        file = log->warnings;
        path = log->warningsPath;
        break;
      case Kind::kInfo:
        file = log->info;
        path = log->infoPath;
        break;
    }
  }
  const std::string tag = tagged ? MakeTag() : std::string();
  const size_t prefixLen = std::strlen(prefix);
  size_t total = tag.size() + prefixLen + static_cast<size_t>(numBytes < 0 ? 0 : numBytes);
  char* buffer = static_cast<char*>(std::malloc(total + 1));
  VARDEX_ASSERT(buffer);
  std::memcpy(buffer, tag.data(), tag.size());
  std::memcpy(buffer + tag.size(), prefix, prefixLen);
  const int bytesWritten = std::vsnprintf(buffer + tag.size() + prefixLen, static_cast<size_t>(numBytes) + 1,
                                          format, args);
  if (bytesWritten != numBytes) {
    std::free(buffer);
    vardex_assert_fail_(__FILE__, __LINE__, "bytesWritten == numBytes");
  }
  buffer[total] = '\0';
  if (::memmem(buffer, total, "://", 3) != nullptr) {
    // Same length by construction: credentials and signatures become "X"/"Y".
    const std::string masked = CmdLineUtils::MaskUrlSecrets(std::string(buffer, total));
    std::memcpy(buffer, masked.data(), total);
  }
  // Outside text in a message (a sheet cell, a path) reaches terminals and
  // the log files: its control bytes are written as "\xHH". The tag has none,
  // so the console part still starts right after it.
  const std::string escaped = infra::StringUtils::EscapeControlCharacters(std::string(buffer, total), true);
  if (escaped.size() != total) {
    std::free(buffer);
    total = escaped.size();
    buffer = static_cast<char*>(std::malloc(total + 1));
    VARDEX_ASSERT(buffer);
    std::memcpy(buffer, escaped.data(), total + 1);
  }

  if (file != nullptr) {
    if (total > 0 && std::fwrite(buffer, 1, total, file) != total) {
      const int err = errno;
      std::free(buffer);
      vardex_assert_fail_(__FILE__, __LINE__, "result != EOF", "Error writing to file '", path,
                          "': ", std::strerror(err));
    }
  }
  const size_t consoleLen = total - tag.size();
  if (consoleLen > 0 && std::fwrite(buffer + tag.size(), 1, consoleLen, console) != consoleLen) {
    const int err = errno;
    std::free(buffer);
    vardex_assert_fail_(__FILE__, __LINE__, "result != EOF", "Error writing to stdout: ", std::strerror(err));
  }
  VardexRunLog::Instance()->log(buffer, false, false);
  // Without a file this flushes every output stream, console included.
  std::fflush(file);
  if (keep) return buffer;
  std::free(buffer);
  return nullptr;
}

void checked_fileclose(FILE*& file, const std::string& path) {
  if (file == nullptr) return;
  const int result = std::fclose(file);
  file = nullptr;
  if (result == EOF) {
    vardex_assert_fail_(__FILE__, __LINE__, "result != EOF", "Error closing file '", path, "'");
  }
}

}  // namespace

void customer_logger_init(const char* dir) {
  VARDEX_ASSERT(CLOG == 0, "CustomerLogger initialized twice");
  CustomerLog* log = new CustomerLog;
  CLOG.store(log);
  log->directory = dir ? dir : "";
  log->errorsPath = log->directory + "/Errors.log";
  log->warningsPath = log->directory + "/Warnings.log";
  log->infoPath = log->directory + "/Info.log";
  const std::pair<FILE**, const std::string*> files[] = {
      {&log->errors, &log->errorsPath}, {&log->warnings, &log->warningsPath}, {&log->info, &log->infoPath}};
  for (const auto& f : files) {
    // A link left at a log path in a reused output folder is not followed.
    FILE* fptr = infra::OpenOutputStream(*f.second);
    const int err = errno;
    VARDEX_ASSERT(fptr, "Unable to create log file ", *f.second, ": ", infra::OutputErrorText(err));
    *f.first = fptr;
  }
}

void customer_logger_deinit() {
  CustomerLog* log = CLOG.load();
  if (log == nullptr) return;
  checked_fileclose(log->errors, log->errorsPath);
  checked_fileclose(log->warnings, log->warningsPath);
  checked_fileclose(log->info, log->infoPath);
  CLOG.store(nullptr);
  delete log;
}

void clog_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  msgwrite(Kind::kError, stderr, "ERROR: ", true, false, format, args);
  va_end(args);
}

char* clog_error_str(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* text = msgwrite(Kind::kError, stderr, "ERROR: ", true, true, format, args);
  va_end(args);
  return text;
}

const char* clog_error_str() { return ""; }

void clog_warning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  msgwrite(Kind::kWarning, stderr, "WARNING: ", true, false, format, args);
  va_end(args);
}

void clog_info(const char* format, ...) {
  va_list args;
  va_start(args, format);
  msgwrite(Kind::kInfo, stdout, "", true, false, format, args);
  va_end(args);
}

void clog_info_continued(const char* format, ...) {
  va_list args;
  va_start(args, format);
  msgwrite(Kind::kInfo, stdout, "", false, false, format, args);
  va_end(args);
}

void clog(clog_channel channel, const char* format, ...) {
  va_list args;
  va_start(args, format);
  msgwrite(Kind::kInfo, channel == 0 ? stdout : stderr, "", true, false, format, args);
  va_end(args);
}

namespace {

// Joins the head and the detail line (both from msgwrite, released here),
// records the join as the crash reason and raises it.
[[noreturn]] void clog_assert_raise(char* head, char* detail) {
  const std::string message = std::string(head ? head : "") + (detail ? detail : "");
  std::free(head);
  std::free(detail);
  VardexException::preThrowMessage(message);
  vardex_throw<Assertion>(message);
}

}  // namespace

void clog_assert_fail_(const char* unit, int line, const char* condition) {
  clog_assert_raise(clog_error_str("Assertion failed in %s line %d -- %s -- ", unit, line, condition),
                    nullptr);
}

void clog_assert_fail_(const char* unit, int line, const char* condition, const char* format, ...) {
  char* head = clog_error_str("Assertion failed in %s line %d -- %s -- ", unit, line, condition);
  va_list args;
  va_start(args, format);
  char* detail = msgwrite(Kind::kError, stderr, "ERROR: ", true, true, format, args);
  va_end(args);
  clog_assert_raise(head, detail);
}
