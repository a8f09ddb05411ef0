/*
 * Chooses and builds the encoding of one read against an indexed reference. placeRead builds the
 * reverse complement, and mapRead turns sampled k-mer hits into candidate reference positions
 * while recording N positions. findBestHit then prices each candidate as a perfect, mismatch or
 * clipped record against plain 2-bit raw and fills the record with the winner. When the first pass
 * ends raw or clipped, a second pass runs with the index's sampling mask. complete then adds N
 * handling and the raw payloads. Costs add 2 per raw base, 4 per 4-bit base and 8 per mismatch
 * byte, with payloads rounded up to multiples of 8.
 */
#include "read_compression/src/compactDNA.h"

#include <algorithm>
#include <cstring>

#include "read_compression/src/far.h"
#include "read_compression/src/hashCM1.h"
#include "read_compression/src/index.h"

namespace read_compression {

namespace {

// Maps upper- and lower-case A, C, G, T and N to the upper-case complement; every other byte maps
// to 0.
struct ComplementTable {
  char c[256];
  constexpr ComplementTable() : c() {
    const char from[] = "AaCcGgTtNn";
    const char to[] = "TTGGCCAANN";
    for (int i = 0; i < 10; ++i) c[static_cast<uint8_t>(from[i])] = to[i];
  }
};
constexpr ComplementTable kComplement{};

// 4-bit codes: N is 4.
struct Code4Table {
  uint8_t code[256];
  // Bytes other than the ten letters map to 0, the same code as A.
  constexpr Code4Table() : code() {
    const char letters[] = "AaCcGgTtNn";
    const uint8_t values[] = {0, 0, 1, 1, 2, 2, 3, 3, 4, 4};
    for (int i = 0; i < 10; ++i) code[static_cast<uint8_t>(letters[i])] = values[i];
  }
};
constexpr Code4Table kCode4{};

// Rounds up to a multiple of 8: ceil8(150) is 152.
constexpr int32_t ceil8(int64_t x) { return static_cast<int32_t>((x + 7) & ~int64_t{7}); }

// Only upper-case N counts. Positions past the first kMaxNEntries are counted but not stored, so
// nCount can exceed the stored list.
inline void noteN(const char* read, int i, int& nCount, compactDNA& rec) {
  if (read[i] == 'N') {
    ++nCount;
    if (rec.nbNStored < kMaxNEntries) rec.nPositions[rec.nbNStored++] = i;
  }
}

// Gapless extension around anchor o over aligned bases `a` against window
// `w` (both indexed by aligned position). Returns whole-read matches.
int gaplessExtend(const char* a, const char* w, int n, int o, int& h, int& f, int& windowMatches) {
  // The right pass scores positions o to n-1 at +1 per match and -4 per mismatch. h is the offset
  // from o where the best score first peaks. The left pass continues from that best score over o-1
  // down to 0 and sets f the same way. windowMatches counts matches inside the window o-f-1 to
  // o+h, and the return value counts matches over the whole read. Example: with n 10, o 0 and one
  // mismatch at 5, the score peaks at 5 at i 4 and only ties it at i 9. That gives h 4, f -1,
  // windowMatches 5 and a return of 9.
  int best = 0, score = 0, matches = 0;
  h = -1;
  f = -1;
  windowMatches = 0;
  for (int i = 0; i < n - o; ++i) {
    if (a[o + i] == w[o + i]) {
      score += 1;
      ++matches;
    } else {
      score -= 4;
    }
    if (score > best) {
      best = score;
      h = i;
      windowMatches = matches;
    }
  }
  score = best;
  int counter = windowMatches;
  for (int j = 0; j < o; ++j) {
    if (a[o - 1 - j] == w[o - 1 - j]) {
      score += 1;
      ++counter;
      ++matches;
    } else {
      score -= 4;
    }
    if (score > best) {
      best = score;
      f = j;
      windowMatches = counter;
    }
  }
  return matches;
}

}  // namespace

void computeRevComp(const char* src, char* dst, int n) {
  for (int i = 0; i < n; ++i) dst[n - 1 - i] = kComplement.c[static_cast<uint8_t>(src[i])];
}

compactDNA::compactDNA() = default;

void compactDNA::reset() {
  type = kTypeRaw;
  size = 0;
  nb_mismatches = 0;
  packed_nb_mismatches = 0;
  rawData.reset();
  nbNStored = 0;
  packed_nb_elem_N = 0;
  position = 0;
  perfect = 0;
  costClipped = costMismatch = costPerfect = bestCost = kCostUnset;
}

// Packs the first leftCount and the last rightCount bases at 2 bits each, four per byte, with the
// first base in the top bits. A partial last byte is shifted up and padded with zeros. Five bases
// give two bytes, with the fifth base in bits 7-6 of the second.
bool compactDNA::computeRawData(const char* read, int n, int leftCount, int rightCount) {
  rawData.reset();
  const uint64_t count = static_cast<uint64_t>(leftCount) + static_cast<uint64_t>(rightCount);
  if (!rawData.request_raw_data_space((count + 3) / 4)) return false;
  uint8_t* out = rawData.buffer;
  uint8_t acc = 0;
  uint64_t k = 0;
  auto put = [&](char c) {
    acc = static_cast<uint8_t>((acc << 2) | kBaseCode.code[static_cast<uint8_t>(c)]);
    if (++k % 4 == 0) {
      *out++ = acc;
      acc = 0;
    }
  };
  for (int i = 0; i < leftCount; ++i) put(read[i]);
  for (int i = n - rightCount; i < n; ++i) put(read[i]);
  if (k % 4 != 0) *out++ = static_cast<uint8_t>(acc << (2 * (4 - k % 4)));
  rawData.len_filled = static_cast<uint64_t>(out - rawData.buffer);
  return true;
}

// Turns the sorted mismatch list into bytes of (distance from the previous entry << 2 | read base
// code), starting from previous. A gap larger than kMaxMismatchDistance, D, is bridged by filler
// bytes 0xFC|code, each advancing D. A gap of 2D+5 gives two fillers, then an entry of distance 5.
// Returns false once kMaxPackedMismatches bytes are used.
bool compactDNA::packMM(uint32_t previous, const char* read, int n, uint8_t readStrand) {
  uint32_t p = previous;
  for (int m = 0; m < nb_mismatches; ++m) {
    const uint32_t pos = mismatches[m].pos;
    while (pos - p >= kMaxMismatchDistance + 1) {
      p += kMaxMismatchDistance;
      if (packed_nb_mismatches == kMaxPackedMismatches) return false;
      // A filler carries the placed strand's own base at p. On the reverse strand that base comes
      // from read[n-1-p] as 3 minus its code, the same rule the reverse k-mer uses.
      const uint8_t code = readStrand == 1 ? kBaseCode.code[static_cast<uint8_t>(read[p])]
                                           : static_cast<uint8_t>(3 - kBaseCode.code[static_cast<uint8_t>(read[n - 1 - p])]);
      packedMM[packed_nb_mismatches++] = static_cast<uint8_t>(0xFC | code);
    }
    if (packed_nb_mismatches == kMaxPackedMismatches) return false;
    packedMM[packed_nb_mismatches++] =
        static_cast<uint8_t>(((pos - p) << 2) | kBaseCode.code[mismatches[m].readBase]);
    p = pos;
  }
  return true;
}

void compactDNA::computeFlag8() {
  uint8_t kind = kKindClipped;
  if (type == kTypeRaw) kind = kKindRaw;
  if (type == kTypeMismatches) kind = kKindMismatches;
  if (type == kTypeRaw4) kind = kKindRaw4;
  // Any type other than raw, mismatches and raw4 gets kKindClipped. The packed entry count goes in
  // as a multiple of 8 added to the kind.
  flag8 = static_cast<uint8_t>(packed_nb_mismatches * 8 + kind);
}

bool compactDNA::complete(const char* read, int n, int nCount) {
  if (nCount > 0) {
    hasN = 1;
    // 4-bit raw costs 4 per base. The chosen encoding is kept only if its cost plus 16 per N is no
    // higher than that, and only if every N position was stored.
    cost4bit = kCostRawBase + ceil8(4 * static_cast<int64_t>(n));
    if (static_cast<int64_t>(cost4bit) >= static_cast<int64_t>(bestCost) + 16 * static_cast<int64_t>(nCount) &&
        nCount <= kMaxNEntries) {
      int entries = 0;
      int previous = 0;
      bool fits = true;
      for (int i = 0; i < nbNStored && fits; ++i) {
        // N positions become deltas. A delta of kNListEscape or more, E, is split into escape
        // entries of E plus the remainder, so positions 3 and E+5 give 3, E, 2. Running past
        // kMaxNEntries entries switches the record to 4-bit raw.
        int diff = nPositions[i] - previous;
        previous = nPositions[i];
        while (diff >= kNListEscape) {
          if (entries == kMaxNEntries) {
            fits = false;
            break;
          }
          nList[entries++] = kNListEscape;
          diff -= kNListEscape;
        }
        if (!fits) break;
        if (entries == kMaxNEntries) {
          fits = false;
          break;
        }
        nList[entries++] = static_cast<uint16_t>(diff);
      }
      if (fits) {
        packed_nb_elem_N = static_cast<uint8_t>(entries);
      } else {
        packed_nb_elem_N = 0;
        type = kTypeRaw4;
      }
    } else {
      type = kTypeRaw4;
    }
  } else {
    hasN = 0;
  }
  if (type == kTypeRaw) {
    if (!computeRawData(read, n, n, 0)) return false;
    size = static_cast<int32_t>(rawData.len_filled) + 2;
  } else if (type == kTypeRaw4) {
    rawData.reset();
    if (!rawData.request_raw_data_space((static_cast<uint64_t>(n) + 1) / 2)) return false;
    uint8_t* out = rawData.buffer;
    // Two 4-bit codes go in each byte, the earlier base in the high nibble; an odd last base sits
    // in the high nibble alone.
    for (int i = 0; i + 1 < n; i += 2) {
      *out++ = static_cast<uint8_t>((kCode4.code[static_cast<uint8_t>(read[i])] << 4) |
                                    kCode4.code[static_cast<uint8_t>(read[i + 1])]);
    }
    if (n % 2 != 0) *out++ = static_cast<uint8_t>(kCode4.code[static_cast<uint8_t>(read[n - 1])] << 4);
    rawData.len_filled = static_cast<uint64_t>(out - rawData.buffer);
    size = static_cast<int32_t>(rawData.len_filled) + 2;
  }
  // Only records other than 4-bit raw carry the N list, at two bytes per entry plus one.
  if (hasN && type != kTypeRaw4) size += 2 * packed_nb_elem_N + 1;
  computeFlag8();
  return true;
}

int mapRead(const indexRef& index, const char* read, const char* revComp, int n, PlacementWorkspace& ws,
            compactDNA& rec, int& nCount, uint32_t samplingMask, commonStats& stats) {
  nCount = 0;
  rec.nbNStored = 0;
  const int k = static_cast<int>(index.k());
  // The read is too short for one k-mer, so only N positions are gathered and no candidate is
  // returned.
  if (n < k) {
    for (int i = 0; i < n; ++i) noteN(read, i, nCount, rec);
    return 0;
  }
  const uint64_t kmerMask = index.kmerMask();
  // F is the forward k-mer ending at i. R is its reverse complement, built by shifting right and
  // putting 3 minus the code 2k-2 bits up. The first k-1 bases only prime both.
  const int shift = 2 * k - 2;
  uint64_t F = 0, R = 0;
  for (int i = 0; i < k - 1; ++i) {
    noteN(read, i, nCount, rec);
    const uint64_t c = kBaseCode.code[static_cast<uint8_t>(read[i])];
    F = (F * 4 + c) & kmerMask;
    R = ((R >> 2) + ((3 - c) << shift)) & kmerMask;
  }
  int held = 0;
  bool firstForward = true, firstReverse = true;
  auto exactCheck = [&](uint32_t pos, int32_t offset, uint8_t strand) {
    ++stats[commonStats::exactChecks];
    hit_info_array_t one{static_cast<int32_t>(pos), 1, 1, -1, offset, strand};
    findBestHit(&one, 1, rec, index, read, revComp, n, ws, stats);
  };
  for (int i = k - 1; i < n; ++i) {
    noteN(read, i, nCount, rec);
    const uint64_t c = kBaseCode.code[static_cast<uint8_t>(read[i])];
    F = (F * 4 + c) & kmerMask;
    R = ((R >> 2) + ((3 - c) << shift)) & kmerMask;
    uint32_t v = 0;
    // A k-mer is looked up only when its hash shares no bit with samplingMask, so the mask sets
    // which positions are queried.
    if ((hash1(F) & samplingMask) == 0) {
      ++stats[commonStats::kmerLookups];
      if (index.getKmerInfoM1(F, &v)) {
        // v is the reference position found for the k-mer and o its start in the read, so v - o is
        // where the read would start. While there is room, a hit with o ≥ v is skipped. Example:
        // with n 100, k 20 and i 19, the forward o is 0 and the reverse o is 80.
        const uint32_t o = static_cast<uint32_t>(i - k + 1);
        if (held < kHitLimit && o >= v) continue;
        if (held < kHitLimit) ws.hits[held++] = {v - o, static_cast<int32_t>(o), 1};
        // On the first-attempt mask with k above 16, the first hit of each strand is tested at
        // once for an exact match. A perfect match ends mapping with no candidates, and
        // findBestHit then returns immediately because rec.perfect is set.
        if (samplingMask == kFirstAttemptSamplingMask && firstForward && k > 16) {
          firstForward = false;
          exactCheck(v - o, static_cast<int32_t>(o), 1);
        }
        if (rec.perfect) {
          ++stats[commonStats::perfectShortcuts];
          return 0;
        }
      }
    }
    if ((hash1(R) & samplingMask) == 0) {
      ++stats[commonStats::kmerLookups];
      if (index.getKmerInfoM1(R, &v)) {
        const uint32_t o = static_cast<uint32_t>(n - 1 - i);
        if (held < kHitLimit && o >= v) continue;
        if (held < kHitLimit) ws.hits[held++] = {v - o, static_cast<int32_t>(o), 0};
        if (samplingMask == kFirstAttemptSamplingMask && firstReverse && k > 16) {
          firstReverse = false;
          exactCheck(v - o, static_cast<int32_t>(o), 0);
        }
        if (rec.perfect) {
          ++stats[commonStats::perfectShortcuts];
          return 0;
        }
      }
    }
  }
  // Merge hits of equal position into candidates.
  std::sort(ws.hits.begin(), ws.hits.begin() + held,
            [](const hit_info_array_compact_t& a, const hit_info_array_compact_t& b) { return a.pos < b.pos; });
  // Runs of equal position merge into one candidate that counts its hits. The candidate takes the
  // offset and strand of the run's first hit after sorting, so hits from both strands at one
  // position share a candidate.
  int count = 0;
  for (int i = 0; i < held;) {
    int j = i + 1;
    while (j < held && ws.hits[j].pos == ws.hits[i].pos) ++j;
    ws.candidates[count++] = {static_cast<int32_t>(ws.hits[i].pos), j - i, 0, -1, ws.hits[i].offset, ws.hits[i].strand};
    i = j;
  }
  return count;
}

void findBestHit(hit_info_array_t* cands, int count, compactDNA& rec, const indexRef& index, const char* read,
                 const char* revComp, int n, PlacementWorkspace& ws, commonStats& stats) {
  if (rec.perfect) return;
  rec.costClipped = rec.bestCost = rec.costMismatch = rec.costPerfect = kCostUnset;
  // Candidates with more hits are tried first; the sort is stable, so ties keep position order.
  std::stable_sort(cands, cands + count, [](const hit_info_array_t& a, const hit_info_array_t& b) { return a.nkm > b.nkm; });
  rec.len_read = n;
  int bestL = kCostUnset;
  const refBin& ref = *index.reference();
  int chosen = -1, chosenLeft = 0, chosenRight = 0;
  for (int c = 0; c < count; ++c) {
    const hit_info_array_t& cand = cands[c];
    const uint32_t P = static_cast<uint32_t>(cand.pos);
    const int o = cand.offset;
    uint64_t available = 0;
    const char* w = ref.window(P, static_cast<uint64_t>(n), ws.scratch, available);
    // These defaults apply when the window holds fewer than n bases: every base counts as a
    // mismatch and as clipped.
    int l = n, d = 0, H = n, h = -1, f = -1;
    int32_t g = kCostClippedBase;
    const char* a = cand.strand == 1 ? read : revComp;
    if (w != nullptr && available >= static_cast<uint64_t>(n)) {
      if (cand.exactCheck) {
        if (std::memcmp(a, w, static_cast<size_t>(n)) == 0) l = 0;
      } else {
        ++stats[commonStats::gaplessCompares];
        int m = 0;
        const int M = gaplessExtend(a, w, n, o, h, f, m);
        // l counts mismatches over the whole read, d those inside the best window and H the bases
        // outside it. Continuing the gaplessExtend example: l 1, d 0, H 5.
        l = n - M;
        d = (h + f + 2) - m;
        H = n - h - f - 2;
        g = kCostClippedBase + 8 * d;
      }
    }
    // The mismatch encoding needs fewer than 32 mismatches. Its cost is updated only when this
    // candidate beats the best l so far. An l of 0 makes the record perfect, size 5, and stops the
    // search.
    const bool t = l < 32;
    if (l < bestL && t) {
      rec.costMismatch = kCostMismatchBase + 8 * l;
      if (l == 0) {
        rec.costPerfect = kCostPerfect;
        rec.type = kTypePerfect;
        rec.perfect = 1;
        rec.strand = cand.strand;
        rec.position = static_cast<int32_t>(P);
        rec.size = 5;
        rec.bestCost = kCostPerfect;
        break;
      }
      bestL = l;
    }
    // An exact-check candidate only tests for a perfect match and leaves without choosing an
    // encoding.
    if (cand.exactCheck) return;
    if (rec.costMismatch < rec.bestCost && t) {
      rec.type = kTypeMismatches;
      rec.perfect = 0;
      rec.strand = cand.strand;
      rec.position = static_cast<int32_t>(P);
      rec.bestCost = rec.costMismatch;
      chosen = c;
      // Mismatches will be collected over the whole read: o bases left of the anchor and n-o from
      // it.
      chosenLeft = o;
      chosenRight = n - o;
    }
    // Clipped bases are stored raw at 2 per base, on top of 8 per mismatch inside the window.
    g += ceil8(2 * static_cast<int64_t>(H));
    if (g < rec.bestCost && d < 32) {
      // L and R are the bases outside the window on each side, in a's orientation, and each must
      // fit a byte. On the reverse strand they are swapped to match the read's own orientation.
      // The position moves to the window start.
      const int L = o - f - 1;
      const int R = n - o - h - 1;
      if (L < 256 && R < 256 && L < n && R < n) {
        rec.costClipped = g;
        rec.type = kTypeClipped;
        rec.perfect = 0;
        rec.strand = cand.strand;
        rec.len_left = static_cast<uint8_t>(cand.strand == 1 ? L : R);
        rec.len_right = static_cast<uint8_t>(cand.strand == 1 ? R : L);
        rec.position = static_cast<int32_t>(P + static_cast<uint32_t>(L));
        rec.bestCost = g;
        chosen = c;
        chosenLeft = f + 1;
        chosenRight = h + 1;
      }
    }
  }
  rec.costRaw = kCostRawBase + ceil8(2 * static_cast<int64_t>(n));
  auto goRaw = [&] {
    rec.type = kTypeRaw;
    rec.perfect = 0;
    rec.bestCost = rec.costRaw;
    rec.strand = 1;
  };
  // Raw wins when it is cheaper. Perfect and raw records need nothing more.
  if (rec.costRaw < rec.bestCost) return goRaw();
  if (rec.type != kTypeClipped && rec.type != kTypeMismatches) return;

  // Mismatches of the chosen window.
  const hit_info_array_t& cand = cands[chosen];
  const int o = cand.offset;
  uint64_t available = 0;
  const char* w = ref.window(static_cast<uint32_t>(cand.pos), static_cast<uint64_t>(n), ws.scratch, available);
  // If the chosen window can no longer be read in full, the read goes raw.
  if (w == nullptr || available < static_cast<uint64_t>(n)) return goRaw();
  const char* a = cand.strand == 1 ? read : revComp;
  int found = 0;
  // Collects at most kMaxPackedMismatches mismatches, rightwards from the anchor and then
  // leftwards, over the chosen span. They are then sorted by position for packMM.
  for (int i = 0; i < chosenRight && found < kMaxPackedMismatches; ++i) {
    if (a[o + i] != w[o + i]) {
      ws.mismatches[found++] = {static_cast<uint32_t>(o + i), static_cast<uint8_t>(a[o + i]), static_cast<uint8_t>(w[o + i])};
    }
  }
  for (int j = 0; j < chosenLeft && found < kMaxPackedMismatches; ++j) {
    if (a[o - 1 - j] != w[o - 1 - j]) {
      ws.mismatches[found++] = {static_cast<uint32_t>(o - 1 - j), static_cast<uint8_t>(a[o - 1 - j]),
                                static_cast<uint8_t>(w[o - 1 - j])};
    }
  }
  std::sort(ws.mismatches.begin(), ws.mismatches.begin() + found,
            [](const mismatch_t& x, const mismatch_t& y) { return x.pos < y.pos; });
  std::copy(ws.mismatches.begin(), ws.mismatches.begin() + found, rec.mismatches);
  rec.nb_mismatches = found;
  rec.packed_nb_mismatches = 0;
  // Distances start from the first base of the scanned span.
  const uint32_t windowStart = static_cast<uint32_t>(o - chosenLeft);
  if (!rec.packMM(windowStart, read, n, cand.strand)) {
    // Too many packed bytes: the record ends raw whichever branch follows.
    rec.type = kTypeRaw;
    rec.size = 37;
    rec.bestCost += 8 * (kMaxPackedMismatches - rec.nb_mismatches);
    if (rec.costRaw >= rec.bestCost) return;
    return goRaw();
  }
  // Filler bytes cost 8 each, like mismatches. A clipped record also adds its raw clipped ends,
  // packed in read orientation.
  const int fillers = rec.packed_nb_mismatches - rec.nb_mismatches;
  rec.size = rec.packed_nb_mismatches + 6;
  if (rec.type == kTypeMismatches) {
    rec.costMismatch += 8 * fillers;
    rec.bestCost += 8 * fillers;
  } else {
    rec.costClipped += 8 * fillers;
    rec.bestCost += 8 * fillers;
    if (!rec.computeRawData(read, n, rec.len_left, rec.len_right)) return goRaw();
    rec.size += static_cast<int32_t>(rec.rawData.len_filled) + 2;
  }
  if (rec.costRaw >= rec.bestCost) return;
  goRaw();
}

bool placeRead(const indexRef& index, const char* read, int n, PlacementWorkspace& ws, compactDNA& rec,
               commonStats& stats) {
  // The buffer only grows, so it is reused across reads.
  if (ws.revComp.size() < static_cast<size_t>(n)) ws.revComp.resize(static_cast<size_t>(n));
  char* rc = ws.revComp.data();
  computeRevComp(read, rc, n);
  int nCount = 0;
  rec.reset();
  int count = mapRead(index, read, rc, n, ws, rec, nCount, kFirstAttemptSamplingMask, stats);
  findBestHit(ws.candidates.data(), count, rec, index, read, rc, n, ws, stats);
  // A raw or clipped result triggers a second pass with kIndexSamplingMask on a fresh record.
  // complete then uses the N count from the last pass.
  if (rec.type == kTypeRaw || rec.type == kTypeClipped) {
    rec.reset();
    count = mapRead(index, read, rc, n, ws, rec, nCount, kIndexSamplingMask, stats);
    findBestHit(ws.candidates.data(), count, rec, index, read, rc, n, ws, stats);
  }
  return rec.complete(read, n, nCount);
}

}  // namespace read_compression
