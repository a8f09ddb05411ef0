/*
 * Runs an external stack tool against this process and either streams its output to a callback or
 * saves it to a file in the run-log directory; it also formats in-process backtraces. Tools come
 * from StackToolCommands, which honours a test override, filtered by AvailableCommands to those
 * that are executable. Every tool run happens inside a PtraceWindow so the child can attach.
 * g_stackMutex guards the override and the disabled and dumped flags, and it is never held while a
 * tool runs.
 */
#include "infra/debug/stack_dump.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "infra/debug/internal/log.h"
#include "infra/debug/internal/run_tool.h"
#include "infra/linux/run_command.h"
#include "infra/public/mutex.h"
#include "infra/util/vardex_exception.h"
#include "infra/util/vardex_run_log.h"

using debug_internal::LogInfo;

namespace {

infra::Mutex g_stackMutex;
bool disabled_pstack GUARDED_BY(g_stackMutex) = false;
bool dumped_pstack GUARDED_BY(g_stackMutex) = false;
// When non-empty, replaces both real tools.
std::string g_testTool GUARDED_BY(g_stackMutex);

// A stack dump output is rarely above a few MiB even with hundreds of
// threads; the cap only bounds a runaway tool.
constexpr size_t kMaxStackOutput = size_t{64} << 20;

// The debugger attaches to us from a child process; where the kernel only
// lets ancestors trace, allow it for the time of the dump.
class PtraceWindow {
 public:
  // PR_SET_PTRACER_ANY lets any process trace us until the destructor resets the setting to 0; the
  // return values of both calls are ignored.
  PtraceWindow() { prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0); }
  ~PtraceWindow() { prctl(PR_SET_PTRACER, 0, 0, 0, 0); }
};

std::vector<std::vector<std::string>> AvailableCommands() {
  std::vector<std::vector<std::string>> out;
  // Keeps, in StackToolCommands' order, only tools that are executable at their fixed paths.
  for (auto& argv : StackToolCommands(getpid())) {
    if (access(argv[0].c_str(), X_OK) == 0) out.push_back(std::move(argv));
  }
  return out;
}

// Wall-clock milliseconds, used only to make dump file names distinct.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::vector<std::vector<std::string>> StackToolCommands(int pid) {
  const std::string p = std::to_string(pid);
  {
    infra::MutexLock lock(g_stackMutex);
    // The lock is held only long enough to copy the override into the returned vector.
    if (!g_testTool.empty()) return {{g_testTool, p}};
  }
  return {{"/usr/bin/gdb", "-p", p, "-batch", "-ex", "thread apply all bt"}, {"/usr/bin/eu-stack", "-p", p}};
}

void SetStackToolForTesting(const std::string& path) {
  infra::MutexLock lock(g_stackMutex);
  g_testTool = path;
}

void disable_pstack() {
  infra::MutexLock lock(g_stackMutex);
  disabled_pstack = true;
}

void dump_pstack(pstack_line_fn fn, void* user) {
  // Only the first available tool is tried here. With none, errno is set to ENOENT so that perror
  // reports it under the "pstack popen" label.
  const auto commands = AvailableCommands();
  if (commands.empty()) {
    errno = ENOENT;
    std::perror("pstack popen");
    return;
  }
  std::string out;
  infra::CommandResult r;
  {
    PtraceWindow window;
    // Output is capped at kMaxStackOutput; the window closes as soon as the tool returns.
    r = infra::RunCommandCapture(commands.front(), &out, kMaxStackOutput);
  }
  if (!r.started) {
    errno = r.errno_value;
    std::perror("pstack popen");
    return;
  }
  // Pieces as a 128-byte line reader returns them.
  size_t pos = 0;
  // A piece ends at a newline or after 127 characters: a 300-character line arrives as 127, 127
  // and 46 characters, and the last piece loses its newline.
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    size_t len = end == std::string::npos ? out.size() - pos : end - pos + 1;
    if (len > 127) len = 127;
    std::string piece = out.substr(pos, len);
    pos += len;
    if (!piece.empty() && piece.back() == '\n') piece.pop_back();
    // Indents every piece that starts with '#', including a continuation piece of a long line that
    // happens to start with it.
    if (!piece.empty() && piece[0] == '#') piece.insert(0, "  ");
    fn(piece.c_str(), user);
  }
}

