#include "vardex_api/file_io/bcl/adapter_locator.h"

#include <algorithm>
#include <cmath>

#include "vardex_api/file_io/bcl/internal/demux_messages.h"

uint8_t valueForBase(char c) {
  switch (c) {
    case 'A':
    case 'a':
      return 0;
    case 'C':
    case 'c':
      return 1;
    case 'G':
    case 'g':
      return 2;
    case 'T':
    case 't':
      return 3;
    default:
      return kAdapterNonBaseCode;
  }
}

char baseForValue(uint8_t call) { return call == 0 ? 'N' : static_cast<char>(call & 3u); }

void TranslateAdaptersToIndices(std::vector<std::vector<std::string>>& adapters) {
  for (auto& list : adapters) {
    for (auto& adapter : list) {
      for (auto& c : adapter) c = static_cast<char>(valueForBase(c));
    }
  }
}

namespace {

// Compares one start position; the overlap is length codes long.
inline bool matches_at(const uint8_t* read, const uint8_t* adapter, int length, float stringency) {
  int matches = 0;
  int mismatches = 0;
  for (int k = 0; k < length; ++k) {
    const uint8_t call = read[k];
    if (call == 0) continue;  // a no-call is neither
    if ((call & 3u) == adapter[k]) {
      ++matches;
    } else if (++mismatches > std::max(1, matches)) {
      return false;
    }
  }
  return matches > 0 &&
         static_cast<float>(matches) / static_cast<float>(matches + mismatches) >= stringency;
}

// First match at a start position below limit, trying every start; limit
// when none.
inline int detect_each(const uint8_t* read, int n, const uint8_t* adapter, int adapterLength, float stringency,
                       int limit) {
  for (int i = 0; i < limit; ++i) {
    if (matches_at(read + i, adapter, std::min(adapterLength, n - i), stringency)) return i;
  }
  return limit;
}

// Reads up to this length are screened with bit masks kept on the stack.
constexpr int kScreenWords = 8;
constexpr int kScreenMaxBases = kScreenWords * 64;

// Bits j + k of a base mask, for the 64 starts of word w.
inline uint64_t ahead(const uint64_t* mask, int w, int k) {
  return k == 0 ? mask[w] : (mask[w] >> k) | (mask[w + 1] << (64 - k));
}

// One bit mask per base (A, C, G, T) and one of the no-calls over a read of
// at most kScreenMaxBases bytes; a zero word pads the end, and a sixth mask
// that is always zero stands for adapter letters that never match.
struct ReadMasks {
  uint64_t masks[6][kScreenWords + 1] = {};

  ReadMasks(const uint8_t* read, int n) {
    for (int i = 0; i < n; ++i) {
      const uint8_t b = read[i];
      masks[b == 0 ? 4 : (b & 3u)][i >> 6] |= uint64_t{1} << (i & 63);
    }
  }
  const uint64_t* of(uint8_t code) const { return code < 4 ? masks[code] : masks[5]; }
  const uint64_t* noCall() const { return masks[4]; }
};

// The same result as detect_each. A start whose first three bytes are calls
// (no no-call) with at most one match cannot pass: the second mismatch among
// them already exceeds max(1, matches). Such starts, most of a read without
// adapter, are ruled out 64 at a time with the read's base masks; only the
// others are compared in full. Needs adapterLength >= 3.
inline int detect_screened(const ReadMasks& rm, const uint8_t* read, int n, const uint8_t* adapter,
                           int adapterLength, float stringency, int limit) {
  const uint64_t* first = rm.of(adapter[0]);
  const uint64_t* second = rm.of(adapter[1]);
  const uint64_t* third = rm.of(adapter[2]);
  const uint64_t* noCall = rm.noCall();
  const int words = (limit + 63) / 64;
  for (int w = 0; w < words; ++w) {
    const uint64_t m0 = ahead(first, w, 0);
    const uint64_t m1 = ahead(second, w, 1);
    const uint64_t m2 = ahead(third, w, 2);
    uint64_t candidates = (m0 & m1) | (m0 & m2) | (m1 & m2) | ahead(noCall, w, 0) | ahead(noCall, w, 1) |
                          ahead(noCall, w, 2);
    // Starts with fewer than three bytes left are always compared.
    const int base = w * 64;
    for (int i = std::max(base, n - 2); i < std::min(base + 64, n); ++i) candidates |= uint64_t{1} << (i - base);
    if (limit - base < 64) candidates &= (uint64_t{1} << (limit - base)) - 1;
    while (candidates != 0) {
      const int i = base + __builtin_ctzll(candidates);
      candidates &= candidates - 1;
      if (matches_at(read + i, adapter, std::min(adapterLength, n - i), stringency)) return i;
    }
  }
  return limit;
}

}  // namespace

bool AdapterMatches(const uint8_t* read, const uint8_t* adapter, int length, float stringency) {
  return matches_at(read, adapter, length, stringency);
}

int OrbreyDetectTrimSequence(const uint8_t* read, int n, const uint8_t* adapter, int adapterLength,
                             float stringency) {
  if (n <= 0) return 0;
  if (adapterLength < 3 || n > kScreenMaxBases) return detect_each(read, n, adapter, adapterLength, stringency, n);
  return detect_screened(ReadMasks(read, n), read, n, adapter, adapterLength, stringency, n);
}

