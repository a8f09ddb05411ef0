/*
 * Answers Linux system queries from system calls, from files under the configurable /proc and /sys
 * roots, or from the first line of a tool started through RunCommandCapture. The internal
 * functions do all the parsing and take strings or streams, so they can be fed fixture text; the
 * public functions gather the input and pass it to them. Facts fixed for the life of the process
 * sit in function-local statics (Kernel, DetectSlice, GetVM and the host-name getters). These are
 * computed once on first call, so a failed first read is kept, and later root changes never reach
 * them.
 */
#include "infra/linux/system_info.h"

#include <pwd.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "infra/linux/internal/system_info_parse.h"
#include "infra/linux/run_command.h"
#include "infra/linux/system_roots.h"
#include "infra/util/string_utils.h"
#include "infra/util/thread_utils.h"

namespace infra {
namespace internal {

// Combines the three numbers DecodeSwVersion extracts as major*10000 + minor*100 + patch, so 5, 15
// and 0 give 51500; KernelVersionAtLeast applies the same formula to its arguments.
int KernelVersionNumber(const std::string& release) {
  int major = 0;
  int minor = 0;
  int patch = 0;
  try {
    (void)StringUtils::DecodeSwVersion(release, major, minor, patch);
  } catch (const std::exception&) {
    return 0;  // a run of digits beyond int: no usable version
  }
  return major * 10000 + minor * 100 + patch;
}

// Cuts at the second dot; with fewer than two dots the release comes back whole, so "6" and "6.1"
// are returned unchanged and an empty release stays empty.
std::string KernelVersionPrefix(const std::string& release) {
  const size_t first = release.find('.');
  if (first == std::string::npos) return release;
  const size_t second = release.find('.', first + 1);
  if (second == std::string::npos) return release;
  return release.substr(0, second);
}

// With no newline, find gives npos, so min picks the 1023 cap and single-line output longer than
// that is cut to 1023 characters.
std::string FirstLineOf(const std::string& output) {
  std::string line = output.substr(0, std::min(output.find('\n'), static_cast<size_t>(1023)));
  return line;
}

// Keeps at most 63 characters of the first line and drops every byte that is not printable; empty
// output gives "?".
std::string VirtKindFromOutput(const std::string& output) {
  const std::string line = output.substr(0, std::min(output.find('\n'), static_cast<size_t>(63)));
  if (output.empty()) return "?";
  std::string kind;
  for (char c : line) {
    if (std::isprint(static_cast<unsigned char>(c))) kind.push_back(c);
  }
  return kind;
}

// Decides on the first line that Split turns into exactly three fields: true only when the third
// starts with "/docker". Lines with another field count are skipped, and no such line gives false.
bool CgroupSaysDocker(std::istream& cgroup) {
  std::string line;
  while (std::getline(cgroup, line)) {
    const std::vector<std::string> fields = StringUtils::Split(line, ':');
    if (fields.size() == 3) return StringUtils::StartsWith(fields[2], "/docker");
  }
  return false;
}

// Only the first line beginning with "flags" is examined; the result is true when "hypervisor"
// appears anywhere in it.
bool CpuinfoSaysHypervisor(std::istream& cpuinfo) {
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (StringUtils::StartsWith(line, "flags")) return StringUtils::ContainsSubstring(line, "hypervisor");
  }
  return false;
}

// Lower-cases each line before searching, so key must be lower case: "\tProduct Name: X1" matches
// "product name" and yields "X1". A second matching line after a value was found returns -2,
// keeping the first value. A matching line with no colon is skipped. The result is 0 with a value,
// else -3.
int MatchDmiLines(std::istream& lines, const std::string& key, std::string& value) {
  value.clear();
  std::string line;
  while (std::getline(lines, line)) {
    std::string lower = line;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find(key) == std::string::npos) continue;
    if (!value.empty()) return -2;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    value = line.substr(colon + 1);
    StringUtils::Trim(value);
    if (!value.empty() && std::isspace(static_cast<unsigned char>(value[0]))) value.clear();  // blanks only
  }
  return value.empty() ? -3 : 0;
}

// A target with no slash is returned unchanged; "/opt/app/bin/run" gives "/opt/app/bin", and
// "/run" gives an empty string.
std::string ExecutableDirOf(const std::string& target) {
  const size_t slash = target.rfind('/');
  return slash == std::string::npos ? target : target.substr(0, slash);
}

std::string ExecutableNameOf(const std::string& target) {
  const size_t slash = target.rfind('/');
  return slash == std::string::npos ? target : target.substr(slash + 1);
}

}  // namespace internal

