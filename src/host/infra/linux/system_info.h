// Linux system queries: kernel, machine, network identity, executable, user
// and virtualisation environment, plus service control and signals.
//
// Every query answers from one Linux source (a system call, a file under the
// /proc and /sys roots of system_roots.h, or the first line of a tool run
// without a shell) and reports failure through its result, never by
// exception. Facts that cannot change while the process runs (kernel release,
// container and hypervisor flags, virtualisation kind, host names) are
// computed on first use and kept, failure included. All functions are
// thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace infra {

// uname fields; "?" when uname fails.
[[nodiscard]] std::string GetKernelName();
[[nodiscard]] std::string GetKernelArch();
// The kernel release text (empty when uname failed).
[[nodiscard]] std::string GetKernelVersionFull();
// The release up to its second "." (5.15.0-91-generic gives 5.15).
[[nodiscard]] std::string GetKernelVersion();
[[nodiscard]] bool KernelVersionAtLeast(int major, int minor, int patch);

[[nodiscard]] unsigned GetNumSystemThreads();
// Total RAM in bytes.
[[nodiscard]] uint64_t GetSystemMemorySize();
// 0 when the value cannot be read.
[[nodiscard]] uint32_t GetCacheLineSize();
// -1 when the value cannot be read.
[[nodiscard]] int GetKernelRandomizeAddressStatus();

// Value of the baseboard field whose line contains key (lower case): read
// from <sys>/class/dmi/id, else from "sudo -n /usr/sbin/dmidecode -t 2".
// Returns 0 with value set; -1 the tool could not be started; -2 the key
// matched more than one line (value holds the first); -3 no match.
[[nodiscard]] int GetDmiValue(const std::string& key, std::string& value);

[[nodiscard]] bool RunningInDocker();
[[nodiscard]] bool RunningInVM();
// As systemd-detect-virt prints it, or "?".
[[nodiscard]] std::string GetVM();

// First line of "/usr/bin/hostname" with -i, -I, -f, -d, -s; empty on failure.
[[nodiscard]] std::string GetIpAddress();
[[nodiscard]] std::string GetAllIpAddresses();
[[nodiscard]] std::string GetHostName();
[[nodiscard]] std::string GetDomainName();
[[nodiscard]] std::string GetShortHostName();

// Directory of the running executable (not its full path); empty on failure.
[[nodiscard]] std::string getExecutablePath();
[[nodiscard]] std::string getExecutableName();
[[nodiscard]] std::string getExecutableDirectory();

// Login name of the effective user, or "none(<uid>)".
[[nodiscard]] std::string GetUserId();
// The user behind sudo: SUDO_USER, else LOGNAME when SUDO_USER is set but
// empty, else GetUserId().
[[nodiscard]] std::string GetRealUserId();

// "SIGHUP" .. "SIGIO" (exact, with the SIG prefix); -1 when unknown.
[[nodiscard]] int GetSignalFromName(const char* name);
[[nodiscard]] int Kill(int pid, int signal);

// Run "service <name> <action>"; false only when it could not be started.
[[nodiscard]] bool ServiceCommand(const char* name, const char* action);
[[nodiscard]] bool ServiceStart(const char* name);
[[nodiscard]] bool ServiceStop(const char* name);
[[nodiscard]] bool ServiceRestart(const char* name);

}  // namespace infra
