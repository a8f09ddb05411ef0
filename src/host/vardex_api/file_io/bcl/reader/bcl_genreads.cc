// The conversion of one cluster range of a pass (BCLReader::process_genreads_thread):
// index letters, sample assignment, statistics, adapters, read names and the
// records of every output read.
#include <emmintrin.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "infra/util/customer_log.h"
#include "vardex_api/file_io/bcl/demux/adapter_locator.h"
#include "vardex_api/file_io/bcl/run_records/bcl_conversion_settings.h"
#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"
#include "vardex_api/file_io/bcl/reader/bcl_reader.h"
#include "vardex_api/file_io/bcl/reader/bcl_transpose.h"
#include "vardex_api/file_io/bcl/demux/demux_assign.h"
#include "vardex_api/file_io/bcl/demux/demux_map.h"
#include "vardex_api/file_io/bcl/reader/fastq_record.h"
#include "vardex_api/file_io/bcl/reader/bcl_reader_errors.h"
#include "vardex_api/file_io/bcl/tile_input/rect_vector.h"
#include "vardex_api/file_io/bcl/reader/seq_headers.h"

// Messages name this unit and the line of each check as fixed constants:
// moving code does not change what users and their scripts see.
namespace {
constexpr const char* kSourceUnit = "vardex_api/file_io/bcl/bcl_genreads.cc";
}  // namespace

using bcl_reader_internal::fail;

namespace {

// Index letters: a call's base, N for a no-call.
struct LetterTable {
  uint8_t letter[256];
  // A call byte holds the base in its low two bits and the quality in the upper six, and byte 0 is
  // the no-call. For example, byte 122 gives 122 & 3 = 2, so 'G'. Byte 0 gives 'N', although 0 & 3
  // alone would give 'A'.
  constexpr LetterTable() : letter() {
    for (int b = 0; b < 256; ++b) letter[b] = static_cast<uint8_t>("ACGT"[b & 3]);
    letter[0] = 'N';
  }
};
constexpr LetterTable kLetters;

// Per call byte: whether its quality is 30 or more.
struct Q30Table {
  uint8_t q30[256];
  constexpr Q30Table() : q30() {
    // The quality is byte >> 2, so exactly the bytes 120 to 255 get 1. For example, 119 >> 2 = 29
    // gives 0 and 120 >> 2 = 30 gives 1.
    for (int b = 0; b < 256; ++b) q30[b] = (b >> 2) >= 30 ? 1 : 0;
  }
};
constexpr Q30Table kQ30;

// Adds the quality sum and the number of calls with quality 30 or more
// (byte >= 120) of n calls; 16 calls per step.
inline void add_qualities(const uint8_t* p, int32_t n, uint64_t& sum, uint64_t& q30) {
  int32_t i = 0;
  if (n >= 16) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i low6 = _mm_set1_epi8(0x3F);
    const __m128i threshold = _mm_set1_epi8(static_cast<char>(120));
    const __m128i one = _mm_set1_epi8(1);
    __m128i sums = zero;
    __m128i counts = zero;
    for (; i + 16 <= n; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      // The 16-bit shift pulls two bits of each byte's neighbour into its top bits, and the 0x3F
      // mask drops them, leaving byte >> 2 per byte. _mm_sad_epu8 against zero then adds each
      // half's eight values into a 64-bit lane. That is at most 8 * 63 = 504 per step, so the sums
      // cannot wrap.
      const __m128i q = _mm_and_si128(_mm_srli_epi16(v, 2), low6);
      sums = _mm_add_epi64(sums, _mm_sad_epu8(q, zero));
      // Unsigned max(v, 120) equals v exactly when v >= 120, which yields 0xFF there. Masking with
      // 1 turns that into a count of one per such byte.
      const __m128i high = _mm_cmpeq_epi8(_mm_max_epu8(v, threshold), v);
      counts = _mm_add_epi64(counts, _mm_sad_epu8(_mm_and_si128(high, one), zero));
    }
    sum += static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
           static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    q30 += static_cast<uint64_t>(_mm_cvtsi128_si64(counts)) +
           static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(counts, counts)));
  }
  // The tables handle what is left after the last full 16-byte step, or all n calls when n < 16.
  // For example, n = 37 takes two vector steps and five scalar ones, and n <= 0 adds nothing.
  for (; i < n; ++i) {
    sum += p[i] >> 2;
    q30 += kQ30.q30[p[i]];
  }
}

