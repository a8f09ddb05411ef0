// RunExit: how library code ends a run with an exit status without ending
// the process itself. The raiser has already written the user's message (to
// the customer log or to standard error, as the failing step prescribes);
// the program entry catches RunExit, writes nothing more and returns
// status() from main. Tests catch it to check the message that was written.
//
// Throw it through raise_run_exit (message already written) or
// run_error_exit (writes the message with clog_error first), so every such
// exit looks the same.
#pragma once

#include <exception>
#include <string>
#include <utility>

class RunExit : public std::exception {
 public:
  explicit RunExit(std::string message, int status = 1) : m_message(std::move(message)), m_status(status) {}
  // The message that was written, without the "ERROR: " prefix.
  const char* what() const noexcept override { return m_message.c_str(); }
  [[nodiscard]] int status() const noexcept { return m_status; }

 private:
  std::string m_message;
  int m_status;
};

// Throws RunExit with the status; the caller has written the message.
[[noreturn]] void raise_run_exit(const std::string& message, int status = 1);

// Writes `message` as one customer-log error line (clog_error; the text is
// never used as a format) and throws RunExit with status 1.
[[noreturn]] void run_error_exit(const std::string& message);
