// Process utilities: run commands, read numeric /proc fields, small questions
// about processes, and the once-per-process abort banner.
//
// None of these throws on a failing command or an unreadable file: failures
// are results (false, 0, -1, null, an empty string), with a line in the system
// log where said. All may be called from any thread; only dumpAbortMsg keeps
// state (its once-only flag). Commands given as text run through /bin/sh: pass
// only fixed texts, never text built from paths or names (use an argument
// vector, see internal/spawn.h, for those).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

// (field name, destination) pairs for GetProcValues.
using ProcValueList = std::vector<std::pair<const char*, uint64_t*>>;

// Reads path (first 2047 bytes, through a SystemFileReader) and, for every
// pair, stores the decimal number that starts at the first digit at or after
// the first occurrence of the name. False when a name or its number is
// missing or does not fit; earlier destinations keep their new values.
[[nodiscard]] bool GetProcValues(const std::string& path, const ProcValueList& values);

// Thread naming hooks of the thread monitor; they do nothing.
void setThreadName(const char* name);
void getThreadName(char* name);

// True unless /proc/<pid> is absent (a process hidden by permissions counts
// as running).
[[nodiscard]] bool isProcessRunning(int pid);

[[nodiscard]] bool isAVX2Supported();

// Runs cmd with system(); true for exit status 0. verbose != 0 logs
// "Executing <cmd>" and failures.
[[nodiscard]] bool execCmd(const char* cmd, int verbose);

// Starts "/bin/sh -c cmd" with vfork and returns the child's id without
// waiting for it (reaping is the caller's business), or 0 when no child could
// be created. A child whose exec fails exits with status 1 and the failure is
// logged.
[[nodiscard]] int vforkCmd(const char* cmd);
// The same with the command's standard output on fd ("cmd >&fd"). 0 with
// errno EBADF (fd < 0), E2BIG (command at least ARG_MAX long) or ENOBUFS.
[[nodiscard]] int vforkCmd(const char* cmd, int fd);
// Runs cmd, waits for it and returns an anonymous temporary file with its
// standard output, positioned at the start, or null. The caller fcloses it.
[[nodiscard]] FILE* vforkCmdToFile(const char* cmd);
// The same for a program and its arguments, run without a shell (argv[0] is
// the program's path; nothing in the arguments is interpreted). Null, with
// errno set, when the file cannot be made, argv is empty or the program
// cannot be started; a program that starts and then fails still gives its
// output.
[[nodiscard]] FILE* vforkArgvToFile(const std::vector<std::string>& argv);

// Runs cmd through popen and collects its standard output into output. True
// for exit status 0; on a start or close failure output holds the error text.
[[nodiscard]] bool runCmd(const std::string& cmd, std::string& output);

// Argument zero of the process's command line ("" when unreadable), and the
// part of it after its last '/'.
std::string getProcessExecutablePath(int pid);
std::string getProcessExecutableName(int pid);

// Writes the abort banner to standard error and the system log, at most once
// per process.
void dumpAbortMsg();

// Number of threads of this process (from /proc/self/status), or -1.
[[nodiscard]] int getNumRunningThreads();
