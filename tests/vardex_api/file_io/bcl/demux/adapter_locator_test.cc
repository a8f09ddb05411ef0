/*
 * Tests two adapter detectors on base-call bytes built from text. The mismatch-rate detector
 * returns the earliest start whose overlap with the adapter has enough matching calls. The
 * edit-distance detector, AdapterLocatorWithIndels, also allows insertions and deletions, and
 * falls back to shorter partial matches at the read's end. Each detector is checked on hand-made
 * cases and then against a plainly written reference over thousands of seeded random reads.
 * TranslateAdaptersToIndices must be applied to adapters before either detector compares them with
 * a read.
 */
#include "vardex_api/file_io/bcl/demux/adapter_locator.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/util/vardex_exception.h"

namespace {

// Base-call bytes of a text: A 0, C 1, G 2, T 3 with quality 30 above; N is a
// no-call (0).
std::vector<uint8_t> calls(const std::string& bases) {
  std::vector<uint8_t> out;
  // The base code sits in the low two bits and quality 30 in the bits above. The detectors and the
  // references read only the low two bits, and a byte of 0 means a no-call.
  for (char b : bases) out.push_back(b == 'N' ? 0 : static_cast<uint8_t>((30 << 2) | valueForBase(b)));
  return out;
}

std::string codes(const std::string& adapter) {
  std::vector<std::vector<std::string>> lists = {{adapter}};
  // The translation works in place on a list of adapter lists. One list with one adapter turns it
  // into a single-string translation.
  TranslateAdaptersToIndices(lists);
  return lists[0][0];
}

// Returns the start of the adapter in the read, or the read's length when none is found.
int detect(const std::string& read, const std::string& adapter, float stringency) {
  const std::vector<uint8_t> r = calls(read);
  const std::string a = codes(adapter);
  return OrbreyDetectTrimSequence(r.data(), static_cast<int>(r.size()), reinterpret_cast<const uint8_t*>(a.data()),
                                  static_cast<int>(a.size()), stringency);
}

}  // namespace

TEST(AdapterCodes, TranslationAndBackTranslation) {
  // Case does not matter. N and '-' translate to the same code, one that no base value 0–3 can
  // equal.
  EXPECT_EQ(codes("ACGTacgtN-"), std::string("\0\1\2\3\0\1\2\3\xc8\xc8", 10));
  EXPECT_EQ(baseForValue(0), 'N');
  // For a called byte the quality bits are ignored, and the low two bits come back: 2 here.
  EXPECT_EQ(baseForValue((17 << 2) | 2), 2);
}

