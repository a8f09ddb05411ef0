// What the board families share about image files: the check every image
// file passes before a family loads it, and the reader of .bit files whose
// configuration words a family pushes into its card's configuration port.
//
// The check: the file and its folder must be owned by root or the running
// user and be writable by neither group nor others, so that no other user
// can swap the image the card is about to run.
//
// A .bit file: any header bytes, in which the text ";UserID=" is followed by
// the 8 characters of the image's user id; later the sync word AA 99 55 66;
// after it the configuration data as big-endian 32-bit words. The key is
// looked for only once more than 8 bytes came before the current byte, and
// only until it is found. Each user-id character adds its value minus '0' as
// one hexadecimal digit, so the decimal digits "01230456" read as 0x1230456;
// a file without the key has user id 0. Everything after the sync word is
// configuration data, even a second sync word.
//
// Thread-safety: free functions and an immutable reader; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "veva/internal/error_sites.h"

namespace veva {

// Fails at `site` with "Refusing bitstream folder|file <path>: it must be
// owned by root or the running user and not writable by group or others".
// A path that does not exist passes (opening it reports that).
void CheckImageFile(const std::string& path, Site site);

// Reads the whole file after CheckImageFile(path, site) (which may fail):
// false, with errno set, when it cannot be opened or read.
[[nodiscard]] bool ReadImageFile(const std::string& path, Site site, std::vector<uint8_t>& bytes);

class BitFile {
 public:
  static constexpr uint32_t kSyncWord = 0xAA995566u;

  // Scans the bytes for the user id and the sync word.
  explicit BitFile(std::vector<uint8_t> bytes);

  [[nodiscard]] bool Synced() const { return m_synced; }
  [[nodiscard]] uint32_t UserId() const { return m_userId; }
  // Gives the words for the configuration port, each through SwapBits: the
  // sync word, every complete word after it, and a trailing group of one to
  // three bytes as one more word when its value is not 0. Returns how many
  // were given (0 when the file has no sync word).
  std::size_t ForEachPortWord(const std::function<void(uint32_t)>& write) const;

  // Reverses the bit order inside each of the four bytes; the bytes keep
  // their places (0x01020304 becomes 0x8040C020).
  [[nodiscard]] static uint32_t SwapBits(uint32_t word);

 private:
  std::vector<uint8_t> m_bytes;
  bool m_synced = false;
  uint32_t m_userId = 0;
  // First byte after the sync word.
  std::size_t m_dataStart = 0;
};

}  // namespace veva