namespace {

struct KernelInfo {
  std::string release;
  int version = 0;
};

// The lambda runs once, thread-safely, on first call. A failed uname leaves the release empty and
// the version 0 for good, so KernelVersionAtLeast is then false for any positive version.
const KernelInfo& Kernel() {
  static const KernelInfo info = [] {
    KernelInfo k;
    utsname u{};
    if (uname(&u) != 0) return k;
    k.release = u.release;
    k.version = internal::KernelVersionNumber(k.release);
    return k;
  }();
  return info;
}

struct Environment {
  bool inDocker = false;
  bool inVM = false;
};

// Reads the cgroup and cpuinfo files under ProcRoot once; an unreadable file leaves its flag false
// for the rest of the process.
const Environment& DetectSlice() {
  static const Environment env = [] {
    Environment e;
    std::ifstream cgroup(ProcRoot() + "/self/cgroup");
    if (cgroup) e.inDocker = internal::CgroupSaysDocker(cgroup);
    std::ifstream cpuinfo(ProcRoot() + "/cpuinfo");
    if (cpuinfo) e.inVM = internal::CpuinfoSaysHypervisor(cpuinfo);
    return e;
  }();
  return env;
}

// First line of a tool's output, without its line end; empty when the tool
// cannot be started or prints nothing.
std::string GetOneLine(const std::vector<std::string>& argv) {
  std::string output;
  const CommandResult r = RunCommandCapture(argv, &output, 4096);
  // A tool that starts but then fails still yields whatever it printed. Only a start failure
  // prints the errno text to standard error and returns empty.
  if (!r.started) {
    errno = r.errno_value;
    perror("popen");
    return std::string();
  }
  return internal::FirstLineOf(output);
}

std::string ReadLinkSelfExe() {
  std::vector<char> buf(4096, '\0');
  const std::string link = ProcRoot() + "/self/exe";
  // readlink writes no terminating null, so the byte count n builds the string; a target longer
  // than 4095 bytes comes back cut to 4095.
  const ssize_t n = readlink(link.c_str(), buf.data(), buf.size() - 1);
  if (n < 0) return std::string();
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::string ReadFirstLine(const std::string& path, bool* found) {
  std::ifstream in(path);
  *found = static_cast<bool>(in);
  std::string line;
  if (in) std::getline(in, line);
  return line;
}

}  // namespace

std::string GetKernelName() {
  utsname u{};
  return uname(&u) == 0 ? std::string(u.sysname) : std::string("?");
}

std::string GetKernelArch() {
  utsname u{};
  return uname(&u) == 0 ? std::string(u.machine) : std::string("?");
}

std::string GetKernelVersionFull() { return Kernel().release; }

std::string GetKernelVersion() { return internal::KernelVersionPrefix(Kernel().release); }

bool KernelVersionAtLeast(int major, int minor, int patch) {
  return Kernel().version >= major * 10000 + minor * 100 + patch;
}

unsigned GetNumSystemThreads() { return hardware_concurrency(); }

uint64_t GetSystemMemorySize() {
  struct sysinfo si {};
  if (sysinfo(&si) != 0) return 0;
  // totalram counts units of mem_unit bytes, and a mem_unit of 0 is treated as 1: 4194304 units of
  // 4096 bytes give 17179869184.
  return static_cast<uint64_t>(si.totalram) * (si.mem_unit ? si.mem_unit : 1);
}

uint32_t GetCacheLineSize() {
  std::ifstream in(SysRoot() + "/devices/system/cpu/cpu0/cache/index0/coherency_line_size");
  if (!in) return 0;
  uint32_t size = 0;
  in >> size;
  // good() is false when the read reached end of file, not only on a parse error, so the number is
  // returned only when a line end follows it.
  return in.good() ? size : 0;
}

int GetKernelRandomizeAddressStatus() {
  std::ifstream in(ProcRoot() + "/sys/kernel/randomize_va_space");
  if (!in) return -1;
  int status = -1;
  if (!(in >> status)) return -1;
  return status;
}

int GetDmiValue(const std::string& key, std::string& value) {
  value.clear();
  // The baseboard fields that the kernel exports readable without privilege,
  // written as the tool would print them.
  static const struct {
    const char* file;
    const char* label;
  } kBoardFields[] = {{"board_vendor", "Manufacturer"},
                      {"board_name", "Product Name"},
                      {"board_version", "Version"},
                      {"board_serial", "Serial Number"},
                      {"board_asset_tag", "Asset Tag"}};
  // Each sysfs file that opens adds a line shaped like the tool's output, such as "\tProduct Name:
  // X1\n", so one matcher serves both sources.
  std::string fromSysfs;
  for (const auto& f : kBoardFields) {
    bool found = false;
    const std::string v = ReadFirstLine(SysRoot() + "/class/dmi/id/" + f.file, &found);
    if (found) fromSysfs += std::string("\t") + f.label + ": " + v + "\n";
  }
  if (!fromSysfs.empty()) {
    std::istringstream lines(fromSysfs);
    const int rc = internal::MatchDmiLines(lines, key, value);
    // Only a miss (-3) falls through to the tool; a match or a duplicate from sysfs is final.
    if (rc != -3) return rc;
  }
  std::string output;
  const CommandResult r = RunCommandCapture({"sudo", "-n", "/usr/sbin/dmidecode", "-t", "2"}, &output);
  if (!r.started) {
    errno = r.errno_value;
    perror("dmidecode popen");
    return -1;
  }
  std::istringstream lines(output);
  return internal::MatchDmiLines(lines, key, value);
}

bool RunningInDocker() { return DetectSlice().inDocker; }

bool RunningInVM() { return DetectSlice().inVM; }

std::string GetVM() {
  static const std::string kind = [] {
    std::string output;
    const CommandResult r = RunCommandCapture({"/usr/bin/systemd-detect-virt"}, &output, 4096);
    return r.started ? internal::VirtKindFromOutput(output) : std::string("?");
  }();
  return kind;
}

std::string GetIpAddress() {
  static const std::string cached = GetOneLine({"/usr/bin/hostname", "-i"});
  return cached;
}

std::string GetAllIpAddresses() {
  static const std::string cached = GetOneLine({"/usr/bin/hostname", "-I"});
  return cached;
}

std::string GetHostName() {
  static const std::string cached = GetOneLine({"/usr/bin/hostname", "-f"});
  return cached;
}

std::string GetDomainName() {
  static const std::string cached = GetOneLine({"/usr/bin/hostname", "-d"});
  return cached;
}

std::string GetShortHostName() {
  static const std::string cached = GetOneLine({"/usr/bin/hostname", "-s"});
  return cached;
}

std::string getExecutablePath() {
  const std::string target = ReadLinkSelfExe();
  return target.empty() ? target : internal::ExecutableDirOf(target);
}

std::string getExecutableName() {
  const std::string target = ReadLinkSelfExe();
  return target.empty() ? target : internal::ExecutableNameOf(target);
}

std::string getExecutableDirectory() { return getExecutablePath(); }

std::string GetUserId() {
  const uid_t uid = geteuid();
  passwd pw{};
  passwd* result = nullptr;
  std::vector<char> buf(16384);
  // The 16384-byte buffer holds the strings of the passwd entry; a failed or missing lookup gives
  // the numeric form, such as "none(1001)".
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr) {
    return std::string(pw.pw_name);
  }
  return "none(" + std::to_string(uid) + ")";
}

