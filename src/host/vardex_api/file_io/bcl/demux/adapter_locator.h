// Adapter location in one genomic read of one cluster.
//
// Two detectors work on the read's base-call bytes (base in the two low bits,
// quality above, 0 = no-call):
//  - the mismatch-rate detector OrbreyDetectTrimSequence slides the adapter
//    along the read without gaps; its adapters are texts already turned into
//    base codes by TranslateAdaptersToIndices (A 0, C 1, G 2, T 3, else 200);
//  - AdapterLocatorWithIndels tolerates insertions and deletions with a
//    bit-parallel edit-distance column (one 64-bit word, so at most 64 letters).
// Both return the first adapter position in the read, or the read's end when
// none is found; the caller applies MinimumAdapterOverlap.
//
// Thread safety: everything here is read-only once built. A locator is built
// before the conversion threads start and then searched by all of them at once;
// a search allocates nothing (the mismatch-rate detector keeps a copy of reads
// up to 1024 bases on the stack and compares 16 start positions at a time).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// Code of an adapter letter that no base call ever equals.
constexpr uint8_t kAdapterNonBaseCode = 200;

// A or a 0, C or c 1, G or g 2, T or t 3, anything else 200.
[[nodiscard]] uint8_t valueForBase(char c);
// 'N' for a no-call byte, else the byte's base as a number 0..3.
[[nodiscard]] char baseForValue(uint8_t call);

// Turns every adapter text of every read of a settings group into codes, in
// place. Called once, before any detection.
void TranslateAdaptersToIndices(std::vector<std::vector<std::string>>& adapters);

// Whether the translated adapter (length codes) matches the read bytes at one
// start position: no-calls are skipped, the position fails as soon as the
// mismatches exceed max(1, matches), and matches / (matches + mismatches) must
// reach the stringency.
[[nodiscard]] bool AdapterMatches(const uint8_t* read, const uint8_t* adapter, int length, float stringency);

// First start position i in [0, n) at which the adapter matches the overlap of
// length min(adapterLength, n - i); n when none.
[[nodiscard]] int OrbreyDetectTrimSequence(const uint8_t* read, int n, const uint8_t* adapter, int adapterLength,
                                           float stringency);
// Earliest start position of any adapter of the list (the first adapter of the
// list at equal positions); n when none.
[[nodiscard]] int OrbreyDetectTrimSequence(const uint8_t* read, int n, const std::vector<std::string>& adapters,
                                           float stringency);

// Longest adapter the edit-distance detector supports: one machine word.
constexpr int kMaxIndelAdapterLength = 64;

class AdapterLocatorWithIndels {
 public:
  // One bit-parallel edit-distance column (Myers/Hyyrö) over a pattern of m
  // letters, m <= 64.
  class MyersValues {
   public:
    MyersValues(int m, uint64_t vp) : VN(0), steps(0), score(m), lastBit(m - 1), VP(vp) {}
    void updateValues(uint8_t call, const uint64_t* peq) { step(peq[call]); }
    // One step with the match mask of the read byte.
    void step(uint64_t eq) {
      const uint64_t x = eq | VN;
      const uint64_t d0 = (((eq & VP) + VP) ^ VP) | x;
      uint64_t hp = VN | ~(d0 | VP);
      uint64_t hn = VP & d0;
      score += static_cast<int>((hp >> lastBit) & 1u);
      score -= static_cast<int>((hn >> lastBit) & 1u);
      // The alignment may start anywhere in the read: nothing is shifted in.
      hp <<= 1;
      hn <<= 1;
      VP = hn | ~(d0 | hp);
      VN = hp & d0;
      ++steps;
    }
    uint64_t VN;
    int steps;
    int score;
    int lastBit;
    uint64_t VP;
  };

  // Builds the search tables of one adapter text. An adapter longer than 64
  // letters, or one with a letter other than A, C, G, T (either case), fails
  // an assertion.
  AdapterLocatorWithIndels(const std::string& adapter, float stringency, uint32_t userValue);

  // First adapter byte in [begin, end), or end when none.
  [[nodiscard]] const uint8_t* identifyAdapter(const uint8_t* begin, const uint8_t* end) const;

  // The steps of identifyAdapter, public for tests.
  [[nodiscard]] const uint8_t* findFullMatch(const uint8_t* begin, const uint8_t* end, int& score) const;
  [[nodiscard]] const uint8_t* findPartialMatch(const uint8_t* begin, const uint8_t* end, int score) const;
  [[nodiscard]] const uint8_t* findLongestExactSuffixMatch(const uint8_t* begin, const uint8_t* end,
                                                           const uint8_t* prefix, int length) const;

  const std::string& adapter() const { return m_adapter; }
  float stringency() const { return m_stringency; }
  uint32_t userValue() const { return m_userValue; }
  int minPartialLength() const { return m_minPartialLength; }
  int maxFullErrors() const { return m_maxFullErrors; }
  // floor((1 - s) * P) for prefix length P in 1..length.
  uint32_t maxErrors(int prefixLength) const { return m_maxErrors[prefixLength]; }
  int length() const { return static_cast<int>(m_adapter.size()); }
  // The mask table of prefix length P (1..length): for byte j >= 1 bit k is
  // set when prefix letter P - 1 - k equals j & 3; byte 0 (no-call) is 0.
  [[nodiscard]] std::array<uint64_t, 256> getPeq(int prefixLength) const;

 private:
  using PeqTable = std::array<uint64_t, 256>;

  std::string m_adapter;
  float m_stringency;
  uint32_t m_userValue;  // kept for the caller, unused by the search
  int m_minPartialLength;
  int m_maxFullErrors;
  std::vector<uint32_t> m_maxErrors;  // by prefix length, element 0 unused
  std::vector<uint8_t> m_codes;       // adapter letters as codes; prefix P = first P
  // Mask table of the whole adapter. The table of prefix P is this one
  // shifted right by length - P, so one 2 KiB table serves every prefix and
  // stays in the first-level cache while the partial match walks prefixes.
  PeqTable m_peq;
  std::vector<uint64_t> m_initialVP;  // by prefix length
};
