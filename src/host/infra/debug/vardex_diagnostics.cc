/*
 * Runs the diagnostics dump of a failing process at most once. m_started and m_finished, under
 * m_mutex, let one thread run the steps while other callers wait on m_finishedCond. The dumping
 * thread writes the replay file itself, then passes the register, hang-report and stack steps to
 * RunStep. RunStep starts each body on a worker thread, waits on m_stepCond up to the step's
 * time-out, and detaches a worker that overruns. Each body ends with SignalStepDone, which marks
 * the StepState that RunStep placed in the worker's thread_local t_step.
 */
#include "infra/debug/vardex_diagnostics.h"

#include <pthread.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>
#include <vector>

#include "infra/debug/dumpable.h"
#include "infra/debug/internal/log.h"
#include "infra/debug/internal/run_tool.h"
#include "infra/debug/replay_config.h"
#include "infra/debug/stack_dump.h"
#include "infra/linux/system_info.h"
#include "infra/util/diagnostics_hook.h"
#include "infra/util/vardex_run_log.h"

namespace {

// Wall-clock milliseconds since the epoch, used as the <ts> part of the file names.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void ToStderr(const std::string& line) { std::cerr << line << std::endl; }

// A plain function, so Install can pass it as the hook's function pointer.
void DumpHook() { VardexDiagnostics::Instance().Dump(); }

}  // namespace

// Each worker thread holds its own pointer, so SignalStepDone marks only the step that thread
// runs. The shared_ptr keeps the state alive for a detached worker after RunStep has returned.
thread_local std::shared_ptr<VardexDiagnostics::StepState> VardexDiagnostics::t_step;

void logThreadInfo(std::string message) {
  std::ostringstream s;
  s << "Thread 0x" << std::hex << static_cast<unsigned long>(pthread_self()) << ": " << message;
  debug_internal::LogInfo(s.str());
}

VardexDiagnostics& VardexDiagnostics::Instance() {
  // Never destroyed: detached step threads may use it until the process ends.
  static VardexDiagnostics* const instance = new VardexDiagnostics;
  return *instance;
}

void VardexDiagnostics::Install() { infra::SetDiagnosticsDumpHook(&DumpHook); }

VardexDiagnostics::VardexDiagnostics() {
  // Inside a container the stack dump is off from the start, and Configure will not turn it back
  // on.
  m_inContainer = infra::RunningInDocker();
  if (m_inContainer) {
    debug_internal::LogInfo("INFO: VARDEX running in docker, pstack disabled");
    m_dumpPstack.store(false);
  }
}

void VardexDiagnostics::Configure(int level, bool spin, bool pstack, bool hangDiag, bool registers,
                                  bool hangDiagFirst, const std::string& outputDir) {
  m_spin.store(spin);
  // Negative levels become 0; the level reaches the register tool as -Z<level>.
  m_registerLevel.store(level < 0 ? 0 : level);
  m_dumpHangDiag.store(hangDiag);
  m_dumpRegisters.store(registers);
  m_hangDiagFirst.store(hangDiagFirst);
  {
    infra::MutexLock lock(m_mutex);
    m_outputDir = outputDir;
  }
  if (m_inContainer && pstack) {
    std::cout << "INFO: ignored pstack request because running in container" << std::endl;
  } else {
    m_dumpPstack.store(pstack);
  }
}

void VardexDiagnostics::SetTimestamp() { m_timestamp.store(NowMs()); }

void VardexDiagnostics::SetFinished() {
  infra::MutexLock lock(m_mutex);
  m_finished = true;
  m_finishedCond.NotifyAll();
}

