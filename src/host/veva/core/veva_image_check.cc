/*
 * Checks image files and their folders for ownership and write permission, reads files whole, and
 * parses .bit files. BitFile scans the bytes once at construction for the user-id key and the sync
 * word, and keeps the offset just after the sync word. ForEachPortWord then replays the data from
 * that offset as bit-swapped words.
 */
#include "veva/core/veva_image_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "veva/public/veva_error.h"

namespace veva {
namespace {

constexpr char kUserIdKey[] = ";UserID=";
constexpr std::size_t kUserIdKeyLength = sizeof(kUserIdKey) - 1;
constexpr std::size_t kUserIdDigits = 8;

void CheckSafelyOwned(const std::string& path, const char* what, Site site) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;  // the open reports a missing file
  const bool owner = st.st_uid == 0 || st.st_uid == ::geteuid();
  if (owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return;
  veva_fail(site, "Refusing ", what, " ", path,
            ": it must be owned by root or the running user and not writable by group or others");
}

uint8_t ReverseByte(uint8_t b) {
  uint8_t r = 0;
  // Bit i moves to bit 7 - i, so 0x01 becomes 0x80 and 0x03 becomes 0xC0.
  for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r | (((b >> i) & 1u) << (7 - i)));
  return r;
}

}  // namespace

void CheckImageFile(const std::string& path, Site site) {
  // The folder is everything before the last slash: "a/b/x.bit" checks "a/b", "/x.bit" checks "/",
  // and "x.bit" checks ".".
  const std::size_t slash = path.rfind('/');
  CheckSafelyOwned(slash == std::string::npos ? std::string(".") : (slash == 0 ? "/" : path.substr(0, slash)),
                   "bitstream folder", site);
  CheckSafelyOwned(path, "bitstream file", site);
}

bool ReadImageFile(const std::string& path, Site site, std::vector<uint8_t>& bytes) {
  CheckImageFile(path, site);
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  if (file.bad()) {
    // A stream failure need not set errno, so EIO gives callers who read errno a cause.
    if (errno == 0) errno = EIO;
    return false;
  }
  return true;
}

BitFile::BitFile(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {
  bool keyFound = false;
  uint32_t rolling = 0;
  for (std::size_t i = 0; i < m_bytes.size(); ++i) {
    // The key ends at byte i - 1, so the digits start at byte i. A key too close to the end yields
    // fewer than 8 digits.
    if (!keyFound && i > kUserIdKeyLength &&
        std::memcmp(&m_bytes[i - kUserIdKeyLength], kUserIdKey, kUserIdKeyLength) == 0) {
      keyFound = true;
      for (std::size_t k = 0; k < kUserIdDigits && i + k < m_bytes.size(); ++k) {
        m_userId = m_userId << 4 | static_cast<uint32_t>(m_bytes[i + k] - '0');
      }
    }
    // Holds the last four bytes read, the oldest highest. The scan stops at the byte that
    // completes the sync word, so a key after it is never seen.
    rolling = rolling << 8 | m_bytes[i];
    if (rolling == kSyncWord) {
      m_synced = true;
      m_dataStart = i + 1;
      return;
    }
  }
}

std::size_t BitFile::ForEachPortWord(const std::function<void(uint32_t)>& write) const {
  if (!m_synced) return 0;
  write(SwapBits(kSyncWord));
  std::size_t count = 1;
  std::size_t i = m_dataStart;
  for (; i + 4 <= m_bytes.size(); i += 4) {
    const uint32_t word = static_cast<uint32_t>(m_bytes[i]) << 24 | static_cast<uint32_t>(m_bytes[i + 1]) << 16 |
                          static_cast<uint32_t>(m_bytes[i + 2]) << 8 | m_bytes[i + 3];
    write(SwapBits(word));
    ++count;
  }
  uint32_t last = 0;
  // One to three leftover bytes form one value, high byte first: bytes 01 02 give 0x0102.
  for (; i < m_bytes.size(); ++i) last = last << 8 | m_bytes[i];
  if (last != 0) {
    write(SwapBits(last));
    ++count;
  }
  return count;
}

uint32_t BitFile::SwapBits(uint32_t word) {
  uint32_t out = 0;
  for (int byte = 0; byte < 4; ++byte) {
    out |= static_cast<uint32_t>(ReverseByte(static_cast<uint8_t>(word >> (8 * byte)))) << (8 * byte);
  }
  return out;
}

}  // namespace veva
