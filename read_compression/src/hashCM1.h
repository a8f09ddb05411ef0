// hashCM1: the flat open-addressing table behind the k-mer index. A cell is
// five bytes, a one-byte tag of the key and a u32 value (0 = empty); keys
// are not stored, so a lookup may answer another key's value when both
// share a probe chain and a tag (callers verify every answer).
//
// The table is either owned (built, or read from a stream) or borrowed from
// an index image in memory (load_data), which must stay mapped while the
// table is used. load_data and load check the image before using it: magic
// and version (or the older layout), a power-of-two capacity with its mask,
// the cell size, and the image size against the cells it announces; a bad
// image is refused and the table is left empty.
//
// Building is single-threaded; lookups are read-only and thread-safe.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>

namespace read_compression {

// Index file header (little-endian): magic 0x3511, version 2, reserved,
// k-mer size, sampling mask, repeat limit, capacity, mask, cell size, key
// count; cells from byte 48. The older layout (no magic) has capacity, mask,
// cell size and key count, cells from byte 28, and k-mer size 16.
constexpr uint16_t kIndexMagic = 13585;
constexpr uint16_t kIndexVersion = 2;
constexpr uint64_t kIndexHeaderBytes = 48;
constexpr uint64_t kIndexOldHeaderBytes = 28;
constexpr int32_t kIndexCellSize = 5;
constexpr uint32_t kOldLayoutKmerSize = 16;
constexpr uint32_t kDefaultKmerFilter = 7;
constexpr uint32_t kDefaultMaxOccurrences = 40;

[[nodiscard]] uint64_t hashMix(uint64_t input);
// Sampling hash: the 64-bit MurmurHash3 finaliser; the second argument is
// not used.
[[nodiscard]] uint64_t hash1(uint64_t key, uint64_t unused = 0);
[[nodiscard]] uint64_t oahash64(uint64_t x);

class hashCM1 {
 public:
  explicit hashCM1(uint64_t requestedCapacity);
  hashCM1(const hashCM1&) = delete;
  hashCM1& operator=(const hashCM1&) = delete;

  // Adds (key, value); a cell with the same tag is overwritten. False when
  // the table is full (the caller reports it).
  [[nodiscard]] bool insert(uint64_t key, uint32_t value);
  [[nodiscard]] bool insertNewKey(uint64_t key, uint32_t value);
  [[nodiscard]] bool get(uint64_t key, uint32_t* value) const;

  // Writes the index file; false when the stream fails.
  [[nodiscard]] bool save(std::ostream& out) const;
  // Reads an index file; false (table left empty) on a bad or short file.
  [[nodiscard]] bool load(std::istream& in);
  // Attaches a whole index file image of `size` bytes; false when the image
  // is not a valid index.
  [[nodiscard]] bool load_data(const uint8_t* image, uint64_t size);
  [[nodiscard]] float load_factor() const;

  [[nodiscard]] uint64_t capacity() const { return capacity_; }
  [[nodiscard]] uint64_t keyCount() const { return keyCount_; }
  [[nodiscard]] uint32_t kmerSize() const { return kmerSize_; }
  void setKmerSize(uint32_t k) { kmerSize_ = k; }

 private:
  [[nodiscard]] uint8_t* cell(uint64_t slot) const { return cells_ + slot * kIndexCellSize; }
  void empty();

  std::unique_ptr<uint8_t[]> owned_;
  uint8_t* cells_ = nullptr;
  uint64_t capacity_ = 0;
  uint64_t mask_ = 0;
  uint64_t keyCount_ = 0;
  bool imageBacked_ = false;
  uint32_t kmerSize_ = 22;
  uint32_t kmerFilter_ = kDefaultKmerFilter;
  uint32_t maxOccurrences_ = kDefaultMaxOccurrences;
};

}  // namespace read_compression