void VardexDiagnostics::Dump() {
  ToStderr("Dumping diagnostics....");
  logThreadInfo("Starting diagnostic dump");
  {
    infra::MutexLock lock(m_mutex);
    // A finished dump returns at once. A dump in progress on this same thread also returns,
    // because waiting would block on itself. A dump in progress on another thread makes the caller
    // block until SetFinished.
    if (m_finished) {
      logThreadInfo("Dump already finished");
      return;
    }
    if (m_started) {
      if (m_dumper == std::this_thread::get_id()) {
        logThreadInfo("Dump - requested again by the dumping thread - ignored");
        return;
      }
      logThreadInfo("Dump - duplicate dump - waiting for dump to finish");
      m_finishedCond.Wait(m_mutex, [this]() REQUIRES(m_mutex) { return m_finished; });
      logThreadInfo("Duplicate dump - exiting");
      return;
    }
    m_started = true;
    m_dumper = std::this_thread::get_id();
  }
  if (m_spin.load()) {
    const std::string msg =
        "Spinning - pid " + std::to_string(getpid()) + " -- run vardex_reset when this process terminates";
    std::cerr << msg << "\n" << std::flush;
    debug_internal::LogInfo(msg);
    vardex_spin();
  }
  // One timestamp, taken here, names every file of this dump.
  m_timestamp.store(NowMs());
  DumpReplayFile();
  if (m_dumpRegisters.load()) DumpRegistersThread();
  // With hangDiagFirst the hang report runs before the stack dump. DumpHangDiagThread clears
  // m_dumpHangDiag, so the later check skips it and the report is written at most once.
  if (m_dumpHangDiag.load() && m_hangDiagFirst.load()) DumpHangDiagThread();
  if (m_dumpPstack.load()) DumpPstackThread();
  if (m_dumpHangDiag.load()) DumpHangDiagThread();
  logThreadInfo("Dump finished");
  // Wakes every caller blocked in the duplicate branch above.
  SetFinished();
}

void VardexDiagnostics::RunStep(const StepDesc& desc) {
  if (desc.startLine != nullptr) logThreadInfo(desc.startLine);
  auto state = std::make_shared<StepState>();
  std::thread worker;
  try {
    // state is captured by value, so a detached worker still owns its flag after RunStep returns.
    worker = std::thread([this, state, body = desc.body] {
      t_step = state;
      RunDiagnostic([this, body] { (this->*body)(); });
    });
  } catch (const std::system_error& e) {
    // No thread, no step: reported like a step that never finished.
    logThreadInfo(std::string("Caught exception ") + e.what());
  }
  std::chrono::milliseconds timeout = desc.timeout;
  const int64_t limitMs = m_stepTimeoutLimitMs.load();
  // A positive test limit can only shorten the wait: a 15 s step with a 200 ms limit waits 200 ms,
  // and a limit of 0 keeps 15 s.
  if (limitMs > 0 && limitMs < timeout.count()) timeout = std::chrono::milliseconds(limitMs);
  bool done = false;
  {
    infra::MutexLock lock(m_mutex);
    // If thread creation failed, worker is not joinable, done stays false, and the step is
    // reported as timed out.
    if (worker.joinable()) {
      // The predicate reads this step's own flag, so a notify meant for another step, or a
      // spurious wake-up, does not end the wait.
      done = m_stepCond.WaitFor(m_mutex, timeout, [&state] { return state->done.load(); });
    }
  }
  if (done) {
    worker.join();
    logThreadInfo(desc.finishedLine);
    return;
  }
  if (desc.stderrFirst && desc.stderrOnTimeout != nullptr) ToStderr(desc.stderrOnTimeout);
  logThreadInfo(desc.logOnTimeout);
  if (!desc.stderrFirst && desc.stderrOnTimeout != nullptr) ToStderr(desc.stderrOnTimeout);
  // Detaching lets the dump go on. A late SignalStepDone from this worker touches only its own
  // StepState and the never-destroyed instance.
  if (worker.joinable()) worker.detach();
}

void VardexDiagnostics::SignalStepDone() {
  infra::MutexLock lock(m_mutex);
  // On a thread that is not a step worker, t_step is null and only the notify happens.
  if (t_step) t_step->done.store(true);
  m_stepCond.NotifyAll();
}

void VardexDiagnostics::RunDiagnostic(const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& e) {
    logThreadInfo(std::string("Caught exception ") + e.what());
  } catch (...) {
    logThreadInfo("Caught unnamed exception");
  }
}

void VardexDiagnostics::DumpRegistersThread() {
  RunStep({&VardexDiagnostics::DumpRegisters, std::chrono::seconds(5), "Starting register dump",
           "Register dump finished", "Could not generate register dump ", "Register dump timed out", true});
}

void VardexDiagnostics::DumpHangDiagThread() {
  logThreadInfo("Starting hang diagnostic");
  // Cleared before the step runs, so the second check in Dump skips it.
  m_dumpHangDiag.store(false);
  RunStep({&VardexDiagnostics::DumpHangDiag, std::chrono::seconds(15), nullptr, "Hang diagnostic finished",
           "Hang diagnostic did not finish", "Hang diagnostic timed out", false});
}

void VardexDiagnostics::DumpPstackThread() {
  RunStep({&VardexDiagnostics::DumpPstack, std::chrono::seconds(25), "Starting pstack", "pstack finished",
           "Could not generate pstack", "pstack timed out", false});
}

