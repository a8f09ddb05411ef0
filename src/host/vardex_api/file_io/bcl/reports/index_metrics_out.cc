/*
 * Writes IndexMetricsOut.bin and lists it back as text. output_indexmetricsout_stats writes the
 * version byte, then one record per lane, sample, tile and genomic read. Each record is built from
 * write_le and indexmetricsout_writestring, which both go through write_bytes. indexmetricsout2tsv
 * reverses this with read_le and read_string. A failed write is logged and writing goes on, and no
 * state is kept between calls except the two function-local empty defaults.
 */
#include "vardex_api/file_io/bcl/reports/index_metrics_out.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "vardex_api/file_io/bcl/run_records/bcl_conversion_settings.h"
#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"
#include "vardex_api/file_io/bcl/demux/demux_messages.h"
#include "vardex_api/file_io/bcl/reports/internal/report_messages.h"
#include "vardex_api/file_io/bcl/run_records/work_items.h"

const char kIndexMetricsOutFile[] = "IndexMetricsOut.bin";

namespace {

// The lister checks this first byte, so files written with another value are listed with "Error:
// version is".
constexpr unsigned char kIndexMetricsVersion = 2;
// Longest string the listing holds (its buffer keeps a terminating zero).
constexpr size_t kListingStringMax = 127;

// The stream is owned by one caller, so the unlocked calls are safe; a run
// with many samples and tiles writes millions of small fields.
bool write_bytes(FILE* file, const void* data, size_t size) {
  // A zero size counts as written, so an empty string costs only its two length bytes.
  return size == 0 || fwrite_unlocked(data, 1, size, file) == size;
}

template <typename T>
void write_le(FILE* file, T value, const char* field) {
  unsigned char bytes[sizeof(T)];
  // Byte i takes bits 8i to 8i+7, least significant first: a u16 lane 3 becomes the bytes 03 00.
  for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<unsigned char>(static_cast<uint64_t>(value) >> (8 * i));
  if (!write_bytes(file, bytes, sizeof bytes)) report_internal::log_indexmetrics_field_error(field, ferror(file));
}

template <typename T>
bool read_le(FILE* file, T& value) {
  unsigned char bytes[sizeof(T)];
  if (fread_unlocked(bytes, 1, sizeof bytes, file) != sizeof bytes) return false;
  uint64_t v = 0;
  // Reassembles the bytes in the same order write_le emits them, so 03 00 reads back as 3.
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  value = static_cast<T>(v);
  return true;
}

bool read_string(FILE* file, char (&buffer)[kListingStringMax + 1]) {
  uint16_t length = 0;
  // The length is checked before any read, so buffer[length] stays inside the 128-byte buffer.
  if (!read_le(file, length) || length > kListingStringMax) return false;
  if (length > 0 && fread_unlocked(buffer, 1, length, file) != length) return false;
  buffer[length] = '\0';
  return true;
}

void report_read_error(FILE* file) {
  std::fprintf(stderr, "fread-error: ");
  if (std::feof(file)) {
    std::fprintf(stderr, "EOF\n");
  } else {
    std::fprintf(stderr, "code %d\n", std::ferror(file));
  }
}

}  // namespace

void indexmetricsout_writestring(const std::string& text, FILE* file) {
  // Clamping keeps the length header equal to the count of bytes written after it.
  const size_t length = std::min<size_t>(text.size(), std::numeric_limits<uint16_t>::max());
  unsigned char header[2] = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8)};
  if (!write_bytes(file, header, sizeof header))
    report_internal::log_indexmetrics_field_error("string header", ferror(file));
  if (!write_bytes(file, text.data(), length)) report_internal::log_indexmetrics_field_error("string", ferror(file));
}

