// The hardware layer's failures: one message builder, one exception, one
// way to report.
//
// Every failure the layer detects is reported the same way: the message is
// built, "VEVA error: " + message + end of line goes to standard output
// (flushed), and veva::VevaException carrying the message is thrown on the
// failing thread. Nothing goes to standard error or the system log, and no
// crash reason is recorded (unlike VardexException).
//
// Messages start with a location prefix, "Assertion failed in <file> line
// <n> -- ", for unconditional failures and failed checks alike. The file and
// line are fixed per failure site in the table of error_sites.h, never taken
// from __FILE__/__LINE__, so moving code does not change what users and their
// scripts see.
//  - veva_fail(site, parts...): prefix + parts.
//  - VEVA_CHECK(site, cond, parts...): when cond is false, prefix + the
//    condition exactly as written + " -- " + parts (the message then ends in
//    " -- " when no parts are given).
//
// veva::gen_string_ is the program-wide builder: every argument streamed with
// default formatting, nothing in between; std::hex / std::dec switch the base
// of the integers that follow in the same call (lower-case digits, no "0x"
// prefix); enumerations print as their integer value; a null character
// pointer stops the text where it is.
//
// Thread-safety: all of it may be used from any thread; lines of failures on
// different threads may interleave on standard output.
#pragma once

#include <exception>
#include <string>

#include "infra/util/vardex_exception.h"
#include "veva/internal/error_sites.h"

namespace veva {

using ::gen_string_;

// The layer's exception: owns a copy of the message and does nothing else.
class VevaException : public std::exception {
 public:
  explicit VevaException(const std::string& message) : m_message(message) {}
  ~VevaException() override;
  const char* what() const noexcept override { return m_message.c_str(); }

 private:
  std::string m_message;
};

// Throws VevaException(message); prints nothing.
[[noreturn]] void veva_throw(const std::string& message);

// Writes "VEVA error: " + message + "\n" to standard output, flushes it, and
// throws through veva_throw. The one raising path of the layer.
[[noreturn]] void veva_report_(const std::string& message);

// "Assertion failed in <file> line <n> -- " for a failure site.
[[nodiscard]] std::string LocationPrefix(Site site);

template <typename... Args>
[[noreturn]] void veva_fail(Site site, const Args&... parts) {
  veva_report_(LocationPrefix(site) + gen_string_(parts...));
}

template <typename... Args>
[[noreturn]] void veva_check_failed_(Site site, const char* condition, const Args&... parts) {
  veva_report_(LocationPrefix(site) + gen_string_(condition, " -- ", parts...));
}

}  // namespace veva

#define VEVA_CHECK(site, cond, ...)                                                \
  do {                                                                             \
    if (!(cond)) ::veva::veva_check_failed_((site), #cond, ##__VA_ARGS__);         \
  } while (0)
