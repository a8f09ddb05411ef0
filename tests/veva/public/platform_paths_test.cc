/*
 * Checks that PlatformPaths gives fixed host paths by default and that
 * ScopedPlatformRootForTesting puts a test root in front of every one of them. That root nests, is
 * restored when the scope ends, and is shared by the infra proc, sys and dev queries; roots that
 * are not existing absolute folders are refused. The second half checks host sources for path
 * literals. StringLiterals pulls the double-quoted literals out of source text, IsPlatformPath
 * keeps those under a system root folder, CollectSources gathers .cc and .h files, and
 * ScanForPathLiterals combines them. Two tests prove the scan on a sample text and on a planted
 * tree before it runs on HOST_SOURCE_DIR.
 */
#include "veva/public/platform_paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infra/linux/memory_info.h"
#include "infra/linux/system_roots.h"
#include "support/test_support.h"
#include "veva/veva_test_support.h"

#ifndef HOST_SOURCE_DIR
#error "HOST_SOURCE_DIR must name the folder of the host program sources"
#endif

namespace {

using veva::PlatformPaths;

// One path as PlatformPaths builds it, next to the path expected with no test root.
struct PathCase {
  std::string path;
  std::string expected;
};

// Takes the instance as an argument so the same table serves both tests: with a root set, each
// expected value gets the root put in front of it. PciDeviceDir(0x1a, 0x3b, 0, 7) shows the
// padding: four hex digits of domain, two of bus, two of device, one of function.
std::vector<PathCase> AllPaths(const PlatformPaths& p) {
  return {
      {p.BoardInfoDir(3), "/proc/VARDEX3"},
      {p.BoardInfoFile(0), "/proc/VARDEX0/pciid"},
      {p.DriverPoolDir(1), "/sys/kernel/VARDEX/pool1"},
      {p.DriverPoolFile(0, "version"), "/sys/kernel/VARDEX/pool0/version"},
      {p.DmaDeviceProcDir(2), "/proc/DMAD2"},
      {p.KernelModules(), "/proc/modules"},
      {p.Mounts(), "/proc/mounts"},
      {p.PciDevicesDir(), "/sys/bus/pci/devices"},
      {p.PciDeviceDir(0x1a, 0x3b, 0, 7), "/sys/bus/pci/devices/001a:3b:00.7"},
      {p.PciRescanFile(), "/sys/bus/pci/rescan"},
      {p.BitstreamDir(), "/opt/talvek/bitstream/"},
      {p.XrtLibDir(), "/opt/xilinx/xrt/lib"},
      {p.XrtAzurePlugin(), "/opt/xilinx/xrt/lib/libazure_mpd_plugin.so"},
      {p.CalibrationDir(), "/run/vardex/"},
      {p.DispatcherPidFile(), "/var/run/vardex/vardexd.pid"},
      {p.SharedMemoryDir(), "/dev/shm"},
      {p.VfioDir(), "/dev/vfio"},
      {p.CpuCacheFile(5, 3, "size"), "/sys/devices/system/cpu/cpu5/cache/index3/size"},
      {p.Under("/mnt/huge"), "/mnt/huge"},
  };
}

TEST(PlatformPaths, DefaultsAreTheHostsOwnPaths) {
  EXPECT_EQ(PlatformPaths::Instance().Root(), "");
  for (const PathCase& c : AllPaths(PlatformPaths::Instance())) EXPECT_EQ(c.path, c.expected);
}

TEST(PlatformPaths, TestRootPrefixesEveryPathAndIsRestored) {
  runfold_test::TempDir outer, inner;
  {
    // A trailing slash does not double the separator.
    veva::ScopedPlatformRootForTesting scope(outer.path() + "/");
    // Every path becomes the outer folder followed by the default, for example outer +
    // "/proc/VARDEX3".
    for (const PathCase& c : AllPaths(PlatformPaths::Instance())) EXPECT_EQ(c.path, outer.path() + c.expected);
    {
      // The inner scope replaces the outer root while it lives; it does not stack on top of it.
      veva::ScopedPlatformRootForTesting nested(inner.path());
      EXPECT_EQ(PlatformPaths::Instance().BoardInfoFile(1), inner.path() + "/proc/VARDEX1/pciid");
    }
    // The outer root comes back without the trailing slash it was given, so the slash is dropped
    // when the root is stored.
    EXPECT_EQ(PlatformPaths::Instance().Root(), outer.path());
  }
  EXPECT_EQ(PlatformPaths::Instance().Root(), "");
}

TEST(PlatformPaths, InfrastructureQueriesReadTheSameFakeTree) {
  // The host roots are saved first so the end of the test can prove that the scope put them back.
  const std::string hostProc = infra::ProcRoot(), hostSys = infra::SysRoot(), hostDev = infra::DevRoot();
  runfold_test::TempDir tmp;
  ::mkdir(tmp.file("proc").c_str(), 0755);
  // The fake mounts line gives the mount point as the second field and the options as the fourth;
  // GetHugePageRootInfo must return exactly those two.
  runfold_test::WriteFile(tmp.file("proc/mounts"), "none /mnt/fakehuge hugetlbfs rw,pagesize=2M 0 0\n");
  {
    veva::ScopedPlatformRootForTesting scope(tmp.path());
    EXPECT_EQ(PlatformPaths::Instance().Mounts(), tmp.file("proc/mounts"));
    std::string mount, options;
    ASSERT_TRUE(infra::GetHugePageRootInfo(mount, options));
    EXPECT_EQ(mount, "/mnt/fakehuge");
    EXPECT_EQ(options, "rw,pagesize=2M");
    // sys and dev were never created under tmp, so these roots are built from the path text alone,
    // not from what exists on disk.
    EXPECT_EQ(infra::SysRoot(), tmp.file("sys"));
    EXPECT_EQ(infra::DevRoot(), tmp.file("dev"));
  }
  EXPECT_EQ(infra::ProcRoot(), hostProc);
  EXPECT_EQ(infra::SysRoot(), hostSys);
  EXPECT_EQ(infra::DevRoot(), hostDev);
}

TEST(PlatformPaths, RootMustBeAnExistingAbsoluteFolder) {
  runfold_test::TempDir tmp;
  runfold_test::WriteFile(tmp.file("plain"), "x");
  // Four refusals in turn: empty, relative, a missing folder, and a plain file that is not a
  // folder.
  for (const std::string& bad : {std::string(""), std::string("relative/dir"), tmp.file("missing"), tmp.file("plain")}) {
    veva_test::ExpectVevaError([&] { veva::ScopedPlatformRootForTesting scope(bad); },
                               "src/host/veva/public/platform_paths", "' is not an existing absolute directory");
    // A constructor that throws leaves the root as it was, so a later test does not inherit a bad
    // root.
    EXPECT_EQ(PlatformPaths::Instance().Root(), "") << bad;
  }
}

// String literals of C++ source text, comments left out.
std::vector<std::string> StringLiterals(const std::string& src) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < src.size()) {
    // For a line comment, skip to the newline; the final else branch then steps past it. With no
    // newline left, the scan ends.
    if (src.compare(i, 2, "//") == 0) {
      i = src.find('\n', i);
      if (i == std::string::npos) break;
    } else if (src.compare(i, 2, "/*") == 0) {
      // An unterminated block comment ends the scan.
      i = src.find("*/", i + 2);
      if (i == std::string::npos) break;
      i += 2;
    } else if (src[i] == '\'' || src[i] == '"') {
      const char quote = src[i++];
      std::string text;
      while (i < src.size() && src[i] != quote) {
        // A backslash copies itself and the next character, so \" does not end the literal. The
        // text keeps the backslash, so "esc\"/dev/x" yields esc\"/dev/x, which does not start with
        // /dev.
        if (src[i] == '\\' && i + 1 < src.size()) text += src[i++];
        text += src[i++];
      }
      ++i;
      // Only double-quoted text is returned; character literals are dropped.
      if (quote == '"') out.push_back(text);
    } else {
      ++i;
    }
  }
  return out;
}