void letters_in_place(rect_vector& v) {
  // Maps rowLength * rowCount bytes in place. A rectangle must not be mapped twice: a letter read
  // again as a call byte gives another letter, since 'A' is 65 and 65 & 3 gives 'C'.
  const size_t bytes = static_cast<size_t>(v.rowLength) * static_cast<size_t>(v.rowCount);
  uint8_t* p = v.data;
  for (size_t i = 0; i < bytes; ++i) p[i] = kLetters.letter[p[i]];
}

inline bool excluded(const uint16_t* control, const uint8_t* filter, int32_t i) {
  // A null control or filter array removes that test, so with neither array no cluster is
  // excluded.
  return (control != nullptr && (control[i] & kControlClusterBit) != 0) || (filter != nullptr && filter[i] == 0);
}

// Raw read-record bytes: calls of the kept part (a no-call as 2), then 2 up
// to the output length.
char* write_raw_sequence(char* dest, const uint8_t* calls, int32_t out, int32_t kept) {
  // kept is first clamped to 0..out. For example, with out 5, kept 3 and calls {122, 0, 65}, the
  // bytes are 122, 2, 65, then 2, 2, and the result is dest + 5.
  kept = std::max(0, std::min(kept, out));
  for (int32_t i = 0; i < kept; ++i) dest[i] = static_cast<char>(calls[i] == 0 ? 2 : calls[i]);
  if (out > kept) std::memset(dest + kept, 2, static_cast<size_t>(out - kept));
  return dest + out;
}

// Gives the record length, then the calls kept. Without adapter trimming the record keeps the full
// length L, and a negative T counts as no trim. With trimming, a T of at least M shortens the
// record to T. A shorter T pads the record to min(M, L) with only T calls: with L 150, M 35 and T
// 20 the result is 35 and 20, and write_raw_sequence fills the last 15 bytes with 2.
FastqRecordLengths raw_record_lengths(bool trimAdapters, int32_t T, int32_t L, int32_t M) {
  if (!trimAdapters) return {L, T < 0 ? L : T};
  if (T < 0) return {L, L};
  if (T >= M) return {T, T};
  return {std::min(M, L), T};
}

}  // namespace

void BCLReader::process_genreads_thread(const std::vector<const uint8_t*>& rows, uint64_t headerOffset,
                                        uint64_t clusterBase, const SegmentInfo* info,
                                        const std::vector<SegmentData*>& segments, bcl_stats_t& st) const {
  // The scratch buffers live only for this call; ConvertRange resizes and reuses them across the
  // reads of the range.
  ThreadScratch scratch;
  ConvertRange(rows, headerOffset, clusterBase, info, segments, st, scratch);
}

