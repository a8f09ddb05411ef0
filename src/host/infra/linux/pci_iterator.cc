/*
 * Walks a sysfs PCI directory one entry at a time. Next opens the listing lazily and keeps it in
 * m_dir between calls; for each entry it calls ReadDevice and then MatchDevice, which checks
 * against the pairs added by Select. ReadDevice combines three sources: vendor, device and
 * numa_node text files read through ReadSys, the binary config file read with pread for the header
 * type and BAR0, and the entry's own name parsed as domain:bus:device.function. A failure prints a
 * line on standard output and skips the entry; Stop closes the listing so the next Next starts
 * over.
 */
#include "infra/linux/pci_iterator.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

namespace infra {

const std::string PCIDEV_ROOT = "/sys/bus/pci/devices";

namespace {

// Type-0 configuration header fields.
constexpr off_t kHeaderTypeOffset = 14;
// Eight bytes are read from here, covering BAR0 and BAR1, so the upper half of a 64-bit BAR comes
// with it.
constexpr off_t kBar0Offset = 16;
// Header type without the multi-function bit 7; 0 is an endpoint.
constexpr uint8_t kHeaderLayoutMask = 0x7f;
// BAR bits 2:1 give the memory type; 00 is a 32-bit BAR.
constexpr uint64_t kBarTypeMask = 0x6;
// The low four bits of a memory BAR are flag bits, not address bits.
constexpr uint64_t kBarAddressMask = ~uint64_t{0xf};
// The function field is parsed in decimal with this upper bound.
constexpr unsigned kMaxFunction = 15;

// Closes the config file on every way out.
class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }

 private:
  int m_fd;
};

// Reads a number at text[*pos] (hexadecimal or decimal), at most `limit`.
// The first character must be a digit of the base.
bool ParseNumber(const std::string& text, size_t* pos, int base, uint64_t limit, uint64_t* out) {
  auto digit = [base](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  size_t p = *pos;
  if (p >= text.size() || digit(text[p]) < 0) return false;
  uint64_t value = 0;
  for (; p < text.size() && digit(text[p]) >= 0; ++p) {
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit(text[p]));
    // The limit is checked after every digit, so the value never grows far past it; "10000"
    // against 0xFFFF fails at the fifth digit, and *pos is left unchanged on failure.
    if (value > limit) return false;
  }
  *pos = p;
  *out = value;
  return true;
}

// The separator is optional; without it the next number starts right away.
void SkipSeparator(const std::string& text, size_t* pos, char sep) {
  if (*pos < text.size() && text[*pos] == sep) ++*pos;
}

}  // namespace

PciIterator::PciIterator(std::string root) : m_root(std::move(root)) {}

PciIterator::~PciIterator() { Stop(); }

bool PciIterator::Select(uint16_t vendor, uint16_t device) {
  // Duplicate pairs are kept; they only repeat a match.
  m_filter.emplace_back(vendor, device);
  return true;
}

bool PciIterator::MatchDevice(uint16_t vendor, uint16_t device) const {
  for (const auto& f : m_filter) {
    // kAnyId in either half of a pair matches any value.
    if ((f.first == kAnyId || f.first == vendor) && (f.second == kAnyId || f.second == device)) return true;
  }
  return false;
}

void PciIterator::Stop() {
  if (m_dir != nullptr) closedir(m_dir);
  m_dir = nullptr;
}

bool PciIterator::Next(pcidev_t& record) {
  if (m_dir == nullptr) {
    // The listing is opened on the first Next and reopened after Stop, which restarts the walk.
    m_dir = opendir(m_root.c_str());
    if (m_dir == nullptr) return false;
  }
  while (const dirent* entry = readdir(m_dir)) {
    m_entry = entry->d_name;
    // Skips "." and ".." and any other hidden entry.
    if (m_entry.empty() || m_entry[0] == '.') continue;
    // ReadDevice writes into record even for devices that are then filtered out, or whose read
    // fails partway.
    if (ReadDevice(m_entry, record) && MatchDevice(record.vendor, record.device)) return true;
  }
  return false;
}

