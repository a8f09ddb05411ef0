#include "vardex_api/file_io/bcl/demux/adapter_locator.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "vardex_api/file_io/bcl/demux/demux_messages.h"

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

// The final test of a start position whose overlap was walked to its end.
inline bool passes_stringency(int matches, int mismatches, float stringency) {
  return matches > 0 &&
         static_cast<float>(matches) / static_cast<float>(matches + mismatches) >= stringency;
}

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
  return passes_stringency(matches, mismatches, stringency);
}

// First match at a start position below limit, trying every start; limit
// when none. Serves reads and overlaps too long for the vector search.
inline int detect_each(const uint8_t* read, int n, const uint8_t* adapter, int adapterLength, float stringency,
                       int limit) {
  for (int i = 0; i < limit; ++i) {
    if (matches_at(read + i, adapter, std::min(adapterLength, n - i), stringency)) return i;
  }
  return limit;
}

// The vector search compares 16 consecutive start positions at once, one
// byte lane each, and counts matches and mismatches in those bytes: overlaps
// up to 255 letters, reads up to kVectorMaxBases.
constexpr int kLanes = 16;
constexpr int kVectorMaxBases = 1024;
constexpr int kMaxLaneCount = 255;

// Byte of the search copy for a no-call and for everything past the read's
// end. Past the end a lane's overlap is over, and a byte that counts as
// neither match nor mismatch lets the shorter overlaps of the last starts
// run in the same loop as the full ones. No adapter code byte below equals it.
constexpr uint8_t kSkipByte = 0x80;

// Sixteen copies of an adapter code as the search compares it: A, C, G, T
// as 0..3, and every other code as 0xFF, which no byte of a search copy holds.
struct CodeSplats {
  alignas(16) uint8_t bytes[256][kLanes];
  constexpr CodeSplats() : bytes() {
    for (int c = 0; c < 256; ++c)
      for (int j = 0; j < kLanes; ++j) bytes[c][j] = static_cast<uint8_t>(c < 4 ? c : 0xFF);
  }
};
constexpr CodeSplats kCodeSplats;

// The read's bases (0..3) with no-calls as kSkipByte, followed by at least
// kLanes skip bytes; built once per read for every adapter of a list.
struct SearchCopy {
  alignas(16) uint8_t bytes[kVectorMaxBases + 2 * kLanes];
  int firstSkip;  // position of the first no-call, or the read length

  SearchCopy(const uint8_t* read, int n) : firstSkip(n) {
    const __m128i low = _mm_set1_epi8(3);
    const __m128i skip = _mm_set1_epi8(static_cast<char>(kSkipByte));
    const __m128i zero = _mm_setzero_si128();
    __m128i anyNoCall = zero;
    int i = 0;
    for (; i + kLanes <= n; i += kLanes) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(read + i));
      const __m128i noCall = _mm_cmpeq_epi8(b, zero);
      _mm_store_si128(reinterpret_cast<__m128i*>(bytes + i),
                      _mm_or_si128(_mm_and_si128(b, low), _mm_and_si128(noCall, skip)));
      anyNoCall = _mm_or_si128(anyNoCall, noCall);
    }
    // The tail is padded with zero bytes, which turn into skip bytes.
    alignas(16) uint8_t tail[kLanes] = {};
    if (n > i) std::memcpy(tail, read + i, static_cast<size_t>(n - i));
    const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
    const __m128i noCall = _mm_cmpeq_epi8(b, zero);
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes + i),
                    _mm_or_si128(_mm_and_si128(b, low), _mm_and_si128(noCall, skip)));
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes + i + kLanes), skip);
    // Reads without no-calls are the rule; otherwise find the first one.
    if (_mm_movemask_epi8(anyNoCall) != 0) {
      firstSkip = 0;
      while (read[firstSkip] != 0) ++firstSkip;
      return;
    }
    const int tailNoCalls = _mm_movemask_epi8(noCall);  // the padding shows as no-calls too
    firstSkip = std::min(n, i + __builtin_ctz(static_cast<unsigned>(tailNoCalls) | 0x10000u));
  }
};

// Whether the vector search can take this read and adapter.
inline bool vector_fits(int n, int adapterLength) {
  return n <= kVectorMaxBases && std::min(n, adapterLength) <= kMaxLaneCount;
}

