// A small FSE encoder for the tests of the decoder: normalizes a histogram,
// writes the table description and one backward bit stream that the
// decoder reads with two alternating states. Written for the tests only;
// slow and simple.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace read_compression::fse_test {

// accuracyLog is log2 of the state table size; writeDescription stores it minus 5 in four bits, so
// only 5 to 20 fit.
struct Options {
  unsigned accuracyLog = 9;
  // Symbols whose share is below one state get the "less than one" count.
  bool lessThanOne = false;
};

// Packs bits least significant first and fills each byte from its low bit before starting the
// next, so put(5, 3) followed by put(1, 1) gives the single byte 0x0D.
class BitWriter {
 public:
  void put(uint32_t value, unsigned nb) {
    for (unsigned i = 0; i < nb; ++i) {
      if (bits_ % 8 == 0) bytes_.push_back(0);
      if ((value >> i) & 1u) bytes_.back() |= static_cast<uint8_t>(1u << (bits_ % 8));
      ++bits_;
    }
  }
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
  // Counts the bits written so far; the count mod 8 is the next free bit in the last byte.
  uint64_t bits_ = 0;
};

// Index of the highest set bit, so 5 gives 2; v must be nonzero because __builtin_clz(0) is
// undefined.
inline unsigned highBit(uint32_t v) { return 31u - static_cast<unsigned>(__builtin_clz(v)); }

// Scales the byte histogram so it sums to 2^accuracyLog. Each present symbol gets
// floor(count*tableSize/size), raised to at least 1, or gets -1 when lessThanOne is set and the
// share rounds to 0. The most frequent symbol absorbs the rest: for 2 A and 1 B at log 9, A=341
// and B=170 leave 1 over, so A ends at 342. Absent symbols below the highest present one stay 0.
inline std::vector<int16_t> normalize(const std::vector<uint8_t>& data, const Options& o) {
  std::vector<uint64_t> hist(256, 0);
  for (uint8_t b : data) ++hist[b];
  const int64_t tableSize = int64_t{1} << o.accuracyLog;
  size_t maxSymbol = 0;
  for (size_t s = 0; s < 256; ++s)
    if (hist[s] != 0) maxSymbol = s;
  std::vector<int16_t> norm(maxSymbol + 1, 0);
  int64_t used = 0;
  size_t largest = 0;
  for (size_t s = 0; s <= maxSymbol; ++s) {
    if (hist[s] == 0) continue;
    const int64_t share = static_cast<int64_t>(hist[s] * static_cast<uint64_t>(tableSize) / data.size());
    if (share == 0 && o.lessThanOne) {
      norm[s] = -1;
      used += 1;
    } else {
      norm[s] = static_cast<int16_t>(share < 1 ? 1 : share);
      used += norm[s];
    }
    // Strict > keeps the first symbol among equally frequent ones.
    if (hist[s] > hist[largest]) largest = s;
  }
  norm[largest] = static_cast<int16_t>(norm[largest] + (tableSize - used));
  // Raising many rare symbols to 1 or -1 can push the largest count to zero or below.
  if (norm[largest] <= 0) throw std::runtime_error("cannot normalize");
  return norm;
}

// Writes the accuracy log, then each count plus one in a variable width. remaining starts at
// tableSize+1; values below 2*threshold-1-remaining fit in one bit fewer, the others use nbBits,
// and the upper ones are offset by max. At log 9 a first value of 1 is below 1023-513=510, so it
// takes 9 bits.
inline void writeDescription(const std::vector<int16_t>& norm, unsigned accuracyLog, BitWriter* w) {
  w->put(accuracyLog - 5, 4);
  int32_t remaining = (1 << accuracyLog) + 1;
  int32_t threshold = 1 << accuracyLog;
  unsigned nbBits = accuracyLog + 1;
  size_t s = 0;
  while (remaining > 1) {
    const int32_t max = (2 * threshold - 1) - remaining;
    const int32_t v = norm[s] + 1;
    if (v < max) {
      w->put(static_cast<uint32_t>(v), nbBits - 1);
    } else if (v < threshold) {
      w->put(static_cast<uint32_t>(v), nbBits);
    } else {
      w->put(static_cast<uint32_t>(v + max), nbBits);
    }
    remaining -= norm[s] < 0 ? -norm[s] : norm[s];
    // A zero count is followed by the length of the run of further zeros, in 2-bit codes: each 3
    // means three more and continue, and a code below 3 ends the run. So 64 further zeros write 3
    // twenty-one times, then 1.
    if (norm[s] == 0) {
      size_t zeros = 0;
      while (s + 1 + zeros < norm.size() && norm[s + 1 + zeros] == 0) ++zeros;
      s += zeros;
      while (zeros >= 3) {
        w->put(3, 2);
        zeros -= 3;
      }
      w->put(static_cast<uint32_t>(zeros), 2);
    }
    ++s;
    // Narrows the field as the leftover shrinks. The outer loop ends once remaining reaches 1,
    // that is, once all counts, with each -1 counted as 1, sum to the table size.
    while (remaining < threshold) {
      --nbBits;
      threshold >>= 1;
    }
  }
}

