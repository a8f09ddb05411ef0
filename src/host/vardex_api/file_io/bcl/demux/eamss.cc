/*
 * Finds and masks the low-quality tail of a read in FASTQ or packed layout. One template scan does
 * the detection, reaching each layout through a helper that gives a position's quality and whether
 * it counts as G. The perform functions then lower qualities from detect's result to the end.
 */
#include "vardex_api/file_io/bcl/demux/eamss.h"

namespace {

// Score steps and thresholds of the detection, in Phred values.
constexpr int kLowQuality = 15;   // below: +1
constexpr int kHighQuality = 30;  // at or above: -2
constexpr int kGWindowMin = 10;   // G fraction judged from this many positions on
constexpr float kGFraction = 0.9f;
constexpr int kPackedMaskedQuality = 2;

struct FastqEAMSSHelper {
  const char* record;
  int n;
  int quality(int i) const { return static_cast<unsigned char>(record[n + 3 + i]) - 33; }
  bool isG(int i, int gLimit) const { return record[i] == 'G' && i < gLimit; }
};

struct VbamEAMSSHelper {
  const uint8_t* calls;
  int quality(int i) const { return calls[i] >> 2; }
  bool isG(int i, int gLimit) const { return (calls[i] & 3u) == 2u && i < gLimit && calls[i] >= 4; }
};

template <typename Helper>
int eamss_detect_filter(const Helper& h, int n, int gLimit) {
  // Scanning leftwards from the last base, score adds 1 per low quality and subtracts 2 per high
  // one. Example: qualities 35, 10, 10 with n = 3 give scores 1, 2, 0 going left, so best is 2 and
  // the candidate is position 1.
  int score = 0;
  int best = -3;
  int candidate = n;
  for (int i = n - 1; i >= 0; --i) {
    const int q = h.quality(i);
    if (q < kLowQuality) {
      score += 1;
    } else if (q >= kHighQuality) {
      score -= 2;
    }
    if (score >= best) {  // equal scores: the leftmost position wins
      best = score;
      candidate = i;
    }
  }
  // A best of zero or less means no tail had more low than high quality, so nothing is masked.
  if (best <= 0) return n;

  int newStart = -1;
  int window = 0;
  int gCount = 0;
  // Once the window leftwards from the candidate spans ten positions, each G moves newStart while
  // at least 90% of the window is G. The first drop below that fraction stops the scan.
  for (int p = candidate; p >= 0; --p) {
    ++window;
    const bool g = h.isG(p, gLimit);
    if (g) ++gCount;
    if (window >= kGWindowMin) {
      if (static_cast<float>(gCount) / static_cast<float>(window) < kGFraction) break;
      if (g) newStart = p;
    }
  }
  return newStart >= 0 ? newStart : candidate;
}

}  // namespace

int eamss_detect_filter_fastq(const char* record, int n) { return eamss_detect_filter(FastqEAMSSHelper{record, n}, n, n); }

int eamss_detect_filter_vbam(const uint8_t* calls, int n, int gLimit) {
  return eamss_detect_filter(VbamEAMSSHelper{calls}, n, gLimit);
}

void eamss_perform_filter_fastq(char* record, int n, int start) {
  for (int i = start < 0 ? 0 : start; i < n; ++i) record[n + 3 + i] = '#';
}

void eamss_perform_filter_vbam(uint8_t* calls, int n, int start) {
  for (int i = start < 0 ? 0 : start; i < n; ++i) {
    // No-call bytes below 4 are left unchanged.
    if (calls[i] >= 4) calls[i] = static_cast<uint8_t>((calls[i] & 3u) + kPackedMaskedQuality * 4);
  }
}