// The alive lanes that pass the stringency, from the counts at the end of
// their overlaps: passes_stringency in four lanes of single-precision floats
// at a time. The division and comparison are the scalar ones (IEEE, rounded
// to nearest), so the outcome is the same bit for bit; a lane without a match
// never passes. The tail groups come here on every read
// with many short overlaps alive, too many for a branch per lane.
inline int passing_lanes(int alive, __m128i matches, __m128i mismatches, float stringency) {
  const __m128i zero = _mm_setzero_si128();
  const __m128 s = _mm_set1_ps(stringency);
  // An overlap is at most 255 letters; a lane with no call at all divides by
  // 1 instead of 0 (it has no match and is dropped below).
  const __m128i total = _mm_max_epu8(_mm_add_epi8(matches, mismatches), _mm_set1_epi8(1));
  const __m128i m16[2] = {_mm_unpacklo_epi8(matches, zero), _mm_unpackhi_epi8(matches, zero)};
  const __m128i t16[2] = {_mm_unpacklo_epi8(total, zero), _mm_unpackhi_epi8(total, zero)};
  int passing = 0;
  for (int h = 0; h < 2; ++h) {
    const __m128 m0 = _mm_cvtepi32_ps(_mm_unpacklo_epi16(m16[h], zero));
    const __m128 m1 = _mm_cvtepi32_ps(_mm_unpackhi_epi16(m16[h], zero));
    const __m128 t0 = _mm_cvtepi32_ps(_mm_unpacklo_epi16(t16[h], zero));
    const __m128 t1 = _mm_cvtepi32_ps(_mm_unpackhi_epi16(t16[h], zero));
    passing |= _mm_movemask_ps(_mm_cmpge_ps(_mm_div_ps(m0, t0), s)) << (8 * h);
    passing |= _mm_movemask_ps(_mm_cmpge_ps(_mm_div_ps(m1, t1), s)) << (8 * h + 4);
  }
  const int withMatch = ~_mm_movemask_epi8(_mm_cmpeq_epi8(matches, zero));
  return alive & passing & withMatch;
}

// Letters walked before a group first looks whether any lane is left. Almost
// every start of a read without adapter is out within a few letters, but the
// last of 16 goes out at a varying letter, and a branch on it mispredicts
// about once per group, which costs more than the few extra steps walked here.
constexpr int kBlindSteps = 12;

// 16 starts whose bytes for the whole adapter are all calls: every letter is
// a match or a mismatch, so after letters 0..k a lane has k + 1 - m
// mismatches, and "mismatches never exceeded max(1, m)" reads m_k >= (k + 2) / 2
// at every k >= 1. m only grows and that bound rises at even k, so checking
// the even k >= 2 covers the odd ones (and k = 1, as m_1 >= m_2 - 1; with two
// letters only, a lane out at k = 1 has no match and fails the stringency
// anyway). Returns the lanes alive after the whole adapter that pass the
// stringency.
inline int clean_group(const uint8_t* window, const uint8_t* adapter, int length, float stringency) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1);
  __m128i matches = zero;
  __m128i over = zero;
  __m128i needed = one;
  auto match = [&](int k) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window + k));
    const __m128i code = _mm_load_si128(reinterpret_cast<const __m128i*>(kCodeSplats.bytes[adapter[k]]));
    return _mm_cmpeq_epi8(b, code);
  };
  // Letters k and k + 1, the bound checked after k.
  auto pair = [&](int k) {
    matches = _mm_sub_epi8(matches, match(k));
    needed = _mm_add_epi8(needed, one);
    over = _mm_or_si128(over, _mm_subs_epu8(needed, matches));
    if (k + 1 < length) matches = _mm_sub_epi8(matches, match(k + 1));
  };
  matches = _mm_sub_epi8(matches, match(0));
  if (length >= 2) matches = _mm_sub_epi8(matches, match(1));
  int k = 2;
  for (const int blind = std::min(length, kBlindSteps); k < blind; k += 2) pair(k);
  for (; k < length; k += 2) {
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(over, zero)) == 0) return 0;
    pair(k);
  }
  const int alive = _mm_movemask_epi8(_mm_cmpeq_epi8(over, zero));
  if (alive == 0) return 0;
  return passing_lanes(alive, matches, _mm_sub_epi8(_mm_set1_epi8(static_cast<char>(length)), matches), stringency);
}

// Four clean groups (64 starts) walked in lock step, the same test as
// clean_group: each letter's code is loaded once for all four, and the
// mispredicted exit comes once per 64 starts. Returns the passing starts as
// bits, start first + j as bit j.
constexpr int kBlockGroups = 4;
constexpr int kBlockStarts = kBlockGroups * kLanes;

