/*
 * Tests the system queries in two layers. The first is the pure parsers in infra::internal, fed
 * with strings and streams. The second is the public functions, run either against files written
 * under FixtureRoots or against the live machine and compared with uname, /proc, gethostname and
 * getpwuid. ScopedEnv sets or clears SUDO_USER and LOGNAME for each case and puts the old values
 * back at the end of its scope.
 */
#include "infra/linux/system_info.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "fixture_roots.h"
#include "infra/linux/internal/system_info_parse.h"
#include "infra/util/thread_utils.h"

namespace {

namespace internal = infra::internal;

TEST(SystemInfoParse, KernelVersions) {
  struct Case {
    std::string release;
    int number;
    std::string prefix;
  };
  // The number is major*10000 + minor*100 + patch, so 5.15.0-91-generic gives 51500 and 5.3.18
  // gives 50318; the prefix keeps major.minor. Text without digits gives 0 and is its own prefix.
  const Case cases[] = {
      {"5.4.0-42-generic", 50400, "5.4"}, {"5.15.0-91-generic", 51500, "5.15"}, {"6.1", 60100, "6.1"},
      {"5.3.18", 50318, "5.3"},           {"", 0, ""},                          {"abc", 0, "abc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::KernelVersionNumber(c.release), c.number) << c.release;
    EXPECT_EQ(internal::KernelVersionPrefix(c.release), c.prefix) << c.release;
  }
  // A minimum-version comparison depends on this ordering: 5.4.0 reaches 50400, while 5.3.18 stays
  // below it.
  EXPECT_GE(internal::KernelVersionNumber("5.4.0"), 5 * 10000 + 4 * 100 + 0);
  EXPECT_LT(internal::KernelVersionNumber("5.3.18"), 5 * 10000 + 4 * 100 + 0);
}

TEST(SystemInfoParse, ToolOutputLines) {
  EXPECT_EQ(internal::FirstLineOf("host1\n"), "host1");
  EXPECT_EQ(internal::FirstLineOf("a\nb\n"), "a");
  EXPECT_EQ(internal::FirstLineOf("no line end"), "no line end");  // keeps its last character
  EXPECT_EQ(internal::FirstLineOf(""), "");
  // FirstLineOf keeps at most 1023 characters. VirtKindFromOutput keeps at most 63, drops tab, CR
  // and newline, and turns empty output into ?.
  EXPECT_EQ(internal::FirstLineOf(std::string(2000, 'h')), std::string(1023, 'h'));
  EXPECT_EQ(internal::VirtKindFromOutput("kvm\n"), "kvm");
  EXPECT_EQ(internal::VirtKindFromOutput("do\tcker\r\n"), "docker");
  EXPECT_EQ(internal::VirtKindFromOutput(""), "?");
  EXPECT_EQ(internal::VirtKindFromOutput(std::string(100, 'v')), std::string(63, 'v'));
}

TEST(SystemInfoParse, Environment) {
  struct Case {
    std::string text;
    bool docker;
  };
  // Only the first line with three colon-separated fields is looked at, and it says docker when
  // its path is a /docker/ one.
  const Case cgroups[] = {
      {"0::/\n1:cpu:/docker/abc\n", false},  // the first three-field line decides
      {"12:cpu,cpuacct:/docker/0123\n", true},
      {"bad line\n3:x:/docker/1\n", true},
      {"2:memory:/user.slice\n", false},
      {"", false},
  };
  for (const Case& c : cgroups) {
    std::istringstream in(c.text);
    EXPECT_EQ(internal::CgroupSaysDocker(in), c.docker) << c.text;
  }
  // Only the first flags line counts, so a hypervisor flag on a later flags line is not seen.
  std::istringstream vm("processor : 0\nflags : fpu sse4_2 hypervisor\nflags : none\n");
  EXPECT_TRUE(internal::CpuinfoSaysHypervisor(vm));
  std::istringstream metal("flags : fpu sse4_2\nflags : hypervisor\n");
  EXPECT_FALSE(internal::CpuinfoSaysHypervisor(metal));
}

TEST(SystemInfoParse, DmiMatching) {
  const std::string output =
      "# dmidecode 3.4\nHandle 0x0002, DMI type 2, 15 bytes\nBase Board Information\n"
      "\tManufacturer: ACME Corp  \n\tProduct Name: X11 Board\n\tVersion: 1.01\n\tSerial Number:    \n";
  struct Case {
    std::string key;
    int rc;
    std::string value;
  };
  // Each line with a colon is lower-cased and searched for the key as given, and the value is the
  // text after the colon with spaces trimmed. 0 means one match, -2 means several matches with the
  // first value kept, and -3 means no match or an empty value.
  const Case cases[] = {
      {"manufacturer", 0, "ACME Corp"},
      {"product name", 0, "X11 Board"},
      {"version", 0, "1.01"},
      {"serial number", -3, ""},  // present but empty
      {"board", 0, "X11 Board"},  // "Base Board Information" has no ":" and is passed over
      {"n", -2, "ACME Corp"},     // a second match keeps the first value
      {"nothing", -3, ""},
      {"Manufacturer", -3, ""},  // keys are lower case
  };
  for (const Case& c : cases) {
    std::istringstream in(output);
    // value starts stale to show that every case overwrites it, with an empty string where the
    // result is -3.
    std::string value = "stale";
    EXPECT_EQ(internal::MatchDmiLines(in, c.key, value), c.rc) << c.key;
    EXPECT_EQ(value, c.value) << c.key;
  }
}

TEST(SystemInfo, DmiFromSysfs) {
  FixtureRoots roots;
  // The sysfs values come from separate files, one per field, instead of dmidecode output.
  roots.Write("sys/class/dmi/id/board_vendor", "ACME Corp\n");
  roots.Write("sys/class/dmi/id/board_name", "Board X\n");
  roots.Write("sys/class/dmi/id/board_version", "2.0\n");
  std::string value;
  EXPECT_EQ(infra::GetDmiValue("manufacturer", value), 0);
  EXPECT_EQ(value, "ACME Corp");
  EXPECT_EQ(infra::GetDmiValue("product name", value), 0);
  EXPECT_EQ(value, "Board X");
  // o matches more than one entry, so the result is -2 with the first entry's value kept.
  EXPECT_EQ(infra::GetDmiValue("o", value), -2);
  EXPECT_EQ(value, "ACME Corp");
}

TEST(SystemInfo, SysfsAndProcValues) {
  FixtureRoots roots;
  const std::string cache = "sys/devices/system/cpu/cpu0/cache/index0/coherency_line_size";
  const std::string aslr = "proc/sys/kernel/randomize_va_space";
  // Missing files read as 0 for the cache line size and -1 for the randomization setting.
  EXPECT_EQ(infra::GetCacheLineSize(), 0u);
  EXPECT_EQ(infra::GetKernelRandomizeAddressStatus(), -1);
  roots.Write(cache, "64\n");
  roots.Write(aslr, "2\n");
  EXPECT_EQ(infra::GetCacheLineSize(), 64u);
  EXPECT_EQ(infra::GetKernelRandomizeAddressStatus(), 2);
  // Without a trailing newline the cache line read counts as failed, and a non-number gives -1,
  // the same results as a missing file.
  roots.Write(cache, "128");  // no line end: the stream ends at the number
  roots.Write(aslr, "x\n");
  EXPECT_EQ(infra::GetCacheLineSize(), 0u);
  EXPECT_EQ(infra::GetKernelRandomizeAddressStatus(), -1);
}

TEST(SystemInfo, LiveKernelAndMachine) {
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(infra::GetKernelName(), u.sysname);
  EXPECT_EQ(infra::GetKernelArch(), u.machine);
  EXPECT_EQ(infra::GetKernelVersionFull(), u.release);
  // GetKernelVersion must be a prefix of the full release string.
  EXPECT_EQ(infra::GetKernelVersionFull().rfind(infra::GetKernelVersion(), 0), 0u);
  EXPECT_TRUE(infra::KernelVersionAtLeast(2, 6, 0));
  EXPECT_FALSE(infra::KernelVersionAtLeast(999, 0, 0));
  EXPECT_EQ(infra::GetNumSystemThreads(), infra::hardware_concurrency());

  // sysinfo's total in bytes equals meminfo's MemTotal (kB) times 1024.
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kb = 0;
  // MemTotal is the first line of /proc/meminfo, which the assert below checks before the bytes
  // are compared.
  meminfo >> key >> kb;
  ASSERT_EQ(key, "MemTotal:");
  EXPECT_EQ(infra::GetSystemMemorySize(), kb * 1024);

  EXPECT_FALSE(infra::GetVM().empty());
  // Only checks that two calls give the same answer; the real environment decides the value.
  EXPECT_EQ(infra::RunningInDocker(), infra::RunningInDocker());
}

TEST(SystemInfo, HostNames) {
  char host[256] = {0};
  gethostname(host, sizeof(host) - 1);
  // The expected short name is everything before the first dot of the host name.
  const std::string shortName = std::string(host).substr(0, std::string(host).find('.'));
  // The comparison relies on the hostname tool being present, so the test is skipped where it is
  // not.
  if (access("/usr/bin/hostname", X_OK) != 0) GTEST_SKIP() << "no hostname tool";
  EXPECT_EQ(infra::GetShortHostName(), shortName);
  EXPECT_EQ(infra::GetShortHostName(), shortName);  // cached
  // The tool's trailing newline must not survive in the result.
  EXPECT_EQ(infra::GetShortHostName().find('\n'), std::string::npos);
}

TEST(SystemInfo, Executable) {
  char target[4096] = {0};
  ASSERT_GT(readlink("/proc/self/exe", target, sizeof(target) - 1), 0);
  const std::string path = target;
  // getExecutablePath is the directory part of /proc/self/exe, and getExecutableDirectory returns
  // the same.
  EXPECT_EQ(infra::getExecutablePath(), path.substr(0, path.rfind('/')));
  EXPECT_EQ(infra::getExecutableDirectory(), infra::getExecutablePath());
  EXPECT_EQ(infra::getExecutableName(), "infra_linux_system_queries_test");
  EXPECT_EQ(internal::ExecutableDirOf("/opt/x/bin/tool"), "/opt/x/bin");
  EXPECT_EQ(internal::ExecutableNameOf("/opt/x/bin/tool"), "tool");
  // With no slash, both helpers return the whole input.
  EXPECT_EQ(internal::ExecutableDirOf("tool"), "tool");
  EXPECT_EQ(internal::ExecutableNameOf("tool"), "tool");
}

// Sets or unsets an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    // An unset variable leaves m_old empty, so the destructor unsets the variable instead of
    // setting it to an empty value.
    if (const char* old = std::getenv(name)) m_old = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (m_old) {
      setenv(m_name.c_str(), m_old->c_str(), 1);
    } else {
      unsetenv(m_name.c_str());
    }
  }

