#include "veva/internal/system_bridge.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <xrt/xrt.h>

#include "veva/public/platform_paths.h"

namespace veva {
namespace system_bridge {

namespace {

// A pid file holds a decimal process id; more than this is never read.
constexpr std::size_t kPidFileReadLimit = 100;

std::atomic<XrtProbe> g_probeOverride{nullptr};

// One hexadecimal id from a sysfs attribute file ("0x10ee\n").
bool ReadHexId(const std::string& path, uint16_t& value) {
  std::ifstream in(path);
  std::string word;
  if (!(in >> word)) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(word.c_str(), &end, 16);
  if (end == word.c_str() || *end != '\0' || errno == ERANGE || v > 0xFFFF) return false;
  value = static_cast<uint16_t>(v);
  return true;
}

// "dddd:bb:ss.f" into the function's bus address.
bool ParseAddress(const std::string& name, PciFunction& f) {
  unsigned domain = 0, bus = 0, slot = 0, function = 0;
  int used = 0;
  if (std::sscanf(name.c_str(), "%x:%x:%x.%u%n", &domain, &bus, &slot, &function, &used) != 4) return false;
  if (static_cast<std::size_t>(used) != name.size() || domain > 0xFFFF || bus > 0xFF || slot > 0xFF ||
      function > 15) {
    return false;
  }
  f.domain = static_cast<uint16_t>(domain);
  f.bus = static_cast<uint8_t>(bus);
  f.slot = static_cast<uint8_t>(slot);
  f.function = static_cast<uint8_t>(function);
  return true;
}

}  // namespace

bool ReadPidFile(const std::string& path, int& pid) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  char text[kPidFileReadLimit + 1] = {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ssize_t got = 0;
  if (fd >= 0) {
    got = ::read(fd, text, kPidFileReadLimit);
    ::close(fd);
  }
  text[got > 0 ? got : 0] = '\0';
  pid = static_cast<int>(std::strtol(text, nullptr, 10));
  return pid != 0;
}

std::vector<PciFunction> FindPciFunctions(uint16_t vendor, uint16_t device) {
  std::vector<PciFunction> found;
  const std::string root = PlatformPaths::Instance().PciDevicesDir();
  DIR* dir = ::opendir(root.c_str());
  if (!dir) return found;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.empty() || name[0] == '.') continue;
    PciFunction f;
    if (!ReadHexId(root + "/" + name + "/vendor", f.vendor) || !ReadHexId(root + "/" + name + "/device", f.device)) {
      continue;
    }
    if (f.vendor != vendor || f.device != device || !ParseAddress(name, f)) continue;
    found.push_back(f);
  }
  ::closedir(dir);
  return found;
}

unsigned XrtDeviceCount() {
  if (const XrtProbe probe = g_probeOverride.load()) return probe();
  return xclProbe();
}

XrtProbe SetXrtProbeForTesting(XrtProbe probe) { return g_probeOverride.exchange(probe); }

}  // namespace system_bridge
}  // namespace veva