void BCLReader::ConvertRange(const std::vector<const uint8_t*>& rows, uint64_t headerOffset, uint64_t clusterBase,
                             const SegmentInfo* info, const std::vector<SegmentData*>& segments, bcl_stats_t& st,
                             ThreadScratch& scratch) const {
  const FlowCellInfo& fc = *flowCell;
  const BCLConversionSettings& set = *settings;
  const std::vector<ReadInfo>& reads = fc.readInfos;
  const size_t R = reads.size();
  const uint64_t first = info->firstCluster;
  const uint64_t end = info->endCluster;
  // The range must be nonempty, fit an int32_t count and not start before the pass's first
  // cluster, because n and the per-cycle pointers below rely on all three.
  VARDEX_ASSERT_AT(kSourceUnit, 121,
                   end > first && end - first <= static_cast<uint64_t>(INT_MAX) && first >= clusterBase,
                   "cluster range ", first, " to ", end, " of a pass from ", clusterBase);
  const int32_t n = static_cast<int32_t>(end - first);
  const int laneNo = info->workItem.lane;
  const bool cbcl = fc.bclFileFormat == CbclBCLFileFormat;

  std::vector<const uint8_t*> cycles(rows.size());
  // Each cycle row has headerOffset bytes, then one byte per cluster of the pass. With clusterBase
  // 0, first 1000 and headerOffset 16, the range starts at byte 1016 of rows[c].
  for (size_t c = 0; c < rows.size(); ++c) cycles[c] = rows[c] + headerOffset + (first - clusterBase);
  resize_stats(set, fc, st);

  // This is used only to require at least one read with an output segment.
  size_t firstOutputRead = R;
  for (size_t r = 0; r < R && r < segments.size(); ++r)
    if (segments[r] != nullptr) {
      firstOutputRead = r;
      break;
    }
  if (firstOutputRead == R) fail(317, "firstOutputRead != -1", "No output reads configured for this run\n");
  // laneNo counts from 1, so lane 1 uses lane_stats[0].
  if (!(laneNo >= 1 && laneNo <= static_cast<int>(st.lane_stats.size())))
    fail(1929, "lane <= (int)stats.lane_stats.size()");
  bcl_lane_stats_t& laneStats = st.lane_stats[static_cast<size_t>(laneNo) - 1];
  const int statsSize = static_cast<int>(laneStats.sample_stats.size());
  if (!(statsSize >= 1)) fail(1931, "statsSize >= 1");
  // Records are only written for samples whose layout is known.
  VARDEX_ASSERT_AT(kSourceUnit, 144, sampleLayouts.size() >= static_cast<size_t>(statsSize), "lane ", laneNo,
                   " has ", statsSize, " sample records but ", sampleLayouts.size(), " sample settings");

  bool has1 = false;
  bool has2 = false;
  active_index_reads(fc, laneNo, has1, has2);

  int indexRead[2] = {-1, -1};
  int numIndexedReads = 0;
  bool demuxNeeded = false;
  // Up to two index reads are recorded in run order. Demultiplexing is needed only when some
  // settings group gives an index read a template length of at least 1.
  for (size_t r = 0; r < R; ++r) {
    if (!reads[r].isIndexRead) continue;
    if (!(numIndexedReads < 2))
      fail(1945, "numIndexedReads < 2", "VARDEX does not support more than 2 index reads in BCL input");
    indexRead[numIndexedReads++] = static_cast<int>(r);
    for (const BCLSampleSettingsGroup& g : fc.settingsGroups)
      if (r < g.groupReadInfos.size() && g.groupReadInfos[r].templateLength >= 1) demuxNeeded = true;
  }
  if (!(numIndexedReads == fc.NumIndexReads())) fail(1948, "numIndexedReads == fc->NumIndexReads()");
  // An index sequence of a read the run does not have cannot be matched.
  has1 = has1 && indexRead[0] >= 0;
  has2 = has2 && indexRead[1] >= 0;

  // The vector starts zero-filled, so sample 0 stays wherever no branch below assigns one.
  std::shared_ptr<std::vector<int32_t>> sampleNumbers = std::make_shared<std::vector<int32_t>>(static_cast<size_t>(n), 0);
  int32_t* sn = sampleNumbers->data();

  // Index letters.
  rect_vector(&letters)[2] = scratch.letters;
  // scratch.letters holds one array per index read. Each is transposed from its read's cycles and
  // then turned into letters exactly once.
  for (int k = 0; k < 2; ++k) {
    if (indexRead[k] < 0) continue;
    const ReadInfo& ri = reads[static_cast<size_t>(indexRead[k])];
    transpose_bcl(cycles.data() + (ri.startCycle - 1), ri.endCycle - ri.startCycle + 1, set.transposeMethod,
                  letters[k], n);
    letters_in_place(letters[k]);
  }

  // Both arrays are offset by first, so index i names cluster first + i. CBCL input gets no filter
  // array, so none of its clusters counts as filtered out.
  const uint16_t* control = controlFlags.empty() ? nullptr : controlFlags.data() + first;
  const uint8_t* filter = cbcl ? nullptr : filterFlags.data() + first;
  VARDEX_ASSERT_AT(kSourceUnit, 182, cbcl || filterFlags.size() >= end, "filter flags of ",
                   filterFlags.size(), " clusters for range end ", end);
  VARDEX_ASSERT_AT(kSourceUnit, 184, controlFlags.empty() || controlFlags.size() >= end, "control words of ",
                   controlFlags.size(), " clusters for range end ", end);

  // Sample assignment.
  const std::vector<std::string>& barcodes1 = LaneEntry(fc.sampleBarcodesByLane1, laneNo);
  const std::vector<std::string>& barcodes2 = LaneEntry(fc.sampleBarcodesByLane2, laneNo);
  // When a settings group reads an index and the run has that read, the lane's pregenerated map
  // assigns samples. It uses both index reads when both are usable, otherwise the one usable read.
  // Each read's cycle range lo..hi is passed as a start and hi - lo + 1 cycles.
  if (demuxNeeded && (has1 || has2)) {
    const demux_map_t* map = pregenerated != nullptr ? pregenerated->map_for_lane(laneNo) : nullptr;
    VARDEX_ASSERT_AT(kSourceUnit, 192, map != nullptr, "no demultiplexing map for lane ", laneNo);
    int lo1 = 0, hi1 = 0, lo2 = 0, hi2 = 0;
    if (has1) index_cycle_range(fc, 1, lo1, hi1);
    if (has2) index_cycle_range(fc, 2, lo2, hi2);
    if (has1 && has2) {
      (void)CreateClusterSampleMap2(*map, barcodes1, barcodes2, letters[0], letters[1], lo1, hi1 - lo1 + 1, lo2,
                                    hi2 - lo2 + 1, sn, laneStats, statsSize, control, filter);
    } else if (has1) {
      (void)CreateClusterSampleMap(*map, barcodes1, letters[0], lo1, hi1 - lo1 + 1, sn, laneStats, statsSize,
                                   control, filter);
    } else {
      (void)CreateClusterSampleMap(*map, barcodes2, letters[1], lo2, hi2 - lo2 + 1, sn, laneStats, statsSize,
                                   control, filter, 2);
    }
  } else if (barcodes1.size() == 1) {
    // With a single barcode entry and no demultiplexing, every cluster that is not excluded gets
    // sample 1 and the rest get -1.
    for (int32_t i = 0; i < n; ++i) sn[i] = excluded(control, filter, i) ? -1 : 1;
  } else if (has1 || has2) {
    // Several samples whose index reads no settings group reads: nothing can
    // tell them apart, so every passing cluster is Undetermined.
    for (int32_t i = 0; i < n; ++i) sn[i] = excluded(control, filter, i) ? -1 : 0;
  }

  // All output segments of the range share this one sample-number vector, so each sees the final
  // values of sn.
  for (size_t r = 0; r < R && r < segments.size(); ++r)
    if (segments[r] != nullptr) segments[r]->sampleNumbers = sampleNumbers;

  // Per-sample counts of the tile.
  for (int32_t i = 0; i < n; ++i) {
    // Counting runs before the no-index reset below. In that case, excluded clusters still add to
    // the tile counts of the sample they hold.
    const int32_t s = sn[i];
    if (s < 0) continue;
    if (!(s < statsSize)) fail(1552, "sampleIndex < (int)laneStats.sample_stats.size()");
    bcl_sample_stats_t& ss = laneStats.sample_stats[static_cast<size_t>(s)];
    ++ss.readsCurrentTile;
    if (filter != nullptr && filter[i] == 0) ++ss.failedReadsCurrentTile;
  }
  // Without index reads, excluded clusters get -1 only here, after being counted, so they get no
  // records and no quality statistics.
  if (numIndexedReads == 0)
    for (int32_t i = 0; i < n; ++i)
      if (excluded(control, filter, i)) sn[i] = -1;

  // The map format needs only the sample numbers and tile counts, so no records are built.
  if (set.outputFormat == DemuxMapFormat) return;
  if (set.outputFormat != FastqSeqFormat && set.outputFormat != VbamSeqFormat) {
    clog_error("Unknown output sequence format\n");
    fail(2505, "false");
  }
  const bool fastq = set.outputFormat == FastqSeqFormat;

  // Reads into cluster-major arrays; the header arrays name each read's rows.
  std::vector<rect_vector>& readArrays = scratch.readArrays;
  // Calls are transposed only for reads with an output segment. Header arrays point index reads at
  // the letters of the first or second index read, in run order, and output genomic reads at their
  // own calls; other reads stay empty.
  readArrays.resize(R);
  std::vector<demux_rows_view> headerArrays(R);
  int numIndexesPlacedSoFar = 0;
  for (size_t r = 0; r < R; ++r) {
    const ReadInfo& ri = reads[r];
    const bool output = r < segments.size() && segments[r] != nullptr;
    if (output)
      transpose_bcl(cycles.data() + (ri.startCycle - 1), ri.endCycle - ri.startCycle + 1, set.transposeMethod,
                    readArrays[r], n);
    if (ri.isIndexRead) {
      ++numIndexesPlacedSoFar;
      if (!(numIndexesPlacedSoFar <= 2)) fail(2195, "numIndexesPlacedSoFar <= 2");
      headerArrays[r] = letters[numIndexesPlacedSoFar - 1];
    } else if (output) {
      headerArrays[r] = readArrays[r];
    }
  }

  // These are cleared per range, so the histogram step sees n entries only for genomic reads 1 and
  // 2 trimmed in this call.
  std::vector<int32_t>(&trimmed)[2] = scratch.trimmed;
  trimmed[0].clear();
  trimmed[1].clear();
  rect_vector& headerRows = scratch.headerRows;
  std::vector<int32_t>& headerLengths = scratch.headerLengths;
  std::vector<FastqRecordLengthsPair>& lengths = scratch.lengths;
  lengths.resize(static_cast<size_t>(n));
  const std::vector<int>& perLaneSampleNumbers = LaneEntry(fc.sampleNumbersByLane, laneNo);
  VARDEX_ASSERT_AT(
      kSourceUnit, 265,
      positions != nullptr && positions->size() >= info->positionIndex + static_cast<uint64_t>(n),
      "positions of ", positions == nullptr ? 0 : positions->size(), " clusters for a range ending at ",
      info->positionIndex + static_cast<uint64_t>(n));
  // With onlyMatchedReads, Undetermined clusters (sample 0) get an empty record, like unassigned
  // ones.
  const bool onlyMatched = set.onlyMatchedReads;
  int indexNumber = 0;
  int genomicNumber = 0;

  // Index reads get records only when createFastqForIndexReads is set. number counts written index
  // reads and written genomic reads separately, each from 1.
  for (size_t r = 0; r < R; ++r) {
    const ReadInfo& ri = reads[r];
    if (ri.isIndexRead && set.createFastqForIndexReads == 0) continue;
    SegmentData* seg = r < segments.size() ? segments[r] : nullptr;
    if (seg == nullptr) continue;
    const bool isIndex = ri.isIndexRead;
    const int number = isIndex ? ++indexNumber : ++genomicNumber;
    const rect_vector& arr = readArrays[r];

    // Quality statistics over the read's first L calls.
    for (int32_t i = 0; i < n; ++i) {
      // Only assigned clusters that are not excluded feed the statistics. They cover the first L
      // calls of the row, where L is the read length of the cluster's sample layout.
      const int32_t s = sn[i];
      if (s < 0 || excluded(control, filter, i)) continue;
      const int32_t L = sampleLayouts[static_cast<size_t>(s)]->reads[r].length;
      std::vector<quality_metrics_t>& perRead = laneStats.sample_stats[static_cast<size_t>(s)].perReadQualityMetrics;
      VARDEX_ASSERT_AT(kSourceUnit, 287, r < perRead.size(), "no quality record of read ", r + 1);
      quality_metrics_t& q = perRead[r];
      const uint8_t* row = arr.row(i);
      uint64_t q30 = 0;
      uint64_t sum = 0;
      uint64_t last30 = 0;
      // The last min(10, L) calls are summed separately. With L 151, calls 0..140 feed q30 and
      // calls 141..150 feed last30; with L 6, all six count as last calls. yieldQ30 receives both
      // counts.
      const int32_t tail = L - std::min(10, L);
      add_qualities(row, tail, sum, q30);
      add_qualities(row + tail, L - tail, sum, last30);
      q.yield += static_cast<uint64_t>(L);
      q.yieldQ30 += q30 + last30;
      q.qualityScoreSum += sum;
      q.lastCyclesQ30 += last30;
    }

    // Trimmed lengths of a genomic read.
    std::vector<int32_t>* trim = nullptr;
    // Only the first two written genomic reads are trimmed. Unassigned clusters keep -1, and every
    // other cluster gets its sample's read length or a shorter adapter position.
    if (!isIndex && number <= 2) {
      const size_t k = static_cast<size_t>(number - 1);
      trim = &trimmed[k];
      trim->assign(static_cast<size_t>(n), -1);
      for (int32_t i = 0; i < n; ++i) {
        const int32_t s = sn[i];
        if (s < 0) continue;
        const GroupLayout& g = *sampleLayouts[static_cast<size_t>(s)];
        int32_t U = g.reads[r].length;
        if (adaptersExist[k] && g.adapters[k] != nullptr) {
          // The search starts at the read's start column within the row and covers U calls. With
          // indels, the earliest hit of all locators wins.
          const uint8_t* seq = arr.row(i) + (g.reads[r].start - 1);
          int32_t p = U;
          if (set.findAdaptersWithIndels) {
            if (g.locators[k] != nullptr)
              for (const AdapterLocatorWithIndels* loc : *g.locators[k])
                p = std::min(p, static_cast<int32_t>(loc->identifyAdapter(seq, seq + U) - seq));
          } else if (g.adapters[k]->size() == 1) {
            const std::string& a = g.adapters[k]->front();
            p = OrbreyDetectTrimSequence(seq, U, reinterpret_cast<const uint8_t*>(a.data()),
                                         static_cast<int>(a.size()), g.adapterStringency);
          } else {
            p = OrbreyDetectTrimSequence(seq, U, *g.adapters[k], g.adapterStringency);
          }
          // A hit is used only if at least minimumAdapterOverlap calls follow it. With U 150 and
          // overlap 3, p 140 trims to 140, but p 148 leaves 150.
          if (p <= U - set.minimumAdapterOverlap) U = p;
        }
        (*trim)[static_cast<size_t>(i)] = U;
      }
    }

    // Read names.
    produce_seq_headers(fc, laneNo, headerRows, headerLengths, false, readNamePrefix, sn,
                        cbcl ? nullptr : filterFlags.data(), controlFlags, letters[0], letters[1], positions->data(),
                        perLaneSampleNumbers, number == 2, static_cast<int>(first), static_cast<int>(end),
                        static_cast<int>(info->positionIndex), headerArrays);

    // Record lengths by the trim/mask table, then the exact text size.
    uint64_t total = 0;
    for (int32_t i = 0; i < n; ++i) {
      const int32_t s = sn[i];
      // This uses the same skip rule as the writing loop below, so the sizes summed here match the
      // records written there.
      if (s < 0 || (s == 0 && onlyMatched)) continue;
      const GroupLayout& g = *sampleLayouts[static_cast<size_t>(s)];
      const int32_t L = g.reads[r].length;
      const int32_t T = trim != nullptr ? (*trim)[static_cast<size_t>(i)] : L;
      // Short-read masking applies only to trimmed reads. FASTQ and raw records take their lengths
      // from different tables.
      const int32_t S = trim != nullptr ? g.maskShortReads : 0;
      const FastqRecordLengths len = fastq ? fastq_record_lengths(g.trimAdapters, T, L, g.minTrimmedReadLength, S)
                                           : raw_record_lengths(g.trimAdapters, T, L, g.minTrimmedReadLength);
      lengths[static_cast<size_t>(i)] = {len.output, len.kept};
      // A record is '@', the header and a newline, then either the FASTQ sequence and quality
      // lines with four more bytes, or the raw sequence. For example, a header of 40 with length
      // 151 gives 348 FASTQ bytes or 193 raw bytes.
      total += static_cast<uint64_t>(headerLengths[static_cast<size_t>(i)]) + 2 +
               (fastq ? 2 * static_cast<uint64_t>(len.output) + 4 : static_cast<uint64_t>(len.output));
    }
    // Offsets are 32-bit.
    VARDEX_ASSERT_AT(kSourceUnit, 355, total <= static_cast<uint64_t>(INT32_MAX), "records of ", total,
                     " bytes in one segment");
    seg->recordText.resize(static_cast<size_t>(total));
    // Each cluster's entry holds its record's start and end offsets in recordText. Skipped
    // clusters get an empty range at the current position.
    seg->recordOffsets.assign(static_cast<size_t>(n), {0, 0});

    char* const base = seg->recordText.data();
    int32_t pos = 0;
    for (int32_t i = 0; i < n; ++i) {
      const int32_t s = sn[i];
      if (s < 0 || (s == 0 && onlyMatched)) {
        seg->recordOffsets[static_cast<size_t>(i)] = {pos, pos};
        continue;
      }
      const GroupLayout& g = *sampleLayouts[static_cast<size_t>(s)];
      const FastqRecordLengthsPair len = lengths[static_cast<size_t>(i)];
      const int32_t headerLength = headerLengths[static_cast<size_t>(i)];
      char* dest = base + pos;
      *dest++ = '@';
      std::memcpy(dest, headerRows.row(i), static_cast<size_t>(headerLength));
      dest += headerLength;
      *dest++ = '\n';
      // The record's calls start at the read's start column of the row, as in the adapter search.
      const uint8_t* calls = arr.row(i) + (g.reads[r].start - 1);
      dest = fastq ? write_fastq_sequence_raw(dest, calls, len.first, len.second)
                   : write_raw_sequence(dest, calls, len.first, len.second);
      const int32_t next = static_cast<int32_t>(dest - base);
      seg->recordOffsets[static_cast<size_t>(i)] = {pos, next};
      pos = next;
    }
    // The text is not zero-filled: the records must cover it exactly.
    VARDEX_ASSERT_AT(kSourceUnit, 383, static_cast<uint64_t>(pos) == total, "records of ", pos,
                     " bytes in a segment sized ", total);
  }

  // Length histograms of the genomic reads.
  const bool hist1 = trimmed[0].size() == static_cast<size_t>(n);
  // Histograms use only genomic reads trimmed in this range, and read 2 only together with read 1.
  // Every cluster with a sample counts, without the exclusion test, in the slot of its trimmed
  // length; for example, a read trimmed to 140 adds 1 to slot 140.
  const bool hist2 = trimmed[1].size() == static_cast<size_t>(n);
  if (hist1) {
    for (int32_t i = 0; i < n; ++i) {
      const int32_t s = sn[i];
      if (s < 0) continue;
      if (!(s < statsSize)) fail(1577, "sampleIndex < (int)laneStats.sample_stats.size()");
      bcl_sample_stats_t& ss = laneStats.sample_stats[static_cast<size_t>(s)];
      const int32_t t1 = trimmed[0][static_cast<size_t>(i)];
      VARDEX_ASSERT_AT(kSourceUnit, 396,
                       t1 >= 0 && static_cast<size_t>(t1) < ss.numReadsClippedAtCycle_r1.size(),
                       "read-1 length ", t1, " beyond its histogram");
      ++ss.numReadsClippedAtCycle_r1[static_cast<size_t>(t1)];
      if (hist2) {
        const int32_t t2 = trimmed[1][static_cast<size_t>(i)];
        VARDEX_ASSERT_AT(kSourceUnit, 401,
                         t2 >= 0 && static_cast<size_t>(t2) < ss.numReadsClippedAtCycle_r2.size(),
                         "read-2 length ", t2, " beyond its histogram");
        ++ss.numReadsClippedAtCycle_r2[static_cast<size_t>(t2)];
      }
    }
  }
}