// One decoding state: the symbol it yields, how many bits it reads, and the baseline those bits
// are added to for the next state.
struct State {
  uint8_t symbol;
  uint8_t nbBits;
  uint32_t baseline;
};

// Puts -1 symbols in the top slots and spreads the others over the remaining slots with a fixed
// step. It then numbers each symbol's states in table order, starting from its count. For a count
// of 342 at log 9, numbers 342 to 511 read one bit from baselines 172 to 510, and 512 to 683 read
// none from baselines 0 to 171, so together they reach every state exactly once.
inline std::vector<State> buildTable(const std::vector<int16_t>& norm, unsigned accuracyLog) {
  const uint32_t size = 1u << accuracyLog;
  std::vector<State> t(size, State{0, 0, 0});
  std::vector<uint32_t> next(norm.size(), 0);
  uint32_t high = size - 1;
  for (size_t s = 0; s < norm.size(); ++s)
    if (norm[s] == -1) {
      t[high--].symbol = static_cast<uint8_t>(s);
      next[s] = 1;
    }
  // From 32 states (log 5) up, size>>1 and size>>3 are even, so the step is odd and visits every
  // slot once; at 512 states it is 323.
  const uint32_t step = (size >> 1) + (size >> 3) + 3;
  uint32_t pos = 0;
  for (size_t s = 0; s < norm.size(); ++s) {
    if (norm[s] <= 0) continue;
    next[s] = static_cast<uint32_t>(norm[s]);
    for (int i = 0; i < norm[s]; ++i) {
      t[pos].symbol = static_cast<uint8_t>(s);
      // Slots above high hold the -1 symbols and are skipped.
      do pos = (pos + step) & (size - 1);
      while (pos > high);
    }
  }
  for (uint32_t u = 0; u < size; ++u) {
    const uint32_t n = next[t[u].symbol]++;
    t[u].nbBits = static_cast<uint8_t>(accuracyLog - highBit(n));
    t[u].baseline = (n << t[u].nbBits) - size;
  }
  return t;
}

// Description + bit stream of `data` (at least two bytes, two symbols).
inline std::vector<uint8_t> encode(const std::vector<uint8_t>& data, const Options& o = Options{}) {
  if (data.size() < 2) throw std::runtime_error("need two symbols");
  const std::vector<int16_t> norm = normalize(data, o);
  BitWriter header;
  writeDescription(norm, o.accuracyLog, &header);
  const std::vector<State> table = buildTable(norm, o.accuracyLog);
  const size_t n = data.size();
  std::vector<uint32_t> state(n);
  std::vector<uint32_t> bits(n, 0);
  auto pick = [&](uint8_t symbol, bool needBits) -> uint32_t {
    for (uint32_t u = 0; u < table.size(); ++u)
      if (table[u].symbol == symbol && (!needBits || table[u].nbBits > 0)) return u;
    throw std::runtime_error("symbol has no usable state");
  };
  // The last two states are fixed first. The rest are chosen backwards so that each one decodes
  // its byte and, with the bits it reads, lands on the state two positions later, which makes even
  // and odd positions two separate chains.
  state[n - 1] = pick(data[n - 1], false);
  state[n - 2] = pick(data[n - 2], true);
  for (size_t i = n - 2; i-- > 0;) {
    const uint32_t target = state[i + 2];
    bool found = false;
    for (uint32_t u = 0; u < table.size() && !found; ++u) {
      const State& st = table[u];
      // A state qualifies when target lies in [baseline, baseline + 2^nbBits); the offset from the
      // baseline becomes that step's bits.
      if (st.symbol == data[i] && target >= st.baseline && target < st.baseline + (1u << st.nbBits)) {
        state[i] = u;
        bits[i] = target - st.baseline;
        found = true;
      }
    }
    if (!found) throw std::runtime_error("no state reaches the next one");
  }
  BitWriter stream;
  // The bits go in reverse order and the two starting states go last. A reader starting at the
  // stream's end therefore meets state 0, then state 1, then the bits for positions 0, 1, 2 and
  // onward.
  for (size_t i = n - 2; i-- > 0;) stream.put(bits[i], table[state[i]].nbBits);
  stream.put(state[1], o.accuracyLog);
  stream.put(state[0], o.accuracyLog);
  // As the final bit written, it is the highest set bit of the last byte, which lets a backward
  // reader find where the stream stops.
  stream.put(1, 1);  // end mark
  // The description ends on a byte boundary padded with zero bits, and the stream follows it.
  std::vector<uint8_t> out = header.take();
  const std::vector<uint8_t> body = stream.take();
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace read_compression::fse_test
