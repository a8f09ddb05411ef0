/*
 * Implements the k-mer index table: three mixing hashes, a linear-probing table of five-byte
 * cells, and the reading and writing of the index file format. insert, insertNewKey and get all
 * take the start slot from hashMix(key) masked to the capacity and the tag from hashMix of a
 * transformed key, then walk the same probe chain, so a table can only be read back with these
 * same derivations. parseHeader is the one check used by both load (stream) and load_data (memory
 * image). Every failure path calls empty(), which leaves a table on which every lookup returns
 * false.
 */
#include "read_compression/src/hashCM1.h"

#include <cstdio>
#include <cstring>
#include <istream>
#include <ostream>
#include <vector>

#include "read_compression/src/globalContext.h"

namespace read_compression {

namespace {

constexpr uint8_t kTagMask = 255;
// Constants of the tag's input transform.
constexpr uint64_t kTagOffset = 4096;
constexpr uint64_t kTagXor = 258;
// Largest k-mer size whose value and mask fit 64 bits.
constexpr uint32_t kMaxKmerSize = 31;

template <typename T>
T readLE(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void writeLE(std::ostream& out, T v) {
  out.write(reinterpret_cast<const char*>(&v), sizeof v);
}

// Returns the smallest power of two not below n, so the mask can be capacity - 1: 10 gives 16, and
// 0 or 1 give 1.
uint64_t roundUpPow2(uint64_t n) {
  uint64_t c = 1;
  while (c < n) c <<= 1;
  return c;
}

// filter and maxOcc keep their defaults for the older layout, which does not store them.
struct ParsedHeader {
  uint64_t headerBytes = 0;
  uint32_t kmerSize = 0;
  uint32_t filter = kDefaultKmerFilter;
  uint32_t maxOcc = kDefaultMaxOccurrences;
  uint64_t capacity = 0;
  uint64_t mask = 0;
  uint64_t keyCount = 0;
};

// Reads and checks a header; `available` is the whole file size.
bool parseHeader(const uint8_t* h, uint64_t headerAvailable, uint64_t available, ParsedHeader& out) {
  // headerAvailable can be below 48 for a whole old-layout file, since load reads at most
  // min(size, 48) bytes; two bytes are enough to tell the layouts apart.
  if (headerAvailable < 2) return false;
  int32_t cellSize;
  if (readLE<uint16_t>(h) == kIndexMagic) {
    if (headerAvailable < kIndexHeaderBytes || readLE<uint16_t>(h + 2) != kIndexVersion) return false;
    out.headerBytes = kIndexHeaderBytes;
    out.kmerSize = readLE<uint32_t>(h + 8);
    out.filter = readLE<uint32_t>(h + 12);
    out.maxOcc = readLE<uint32_t>(h + 16);
    out.capacity = readLE<uint64_t>(h + 20);
    out.mask = readLE<uint64_t>(h + 28);
    cellSize = readLE<int32_t>(h + 36);
    out.keyCount = readLE<uint64_t>(h + 40);
  } else {
    if (headerAvailable < kIndexOldHeaderBytes) return false;
    out.headerBytes = kIndexOldHeaderBytes;
    out.kmerSize = kOldLayoutKmerSize;
    out.capacity = readLE<uint64_t>(h);
    out.mask = readLE<uint64_t>(h + 8);
    cellSize = readLE<int32_t>(h + 16);
    out.keyCount = readLE<uint64_t>(h + 20);
  }
  // k must be 1 to 31 so that a k-mer value fits 64 bits, and the stored cell size must equal the
  // one this code reads.
  if (out.kmerSize == 0 || out.kmerSize > kMaxKmerSize || cellSize != kIndexCellSize) return false;
  // The capacity must be a power of two with mask exactly capacity - 1, because probing wraps with
  // & mask_.
  if (out.capacity == 0 || (out.capacity & (out.capacity - 1)) != 0 || out.mask != out.capacity - 1) return false;
  // Comparing by division keeps capacity * 5 from being computed before the capacity is known to
  // fit in the file, so a huge announced capacity cannot wrap around.
  if (available < out.headerBytes || (available - out.headerBytes) / kIndexCellSize < out.capacity) return false;
  // The file must hold exactly the announced cells: capacity 8 in the new layout needs 48 + 8 * 5
  // = 88 bytes.
  return available == out.headerBytes + out.capacity * kIndexCellSize;
}

}  // namespace

uint64_t hashMix(uint64_t input) {
  // Since x starts as ~input, the ~x on the next line is input itself, so this first step adds
  // input to its complement shifted left by 21.
  uint64_t x = ~input;
  x = (~x) + (x << 21);
  x = x ^ (x >> 24);
  x = x + (x << 3) + (x << 8);
  x = x ^ (x >> 14);
  x = x + (x << 2) + (x << 4);
  x = x ^ (x >> 28);
  x = x + (x << 31);
  return x;
}

uint64_t hash1(uint64_t k, uint64_t /*unused*/) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

uint64_t oahash64(uint64_t x) {
  x = x ^ (x >> 14);
  x = (~x) + (x << 18);
  x = x ^ (x >> 31);
  x = x * 21;
  x = x ^ (x >> 11);
  x = x * 65;
  x = x ^ (x >> 22);
  return x;
}

// The capacity is at least 1 from here on, and the zeroed cells all read as free, because value 0
// marks an empty cell.
hashCM1::hashCM1(uint64_t requestedCapacity) {
  capacity_ = roundUpPow2(requestedCapacity);
  mask_ = capacity_ - 1;
  owned_ = std::make_unique<uint8_t[]>(capacity_ * kIndexCellSize);  // zero-filled
  cells_ = owned_.get();
}

// Leaves a zeroed one-cell table with mask 0: every probe stays in slot 0, finds value 0, and get
// returns false. The k-mer size, filter and repeat limit are left as they were.
void hashCM1::empty() {
  owned_ = std::make_unique<uint8_t[]>(kIndexCellSize);
  cells_ = owned_.get();
  capacity_ = 1;
  mask_ = 0;
  keyCount_ = 0;
  imageBacked_ = false;
}

bool hashCM1::insert(uint64_t key, uint32_t value) {
  uint64_t s = hashMix(key) & mask_;
  const uint8_t t = static_cast<uint8_t>(hashMix((key + kTagOffset) ^ kTagXor) & kTagMask);
  // Linear probing that wraps at the end of the table. After capacity probes every cell has been
  // visited, so a table with no free cell and no matching tag returns false.
  for (uint64_t probes = 0; probes < capacity_; ++probes, s = (s + 1) & mask_) {
    uint8_t* c = cell(s);
    if (readLE<uint32_t>(c + 1) == 0 || c[0] == t) {
      c[0] = t;
      std::memcpy(c + 1, &value, 4);
      ++keyCount_;
      return true;
    }
  }
  return false;
}

// Unlike insert, a cell with a matching tag keeps its value, so the first value given for a key
// wins and true is returned without a write.
bool hashCM1::insertNewKey(uint64_t key, uint32_t value) {
  uint64_t s = hashMix(key) & mask_;
  const uint8_t t = static_cast<uint8_t>(hashMix((key + kTagOffset) ^ kTagXor) & kTagMask);
  for (uint64_t probes = 0; probes < capacity_; ++probes, s = (s + 1) & mask_) {
    uint8_t* c = cell(s);
    if (readLE<uint32_t>(c + 1) == 0) {
      c[0] = t;
      std::memcpy(c + 1, &value, 4);
      ++keyCount_;
      return true;
    }
    if (c[0] == t) return true;
  }
  return false;
}

// A free cell ends the chain, so the key is absent; the first cell with the same tag gives the
// answer.
bool hashCM1::get(uint64_t key, uint32_t* value) const {
  uint64_t s = hashMix(key) & mask_;
  const uint8_t t = static_cast<uint8_t>(hashMix((key + kTagOffset) ^ kTagXor) & kTagMask);
  for (uint64_t probes = 0; probes < capacity_; ++probes, s = (s + 1) & mask_) {
    const uint8_t* c = cell(s);
    const uint32_t v = readLE<uint32_t>(c + 1);
    if (v == 0) return false;
    if (c[0] == t) {
      if (value != nullptr) *value = v;
      return true;
    }
  }
  return false;
}

// The header written is 2+2+4+4+4+4+8+8+4+8 = 48 bytes, in the order parseHeader reads it, and the
// cells follow as they are.
bool hashCM1::save(std::ostream& out) const {
  writeLE<uint16_t>(out, kIndexMagic);
  writeLE<uint16_t>(out, kIndexVersion);
  writeLE<uint32_t>(out, 0);
  writeLE<uint32_t>(out, kmerSize_);
  writeLE<uint32_t>(out, kmerFilter_);
  writeLE<uint32_t>(out, maxOccurrences_);
  writeLE<uint64_t>(out, capacity_);
  writeLE<uint64_t>(out, mask_);
  writeLE<int32_t>(out, kIndexCellSize);
  writeLE<uint64_t>(out, keyCount_);
  out.write(reinterpret_cast<const char*>(cells_), static_cast<std::streamsize>(capacity_ * kIndexCellSize));
  std::printf("WRITE  _data         %5llu  MB \n", static_cast<unsigned long long>((capacity_ * kIndexCellSize) >> 20));
  return static_cast<bool>(out);
}

// The size is found by seeking to the end, so the stream must be seekable. Fields change only
// after the cells are fully read. globalContext::kmer_size is then set from the file, so callers
// that read it afterwards get the file's k.
bool hashCM1::load(std::istream& in) {
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  in.seekg(0, std::ios::beg);
  if (!in || end < 0) {
    empty();
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(end);
  uint8_t header[kIndexHeaderBytes] = {};
  const uint64_t headerRead = std::min<uint64_t>(size, kIndexHeaderBytes);
  in.read(reinterpret_cast<char*>(header), static_cast<std::streamsize>(headerRead));
  ParsedHeader h;
  if (!in || !parseHeader(header, headerRead, size, h)) {
    empty();
    return false;
  }
  in.seekg(static_cast<std::streamoff>(h.headerBytes), std::ios::beg);
  owned_ = std::make_unique<uint8_t[]>(h.capacity * kIndexCellSize);
  in.read(reinterpret_cast<char*>(owned_.get()), static_cast<std::streamsize>(h.capacity * kIndexCellSize));
  if (!in) {
    empty();
    return false;
  }
  cells_ = owned_.get();
  capacity_ = h.capacity;
  mask_ = h.mask;
  keyCount_ = h.keyCount;
  kmerSize_ = h.kmerSize;
  kmerFilter_ = h.filter;
  maxOccurrences_ = h.maxOcc;
  imageBacked_ = false;
  globalContext::kmer_size = static_cast<int32_t>(h.kmerSize);
  return true;
}

// size serves as both the header bytes available and the file size, so an image shorter than its
// header is refused.
bool hashCM1::load_data(const uint8_t* image, uint64_t size) {
  ParsedHeader h;
  if (image == nullptr || !parseHeader(image, size, size, h)) {
    empty();
    return false;
  }
  owned_.reset();
  cells_ = const_cast<uint8_t*>(image + h.headerBytes);  // never written: image-backed tables are read-only
  capacity_ = h.capacity;
  mask_ = h.mask;
  keyCount_ = h.keyCount;
  kmerSize_ = h.kmerSize;
  kmerFilter_ = h.filter;
  maxOccurrences_ = h.maxOcc;
  imageBacked_ = true;
  globalContext::kmer_size = static_cast<int32_t>(h.kmerSize);
  return true;
}

// Scans every cell, so the cost grows with the capacity. The capacity is never 0 here, so the
// division is defined.
float hashCM1::load_factor() const {
  uint64_t used = 0;
  for (uint64_t s = 0; s < capacity_; ++s) used += readLE<uint32_t>(cell(s) + 1) != 0;
  std::printf("nb non empty cells %lu \n", static_cast<unsigned long>(used));
  return static_cast<float>(used) / static_cast<float>(capacity_);
}

}  // namespace read_compression