 private:
  std::string m_name;
  std::optional<std::string> m_old;
};

TEST(SystemInfo, Users) {
  passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  const std::string me = pw->pw_name;
  EXPECT_EQ(infra::GetUserId(), me);
  struct Case {
    const char* sudoUser;
    const char* logName;
    std::string want;
  };
  // An unset SUDO_USER gives the effective user's name, and a nonempty SUDO_USER gives itself. An
  // empty SUDO_USER falls to a nonempty LOGNAME, or else to the effective user's name.
  const Case cases[] = {
      {nullptr, "bob", me}, {"alice", "bob", "alice"}, {"", "bob", "bob"}, {"", "", me}, {"", nullptr, me},
  };
  for (const Case& c : cases) {
    ScopedEnv sudo("SUDO_USER", c.sudoUser);
    ScopedEnv log("LOGNAME", c.logName);
    EXPECT_EQ(infra::GetRealUserId(), c.want);
  }
}

TEST(SystemInfo, Signals) {
  // Names must be exact upper-case spellings with the SIG prefix, and an alias maps to the same
  // number as its main name; names not recognized give -1.
  const std::pair<const char*, int> cases[] = {
      {"SIGHUP", 1},   {"SIGABRT", 6},  {"SIGIOT", 6},   {"SIGKILL", 9}, {"SIGTERM", 15}, {"SIGCONT", 18},
      {"SIGIO", 29},   {"SIGURG", 23},  {"sigint", -1},  {"INT", -1},    {"", -1},        {"SIGSYS", -1},
  };
  for (const auto& [name, number] : cases) EXPECT_EQ(infra::GetSignalFromName(name), number) << name;
  EXPECT_EQ(infra::GetSignalFromName(nullptr), -1);
  // Signal 0 sends nothing and only checks that the target process can be signalled, so an
  // existing pid gives 0 and an unusable one gives -1.
  EXPECT_EQ(infra::Kill(getpid(), 0), 0);
  EXPECT_EQ(infra::Kill(-999999, 0), -1);
}

TEST(SystemInfo, ServiceCommandRunsWithoutShell) {
  testing::internal::CaptureStdout();
  // A name with shell syntax reaches the tool as one argument; nothing else runs.
  const bool ok = infra::ServiceCommand("runfold-no-such-service;touch /tmp/runfold_injected", "status");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(access("/tmp/runfold_injected", F_OK), 0);
  // A true result prints nothing, while a false one must come with the popen failure line on
  // stdout.
  if (ok) {
    EXPECT_EQ(out, "");
  } else {
    EXPECT_EQ(out.rfind("  popen failed: ", 0), 0u) << out;
  }
}

}  // namespace
