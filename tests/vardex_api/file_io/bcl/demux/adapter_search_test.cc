// The mismatch-rate adapter search against a plain one-start-at-a-time
// rendering of its rule, over many random reads and adapters: read lengths
// 0..160 (and a few far longer), no-calls, stringencies from 0.5 to 1.0 with
// exact ratio ties, adapters with N, adapters longer than the read, and
// adapters planted with 0..3 mismatches anywhere, often running off the end.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vardex_api/file_io/bcl/demux/adapter_locator.h"

namespace {

// Start position by the rule as written: every start in turn, overlap
// min(adapter, rest of read), no-calls skipped, out once mismatches exceed
// max(1, matches), then matches / (matches + mismatches) in single precision
// against the stringency.
int reference_search(const std::vector<uint8_t>& read, const std::string& adapter, float stringency) {
  const int n = static_cast<int>(read.size());
  if (n == 0) return 0;
  const int a = static_cast<int>(adapter.size());
  for (int i = 0; i < n; ++i) {
    const int overlap = std::min(a, n - i);
    int matches = 0;
    int mismatches = 0;
    bool out = false;
    for (int k = 0; k < overlap && !out; ++k) {
      const uint8_t call = read[static_cast<size_t>(i + k)];
      if (call == 0) continue;
      if ((call & 3) == static_cast<uint8_t>(adapter[static_cast<size_t>(k)])) {
        ++matches;
      } else {
        ++mismatches;
        out = mismatches > std::max(1, matches);
      }
    }
    if (out || matches == 0) continue;
    const float ratio = static_cast<float>(matches) / static_cast<float>(matches + mismatches);
    if (ratio >= stringency) return i;
  }
  return n;
}

int reference_list(const std::vector<uint8_t>& read, const std::vector<std::string>& adapters, float stringency) {
  int best = static_cast<int>(read.size());
  for (const std::string& a : adapters) best = std::min(best, reference_search(read, a, stringency));
  return best;
}

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

  // Translated adapter codes: mostly A, C, G, T, now and then an N (200).
  std::string adapter(int length) {
    std::string codes;
    const bool withN = below(6) == 0;
    for (int k = 0; k < length; ++k)
      codes += static_cast<char>(withN && below(10) == 0 ? kAdapterNonBaseCode : below(4));
    return codes;
  }

  // A call byte: the base in the low bits and a random quality above (a
  // quality of 0 over an A makes a no-call, as in real data).
  uint8_t call(uint8_t base) { return static_cast<uint8_t>((below(64) << 2) | base); }

  std::vector<uint8_t> read(int n, uint32_t noCallsPer1000) {
    std::vector<uint8_t> r(static_cast<size_t>(n));
    for (uint8_t& b : r) b = below(1000) < noCallsPer1000 ? 0 : call(static_cast<uint8_t>(below(4)));
    return r;
  }

  // Writes the adapter (as far as the read reaches) at start, then changes up
  // to maxChanges of its letters: another base or a no-call.
  void plant(std::vector<uint8_t>& read, const std::string& adapter, int start, int maxChanges) {
    const int n = static_cast<int>(read.size());
    const int span = std::min(static_cast<int>(adapter.size()), n - start);
    for (int k = 0; k < span; ++k) {
      const auto code = static_cast<uint8_t>(adapter[static_cast<size_t>(k)]);
      read[static_cast<size_t>(start + k)] = call(code < 4 ? code : static_cast<uint8_t>(below(4)));
    }
    if (span <= 0) return;
    const int changes = static_cast<int>(below(static_cast<uint32_t>(maxChanges) + 1));
    for (int c = 0; c < changes; ++c) {
      uint8_t& b = read[static_cast<size_t>(start) + below(static_cast<uint32_t>(span))];
      b = below(4) == 0 ? 0 : call(static_cast<uint8_t>((b + 1 + below(3)) & 3));
    }
  }

  // Stringencies of 0.5..1.0: round settings, ratios that small overlaps hit
  // exactly (the test is >=, so ties must pass), and arbitrary floats; now
  // and then a lax one below, where only the match count keeps a start out.
  float stringency() {
    static const float kExact[] = {0.5f, 0.9f, 1.0f, 0.75f, 2.0f / 3.0f, 0.8f, 18.0f / 19.0f, 9.0f / 10.0f,
                                   12.0f / 13.0f, 0.95f, 31.0f / 33.0f, 0.6f, 0.0f, 0.3f};
    if (below(3) != 0) return kExact[below(sizeof(kExact) / sizeof(kExact[0]))];
    return 0.5f + 0.5f * static_cast<float>(below(1000001)) / 1000000.0f;
  }

 private:
  std::mt19937 rng_;
};

// One random case; adapters longer than the read and planted ones near the
// end come up often.
struct Case {
  std::vector<uint8_t> read;
  std::vector<std::string> adapters;
  float stringency;
};

Case make_case(Generator& g, int maxReadLength, int maxAdapterLength) {
  Case c;
  const int n = static_cast<int>(g.below(static_cast<uint32_t>(maxReadLength) + 1));
  static const uint32_t kNoCalls[] = {0, 0, 5, 20, 100, 400, 1000};
  c.read = g.read(n, kNoCalls[g.below(7)]);
  const int count = 1 + static_cast<int>(g.below(3));
  for (int a = 0; a < count; ++a) {
    const int length = static_cast<int>(g.below(static_cast<uint32_t>(maxAdapterLength) + 1));
    c.adapters.push_back(g.adapter(length));
    const uint32_t where = g.below(4);
    if (n == 0 || where == 0) continue;  // no planted copy
    // Anywhere, or in the last adapter-length bytes so that it runs off the end.
    const int start = where == 1 ? static_cast<int>(g.below(static_cast<uint32_t>(n)))
                                 : std::max(0, n - 1 - static_cast<int>(g.below(static_cast<uint32_t>(length) + 1)));
    g.plant(c.read, c.adapters.back(), start, 3);
  }
  c.stringency = g.stringency();
  return c;
}