void VardexDiagnostics::DumpProcessesThread() {
  RunStep({&VardexDiagnostics::DumpProcesses, std::chrono::seconds(5), "Starting process dump",
           "Finished process dump", nullptr, "Process dump timed out", false});
}

std::string VardexDiagnostics::FileName(const char* prefix, int64_t stamp, const char* suffix) const {
  // The log directory is joined without an added separator: dir "/tmp/logs/", prefix "hang_diag_",
  // stamp 1234, pid 42 and ".txt" give "/tmp/logs/hang_diag_1234_42.txt".
  return VardexRunLog::getLogDir() + prefix + std::to_string(stamp) + "_" + std::to_string(getpid()) + suffix;
}

std::string VardexDiagnostics::DefaultRegisterTool() {
  std::vector<char> buf(4096);
  // One byte is kept spare, and the string is built from the n bytes returned, since readlink does
  // not terminate the buffer.
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return "/opt/talvek/bin/vardex_info";
  const std::string exe(buf.data(), static_cast<size_t>(n));
  const size_t slash = exe.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : exe.substr(0, slash);
  // "/usr/bin/app" gives "/usr/bin/vardex_info". A path with no slash, or one directly under "/",
  // leaves dir empty and yields the bare tool name.
  return dir.empty() ? "vardex_info" : dir + "/" + "vardex_info";
}

void VardexDiagnostics::SetRegisterToolForTesting(const std::string& path) {
  infra::MutexLock lock(m_mutex);
  m_registerToolOverride = path;
}

void VardexDiagnostics::SetStepTimeoutLimitForTesting(std::chrono::milliseconds limit) {
  m_stepTimeoutLimitMs.store(limit.count());
}

std::string VardexDiagnostics::RegisterTool() const {
  {
    infra::MutexLock lock(m_mutex);
    // A non-empty override wins; the default lookup runs without the lock.
    if (!m_registerToolOverride.empty()) return m_registerToolOverride;
  }
  return DefaultRegisterTool();
}

void VardexDiagnostics::DumpRegisters() {
  const std::string tool = RegisterTool();
  const int64_t ts = m_timestamp.load();
  // A zero timestamp means no Dump set one, so the current time is used instead.
  const std::string file = FileName("vardex_info_", ts != 0 ? ts : NowMs(), ".log");
  debug_internal::LogInfo("Dumping VARDEX registers to " + file);
  const bool ok = debug_internal::RunToolToFile({tool, "-Z" + std::to_string(m_registerLevel.load())}, file);
  ToStderr(ok ? "VARDEX registers saved to " + file : "Could not generate register dump ");
  SignalStepDone();
}

void VardexDiagnostics::DumpHangDiag() {
  const std::string file = FileName("hang_diag_", m_timestamp.load(), ".txt");
  debug_internal::LogInfo("Dumping hang diagnostic to " + file);
  std::ofstream out(file, std::ios::out | std::ios::trunc);
  // If the file cannot be opened nothing is written, and the failure line names the file.
  if (out) {
    HangDumper::Instance()->Dump(out);
    out.flush();
  }
  ToStderr(out ? "Hang diagnostic saved to " + file : "Could not generate hang diagnostic " + file);
  SignalStepDone();
  out.close();
}

void VardexDiagnostics::DumpPstack() {
  dump_pstack_to_log();
  SignalStepDone();
}

void VardexDiagnostics::DumpProcesses() {
  const std::string file = FileName("processes_", m_timestamp.load(), ".txt");
  debug_internal::LogInfo("Dumping running processes to " + file);
  const bool ok = debug_internal::RunToolToFile({"ps", "-ejH", "uwwxa"}, file);
  ToStderr(ok ? "All processes saved to " + file : "Could not generate process list " + file);
  SignalStepDone();
}

// Runs on the dumping thread without a time-out, so every later step starts only after this write
// returns.
void VardexDiagnostics::DumpReplayFile() {
  const std::string file = FileName("vardex_replay_", m_timestamp.load(), ".json");
  debug_internal::LogInfo("Dumping VARDEX replay file to to " + file);
  ReplayConfig* replay = ReplayConfig::Instance();
  // m_enabled is switched on before the write and stays on afterwards.
  replay->m_enabled = true;
  const bool ok = replay->Write(file);
  ToStderr(ok ? "VARDEX replay file saved to " + file : "Could not generate replay file " + file);
}