// A root matches only at a path component boundary: "/proc" and "/proc/1" match, "/process" does
// not.
bool IsPlatformPath(const std::string& literal) {
  for (const char* root : {"/proc", "/sys", "/dev", "/opt", "/run", "/var", "/etc", "/mnt", "/tmp", "/usr"}) {
    const std::string r = root;
    if (literal.compare(0, r.size(), r) == 0 && (literal.size() == r.size() || literal[r.size()] == '/')) return true;
  }
  return false;
}

bool EndsWith(const std::string& name, const std::string& suffix) {
  return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Walks folders recursively. stat follows links, entries that stat cannot read are skipped, and
// readdir order is unspecified. If the ASSERT fails, only this void function returns.
void CollectSources(const std::string& dir, std::vector<std::string>& files) {
  DIR* d = ::opendir(dir.c_str());
  ASSERT_NE(d, nullptr) << dir;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      CollectSources(path, files);
    } else if (EndsWith(name, ".cc") || EndsWith(name, ".h")) {
      files.push_back(path);
    }
  }
  ::closedir(d);
}

TEST(PlatformPaths, TheScanFindsPathLiteralsOutsideComments) {
  const std::string sample =
      "// \"/proc/in_a_comment\"\n/* \"/sys/too\" */\n"
      "const char* a = \"/proc/VARDEX\"; const char* b = \"/opt/talvek/bitstream/\";\n"
      "const char* c = \"/process\"; char q = '\"'; const char* d = \"esc\\\"/dev/x\";\n";
  std::vector<std::string> found;
  for (const std::string& l : StringLiterals(sample)) {
    if (IsPlatformPath(l)) found.push_back(l);
  }
  // Both comment literals, "/process" and the escaped "/dev/x" are left out, and so is the '"'
  // character literal.
  EXPECT_THAT(found, testing::ElementsAre("/proc/VARDEX", "/opt/talvek/bitstream/"));
}