void dump_pstack_stream_line_output(const char* line, void* user) {
  // A null user stops at the assertion handler before the cast.
  if (user == nullptr) vardex_assert_fail_("src/host/infra/util/print_stacktrace", 284, "arg != NULL");
  *static_cast<std::ostream*>(user) << line << "\n";
}

void dump_pstack_to_log() {
  {
    infra::MutexLock lock(g_stackMutex);
    // The flag is set before the dump starts, so a failed attempt also counts as the one dump and
    // two concurrent callers cannot both run.
    if (disabled_pstack || dumped_pstack) return;
    dumped_pstack = true;
  }
  const std::string file =
      VardexRunLog::getLogDir() + "pstack_" + std::to_string(NowMs()) + "_" + std::to_string(getpid()) + ".log";
  LogInfo("Dumping pstack to " + file);
  bool ok = false;
  const auto commands = AvailableCommands();
  // Tries each tool in turn until one writes the file, logging every fallback.
  for (size_t i = 0; i < commands.size() && !ok; ++i) {
    {
      PtraceWindow window;
      ok = debug_internal::RunToolToFile(commands[i], file);
    }
    if (!ok && i + 1 < commands.size()) LogInfo("pstack via " + commands[i][0] + " failed, trying " + commands[i + 1][0]);
  }
  if (!ok) {
    if (commands.empty()) LogInfo("pstack failed: no stack dump tool found");
    std::cerr << "Could not generate pstack\n" << std::flush;
    LogInfo("Could not generate pstack");
    return;
  }
  std::cerr << "pstack saved to " << file << "\n" << std::flush;
  LogInfo("pstack saved to " + file);
}

// Keeps the last '(' and '+' seen before the first ')' that follows a '+': "./app(_Z3foov+0x1a)
// [0x4005]" gives module "./app", name "_Z3foov" and offset "0x1a", formatted as " ./app :
// foo()+0x1a".
std::string FormatStackFrame(const std::string& text) {
  size_t open = std::string::npos, plus = std::string::npos, close = std::string::npos;
  for (size_t k = 0; k < text.size(); ++k) {
    if (text[k] == '(') {
      open = k;
    } else if (text[k] == '+') {
      plus = k;
    } else if (text[k] == ')' && plus != std::string::npos) {
      close = k;
      break;
    }
  }
  if (open == std::string::npos || plus == std::string::npos || open > plus) return text;
  const std::string module = text.substr(0, open);
  const std::string raw = text.substr(open + 1, plus - open - 1);
  const std::string offset =
      close == std::string::npos ? text.substr(plus + 1) : text.substr(plus + 1, close - plus - 1);
  int status = -1;
  // An empty name, as in "./app(+0x1a)", skips demangling and gives " ./app : ()+0x1a";
  // free(nullptr) below does nothing.
  char* name = raw.empty() ? nullptr : abi::__cxa_demangle(raw.c_str(), nullptr, nullptr, &status);
  std::string line;
  if (status == 0 && name != nullptr) {
    line = " " + module + " : " + name + "+" + offset;
  } else {
    line = " " + module + " : " + raw + "()+" + offset;
  }
  std::free(name);
  return line;
}

void print_stacktrace(std::ostream& os, uint32_t maxFrames) {
  // One extra slot, because frame 0, this function, is skipped.
  std::vector<void*> addrs(static_cast<size_t>(maxFrames) + 1);
  const int n = backtrace(addrs.data(), static_cast<int>(addrs.size()));
  char** symbols = n > 0 ? backtrace_symbols(addrs.data(), n) : nullptr;
  if (symbols == nullptr) {
    os << " [empty, possibly corrupt]" << "\n";
    return;
  }
  // Frame 0 is this function.
  for (int i = 1; i < n; ++i) {
    const std::string line = FormatStackFrame(symbols[i]);
    os << line << "\n";
    LogInfo(line);
  }
  std::free(symbols);
}