void output_indexmetricsout_stats(const BCLConversionSettings& /*settings*/, const FlowCellInfo& fc,
                                  const std::vector<WorkItem>& workItems, const bcl_stats_t& stats, FILE* file) {
  if (!write_bytes(file, &kIndexMetricsVersion, 1)) report_internal::log_indexmetrics_header_error(ferror(file));
  // Without index reads the file holds only the version byte.
  if (fc.NumIndexReads() == 0) return;

  std::vector<int> lanes;
  for (size_t i = 0; i < workItems.size(); ++i) {
    // A lane is taken once for each run of consecutive items with that lane, so the driver's list
    // is expected to be grouped by lane.
    if (i == 0 || workItems[i].lane != workItems[i - 1].lane) lanes.push_back(workItems[i].lane);
  }
  const int genomicReads = fc.NumNonIndexReads();
  // These empty defaults make a lane or sample without statistics write 0 reads instead of
  // failing.
  static const bcl_sample_stats_t kNone;
  static const std::vector<std::string> kNoList;

  for (int lane : lanes) {
    const int samples = fc.NumSamplesForLane(lane);
    const size_t L = static_cast<size_t>(lane);
    // The per-lane sample lists are indexed by the lane number itself, while lane_stats is indexed
    // by lane - 1.
    const std::vector<std::string>& index2s = L < fc.sampleBarcodesByLane2.size() ? fc.sampleBarcodesByLane2[L] : kNoList;
    const std::vector<std::string>& projects = L < fc.sampleProjectsByLane.size() ? fc.sampleProjectsByLane[L] : kNoList;
    const bcl_lane_stats_t* laneStats =
        lane >= 1 && L <= stats.lane_stats.size() ? &stats.lane_stats[L - 1] : nullptr;
    for (int s_i = 0; s_i < samples; ++s_i) {
      if (!(lane < static_cast<int>(fc.sampleBarcodesByLane1.size())))
        demux_internal::fail_stats_check("(int)lane < (int)fc->sampleBarcodesByLane1.size()", 747);
      if (!(s_i < static_cast<int>(fc.sampleBarcodesByLane1[L].size())))
        demux_internal::fail_stats_check("s_i < (int)fc->sampleBarcodesByLane1[lane].size()", 749);
      const size_t s = static_cast<size_t>(s_i);
      std::string indexName = fc.sampleBarcodesByLane1[L][s];
      if (s < index2s.size()) indexName += "-" + index2s[s];
      if (!(lane < static_cast<int>(fc.sampleIDsByLane.size())))
        demux_internal::fail_stats_check("(int)lane < (int)fc->sampleIDsByLane.size()", 762);
      if (!(s_i < static_cast<int>(fc.sampleIDsByLane[L].size())))
        demux_internal::fail_stats_check("s_i < (int)fc->sampleIDsByLane[lane].size()", 763);
      const std::string& sampleID = fc.sampleIDsByLane[L][s];
      const std::string& project = s < projects.size() && !projects[s].empty() ? projects[s] : std::string("default");
      const bcl_sample_stats_t& sample =
          laneStats != nullptr && s + 1 < laneStats->sample_stats.size() ? laneStats->sample_stats[s + 1] : kNone;

      for (const WorkItem& wi : workItems) {
        if (wi.lane != lane) continue;
        // readsByTile is keyed by this tile number, so the same conversion must be used here and
        // when the counts were booked.
        const int tile = workitem_to_tileint(wi, fc.fiveDigitTiles);
        const auto found = sample.readsByTile.find(tile);
        const uint64_t reads = found == sample.readsByTile.end() ? 0 : static_cast<uint64_t>(found->second);
        // The tile's count does not depend on the read, so the same number is repeated for each
        // genomic read.
        for (int r = 1; r <= genomicReads; ++r) {
          write_le(file, static_cast<uint16_t>(lane), "lane");
          write_le(file, static_cast<uint32_t>(tile), "tile");
          write_le(file, static_cast<uint16_t>(r), "read number");
          indexmetricsout_writestring(indexName, file);
          write_le(file, reads, "# reads");
          indexmetricsout_writestring(sampleID, file);
          indexmetricsout_writestring(project, file);
        }
      }
    }
  }
}

void indexmetricsout2tsv(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) demux_internal::fail_stats_check("fptr", 795);
  unsigned char version = 0;
  if (std::fread(&version, 1, 1, file) != 1 || version != kIndexMetricsVersion)
    std::fprintf(stderr, "Error: version is %hu\n", static_cast<unsigned short>(version));
  code_check(std::printf("Lane\tTile\tRead\tNumR\tindex\tsample\tproject\n"));
  char index[kListingStringMax + 1];
  char sample[kListingStringMax + 1];
  char project[kListingStringMax + 1];
  // feof becomes true only after a read has failed, so even a complete file ends with
  // "fread-error: EOF" on standard error.
  while (!std::feof(file)) {
    uint16_t lane = 0;
    uint32_t tile = 0;
    uint16_t read = 0;
    uint64_t reads = 0;
    if (!read_le(file, lane) || !read_le(file, tile) || !read_le(file, read) || !read_string(file, index) ||
        !read_le(file, reads) || !read_string(file, sample) || !read_string(file, project)) {
      report_read_error(file);
      break;
    }
    code_check(std::printf("%hu %u %hu %lu %s %s %s\n", lane, tile, read, static_cast<unsigned long>(reads), index,
                           sample, project));
  }
  // Standard output is flushed so that the listing is out before the caller goes on.
  std::fclose(file);
  std::fflush(stdout);
}
