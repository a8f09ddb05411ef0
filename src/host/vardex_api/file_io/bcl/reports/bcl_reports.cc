/*
 * Writes the CSV reports of a conversion from its statistics and estimates the size of its FASTQ
 * output. output_report_files opens each report in turn in the reports folder, index metrics first
 * and then the five CSV files through write_csv_report. Failures are collected and raised once,
 * after every report has been tried. The per-sample writers see each lane through LaneRows, where
 * sample k (from 1) reads entry k - 1 of the sample lists but entry k of the lane statistics,
 * whose entry 0 is Undetermined. PredictOutputSizeUsingBCL counts passing clusters from the filter
 * files and multiplies that count by an estimated record size.
 */
#include "vardex_api/file_io/bcl/reports/bcl_reports.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include "infra/public/flat_hash.h"
#include "infra/util/output_files.h"
#include "vardex_api/file_io/bcl/run_records/bcl_conversion_settings.h"
#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"
#include "vardex_api/file_io/bcl/demux/demux_barcode.h"
#include "vardex_api/file_io/bcl/demux/demux_map.h"
#include "vardex_api/file_io/bcl/formats/filter_files.h"
#include "vardex_api/file_io/bcl/reports/index_metrics_out.h"
#include "vardex_api/file_io/bcl/reports/internal/csv_row.h"
#include "vardex_api/file_io/bcl/demux/demux_messages.h"
#include "vardex_api/file_io/bcl/reports/internal/report_messages.h"
#include "vardex_api/file_io/bcl/run_records/setting_parsers.h"
#include "vardex_api/file_io/bcl/run_records/work_items.h"

const char kDemultiplexStatsFile[] = "Demultiplex_Stats.csv";
const char kQualityMetricsFile[] = "Quality_Metrics.csv";
const char kAdapterMetricsFile[] = "Adapter_Metrics.csv";
const char kIndexHoppingFile[] = "Index_Hopping_Counts.csv";
const char kTopUnknownBarcodesFile[] = "Top_Unknown_Barcodes.csv";