int OrbreyDetectTrimSequence(const uint8_t* read, int n, const std::vector<std::string>& adapters,
                             float stringency) {
  if (n <= 0) return 0;
  const bool screen = n <= kScreenMaxBases;
  const ReadMasks rm(read, screen ? n : 0);  // built once for every adapter of the list
  // A later adapter only wins with a strictly earlier start, so each search
  // stops where the best one so far begins.
  int best = n;
  for (const auto& text : adapters) {
    const uint8_t* adapter = reinterpret_cast<const uint8_t*>(text.data());
    const int length = static_cast<int>(text.size());
    best = screen && length >= 3 ? detect_screened(rm, read, n, adapter, length, stringency, best)
                                 : detect_each(read, n, adapter, length, stringency, best);
  }
  return best;
}

AdapterLocatorWithIndels::AdapterLocatorWithIndels(const std::string& adapter, float stringency,
                                                   uint32_t userValue)
    : m_adapter(adapter), m_stringency(stringency), m_userValue(userValue) {
  if (adapter.size() > static_cast<size_t>(kMaxIndelAdapterLength)) demux_internal::fail_adapter_too_long(adapter);
  const int L = static_cast<int>(adapter.size());
  // The products below follow the precision of the setting: the minimum partial
  // length and the per-prefix errors in single precision, the full-match
  // budget from a double 1 - s.
  const float tenS = 10.0f * stringency;
  m_minPartialLength = std::min(L, static_cast<int>(std::ceil(tenS)));
  m_maxFullErrors = static_cast<int>(std::ceil(static_cast<double>(L) * (1.0 - static_cast<double>(stringency))));
  const float oneMinusS = 1.0f - stringency;

  m_codes.resize(L);
  for (int i = 0; i < L; ++i) {
    const uint8_t code = valueForBase(adapter[i]);
    if (code == kAdapterNonBaseCode) demux_internal::fail_adapter_letter();
    m_codes[i] = code;
  }
  m_maxErrors.assign(L + 1, 0);
  m_initialVP.assign(L + 1, 0);
  for (int P = 1; P <= L; ++P) {
    const float e = std::floor(oneMinusS * static_cast<float>(P));
    m_maxErrors[P] = e > 0.0f ? static_cast<uint32_t>(e) : 0u;
    m_initialVP[P] = P == 64 ? ~uint64_t{0} : (uint64_t{1} << P) - 1;
  }
  m_peq = getPeq(L);
}

std::array<uint64_t, 256> AdapterLocatorWithIndels::getPeq(int prefixLength) const {
  uint64_t byCode[4] = {0, 0, 0, 0};
  for (int i = 0; i < prefixLength; ++i) {
    for (int c = 0; c < 4; ++c) byCode[c] = (byCode[c] << 1) | (m_codes[i] == c ? 1u : 0u);
  }
  PeqTable peq;
  peq[0] = 0;  // a no-call matches nothing
  for (int j = 1; j < 256; ++j) peq[j] = byCode[j & 3];
  return peq;
}

const uint8_t* AdapterLocatorWithIndels::identifyAdapter(const uint8_t* begin, const uint8_t* end) const {
  if (begin == end || m_codes.empty()) return end;
  int score = length();
  const uint8_t* full = findFullMatch(begin, end, score);
  if (full != end) return full;
  return findPartialMatch(begin, end, score);
}

const uint8_t* AdapterLocatorWithIndels::findFullMatch(const uint8_t* begin, const uint8_t* end, int& score) const {
  const int L = length();
  const int allowed = static_cast<int>(m_maxErrors[L]);
  const uint64_t* peq = m_peq.data();
  MyersValues column(L, m_initialVP[L]);
  int best = L;
  const uint8_t* bestPos = nullptr;
  for (const uint8_t* p = end; p != begin;) {
    --p;
    column.updateValues(*p, peq);
    const int s = column.score;
    if (s <= allowed) {
      if (s <= best) {
        bestPos = p;
      } else if (bestPos - p > allowed) {
        bestPos = p;
      }
    }
    if (s <= best) {
      best = s;
      if (end - p < L) score = s;
    }
  }
  return bestPos != nullptr ? bestPos : end;
}

const uint8_t* AdapterLocatorWithIndels::findPartialMatch(const uint8_t* begin, const uint8_t* end,
                                                          int score) const {
  const int L = length();
  const long n = end - begin;
  int P = score <= m_maxFullErrors ? L - 1 : L - 1 - (score - m_maxFullErrors);
  if (P > n) return end;
  const uint8_t* result = end;
  int best = L;
  while (P > std::max(0, m_minPartialLength)) {
    const int allowed = static_cast<int>(m_maxErrors[P]);
    const int shift = L - P;
    MyersValues column(P, m_initialVP[P]);
    for (const uint8_t* p = end; p != end - P;) {
      --p;
      column.step(m_peq[*p] >> shift);
      if (column.score <= best) {
        best = column.score;
        if (column.score <= allowed) result = p;
      }
    }
    if (best == P) return result;
    if (result != end) return result;
    P = best > allowed ? P - (best - allowed) : P - 1;
  }
  return findLongestExactSuffixMatch(begin, end, m_codes.data(), P);
}

const uint8_t* AdapterLocatorWithIndels::findLongestExactSuffixMatch(const uint8_t* begin, const uint8_t* end,
                                                                     const uint8_t* prefix, int length) const {
  const long n = end - begin;
  for (int k = std::min<long>(length, n); k >= 1; --k) {
    const uint8_t* tail = end - k;
    int i = 0;
    while (i < k && (tail[i] & 3u) == prefix[i]) ++i;
    if (i == k) return tail;
  }
  return end;
}