void expect_same(const Case& c, int trial) {
  const int n = static_cast<int>(c.read.size());
  for (size_t a = 0; a < c.adapters.size(); ++a) {
    const std::string& adapter = c.adapters[a];
    ASSERT_EQ(OrbreyDetectTrimSequence(c.read.data(), n, reinterpret_cast<const uint8_t*>(adapter.data()),
                                       static_cast<int>(adapter.size()), c.stringency),
              reference_search(c.read, adapter, c.stringency))
        << "trial " << trial << " adapter " << a << " of length " << adapter.size() << ", read length " << n
        << ", stringency " << c.stringency;
  }
  ASSERT_EQ(OrbreyDetectTrimSequence(c.read.data(), n, c.adapters, c.stringency),
            reference_list(c.read, c.adapters, c.stringency))
      << "trial " << trial << " list of " << c.adapters.size() << ", read length " << n;
}

}  // namespace

TEST(AdapterSearch, MatchesTheRuleOnRandomReads) {
  Generator g(20261213);
  for (int trial = 0; trial < 60000; ++trial) {
    const Case c = make_case(g, 160, trial % 5 == 0 ? 200 : 40);
    ASSERT_NO_FATAL_FAILURE(expect_same(c, trial));
  }
}

// Reads beyond the vector copy's capacity and overlaps beyond a byte counter
// (255) take the general path; those at the limits still the vector one.
TEST(AdapterSearch, MatchesTheRuleOnLongReadsAndAdapters) {
  Generator g(7);
  struct Shape {
    int readLength;
    int adapterLength;
  } shapes[] = {{1024, 40}, {1025, 40}, {1500, 33}, {255, 300}, {256, 300}, {300, 255}, {300, 256}, {40, 1000}};
  for (const Shape& shape : shapes) {
    for (int trial = 0; trial < 40; ++trial) {
      Case c;
      c.read = g.read(shape.readLength, trial % 4 == 0 ? 0 : 10);
      c.adapters = {g.adapter(shape.adapterLength)};
      // Mostly one clean run of the adapter, so the counts grow to the limit.
      const int start = trial % 2 == 0 ? 0 : static_cast<int>(g.below(static_cast<uint32_t>(shape.readLength)));
      g.plant(c.read, c.adapters[0], start, trial % 3);
      c.stringency = g.stringency();
      ASSERT_NO_FATAL_FAILURE(expect_same(c, trial)) << "read " << shape.readLength << ", adapter "
                                                     << shape.adapterLength;
    }
  }
}

// Hand-made cases the random ones may hit rarely.
TEST(AdapterSearch, EdgeCases) {
  const std::string acgt("\0\1\2\3", 4);
  struct Edge {
    const char* name;
    std::vector<uint8_t> read;
    std::vector<std::string> adapters;
    float stringency;
    int expected;
  } edges[] = {
      {"empty read", {}, {acgt}, 0.9f, 0},
      {"empty adapter never matches", {1, 2, 3}, {""}, 0.5f, 3},
      {"all no-calls", std::vector<uint8_t>(40, 0), {acgt}, 0.5f, 40},
      {"last byte agrees with the first letter", {0x7f, 0x7e, 0x7d, 0x7c}, {acgt}, 0.9f, 3},
      {"two leading mismatches are out at once", {0x41, 0x42, 0x40, 0x41, 0x42, 0x43, 0x41}, {acgt}, 0.5f, 2},
      {"same start in two adapters", {4, 5, 6, 7}, {acgt, acgt}, 1.0f, 0},
      {"a later adapter found earlier wins", {5, 6, 4, 5, 6, 7}, {acgt, std::string("\1\2\0\1", 4)}, 1.0f, 0},
      {"stringency 0 still needs a match", {0x41, 0, 0x42, 0}, {std::string(4, '\0')}, 0.0f, 4},
  };
  for (const Edge& e : edges) {
    const Case c{e.read, e.adapters, e.stringency};
    EXPECT_EQ(OrbreyDetectTrimSequence(c.read.data(), static_cast<int>(c.read.size()), c.adapters, c.stringency),
              e.expected)
        << e.name;
    ASSERT_NO_FATAL_FAILURE(expect_same(c, 0)) << e.name;
  }
}

// A ratio equal to the stringency in single precision passes; the next float
// up does not.
TEST(AdapterSearch, RatioTiesPass) {
  const std::string adapter(10, '\3');  // ten T
  for (int mismatches = 1; mismatches <= 4; ++mismatches) {
    std::vector<uint8_t> read(10, 0x43);
    for (int k = 0; k < mismatches; ++k) read[static_cast<size_t>(9 - 2 * k)] = 0x40;  // A late in the copy
    const float tie = static_cast<float>(10 - mismatches) / 10.0f;
    const Case atTie{read, {adapter}, tie};
    EXPECT_EQ(OrbreyDetectTrimSequence(read.data(), 10, reinterpret_cast<const uint8_t*>(adapter.data()), 10, tie), 0)
        << mismatches << " mismatches";
    ASSERT_NO_FATAL_FAILURE(expect_same(atTie, mismatches));
    const Case above{read, {adapter}, std::nextafter(tie, 2.0f)};
    EXPECT_NE(OrbreyDetectTrimSequence(read.data(), 10, reinterpret_cast<const uint8_t*>(adapter.data()), 10,
                                       above.stringency),
              0);
    ASSERT_NO_FATAL_FAILURE(expect_same(above, mismatches));
  }
}
