#include "read_compression/src/internal/fse_decoder.h"

#include <cstdlib>

namespace read_compression::fse {
namespace {

// Index of the highest set bit of v (v > 0).
unsigned highBit(uint32_t v) { return 31u - static_cast<unsigned>(__builtin_clz(v)); }

// Forward little-endian bit reader over the table description.
class ForwardBits {
 public:
  ForwardBits(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  // Next `nb` bits (nb <= 16) without consuming them; bits past the end read
  // as zero and are caught by the size check of consume().
  uint32_t peek(unsigned nb) const {
    uint32_t v = 0;
    for (unsigned i = 0; i < nb; ++i) {
      uint64_t bit = pos_ + i;
      if (bit / 8 < n_ && ((p_[bit / 8] >> (bit % 8)) & 1u)) v |= 1u << i;
    }
    return v;
  }
  void consume(unsigned nb) { pos_ += nb; }
  bool overran() const { return pos_ > n_ * 8; }
  size_t bytesUsed() const { return static_cast<size_t>((pos_ + 7) / 8); }

 private:
  const uint8_t* p_;
  size_t n_;
  uint64_t pos_ = 0;
};

struct DecodeEntry {
  uint16_t baseline = 0;
  uint8_t symbol = 0;
  uint8_t nbBits = 0;
};

// Builds the decoding table; false when the counts cannot fill a table.
bool buildTable(const NormalizedCounts& nc, std::vector<DecodeEntry>* table) {
  const uint32_t tableSize = 1u << nc.accuracyLog;
  const uint32_t mask = tableSize - 1;
  table->assign(tableSize, DecodeEntry{});
  std::vector<uint32_t> next(nc.counts.size(), 0);
  uint32_t high = tableSize - 1;
  // "Less than one" symbols take one state each, from the top down.
  for (size_t s = 0; s < nc.counts.size(); ++s) {
    if (nc.counts[s] == -1) {
      (*table)[high].symbol = static_cast<uint8_t>(s);
      if (high == 0) return false;
      --high;
      next[s] = 1;
    }
  }
  const uint32_t step = (tableSize >> 1) + (tableSize >> 3) + 3;
  uint32_t pos = 0;
  for (size_t s = 0; s < nc.counts.size(); ++s) {
    if (nc.counts[s] <= 0) continue;
    next[s] = static_cast<uint32_t>(nc.counts[s]);
    for (int i = 0; i < nc.counts[s]; ++i) {
      (*table)[pos].symbol = static_cast<uint8_t>(s);
      do {
        pos = (pos + step) & mask;
      } while (pos > high);
    }
  }
  if (pos != 0) return false;
  for (uint32_t u = 0; u < tableSize; ++u) {
    DecodeEntry& e = (*table)[u];
    uint32_t n = next[e.symbol]++;
    e.nbBits = static_cast<uint8_t>(nc.accuracyLog - highBit(n));
    e.baseline = static_cast<uint16_t>((n << e.nbBits) - tableSize);
  }
  return true;
}

// Backward bit reader: bits are taken from the end of the stream towards
// its start, highest bits first.
class BackwardBits {
 public:
  // False when the last byte holds no end mark.
  bool init(const uint8_t* p, size_t n) {
    p_ = p;
    if (n == 0 || p[n - 1] == 0) return false;
    left_ = static_cast<int64_t>((n - 1) * 8 + highBit(p[n - 1]));
    return true;
  }
  // Reads `nb` bits; bits before the stream's start read as zero and make
  // overflowed() true.
  uint32_t read(unsigned nb) {
    uint32_t v = 0;
    for (unsigned i = 0; i < nb; ++i) {
      --left_;
      v <<= 1;
      if (left_ >= 0) v |= (p_[left_ / 8] >> (left_ % 8)) & 1u;
    }
    return v;
  }
  bool overflowed() const { return left_ < 0; }

 private:
  const uint8_t* p_ = nullptr;
  int64_t left_ = 0;
};

}  // namespace

size_t readNormalizedCounts(const uint8_t* src, size_t size, NormalizedCounts* out, const char** error) {
  if (size < 1) {
    *error = "FSE table description missing";
    return 0;
  }
  ForwardBits bits(src, size);
  out->accuracyLog = bits.peek(4) + kMinAccuracyLog;
  bits.consume(4);
  if (out->accuracyLog > kMaxAccuracyLog) {
    *error = "FSE accuracy log too large";
    return 0;
  }
  out->counts.clear();
  int32_t remaining = (1 << out->accuracyLog) + 1;
  int32_t threshold = 1 << out->accuracyLog;
  unsigned nbBits = out->accuracyLog + 1;
  while (remaining > 1) {
    if (out->counts.size() > kMaxSymbolValue) {
      *error = "FSE table describes more than 256 symbols";
      return 0;
    }
    const int32_t max = (2 * threshold - 1) - remaining;
    int32_t value;
    const auto low = static_cast<int32_t>(bits.peek(nbBits - 1));
    if (low < max) {
      value = low;
      bits.consume(nbBits - 1);
    } else {
      value = static_cast<int32_t>(bits.peek(nbBits));
      if (value >= threshold) value -= max;
      bits.consume(nbBits);
    }
    const int32_t count = value - 1;
    remaining -= count < 0 ? -count : count;
    out->counts.push_back(static_cast<int16_t>(count));
    if (count == 0) {
      // Runs of zero counts: 2-bit repeat fields, 3 meaning "3 and more".
      for (;;) {
        unsigned repeat = bits.peek(2);
        bits.consume(2);
        if (bits.overran()) break;
        for (unsigned r = 0; r < repeat; ++r) out->counts.push_back(0);
        if (out->counts.size() > kMaxSymbolValue + 1) {
          *error = "FSE table describes more than 256 symbols";
          return 0;
        }
        if (repeat != 3) break;
      }
    }
    while (remaining < threshold && threshold > 1) {
      --nbBits;
      threshold >>= 1;
    }
    if (bits.overran()) {
      *error = "FSE table description truncated";
      return 0;
    }
  }
  if (remaining != 1) {
    *error = "FSE counts do not add up to the table size";
    return 0;
  }
  return bits.bytesUsed();
}

int64_t decompress(const uint8_t* src, size_t size, uint8_t* dst, size_t capacity, const char** error) {
  NormalizedCounts nc;
  const size_t used = readNormalizedCounts(src, size, &nc, error);
  if (used == 0) return -1;
  std::vector<DecodeEntry> table;
  if (!buildTable(nc, &table)) {
    *error = "FSE table description is inconsistent";
    return -1;
  }
  BackwardBits bits;
  if (!bits.init(src + used, size - used)) {
    *error = "FSE bit stream has no end mark";
    return -1;
  }
  uint32_t state[2];
  state[0] = bits.read(nc.accuracyLog);
  state[1] = bits.read(nc.accuracyLog);
  if (bits.overflowed()) {
    *error = "FSE bit stream too short";
    return -1;
  }
  size_t out = 0;
  for (unsigned turn = 0;; turn ^= 1u) {
    if (out + 2 > capacity) {
      *error = "FSE output larger than announced";
      return -1;
    }
    const DecodeEntry& e = table[state[turn]];
    dst[out++] = e.symbol;
    state[turn] = e.baseline + bits.read(e.nbBits);
    if (bits.overflowed()) {
      dst[out++] = table[state[turn ^ 1u]].symbol;
      break;
    }
  }
  return static_cast<int64_t>(out);
}

}  // namespace read_compression::fse