// The folders whose sources must ask PlatformPaths: the hardware layer, and
// the dispatcher daemon and the API service once they exist.
const char* const kScannedFolders[] = {"veva", "vardexd", "vapi"};

// "<file> spells \"<literal>\"" for every platform path literal of the
// scanned folders under `hostDir` (a missing folder has nothing to find),
// except in the paths unit itself.
std::vector<std::string> ScanForPathLiterals(const std::string& hostDir) {
  std::vector<std::string> found;
  const std::string pathsUnit = hostDir + "/veva/public/platform_paths.cc";
  for (const char* folder : kScannedFolders) {
    const std::string dir = hostDir + "/" + folder;
    struct stat st;
    // A scanned folder that does not exist adds nothing.
    if (::stat(dir.c_str(), &st) != 0) continue;
    std::vector<std::string> files;
    CollectSources(dir, files);
    for (const std::string& file : files) {
      // This is an exact text comparison. It matches because both paths are built from the same
      // hostDir with "/" joins.
      if (file == pathsUnit) continue;
      std::ifstream in(file);
      std::stringstream text;
      text << in.rdbuf();
      for (const std::string& literal : StringLiterals(text.str())) {
        if (IsPlatformPath(literal)) found.push_back(file + " spells \"" + literal + "\"");
      }
    }
  }
  return found;
}

TEST(PlatformPaths, TheScanFlagsALiteralPlantedInEachFolder) {
  const struct {
    const char* file;
    const char* literal;
  } planted[] = {{"veva/sim_board/x.cc", "/tmp/card"}, {"vardexd/d.h", "/usr/lib/x"}, {"vapi/sub/a.cc", "/proc/1"}};
  runfold_test::TempDir host;
  std::vector<std::string> expected;
  for (const auto& p : planted) {
    const std::string path = host.file(p.file);
    // Creates each folder above the file in turn, starting after the temp folder's own path. For
    // veva/sim_board/x.cc that is host/veva, then host/veva/sim_board; mkdir on an existing folder
    // just fails.
    for (std::size_t slash = host.path().size() + 1; (slash = path.find('/', slash)) != std::string::npos; ++slash) {
      ::mkdir(path.substr(0, slash).c_str(), 0755);
    }
    runfold_test::WriteFile(path, std::string("const char* k = \"") + p.literal + "\";\n");
    expected.push_back(path + " spells \"" + p.literal + "\"");
  }
  // The paths unit may spell them.
  ::mkdir(host.file("veva/public").c_str(), 0755);
  // The "/proc" in the paths unit must not appear in the result.
  runfold_test::WriteFile(host.file("veva/public/platform_paths.cc"), "const char* k = \"/proc\";\n");
  // readdir order varies, so the match ignores order.
  EXPECT_THAT(ScanForPathLiterals(host.path()), testing::UnorderedElementsAreArray(expected));
}

TEST(PlatformPaths, NoHostSourceSpellsAPlatformPathOutsideThePathsUnit) {
  std::vector<std::string> files;
  CollectSources(std::string(HOST_SOURCE_DIR) + "/veva", files);
  // Finding more than five files proves the source tree was reached, so an empty scan result is
  // not vacuous.
  ASSERT_GT(files.size(), 5u);
  EXPECT_THAT(ScanForPathLiterals(HOST_SOURCE_DIR), testing::IsEmpty());
}

}  // namespace