std::string GetRealUserId() {
  const char* sudoUser = std::getenv("SUDO_USER");
  if (sudoUser == nullptr) return GetUserId();
  if (*sudoUser != '\0') return sudoUser;
  const char* logName = std::getenv("LOGNAME");
  if (logName != nullptr && *logName != '\0') return logName;
  return GetUserId();
}

int GetSignalFromName(const char* name) {
  static const struct {
    const char* name;
    int number;
  } kSignals[] = {{"SIGHUP", 1},   {"SIGINT", 2},   {"SIGQUIT", 3},  {"SIGILL", 4},   {"SIGTRAP", 5},
                  {"SIGABRT", 6},  {"SIGIOT", 6},   {"SIGBUS", 7},   {"SIGFPE", 8},   {"SIGKILL", 9},
                  {"SIGUSR1", 10}, {"SIGSEGV", 11}, {"SIGUSR2", 12}, {"SIGPIPE", 13}, {"SIGALRM", 14},
                  {"SIGTERM", 15}, {"SIGCONT", 18}, {"SIGSTOP", 19}, {"SIGTSTP", 20}, {"SIGTTIN", 21},
                  {"SIGTTOU", 22}, {"SIGURG", 23},  {"SIGIO", 29}};
  if (name == nullptr) return -1;
  for (const auto& s : kSignals) {
    if (std::strcmp(name, s.name) == 0) return s.number;
  }
  return -1;
}

int Kill(int pid, int signal) { return kill(pid, signal); }

bool ServiceCommand(const char* name, const char* action) {
  std::string output;
  // A max_output of 0 reads and discards all of the tool's output. The exit status is not checked,
  // and a null name or action becomes an empty argument.
  const CommandResult r = RunCommandCapture({"service", name ? name : "", action ? action : ""}, &output, 0);
  if (!r.started) {
    std::printf("  popen failed: %s\n", std::strerror(r.errno_value));
    return false;
  }
  return true;
}

bool ServiceStart(const char* name) { return ServiceCommand(name, "start"); }
bool ServiceStop(const char* name) { return ServiceCommand(name, "stop"); }
bool ServiceRestart(const char* name) { return ServiceCommand(name, "restart"); }

}  // namespace infra