inline uint64_t clean_block(const uint8_t* window, const uint8_t* adapter, int length, float stringency) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1);
  __m128i matches[kBlockGroups];
  __m128i over[kBlockGroups];
  for (int g = 0; g < kBlockGroups; ++g) matches[g] = over[g] = zero;
  __m128i needed = one;
  auto add = [&](int k) {
    const __m128i code = _mm_load_si128(reinterpret_cast<const __m128i*>(kCodeSplats.bytes[adapter[k]]));
    for (int g = 0; g < kBlockGroups; ++g) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window + g * kLanes + k));
      matches[g] = _mm_sub_epi8(matches[g], _mm_cmpeq_epi8(b, code));
    }
  };
  auto pair = [&](int k) {
    add(k);
    needed = _mm_add_epi8(needed, one);
    for (int g = 0; g < kBlockGroups; ++g) over[g] = _mm_or_si128(over[g], _mm_subs_epu8(needed, matches[g]));
    if (k + 1 < length) add(k + 1);
  };
  // A lane is alive while its over byte is 0, so some lane is while the
  // bytewise minimum has a 0.
  auto any_alive = [&] {
    const __m128i low = _mm_min_epu8(_mm_min_epu8(over[0], over[1]), _mm_min_epu8(over[2], over[3]));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(low, zero)) != 0;
  };
  add(0);
  if (length >= 2) add(1);
  int k = 2;
  for (const int blind = std::min(length, kBlindSteps); k < blind; k += 2) pair(k);
  for (; k < length; k += 2) {
    if (!any_alive()) return 0;
    pair(k);
  }
  const __m128i lengths = _mm_set1_epi8(static_cast<char>(length));
  uint64_t passing = 0;
  for (int g = 0; g < kBlockGroups; ++g) {
    const int alive = _mm_movemask_epi8(_mm_cmpeq_epi8(over[g], zero));
    if (alive == 0) continue;
    passing |= static_cast<uint64_t>(passing_lanes(alive, matches[g], _mm_sub_epi8(lengths, matches[g]), stringency))
               << (g * kLanes);
  }
  return passing;
}

// 16 starts in general: no-calls, and starts whose overlap is cut by the
// read's end (the skip bytes after it count as neither). A lane is out as
// soon as its mismatches exceed max(1, matches); the walk ends when every
// lane is out or the longest overlap of the 16 (steps letters) is done.
inline int general_group(const uint8_t* window, const uint8_t* adapter, int steps, float stringency) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1);
  const __m128i minusOne = _mm_set1_epi8(-1);
  __m128i matches = zero;
  __m128i mismatches = zero;
  __m128i over = zero;  // nonzero in a lane once its mismatches exceeded the budget
  auto step = [&](int k) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window + k));
    const __m128i code = _mm_load_si128(reinterpret_cast<const __m128i*>(kCodeSplats.bytes[adapter[k]]));
    const __m128i eq = _mm_cmpeq_epi8(b, code);
    const __m128i isCall = _mm_cmpgt_epi8(b, minusOne);
    matches = _mm_sub_epi8(matches, eq);
    mismatches = _mm_sub_epi8(mismatches, _mm_andnot_si128(eq, isCall));
    over = _mm_or_si128(over, _mm_subs_epu8(mismatches, _mm_max_epu8(matches, one)));
  };
  int k = 0;
  for (const int blind = std::min(steps, kBlindSteps); k < blind; ++k) step(k);
  for (; k < steps; ++k) {
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(over, zero)) == 0) return 0;
    step(k);
  }
  const int alive = _mm_movemask_epi8(_mm_cmpeq_epi8(over, zero));
  if (alive == 0) return 0;
  return passing_lanes(alive, matches, mismatches, stringency);
}

// The same result as detect_each, 16 start positions at a time in start
// order. Most starts of a read without adapter are out after a few letters,
// so a group costs about ten vector steps.
inline int detect_vector(const SearchCopy& copy, int n, const uint8_t* adapter, int adapterLength,
                         float stringency, int limit) {
  int first = 0;
  // Blocks of four groups while they are clean and wholly below the limit.
  for (; first + kBlockStarts <= limit && first + kBlockStarts - 1 + adapterLength <= copy.firstSkip;
       first += kBlockStarts) {
    const uint64_t found = clean_block(copy.bytes + first, adapter, adapterLength, stringency);
    if (found != 0) return first + __builtin_ctzll(found);
  }
  for (; first < limit; first += kLanes) {
    const uint8_t* window = copy.bytes + first;
    int found = first + kLanes - 1 + adapterLength <= copy.firstSkip
                    ? clean_group(window, adapter, adapterLength, stringency)
                    : general_group(window, adapter, std::min(adapterLength, n - first), stringency);
    if (limit - first < kLanes) found &= (1 << (limit - first)) - 1;
    if (found != 0) return first + __builtin_ctz(static_cast<unsigned>(found));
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
  if (adapterLength <= 0) return n;  // no letter ever matches
  if (!vector_fits(n, adapterLength)) return detect_each(read, n, adapter, adapterLength, stringency, n);
  return detect_vector(SearchCopy(read, n), n, adapter, adapterLength, stringency, n);
}

int OrbreyDetectTrimSequence(const uint8_t* read, int n, const std::vector<std::string>& adapters,
                             float stringency) {
  if (n <= 0) return 0;
  const bool vector = n <= kVectorMaxBases;
  const SearchCopy copy(read, vector ? n : 0);  // built once for every adapter of the list
  // A later adapter only wins with a strictly earlier start, so each search
  // stops where the best one so far begins.
  int best = n;
  for (const auto& text : adapters) {
    const uint8_t* adapter = reinterpret_cast<const uint8_t*>(text.data());
    const int length = static_cast<int>(text.size());
    if (length <= 0) continue;
    best = vector && vector_fits(n, length) ? detect_vector(copy, n, adapter, length, stringency, best)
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
