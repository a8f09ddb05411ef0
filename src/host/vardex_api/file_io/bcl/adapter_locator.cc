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

// First match at a start position below limit; limit when none.
//
// A start whose first three bytes are calls (no no-call) with at most one
// match cannot pass: the second mismatch among them already exceeds
// max(1, matches). Those starts, most of a read without adapter, are
// rejected by a branch-light count before the full comparison.
inline int detect_below(const uint8_t* read, int n, const uint8_t* adapter, int adapterLength, float stringency,
                        int limit) {
  const int screened = adapterLength >= 3 ? std::min(limit, n - 2) : 0;
  const uint8_t a0 = adapter[0];
  const uint8_t a1 = adapterLength > 1 ? adapter[1] : 0;
  const uint8_t a2 = adapterLength > 2 ? adapter[2] : 0;
  int i = 0;
  for (; i < screened; ++i) {
    const uint8_t b0 = read[i];
    const uint8_t b1 = read[i + 1];
    const uint8_t b2 = read[i + 2];
    const int hits = ((b0 & 3u) == a0) + ((b1 & 3u) == a1) + ((b2 & 3u) == a2);
    const bool noCall = (b0 == 0) | (b1 == 0) | (b2 == 0);
    if (hits < 2 && !noCall) continue;
    if (matches_at(read + i, adapter, std::min(adapterLength, n - i), stringency)) return i;
  }
  for (; i < limit; ++i) {
    if (matches_at(read + i, adapter, std::min(adapterLength, n - i), stringency)) return i;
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
  return detect_below(read, n, adapter, adapterLength, stringency, n);
}

int OrbreyDetectTrimSequence(const uint8_t* read, int n, const std::vector<std::string>& adapters,
                             float stringency) {
  if (n <= 0) return 0;
  // A later adapter only wins with a strictly earlier start, so each search
  // stops where the best one so far begins.
  int best = n;
  for (const auto& adapter : adapters) {
    best = detect_below(read, n, reinterpret_cast<const uint8_t*>(adapter.data()),
                        static_cast<int>(adapter.size()), stringency, best);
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