bool PciIterator::ReadSys(const std::string& path, uint32_t& value) {
  std::ifstream in(path);
  if (!in) {
    std::cout << "ReadSys to " << path << " failed: " << std::strerror(errno) << "\n";
    return false;
  }
  std::string word;
  in >> word;
  if (word.empty()) {
    std::cout << "ReadSys to " << path << " failed: no data found\n";
    return false;
  }
  unsigned long long n;
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    // "0x8086" parses as hexadecimal 8086, which is 32902; a word with no leading digit makes
    // stoull throw.
    n = std::stoull(word.substr(2), nullptr, 16);
  } else {
    n = std::stoull(word, nullptr, 10);
  }
  value = static_cast<uint32_t>(n);
  return true;
}

bool PciIterator::ReadDevice(const std::string& name, pcidev_t& record) {
  const std::string dir = m_root + "/" + name;
  const std::string configPath = dir + "/config";
  // The config file is opened first, so an entry without one is skipped before any other file is
  // read.
  Fd config(open(configPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (config.get() < 0) {
    std::cout << "Error reading device " << configPath << ": " << std::strerror(errno) << "\n";
    return false;
  }
  uint32_t id = 0;
  if (!ReadSys(dir + "/vendor", id)) {
    std::cout << "Error reading the vendor id from " << dir << "/vendor\n";
    return false;
  }
  record.vendor = static_cast<uint16_t>(id);
  if (!ReadSys(dir + "/device", id)) {
    std::cout << "Error reading the device id from " << dir << "/device\n";
    return false;
  }
  record.device = static_cast<uint16_t>(id);

  uint8_t headerType = 0;
  if (pread(config.get(), &headerType, 1, kHeaderTypeOffset) != 1) {
    std::cout << "Error reading device " << configPath << ": short configuration space\n";
    return false;
  }
  // Bit 7 only marks a multi-function device: 0x80 still passes as an endpoint, while 0x01 (a
  // bridge) is skipped with no message.
  if ((headerType & kHeaderLayoutMask) != 0) return false;
  uint64_t bar = 0;
  if (pread(config.get(), &bar, sizeof bar, kBar0Offset) != static_cast<ssize_t>(sizeof bar)) {
    std::cout << "Error reading device " << configPath << ": short configuration space\n";
    return false;
  }
  // Type 00 is a 32-bit BAR, so the BAR1 half is dropped. For 0x00000001fe00000c the type bits
  // give 4 (64-bit), and masking yields 0x1fe000000.
  if ((bar & kBarTypeMask) == 0) bar &= 0xffffffffULL;
  record.bar0 = bar & kBarAddressMask;

  size_t pos = 0;
  uint64_t value = 0;
  const char* failure = nullptr;
  // "0000:3b:00.1" yields module 0, bus 0x3b, dev 0 and func 1; the nesting reports only the first
  // field that fails.
  if (!ParseNumber(name, &pos, 16, 0xFFFF, &value)) {
    failure = "unable to extract PCI module from '";
  } else {
    record.module = static_cast<uint16_t>(value);
    SkipSeparator(name, &pos, ':');
    if (!ParseNumber(name, &pos, 16, 0xFF, &value)) {
      failure = "unable to extract PCI bus from '";
    } else {
      record.bus = static_cast<uint8_t>(value);
      SkipSeparator(name, &pos, ':');
      if (!ParseNumber(name, &pos, 16, 0xFF, &value)) {
        failure = "unable to extract PCI device from '";
      } else {
        record.dev = static_cast<uint8_t>(value);
        SkipSeparator(name, &pos, '.');
        if (!ParseNumber(name, &pos, 10, kMaxFunction, &value)) {
          failure = "unable to extract PCI function from '";
        } else {
          record.func = static_cast<uint8_t>(value);
        }
      }
    }
  }
  // Fields parsed before the failure stay in record.
  if (failure != nullptr) {
    std::cout << failure << name << "'\n";
    return false;
  }
  uint32_t numa = 0;
  if (!ReadSys(dir + "/numa_node", numa)) {
    std::cout << "unable to read PCI numa node from '" << dir << "/numa_node'\n";
    return false;
  }
  // A numa_node of "-1" parses through stoull's negation to all ones, so the low 8 bits give 0xFF,
  // the no-node value.
  record.numa = static_cast<uint8_t>(numa);
  return true;
}

}  // namespace infra
