// Read placement and the per-read sequence record.
//
// For each read a worker resets its compactDNA record and calls
// indexRef-based placement (placeRead), which looks sampled k-mers of the
// read and of its reverse complement up in the index, verifies candidates
// against the reference and picks the cheapest of five codings by a fixed
// bit-cost model:
//   0 raw (2 bits a base), 1 perfect (position only), 2 clipped (a gapless
//   window with packed mismatches, raw bases before and after it),
//   3 mismatches (whole read placed, packed mismatches), 4 raw 4-bit.
// Reads with N bases keep their placement with an N list, or become type 4
// when that is cheaper or they hold more than 31 N bases.
//
// A record owns fixed arrays and its raw-data buffer (grown only for a
// longer read); the worker's PlacementWorkspace holds the hit arrays and
// scratch space, allocated once. Both belong to one worker thread; the
// index and the reference are shared read-only.
#pragma once

#include <cstdint>
#include <vector>

#include "read_compression/src/common_types.h"
#include "read_compression/src/globalContext.h"

namespace read_compression {

class indexRef;
class refBin;

enum EncodingType : int32_t {
  kTypeRaw = 0,
  kTypePerfect = 1,
  kTypeClipped = 2,
  kTypeMismatches = 3,
  kTypeRaw4 = 4,
};

// Kind bits of the record's flag byte.
enum FlagKind : uint8_t {
  kKindClipped = 0,
  kKindRaw4 = 1,
  kKindRaw = 2,
  kKindMismatches = 4,
};

// At most this many packed mismatch bytes and N-list entries per read.
constexpr int kMaxPackedMismatches = 31;
constexpr int kMaxNEntries = 31;
// N-list entries of this value move the offset by 32768 without marking.
constexpr uint16_t kNListEscape = 0x8000;
// Mismatch distances fit six bits; longer gaps are bridged by filler bytes.
constexpr uint32_t kMaxMismatchDistance = 63;
// Bit costs of the codings (fixed; part of the format's choices).
constexpr int32_t kCostPerfect = 35;
constexpr int32_t kCostMismatchBase = 43;
constexpr int32_t kCostClippedBase = 59;
constexpr int32_t kCostRawBase = 11;
constexpr int32_t kCostUnset = 2147483647;
// Hit arrays of a worker.
constexpr int kMaxHits = 20000;
constexpr int kHitLimit = 19999;

struct mismatch_t {
  uint32_t pos;
  uint8_t readBase;
  uint8_t refBase;
};

struct hit_info_array_compact_t {
  uint32_t pos;
  int32_t offset;
  uint8_t strand;
};

struct hit_info_array_t {
  int32_t pos;
  int32_t nkm;
  uint8_t exactCheck;
  int32_t reserved;
  int32_t offset;
  uint8_t strand;
};

struct PlacementWorkspace {
  std::vector<hit_info_array_compact_t> hits = std::vector<hit_info_array_compact_t>(kMaxHits);
  std::vector<hit_info_array_t> candidates = std::vector<hit_info_array_t>(kMaxHits);
  std::vector<mismatch_t> mismatches = std::vector<mismatch_t>(kMaxPackedMismatches);
  buffer_t scratch{1000};
  std::vector<char> revComp;
};

class compactDNA {
 public:
  compactDNA();
  compactDNA(const compactDNA&) = delete;
  compactDNA& operator=(const compactDNA&) = delete;

  // Clears the placement before an attempt.
  void reset();
  // Packs read bases [0, len_left) and [n - len_right, n) as 2-bit codes.
  [[nodiscard]] bool computeRawData(const char* read, int n, int leftCount, int rightCount);
  // Packs the sorted mismatches from aligned position `previous`; false on
  // overflow (a 32nd byte was needed).
  [[nodiscard]] bool packMM(uint32_t previous, const char* read, int n, uint8_t readStrand);
  void computeFlag8();
  // Record completion after the last placement attempt.
  [[nodiscard]] bool complete(const char* read, int n, int nCount);

  uint8_t strand = 1;
  uint8_t perfect = 0;
  uint8_t hasN = 0;
  uint8_t shortDelta = 0;
  int32_t type = kTypeRaw;
  uint8_t flag8 = 0;
  int32_t position = 0;
  int16_t positionDelta = 0;
  int32_t size = 0;
  int32_t bestCost = kCostUnset;
  mismatch_t mismatches[kMaxPackedMismatches] = {};
  uint8_t packedMM[kMaxPackedMismatches] = {};
  int32_t nb_mismatches = 0;
  int32_t packed_nb_mismatches = 0;
  uint8_t len_left = 0;
  uint8_t len_right = 0;
  buffer_t rawData{1024};
  int32_t len_read = 0;
  int32_t nPositions[kMaxNEntries] = {};
  int32_t nbNStored = 0;
  uint8_t packed_nb_elem_N = 0;
  uint16_t nList[kMaxNEntries] = {};
  int32_t costClipped = kCostUnset;
  int32_t costMismatch = kCostUnset;
  int32_t costPerfect = kCostUnset;
  int32_t costRaw = 0;
  int32_t cost4bit = 0;
};

// Reverse complement: A/a -> T, C/c -> G, G/g -> C, T/t -> A, N/n -> N,
// anything else -> 0.
void computeRevComp(const char* src, char* dst, int n);

// Collects the read's k-mer hits, notes its N bases and may settle a
// perfect placement at once; returns the number of candidates.
int mapRead(const indexRef& index, const char* read, const char* revComp, int n, PlacementWorkspace& ws,
            compactDNA& rec, int& nCount, uint32_t samplingMask, commonStats& stats);
// Chooses the coding among the candidates.
void findBestHit(hit_info_array_t* candidates, int count, compactDNA& rec, const indexRef& index, const char* read,
                 const char* revComp, int n, PlacementWorkspace& ws, commonStats& stats);
// The whole per-read step of a compression worker: both attempts and the
// record completion. False only when a buffer cannot grow.
[[nodiscard]] bool placeRead(const indexRef& index, const char* read, int n, PlacementWorkspace& ws, compactDNA& rec,
                             commonStats& stats);

}  // namespace read_compression