TEST(MismatchRateDetector, Cases) {
  struct Case {
    const char* name;
    std::string read;
    std::string adapter;
    float stringency;
    int expected;
  } cases[] = {
      {"adapter inside the read", "TTTTTTTTTTAGATCGGAAGAGCTTTT", "AGATCGGAAGAGC", 0.9f, 10},
      {"tail agrees with the adapter's first letter", "CCCCCCCCCA", "AGATCGGAAG", 0.9f, 9},
      {"no adapter", "CCCCCCCCCC", "AGATCGGAAG", 0.9f, 10},
      {"all no-calls never match", "NNNNNNNNNN", "AGATCGGAAG", 0.5f, 10},
      {"one mismatch in 13 passes 0.9", "TTTTTTTTTTAGATCGGTAGAGCTTTT", "AGATCGGAAGAGC", 0.9f, 10},
      {"two mismatches in 13 fail 0.9", "CCCCCCCCCCAGATCGCTAGAGCCCCC", "AGATCGGAAGAGC", 0.9f, 27},
      {"no-calls are skipped", "TTTTTTTTTTAGANCGGAAGAGCTTTT", "AGATCGGAAGAGC", 1.0f, 10},
      {"an N in the adapter is a mismatch", "TTTTTTTTTTAGATCGGAAGAGCTTTT", "AGATNGGAAGAGC", 1.0f, 27},
      {"an N in the adapter against a no-call", "TTTTTTTTTTAGANCGGAAGAGCTTTT", "AGANCGGAAGAGC", 1.0f, 10},
      {"empty read", "", "AGATCGGAAG", 0.9f, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(detect(c.read, c.adapter, c.stringency), c.expected) << c.name;
}

TEST(MismatchRateDetector, ListGivesTheEarliestStart) {
  const std::vector<uint8_t> read = calls("GGGGGCCCCCAAAAATTTTTGGGGG");
  std::vector<std::vector<std::string>> lists = {{"AAAAATTTTT", "CCCCCAAAAA"}};
  TranslateAdaptersToIndices(lists);
  // AAAAATTTTT starts at 10 and CCCCCAAAAA at 5. The list form returns the earlier one, 5,
  // whatever the order of the list.
  EXPECT_EQ(OrbreyDetectTrimSequence(read.data(), 25, lists[0], 1.0f), 5);
  std::reverse(lists[0].begin(), lists[0].end());
  EXPECT_EQ(OrbreyDetectTrimSequence(read.data(), 25, lists[0], 1.0f), 5);
  // After the reverse, index 1 holds AAAAATTTTT, which matches exactly at 10 and fails one byte
  // earlier.
  const std::string one = lists[0][1];
  EXPECT_TRUE(AdapterMatches(read.data() + 10, reinterpret_cast<const uint8_t*>(one.data()), 10, 1.0f));
  EXPECT_FALSE(AdapterMatches(read.data() + 9, reinterpret_cast<const uint8_t*>(one.data()), 10, 1.0f));
}

namespace {

// The mismatch-rate rule written out plainly: every start, every overlap byte.
int reference_mismatch_rate(const std::vector<uint8_t>& read, const std::string& codes, float stringency) {
  const int n = static_cast<int>(read.size());
  for (int i = 0; i < n; ++i) {
    const int overlap = std::min(static_cast<int>(codes.size()), n - i);
    int matches = 0;
    int mismatches = 0;
    bool failed = false;
    for (int k = 0; k < overlap && !failed; ++k) {
      if (read[static_cast<size_t>(i + k)] == 0) continue;
      if ((read[static_cast<size_t>(i + k)] & 3) == static_cast<uint8_t>(codes[static_cast<size_t>(k)])) {
        ++matches;
      } else {
        ++mismatches;
        // A start is dropped early once mismatches exceed both 1 and the matches so far. For
        // example, after 1 match, a second mismatch ends it.
        failed = mismatches > std::max(1, matches);
      }
    }
    // A start with no matches at all, for example all no-calls, never passes.
    if (!failed && matches > 0 &&
        static_cast<float>(matches) / static_cast<float>(matches + mismatches) >= stringency)
      return i;
  }
  return n;
}

}  // namespace

TEST(MismatchRateDetector, AgreesWithThePlainRuleOnRandomReads) {
  std::mt19937 rng(99);
  const float stringencies[] = {0.5f, 0.75f, 0.9f, 1.0f};
  for (int trial = 0; trial < 3000; ++trial) {
    const std::string adapter = [&] {
      std::string a;
      const size_t len = 1 + rng() % 40;
      // N is drawn one time in nine, so some adapters contain a code that can never match.
      for (size_t i = 0; i < len; ++i) a += "ACGTACGTN"[rng() % 9];
      return a;
    }();
    // Lengths past the screened limit (512) take the plain path.
    const size_t length = trial % 50 == 0 ? 500 + rng() % 100 : rng() % 200;
    std::string bases;
    const bool manyNoCalls = trial % 7 == 0;
    // Every seventh trial makes about a third of the read no-calls.
    for (size_t i = 0; i < length; ++i) bases += manyNoCalls && rng() % 3 == 0 ? 'N' : "ACGT"[rng() % 4];
    if (!bases.empty() && rng() % 2) {
      const size_t at = rng() % bases.size();
      std::string piece = adapter;
      for (char& c : piece) {
        if (rng() % 8 == 0) c = "ACGTN"[rng() % 5];
      }
      // Half the time, a damaged copy of the adapter overwrites the read from a random point,
      // clipped at the read's end. resize pads with 'A' only when the piece ends before the read
      // does, so the length never changes.
      bases.replace(at, std::string::npos, piece.substr(0, std::min(piece.size(), bases.size() - at)));
      bases.resize(length, 'A');
    }
    const std::vector<uint8_t> read = calls(bases);
    const std::string c = codes(adapter);
    const float s = stringencies[trial % 4];
    ASSERT_EQ(OrbreyDetectTrimSequence(read.data(), static_cast<int>(read.size()),
                                       reinterpret_cast<const uint8_t*>(c.data()), static_cast<int>(c.size()), s),
              reference_mismatch_rate(read, c, s))
        << "trial " << trial << " adapter " << adapter << " read " << bases;
    // The list form: the earliest start of any adapter.
    std::vector<std::vector<std::string>> lists = {{adapter, adapter.substr(adapter.size() / 2) + "GATTACA"}};
    TranslateAdaptersToIndices(lists);
    ASSERT_EQ(OrbreyDetectTrimSequence(read.data(), static_cast<int>(read.size()), lists[0], s),
              std::min(reference_mismatch_rate(read, lists[0][0], s), reference_mismatch_rate(read, lists[0][1], s)))
        << "trial " << trial << " adapter list of " << adapter << " read " << bases;
  }
}

// ---- edit-distance detector ----

namespace {

// Smallest edit distance between pattern (codes) and a piece of the read that
// starts exactly at p and ends anywhere: the definition, computed directly.
int semiglobal_score(const std::vector<uint8_t>& read, size_t p, const uint8_t* pattern, int m) {
  // Column j is the read piece of length j starting at p. Row 0 is set to j, so any read bytes
  // skipped before the pattern cost edits: the match must begin exactly at p. The minimum of the
  // last row lets it end anywhere.
  const size_t n = read.size() - p;
  std::vector<int> prev(n + 1), cur(n + 1);
  for (size_t j = 0; j <= n; ++j) prev[j] = static_cast<int>(j);
  for (int i = 1; i <= m; ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= n; ++j) {
      const uint8_t b = read[p + j - 1];
      // A no-call byte of 0 is always a mismatch here, unlike in the mismatch-rate rule, where it
      // is skipped.
      const int cost = (b != 0 && (b & 3) == pattern[i - 1]) ? 0 : 1;
      cur[j] = std::min({prev[j - 1] + cost, prev[j] + 1, cur[j - 1] + 1});
    }
    std::swap(prev, cur);
  }
  return *std::min_element(prev.begin(), prev.end());
}

// The detector's selection rules over scores computed by semiglobal_score.
int reference_identify(const std::vector<uint8_t>& read, const std::vector<uint8_t>& adapter, float s) {
  const int n = static_cast<int>(read.size());
  const int L = static_cast<int>(adapter.size());
  if (n == 0) return n;
  // maxErrors is computed in float and rounded down, while the full-match limit is computed in
  // double and rounded up. For L=20 at s=0.9f these give 2 and 3.
  auto maxErrors = [&](int P) { return static_cast<int>(std::floor((1.0f - s) * static_cast<float>(P))); };
  const int maxFull = static_cast<int>(std::ceil(static_cast<double>(L) * (1.0 - static_cast<double>(s))));
  // For s=0.9f, 10·s rounds to 9. So for a 20-letter adapter the partial search stops at length 9,
  // and a 5-letter adapter gives 5.
  const int minPartial = std::min(L, static_cast<int>(std::ceil(10.0f * s)));
  // Full match.
  int score = L;
  {
    const int E = maxErrors(L);
    int best = L;
    int bestPos = -1;
    // Starts are scanned from the read's end toward its front. A later, closer start replaces the
    // kept one if its score is no worse than the best so far, or if it lies more than E bytes
    // before the kept start.
    for (int p = n - 1; p >= 0; --p) {
      const int sc = semiglobal_score(read, static_cast<size_t>(p), adapter.data(), L);
      if (sc <= E) {
        if (sc <= best || bestPos - p > E) bestPos = p;
      }
      if (sc <= best) {
        best = sc;
        // For starts with fewer than L bytes left, the best score is remembered to decide how
        // short the first partial length must be.
        if (n - p < L) score = sc;
      }
    }
    if (bestPos >= 0) return bestPos;
  }
  // Partial match.
  int P = score <= maxFull ? L - 1 : L - 1 - (score - maxFull);
  if (P > n) return n;
  int result = n;
  int best = L;
  while (P > minPartial) {
    const int E = maxErrors(P);
    for (int p = n - 1; p >= n - P; --p) {
      const int sc = semiglobal_score(read, static_cast<size_t>(p), adapter.data(), P);
      if (sc <= best) {
        best = sc;
        if (sc <= E) result = p;
      }
    }
    // The search stops when even the best score equals P, or when a start within the error limit
    // is found. Otherwise P shrinks by the excess of best over E, or by 1.
    if (best == P || result != n) return result;
    P = best > E ? P - (best - E) : P - 1;
  }
  // Last resort: the longest k for which the read's final k bytes equal the adapter's first k
  // codes exactly.
  for (int k = std::min(P, n); k >= 1; --k) {
    bool same = true;
    for (int i = 0; i < k && same; ++i) same = (read[static_cast<size_t>(n - k + i)] & 3) == adapter[static_cast<size_t>(i)];
    if (same) return n - k;
  }
  return n;
}

int identify(const AdapterLocatorWithIndels& locator, const std::vector<uint8_t>& read) {
  // The pointer returned is turned into an index. An index equal to the read's length means no
  // adapter.
  return static_cast<int>(locator.identifyAdapter(read.data(), read.data() + read.size()) - read.data());
}

std::string random_bases(std::mt19937& rng, size_t n, bool withN = false) {
  const char* letters = withN ? "ACGTN" : "ACGT";
  std::uniform_int_distribution<int> d(0, withN ? 4 : 3);
  std::string s;
  for (size_t i = 0; i < n; ++i) s += letters[d(rng)];
  return s;
}

}  // namespace

TEST(EditDistanceDetector, TablesFollowTheStringency) {
  const AdapterLocatorWithIndels twenty(std::string(20, 'A'), 0.9f, 7);
  EXPECT_EQ(twenty.maxErrors(20), 2u);
  EXPECT_EQ(twenty.maxErrors(9), 0u);
  EXPECT_EQ(twenty.maxFullErrors(), 3);  // 1 - s in double: 0.10000002
  EXPECT_EQ(twenty.minPartialLength(), 9);
  EXPECT_EQ(twenty.userValue(), 7u);
  const AdapterLocatorWithIndels shortOne("ACGTA", 0.9f, 0);
  EXPECT_EQ(shortOne.minPartialLength(), 5);
}

TEST(EditDistanceDetector, InsertionInTheMiddleIsFound) {
  const std::string adapter = "AGATCGGAAGAGCACACGTC";  // 20 letters, 2 errors at 0.9
  const AdapterLocatorWithIndels locator(adapter, 0.9f, 0);
  // One inserted T is one edit, within the 2 allowed for 20 letters, so the adapter is still found
  // at 15.
  const std::string withInsert = adapter.substr(0, 10) + "T" + adapter.substr(10);
  const std::vector<uint8_t> read = calls("CCCCCCCCCCCCCCC" + withInsert + "CCCCCCCC");
  EXPECT_EQ(identify(locator, read), 15);
  const std::vector<uint8_t> deleted = calls("CCCCCCCCCCCCCCC" + adapter.substr(0, 9) + adapter.substr(10) + "CCC");
  EXPECT_EQ(identify(locator, deleted), 15);
}

TEST(EditDistanceDetector, ShortTailFoundByExactOverlap) {
  const std::string adapter = "AGATCGGAAGAGCACACGTCTGAACTCCAGTCA";  // 33 letters
  ASSERT_EQ(adapter.size(), 33u);
  const AdapterLocatorWithIndels locator(adapter, 0.9f, 0);
  // Five letters are shorter than the partial limit of 9, so only the exact tail overlap can find
  // them, at 40.
  const std::vector<uint8_t> read = calls(std::string(40, 'C') + adapter.substr(0, 5));
  EXPECT_EQ(identify(locator, read), 40);
  const std::vector<uint8_t> none = calls(std::string(45, 'C'));
  EXPECT_EQ(identify(locator, none), 45);
  const std::vector<uint8_t> empty;
  // On an empty read the begin pointer comes back.
  EXPECT_EQ(locator.identifyAdapter(empty.data(), empty.data()), empty.data());
}

TEST(EditDistanceDetector, AdapterLimits) {
  // kMaxIndelAdapterLength is the longest adapter accepted; one of 65 letters is refused.
  const std::string longest(kMaxIndelAdapterLength, 'G');
  const AdapterLocatorWithIndels ok(longest, 0.9f, 0);
  const std::vector<uint8_t> read = calls(std::string(30, 'C') + longest + "CC");
  EXPECT_EQ(identify(ok, read), 30);

  const std::string tooLong(65, 'A');
  try {
    AdapterLocatorWithIndels locator(tooLong, 0.9f, 0);
    FAIL();
  } catch (const Assertion& e) {
    EXPECT_EQ(std::string(e.what()),
              "Assertion failed in vardex_api/file_io/bcl/AdapterLocator line 23 -- adapter.size() <= 64 -- Adapter "
              "size must be 64 or less. Adapter: " +
                  tooLong);
  }
  try {
    // An N in the adapter is refused by this detector.
    AdapterLocatorWithIndels locator("ACGNT", 0.9f, 0);
    FAIL();
  } catch (const Assertion& e) {
    EXPECT_EQ(std::string(e.what()), "Assertion failed in vardex_api/file_io/bcl/AdapterLocator line 259 -- false -- ");
  }
}

TEST(EditDistanceDetector, ColumnScoresEqualBruteForceSemiGlobalAlignment) {
  std::mt19937 rng(12345);
  for (int trial = 0; trial < 300; ++trial) {
    const int m = 1 + static_cast<int>(rng() % 64);
    const std::string adapter = random_bases(rng, static_cast<size_t>(m));
    const std::string pattern = codes(adapter);
    const std::vector<uint8_t> read = calls(random_bases(rng, 1 + rng() % 100, true));
    // The pattern is the adapter read backwards over the read from its end.
    std::array<uint64_t, 256> peq{};
    // j starts at 1, so entry 0 stays all zeros and a no-call matches no pattern letter, as in
    // semiglobal_score. Each shift puts pattern[0] in the highest of the m bits and pattern[m−1]
    // in bit 0.
    for (int j = 1; j < 256; ++j) {
      for (int i = 0; i < m; ++i) peq[j] = (peq[j] << 1) | (static_cast<uint8_t>(pattern[i]) == (j & 3) ? 1 : 0);
    }
    // 1 << 64 is undefined, so a 64-letter pattern takes the all-ones mask directly.
    AdapterLocatorWithIndels::MyersValues column(m, m == 64 ? ~uint64_t{0} : (uint64_t{1} << m) - 1);
    // Read bytes are fed from the end toward the front. After byte p, the column score must equal
    // the brute-force score of a match starting at p.
    for (size_t p = read.size(); p-- > 0;) {
      column.updateValues(read[p], peq.data());
      ASSERT_EQ(column.score,
                semiglobal_score(read, p, reinterpret_cast<const uint8_t*>(pattern.data()), m))
          << "trial " << trial << " m " << m << " p " << p;
    }
  }
}

TEST(EditDistanceDetector, IdentifyAgreesWithReferenceOnRandomReads) {
  std::mt19937 rng(777);
  const float stringencies[] = {0.5f, 0.8f, 0.9f, 1.0f};
  for (int trial = 0; trial < 250; ++trial) {
    const std::string adapter = random_bases(rng, 8 + rng() % 26);
    const float s = stringencies[trial % 4];
    const AdapterLocatorWithIndels locator(adapter, s, 0);
    // Insert a damaged piece of the adapter (substitutions, insertions,
    // deletions, possibly cut off by the read's end) into a random read.
    std::string piece = adapter.substr(0, adapter.size() - (rng() % 2 ? rng() % adapter.size() : 0));
    const int edits = static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !piece.empty(); ++e) {
      const size_t at = rng() % piece.size();
      switch (rng() % 3) {
        case 0: piece[at] = "ACGT"[rng() % 4]; break;
        // Insertions may add an N, which becomes a no-call in the read.
        case 1: piece.insert(at, 1, "ACGTN"[rng() % 5]); break;
        default: piece.erase(at, 1); break;
      }
    }
    // Up to 49 random letters, possibly with no-calls, come before the piece. Half the time up to
    // 9 more come after it, so the piece may sit at the read's end.
    const std::string text = random_bases(rng, rng() % 50, true) + piece + (rng() % 2 ? random_bases(rng, rng() % 10) : "");
    const std::vector<uint8_t> read = calls(text);
    const std::string c = codes(adapter);
    const std::vector<uint8_t> adapterCodes(c.begin(), c.end());
    ASSERT_EQ(identify(locator, read), reference_identify(read, adapterCodes, s))
        << "trial " << trial << " adapter " << adapter << " read " << text << " s " << s;
  }
}