namespace {

// Top_Unknown_Barcodes.csv rows per lane when the option is not given.
constexpr int64_t kDefaultUnknownBarcodes = 1000;

void report_printf(FILE* file, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Passes the count returned by vfprintf to code_check; the format attribute above lets the
// compiler check the arguments against the format.
void report_printf(FILE* file, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int written = std::vfprintf(file, format, args);
  va_end(args);
  code_check(written);
}

const std::string& empty_text() {
  // A function-local static, so the returned reference stays valid after the call and can be
  // stored in rows and passed on.
  static const std::string kEmpty;
  return kEmpty;
}

// Element i of a per-sample list, or the empty text past its end.
const std::string& element_or_empty(const std::vector<std::string>& list, size_t i) {
  return i < list.size() ? list[i] : empty_text();
}

// Sample k of a lane record; statistics that were never sized read as zero.
const bcl_sample_stats_t& sample_at(const bcl_lane_stats_t& lane, size_t k) {
  // Returned for a sample index past the statistics, so every counter of that sample reads as
  // zero.
  static const bcl_sample_stats_t kNone;
  return k < lane.sample_stats.size() ? lane.sample_stats[k] : kNone;
}

// The lanes a report covers: only onlyLane when it is set, else every lane
// of the statistics.
std::vector<int> report_lanes(int onlyLane, const bcl_stats_t& stats) {
  std::vector<int> lanes;
  const int count = static_cast<int>(stats.lane_stats.size());
  if (onlyLane > 0) {
    if (onlyLane <= count) lanes.push_back(onlyLane);
    return lanes;
  }
  for (int l = 1; l <= count; ++l) lanes.push_back(l);
  return lanes;
}

// Reads of every sample of the lane, Undetermined included.
int64_t lane_total(const bcl_lane_stats_t& lane) {
  int64_t total = 0;
  for (const bcl_sample_stats_t& s : lane.sample_stats) total += accumReadCount(s.readsByTile);
  return total;
}

// One lane as the per-sample writers see it: the three sample lists and the
// lane's statistics.
struct LaneRows {
  int lane;
  const std::vector<std::string>& ids;
  const std::vector<std::string>& index1s;
  const std::vector<std::string>& index2s;
  const bcl_lane_stats_t& stats;

  size_t samples() const { return index1s.size(); }
  const std::string& id(size_t k) const { return element_or_empty(ids, k - 1); }
  const std::string& index1(size_t k) const { return element_or_empty(index1s, k - 1); }
  const std::string& index2(size_t k) const { return element_or_empty(index2s, k - 1); }
  const bcl_sample_stats_t& sample(size_t k) const { return sample_at(stats, k); }
};

LaneRows lane_rows(const FlowCellInfo& fc, int lane, const bcl_stats_t& stats) {
  // lane comes from report_lanes, so lane - 1 is within lane_stats.
  return LaneRows{lane, LaneEntry(fc.sampleIDsByLane, lane), LaneEntry(fc.sampleBarcodesByLane1, lane),
                  LaneEntry(fc.sampleBarcodesByLane2, lane), stats.lane_stats[static_cast<size_t>(lane - 1)]};
}

// Calls rows(lane) for every lane of the report that has samples.
template <typename Rows>
void for_each_lane_with_samples(const FlowCellInfo& fc, int onlyLane, const bcl_stats_t& stats, Rows&& rows) {
  for (int lane : report_lanes(onlyLane, stats)) {
    const LaneRows view = lane_rows(fc, lane, stats);
    // A lane without index-1 entries gets no rows at all, not even its Undetermined row.
    if (view.samples() == 0) continue;
    rows(view);
  }
}

// Empty text gives the default of 1000, "all" the largest int64, and any other number is clamped
// to that largest value. Text that does not parse raises the statistics check. "0" gives 0, which
// top_unknown_barcodes turns into no rows.
int64_t parse_unknown_barcode_limit(const std::string& text) {
  if (text.empty()) return kDefaultUnknownBarcodes;
  if (text == "all") return std::numeric_limits<int64_t>::max();
  bool error = false;
  const unsigned long value = reliable_strtoul(text, error);
  if (error) demux_internal::fail_stats_check("conversion_error == 0", 425);
  return value > static_cast<unsigned long>(std::numeric_limits<int64_t>::max())
             ? std::numeric_limits<int64_t>::max()
             : static_cast<int64_t>(value);
}

// The (count, barcode value) pairs of a lane's unknown barcodes to report:
// every barcode whose count reaches the count at which the running number of
// barcodes, from the highest count down, first reaches limit. Sorted by count,
// then by barcode value, both descending.
std::vector<std::pair<int64_t, int64_t>> top_unknown_barcodes(const infra::flat_hash_map<int64_t, int64_t>& counts,
                                                              int64_t limit) {
  std::vector<std::pair<int64_t, int64_t>> selected;
  // Returns early when there is nothing to select; this also guarantees that histogram.back()
  // below has an element.
  if (limit <= 0 || counts.empty()) return selected;
  infra::flat_hash_map<int64_t, int64_t> barcodesWithCount;
  // barcodesWithCount maps a count to the number of barcodes that have that count.
  for (const auto& kv : counts) ++barcodesWithCount[kv.second];
  std::vector<std::pair<int64_t, int64_t>> histogram(barcodesWithCount.begin(), barcodesWithCount.end());
  std::sort(histogram.begin(), histogram.end(),
            [](const std::pair<int64_t, int64_t>& a, const std::pair<int64_t, int64_t>& b) { return a.first > b.first; });
  // Starts at the lowest count, so a limit above the number of barcodes selects every barcode.
  // Example: counts 50, 50, 30, 30, 10 with limit 3 give bins (50,2), (30,2), (10,1). The running
  // total reaches 2 and then 4, so cutoff becomes 30 and four barcodes are selected, because ties
  // at the cutoff are kept.
  int64_t cutoff = histogram.back().first;
  int64_t running = 0;
  for (const auto& bin : histogram) {
    running += bin.second;
    if (running >= limit) {
      cutoff = bin.first;
      break;
    }
  }
  for (const auto& kv : counts) {
    if (kv.second >= cutoff) selected.emplace_back(kv.second, kv.first);
  }
  // Pairs are (count, value), so this orders by count and then by value, both descending.
  std::sort(selected.begin(), selected.end(), std::greater<std::pair<int64_t, int64_t>>());
  return selected;
}

// Closes a report when it leaves scope early (an assertion inside a writer).
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using ReportFile = std::unique_ptr<FILE, FileCloser>;

// Returns whether the whole report reached the file.
template <typename Writer>
[[nodiscard]] bool write_csv_report(const std::string& path, Writer&& writer) {
  ReportFile file(infra::OpenOutputStream(path));
  if (!file) {
    report_internal::log_report_create_failed(path);
    return false;
  }
  writer(file.get());
  // Most write errors (a full disk) only show when the buffer is flushed, so
  // the close is checked like every fprintf: a short report must not pass
  // silently.
  const bool written = std::ferror(file.get()) == 0;
  // release() hands the file to fclose so the unique_ptr does not close it a second time.
  if (std::fclose(file.release()) != 0) {
    code_check(-1);
    return false;
  }
  return written;
}

}  // namespace

// ---------------------------------------------------------------------------
// Demultiplex_Stats.csv

void output_stats_line(const FlowCellInfo& fc, int lane, const std::string& sampleID, const std::string& index,
                       const std::string* index2, const bcl_sample_stats_t& sampleStats, int64_t laneTotal,
                       FILE* file) {
  report_printf(file, "%d,%s,%s", lane, sampleID.c_str(), index.c_str());
  // The index-2 text is appended only on dual-index runs, joined with '-' unless index is empty or
  // "Undetermined": "ACGT" and "TTGA" give "ACGT-TTGA". The Undetermined row passes a null index2
  // and gets nothing.
  if (fc.NumIndexReads() == 2 && index2 != nullptr) {
    const bool joined = !index.empty() && index != "Undetermined";
    report_printf(file, "%s%s", joined ? "-" : "", index2->c_str());
  }
  int64_t reads = accumReadCount(sampleStats.readsByTile);
  int64_t perfect = static_cast<int64_t>(sampleStats.perfectIndexReads);
  const int64_t oneMismatch = static_cast<int64_t>(sampleStats.oneMismatchIndexReads);
  if (fc.NumIndexReads() == 0) {
    // Without index reads every read is a perfect match; CBCL rows hold only
    // clusters that passed the filter, other inputs still count the failed.
    if (fc.bclFileFormat != CbclBCLFileFormat) reads -= accumReadCount(sampleStats.failedReadsByTile);
    perfect = reads;
  }
  // The remainder after perfect and one-mismatch reads: 100 reads, 90 perfect and 7 with one
  // mismatch leave 3.
  const int64_t twoMismatch = reads - perfect - oneMismatch;
  report_printf(file, ",%ld,%ld,%ld,%ld,", static_cast<long>(reads), static_cast<long>(perfect),
                static_cast<long>(oneMismatch), static_cast<long>(twoMismatch));
  report_printf(file, "%.4f,%.4f,%.4f,%.4f\n", safe_ratio(static_cast<double>(reads), static_cast<double>(laneTotal)),
                safe_ratio(static_cast<double>(perfect), static_cast<double>(reads)),
                safe_ratio(static_cast<double>(oneMismatch), static_cast<double>(reads)),
                safe_ratio(static_cast<double>(twoMismatch), static_cast<double>(laneTotal)));
}

void output_stats_for_lane(const FlowCellInfo& fc, int lane, const std::vector<std::string>& sampleIDs,
                           const std::vector<std::string>& index1s, const std::vector<std::string>* index2s,
                           const bcl_lane_stats_t& laneStats, FILE* file, bool& headerWritten) {
  // headerWritten is shared across the calls for every lane, so the header line appears once per
  // file.
  if (!headerWritten) {
    report_printf(file,
                  "Lane,SampleID,Index,# Reads,# Perfect Index Reads,# One Mismatch Index Reads,# Two Mismatch "
                  "Index Reads,%% Reads,%% Perfect Index Reads,%% One Mismatch Index Reads,%% Two Mismatch Index "
                  "Reads\n");
    headerWritten = true;
  }
  const int64_t total = lane_total(laneStats);
  for (size_t k = 1; k <= index1s.size(); ++k) {
    // A sample past the end of the index-2 list, or a lane without one, gets a null index2 and no
    // second index in its row.
    const std::string* index2 = index2s != nullptr && k - 1 < index2s->size() ? &(*index2s)[k - 1] : nullptr;
    output_stats_line(fc, lane, element_or_empty(sampleIDs, k - 1), index1s[k - 1], index2, sample_at(laneStats, k),
                      total, file);
  }
  // A copy, so that adding the failed reads below leaves the statistics unchanged. Each failed
  // read of a sample is added to both the Undetermined reads and its failed reads, tile by tile; 5
  // failed reads of sample 1 on a tile add 5 to that tile in both maps.
  bcl_sample_stats_t undetermined = sample_at(laneStats, 0);
  if (fc.bclFileFormat != CbclBCLFileFormat && fc.NumIndexReads() > 0) {
    // Clusters that failed the filter were given a sample before filtering;
    // they are reported as Undetermined.
    for (size_t k = 1; k < laneStats.sample_stats.size(); ++k) {
      for (const auto& kv : laneStats.sample_stats[k].failedReadsByTile) {
        undetermined.readsByTile[kv.first] += kv.second;
        undetermined.failedReadsByTile[kv.first] += kv.second;
      }
    }
  }
  output_stats_line(fc, lane, "Undetermined", empty_text(), nullptr, undetermined, total, file);
}

void output_demux_stats(const BCLConversionSettings& /*settings*/, const FlowCellInfo& fc, int onlyLane,
                        const bcl_stats_t& stats, FILE* file) {
  // A nonzero genomic read count and index-2 lists matching the index-1 lists lane for lane are
  // required before any row is written.
  if (!(fc.NumNonIndexReads() > 0)) demux_internal::fail_stats_check("numGenomicReads > 0", 209);
  if (fc.sampleBarcodesByLane2.size() != fc.sampleBarcodesByLane1.size())
    demux_internal::fail_stats_check("fc->sampleBarcodesByLane2.size() == fc->sampleBarcodesByLane1.size()", 210);
  bool headerWritten = false;
  for (int lane : report_lanes(onlyLane, stats)) {
    const std::vector<std::string>& index1s = LaneEntry(fc.sampleBarcodesByLane1, lane);
    const std::vector<std::string>& index2s = LaneEntry(fc.sampleBarcodesByLane2, lane);
    // A lane's index-2 list must be empty or exactly as long as its index-1 list.
    if (index2s.size() != index1s.size() && !index2s.empty())
      demux_internal::fail_stats_check(
          "fc->sampleBarcodesByLane2[l + 1].size() == fc->sampleBarcodesByLane1[l + 1].size() || "
          "fc->sampleBarcodesByLane2[l + 1].size() == 0",
          217);
    if (index1s.empty()) continue;
    output_stats_for_lane(fc, lane, LaneEntry(fc.sampleIDsByLane, lane), index1s,
                          index2s.empty() ? nullptr : &index2s, stats.lane_stats[static_cast<size_t>(lane - 1)],
                          file, headerWritten);
  }
}

// ---------------------------------------------------------------------------
// Quality_Metrics.csv

void output_quality_stats_sample(const BCLConversionSettings& settings, const FlowCellInfo& fc, int lane,
                                 const std::string& sampleID, const std::string& index, const std::string& index2,
                                 const bcl_sample_stats_t& sampleStats, FILE* file) {
  // Returned for reads without quality metrics, so their counters print as zero.
  static const quality_metrics_t kNone;
  report_internal::CsvRow row;
  int genomic = 0;
  int indexRead = 0;
  // Genomic reads are labelled 1, 2, … and index reads I1, I2, … Index reads appear only when
  // createFastqForIndexReads is 1, but their counter advances even when they are skipped. Reads
  // [genomic, index, index, genomic] give 1, I1, I2, 2, and the metrics are taken by the read's
  // position r, not by its label.
  for (size_t r = 0; r < fc.readInfos.size(); ++r) {
    char label[16];
    if (fc.readInfos[r].isIndexRead) {
      ++indexRead;
      if (settings.createFastqForIndexReads != 1) continue;
      std::snprintf(label, sizeof label, "I%d", indexRead);
    } else {
      std::snprintf(label, sizeof label, "%d", ++genomic);
    }
    const quality_metrics_t& q =
        r < sampleStats.perReadQualityMetrics.size() ? sampleStats.perReadQualityMetrics[r] : kNone;
    // The counters print as signed numbers, as they always have.
    row.cell(lane)
        .cell(sampleID)
        .cell(index)
        .cell(index2)
        .cell(label)
        .cell(static_cast<int64_t>(q.yield))
        .cell(static_cast<int64_t>(q.yieldQ30))
        .cell(static_cast<int64_t>(q.qualityScoreSum))
        .fixed<2>(safe_ratio(static_cast<double>(q.qualityScoreSum), static_cast<double>(q.yield)))
        .fixed<2>(safe_ratio(static_cast<double>(q.yieldQ30), static_cast<double>(q.yield)))
        .write(file);
  }
}

void output_quality_stats(const BCLConversionSettings& settings, const FlowCellInfo& fc, int onlyLane,
                          const bcl_stats_t& stats, FILE* file) {
  report_printf(file,
                "Lane,SampleID,index,index2,ReadNumber,Yield,YieldQ30,QualityScoreSum,Mean Quality Score (PF),%% "
                "Q30\n");
  for_each_lane_with_samples(fc, onlyLane, stats, [&](const LaneRows& rows) {
    for (size_t k = 1; k <= rows.samples(); ++k)
      output_quality_stats_sample(settings, fc, rows.lane, rows.id(k), rows.index1(k), rows.index2(k),
                                  rows.sample(k), file);
    output_quality_stats_sample(settings, fc, rows.lane, "Undetermined", empty_text(), empty_text(),
                                rows.sample(0), file);
  });
}

// ---------------------------------------------------------------------------
// Adapter_Metrics.csv

void output_adaptertrimming_stats_sample(const FlowCellInfo& fc, int lane, const std::string& sampleID,
                                         const std::string& index, const std::string& index2,
                                         const bcl_sample_stats_t& sampleStats, FILE* file) {
  // Only the first two genomic reads have clipping counters (r1 and r2), so at most two rows per
  // sample are written.
  const int genomicReads = std::min(fc.NumNonIndexReads(), 2);
  report_internal::CsvRow row;
  for (int r = 1; r <= genomicReads; ++r) {
    int64_t adapterBases = 0;
    int64_t sampleBases = 0;
    accumu_sampleread_atrim(r == 1 ? sampleStats.numReadsClippedAtCycle_r1 : sampleStats.numReadsClippedAtCycle_r2,
                            adapterBases, sampleBases);
    row.cell(lane)
        .cell(sampleID)
        .cell(index)
        .cell(index2)
        .cell(r)
        .cell(adapterBases)
        .cell(sampleBases)
        .fixed<3>(safe_ratio(static_cast<double>(adapterBases), static_cast<double>(adapterBases + sampleBases)))
        .write(file);
  }
}

void output_adaptertrimming_stats(const BCLConversionSettings& /*settings*/, const FlowCellInfo& fc, int onlyLane,
                                  const bcl_stats_t& stats, FILE* file) {
  report_printf(file, "Lane,Sample_ID,index,index2,ReadNumber,AdapterBases,SampleBases,%% Adapter Bases\n");
  for_each_lane_with_samples(fc, onlyLane, stats, [&](const LaneRows& rows) {
    for (size_t k = 1; k <= rows.samples(); ++k)
      output_adaptertrimming_stats_sample(fc, rows.lane, rows.id(k), rows.index1(k), rows.index2(k), rows.sample(k),
                                          file);
    output_adaptertrimming_stats_sample(fc, rows.lane, "Undetermined", empty_text(), empty_text(), rows.sample(0),
                                        file);
  });
}

// ---------------------------------------------------------------------------
// Index_Hopping_Counts.csv

void output_indexhopping_stats(const bcl_pregenerated_data& demuxData, const BCLConversionSettings& /*settings*/,
                               const FlowCellInfo& fc, int onlyLane, const bcl_stats_t& stats, FILE* file) {
  report_printf(file, "Lane,SampleID,index,index2,# Reads,%% of Hopped Reads,%% of All Reads\n");
  const bool dualIndexRun = fc.NumIndexReads() == 2;
  for_each_lane_with_samples(fc, onlyLane, stats, [&](const LaneRows& rows) {
    const demux_map_t* map = demuxData.map_for_lane(rows.lane);
    // Lanes whose map is missing or whose indextype is not 2 get no rows in this report.
    if (map == nullptr || map->indextype != 2) return;
    const double total = static_cast<double>(lane_total(rows.stats));
    const size_t n = rows.samples();
    auto isSample = [n](int32_t entry) { return entry >= 0 && static_cast<size_t>(entry) < n; };
    // The hops seen between samples of the lane, in row order. Few of the
    // n * (n - 1) pairs ever hop, so the rows walk this list instead of
    // looking every pair up.
    std::vector<std::pair<index_entry_pair_t, int64_t>> seen;
    int64_t hopped = 0;
    for (const auto& kv : rows.stats.indexHoppingCounts) {
      // A pair with equal entries is not a hop. hopped also counts pairs outside the lane's
      // samples, so the hop percentages are taken over every hop of the lane.
      if (kv.first.first == kv.first.second) continue;
      hopped += static_cast<int64_t>(kv.second);
      if (isSample(kv.first.first) && isSample(kv.first.second))
        seen.emplace_back(kv.first, static_cast<int64_t>(kv.second));
    }
    // Sorted so the single cursor below can meet the entries in the order the nested loop visits
    // (j, k); every pair the cursor does not find prints a count of 0.
    std::sort(seen.begin(), seen.end());
    report_internal::CsvRow row;
    // First come one row per sample with its reads and an empty hop percentage, then one row per
    // ordered pair of different samples.
    for (size_t k = 1; k <= n; ++k) {
      const int64_t reads = accumReadCount(rows.sample(k).readsByTile);
      row.cell(rows.lane)
          .cell(rows.id(k))
          .cell(rows.index1(k))
          .cell(dualIndexRun ? rows.index2(k) : empty_text())
          .cell(reads)
          .cell("")
          .fixed<6>(safe_ratio(static_cast<double>(reads), total))
          .write(file);
    }
    // With unique dual indexes a sample's entry in both index maps is its
    // position, so pair (j, k) is index 1 of sample j seen with index 2 of k.
    auto next = seen.cbegin();
    for (size_t j = 0; j < n; ++j) {
      for (size_t k = 0; k < n; ++k) {
        if (j == k) continue;
        int64_t count = 0;
        if (next != seen.cend() &&
            next->first == index_entry_pair_t(static_cast<int32_t>(j), static_cast<int32_t>(k))) {
          count = next->second;
          ++next;
        }
        row.cell(rows.lane)
            .cell("")
            .cell(rows.index1(j + 1))
            .cell(dualIndexRun ? rows.index2(k + 1) : empty_text())
            .cell(count)
            .fixed<6>(safe_ratio(static_cast<double>(count), static_cast<double>(hopped)))
            .fixed<6>(safe_ratio(static_cast<double>(count), total))
            .write(file);
      }
    }
  });
}

// ---------------------------------------------------------------------------
// Top_Unknown_Barcodes.csv

void output_topunknownbarcodes_stats(const BCLConversionSettings& settings, const FlowCellInfo& fc, int onlyLane,
                                     const bcl_stats_t& stats, FILE* file) {
  // Parsed before any row is written, so a malformed option fails the report before it has any
  // content.
  const int64_t limit = parse_unknown_barcode_limit(settings.numUnknownBarcodesReported);
  report_printf(file, "Lane,index,index2,# Reads,%% of Unknown Barcodes,%% of All Reads\n");
  const bool dualIndexRun = fc.NumIndexReads() == 2;
  for_each_lane_with_samples(fc, onlyLane, stats, [&](const LaneRows& rows) {
    const infra::flat_hash_map<int64_t, int64_t>& counts = rows.stats.unknownBarcodeCounts;
    if (counts.empty()) return;
    // The values were built from the lane-wide index windows; one sample's
    // sequence may be shorter (masked cycles), so its length would shift
    // every letter. Only statistics that never recorded the windows fall
    // back to the first sample's sequences.
    int length1 = rows.stats.unknownBarcodeLength1;
    int length2 = rows.stats.unknownBarcodeLength2;
    if (length1 == 0 && length2 == 0) {
      length1 = static_cast<int>(rows.index1(1).size());
      length2 = static_cast<int>(rows.index2(1).size());
    }
    // Capped at kMaxBarcodeLetters, so decode_barcode_value never writes past letterBuffer and
    // length1 never exceeds the letters decoded.
    const int letters = std::min(length1 + length2, kMaxBarcodeLetters);
    length1 = std::min(length1, letters);
    int64_t unknownTotal = 0;
    for (const auto& kv : counts) unknownTotal += kv.second;
    const double total = static_cast<double>(lane_total(rows.stats));
    // Splitting needs a dual-index run with index-2 letters: windows of 8 and 8 give 16 letters,
    // the first 8 printed as index and the last 8 as index2.
    const bool split = dualIndexRun && length2 >= 1;
    char letterBuffer[kMaxBarcodeLetters];
    // A view over letterBuffer; each row refills the buffer before the view is read.
    const std::string_view text(letterBuffer, static_cast<size_t>(std::max(letters, 0)));
    report_internal::CsvRow row;
    // The two fractions depend on the count alone and the rows come by
    // count, so they are formatted once per count (many barcodes share one).
    report_internal::CsvRow fractions;
    bool haveFractions = false;
    int64_t fractionsCount = 0;
    for (const auto& [count, value] : top_unknown_barcodes(counts, limit)) {
      // The rows arrive sorted by count, so the fractions text changes only when the count does.
      if (!haveFractions || count != fractionsCount) {
        fractions.clear();
        fractions.fixed<6>(safe_ratio(static_cast<double>(count), static_cast<double>(unknownTotal)))
            .fixed<6>(safe_ratio(static_cast<double>(count), total));
        haveFractions = true;
        fractionsCount = count;
      }
      decode_barcode_value(value, letters, letterBuffer);
      // Split: the first length1 letters are index 1, the rest index 2.
      // Otherwise every letter goes to the index column.
      row.cell(rows.lane)
          .cell(split ? text.substr(0, static_cast<size_t>(length1)) : text)
          .cell(split ? text.substr(static_cast<size_t>(length1)) : std::string_view())
          .cell(count)
          .cell(fractions.text())
          .write(file);
    }
  });
}

// ---------------------------------------------------------------------------
// All reports of an input folder

void output_report_files(const BCLConversionSettings& settings, const FlowCellInfo& fc, int onlyLane,
                         const std::vector<WorkItem>& folderWorkItems, const bcl_pregenerated_data& demuxData,
                         const bcl_stats_t& stats) {
  const std::string dir = settings.reportsDir + "/";
  bool complete = true;
  {
    const std::string path = dir + kIndexMetricsOutFile;
    ReportFile file(infra::OpenOutputStream(path));
    if (!file) {
      report_internal::log_indexmetrics_create_failed(path);
      complete = false;
    } else {
      output_indexmetricsout_stats(settings, fc, folderWorkItems, stats, file.get());
      complete = std::ferror(file.get()) == 0;
      if (std::fclose(file.release()) != 0) {
        report_internal::log_close_failed(path);
        complete = false;
      }
    }
  }
  // &= does not short-circuit, so every later report is still written after an earlier one fails.
  complete &= write_csv_report(dir + kDemultiplexStatsFile,
                               [&](FILE* f) { output_demux_stats(settings, fc, onlyLane, stats, f); });
  complete &= write_csv_report(dir + kQualityMetricsFile,
                               [&](FILE* f) { output_quality_stats(settings, fc, onlyLane, stats, f); });
  complete &= write_csv_report(dir + kAdapterMetricsFile,
                               [&](FILE* f) { output_adaptertrimming_stats(settings, fc, onlyLane, stats, f); });
  complete &= write_csv_report(
      dir + kIndexHoppingFile, [&](FILE* f) { output_indexhopping_stats(demuxData, settings, fc, onlyLane, stats, f); });
  complete &= write_csv_report(dir + kTopUnknownBarcodesFile,
                               [&](FILE* f) { output_topunknownbarcodes_stats(settings, fc, onlyLane, stats, f); });
  // Each failure has been logged; a run whose reports are missing or cut
  // short has not completed.
  if (!complete) report_internal::fail_incomplete_reports(settings.reportsDir);
}

// ---------------------------------------------------------------------------
// Output-size estimate

int64_t PredictOutputSizeUsingBCL(const BCLConversionSettings& settings, const FlowCellInfo& fc) {
  int64_t passing = 0;
  std::vector<uint8_t> flags;
  auto add_file = [&](const std::string& path) {
    // A filter file that fails to load adds no clusters rather than stopping the estimate.
    if (LoadFilterFile(fc.filterFileFormat, flags, path, settings.strictMode) != kFilterLoadFailed)
      passing += NumUnfilteredClusters(flags);
  };
  // firstTileOnly limits each of surfaces, swaths and tiles to at most one.
  const int surfaces = settings.firstTileOnly ? std::min(fc.surfaceCount, 1) : fc.surfaceCount;
  const int swaths = settings.firstTileOnly ? std::min(fc.swathCount, 1) : fc.swathCount;
  const int tiles = settings.firstTileOnly ? std::min(fc.tileCount, 1) : fc.tileCount;
  std::string path;
  for (int lane = 1; lane <= fc.laneCount; ++lane) {
    // The per-lane filter format keeps one file per lane, so the surface, swath and tile loops are
    // skipped.
    if (fc.filterFileFormat == PerLaneFilterFileFormat) {
      ProduceFilterFilePath_Fendra(fc.baseCallsDir, lane, path);
      add_file(path);
      continue;
    }
    for (int surface = 1; surface <= surfaces; ++surface) {
      for (int swath = 1; swath <= swaths; ++swath) {
        for (int tile = 1; tile <= tiles; ++tile) {
          ProduceFilterFilePath(fc.baseCallsDir, lane, surface, swath, tile, path);
          add_file(path);
        }
      }
    }
  }
  // Cycles of every read that gets FASTQ files.
  int64_t cycles = 0;
  for (const ReadInfo& r : fc.readInfos) {
    if (r.isIndexRead && settings.createFastqForIndexReads != 1) continue;
    // Cycle ranges are inclusive: cycles 1 to 151 count 151.
    cycles += r.endCycle - r.startCycle + 1;
  }
  const int64_t perRecord = cycles + static_cast<int64_t>(fc.instrument.size()) +
                            static_cast<int64_t>(fc.flowcell.size()) + printedDigitsInNumber(fc.runNumber) + 79;
  // passing counts clusters, and perRecord sums the cycles of every read that gets FASTQ files, so
  // the product estimates the whole output.
  return passing * perRecord;
}
