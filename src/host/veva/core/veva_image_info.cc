/*
 * Reports on a board's FPGA images: the version text of each image kind, the flash image paths of
 * one or more board types, and text lines for the loaded image's engine clusters and DMA streams.
 * The cluster and stream functions fill the caller's vector with label and value lines taken in
 * pairs, which PrintPairs renders as "label: value" with the label padded to 20 columns. Stream
 * lines ask the reservation query installed through SetStreamReservationQuery who holds each
 * stream; with none installed no holder is shown.
 */
#include "veva/core/veva_image_info.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <sstream>

#include "infra/util/string_utils.h"
#include "veva/internal/console.h"
#include "veva/public/platform_paths.h"
#include "veva/public/veva_board.h"
#include "veva/public/veva_error.h"
#include "veva/core/veva_afu.h"
#include "veva/core/veva_platform.h"
#include "veva/core/veva_version.h"

namespace veva {

namespace {

// The AXI card's flash images carry an image prefix in their names.
constexpr const char* kAxiFlashSuffix = ".0006.mcs";
// Suffix for every board type other than the AXI card.
constexpr const char* kFlashSuffix = ".mcs";
// Virtual stream numbering used by the registry: board b, stream s is b * 16 + s, so board 2,
// stream 3 is vstream 35.
constexpr unsigned kStreamsPerBoard = 16;
// Labels shorter than this are padded with blanks; longer labels are not cut.
constexpr int kPairColumnWidth = 20;

// Null means no query. Atomic so installing and reading it may happen on different threads.
std::atomic<StreamReservationQuery> g_reservationQuery{nullptr};

// Returns the holder's pid, or 0 when no query is installed; in that case name and user are left
// as they were.
int StreamHolder(int vstream, std::string& name, std::string& user) {
  const StreamReservationQuery query = g_reservationQuery.load();
  return query ? query(vstream, name, user) : 0;
}

// Takes lines two at a time; with an odd count the last label gets an empty value. Example: "  B0
// S1 -> C0 E2" (16 characters) gains 4 blanks before ": ".
void PrintPairs(const std::vector<std::string>& lines) {
  for (std::size_t i = 0; i < lines.size(); i += 2) {
    const std::string& second = i + 1 < lines.size() ? lines[i + 1] : std::string();
    std::string line = lines[i];
    if (line.size() < static_cast<std::size_t>(kPairColumnWidth)) line.append(kPairColumnWidth - line.size(), ' ');
    PrintLine(line + ": " + second);
  }
}

}  // namespace

// Returns the previous query so a caller can put it back.
StreamReservationQuery SetStreamReservationQuery(StreamReservationQuery query) {
  return g_reservationQuery.exchange(query);
}

// The board must be non-null (VEVA_CHECK). Only its type is used to pick the version text.
std::string VEVA_GetVersionForImage(Board* board, int kind) {
  VEVA_CHECK(Site::kVersionForImageBoard, board);
  const uint32_t type = board->GetType();
  const char* text = nullptr;
  switch (kind) {
    case kImageKindRnaMapper: text = getHardwareRnaMapperVersion(type); break;
    case kImageKindDnaMapper: text = getHardwareDnaMapperVersion(type); break;
    case kImageKindHmm: text = getHardwareHmmVersion(type); break;
    case kImageKindZip: text = getHardwareZipVersion(type); break;
    case kImageKindDiag: text = getHardwareDiagVersion(type); break;
    case kImageKindKpz: text = getHardwareKpzVersion(type); break;
    // Kinds outside 1 to 6 give an empty string with no "0x" prefix.
    default: return std::string();
  }
  return std::string("0x") + text;
}

// With a null board the types come from g_supported_platforms, skipping cloud rows. With
// "osprelaxi aws u200" the aws rows are cloud, so the result holds two paths, for type 3 and type
// 6.
void VEVA_GetBitstreamFiles(Board* board, std::vector<std::string>& files) {
  files.clear();
  std::vector<uint32_t> types;
  if (board != nullptr) {
    types.push_back(board->GetType());
  } else {
    // Flash images belong to cards in the machine, not to cloud instances.
    std::istringstream words(g_supported_platforms);
    std::string word;
    while (words >> word) {
      // The break keeps one type per word even though "u200" appears in more than one row.
      for (const platform_t* row = g_platforms; row->vendor != 0; ++row) {
        if (!row->cloud && infra::StringUtils::Iequals(row->name, word)) {
          types.push_back(static_cast<uint32_t>(row->type));
          break;
        }
      }
    }
  }
  // The directory is joined without a separator, so any trailing slash must come from
  // BitstreamDir().
  const std::string dir = PlatformPaths::Instance().BitstreamDir();
  for (const uint32_t type : types) {
    // Both texts live in buffers of their own functions; copy the first
    // before asking for the second.
    const std::string release = getHardwareVersion(type);
    const std::string base = getHardwareBaseVersion(type);
    // Path shape: <dir><release>/<base> + suffix, with ".0006.mcs" only for the AXI card type.
    files.push_back(dir + release + "/" + base + (type == kBoardOsprelAxi ? kAxiFlashSuffix : kFlashSuffix));
  }
}

// For each cluster c and engine e the version is printed as eight zero-padded hex digits, e.g.
// 0x13 becomes "00000013"; 16 bytes hold the at most eight digits of a uint32_t plus the
// terminator.
void VEVA_GetBitstreamClustersInfo(Board* board, std::vector<std::string>& lines) {
  VEVA_CHECK(Site::kClustersInfoBoard, board);
  lines.clear();
  // Classic-architecture boards return with the vector already cleared, so the caller sees an
  // empty list.
  if (board->GetArchVersion() <= Board::kLastClassicArchitecture) return;
  const std::vector<IpDriver::cluster_desc_t> clusters = board->ConfigGetClustersInfo();
  const unsigned instance = board->GetInstance();
  for (std::size_t c = 0; c < clusters.size(); ++c) {
    const IpDriver::cluster_desc_t& cluster = clusters[c];
    // Only engines present in both vectors are listed, so vectors of different lengths are never
    // indexed past their end.
    const std::size_t engines = std::min(cluster.engine_afus.size(), cluster.engine_versions.size());
    for (std::size_t e = 0; e < engines; ++e) {
      char version[16];
      std::snprintf(version, sizeof version, "%08x", cluster.engine_versions[e]);
      lines.push_back(gen_string_("  B", instance, " C", c, " E", e, ", 0x", version));
      lines.push_back(VEVA_AfuMaskToString(cluster.engine_afus[e], true));
    }
  }
}

// Stream s is shown as "not used" when unrouted, otherwise with its cluster and engine; the
// holder's program and user are appended when the query reports one.
void VEVA_GetBitstreamStreamsInfo(Board* board, std::vector<std::string>& lines) {
  VEVA_CHECK(Site::kStreamsInfoBoard, board);
  lines.clear();
  if (board->GetArchVersion() <= Board::kLastClassicArchitecture) return;
  const std::vector<IpDriver::stream_desc_t> streams = board->ConfigGetStreamsInfo();
  const unsigned instance = board->GetInstance();
  for (std::size_t s = 0; s < streams.size(); ++s) {
    const IpDriver::stream_desc_t& stream = streams[s];
    std::string line = gen_string_("  B", instance, " S", s);
    if (stream.engine == IpDriver::kNotRouted) {
      line += " -> not used";
    } else {
      line += gen_string_(" -> C", stream.cluster, " E", stream.engine);
    }
    std::string name, user;
    // Board instance 1, stream 5 gives vstream 21. Stream indices of 16 or more wrap within the
    // board's range.
    const int vstream = static_cast<int>(instance * kStreamsPerBoard + s % kStreamsPerBoard);
    if (StreamHolder(vstream, name, user) != 0) line += " [" + name + ", " + user + "]";
    lines.push_back(line);
    // When stream.index is kNoAfuNames the value line is "n/a" instead of the AFU mask text.
    lines.push_back(stream.index == IpDriver::kNoAfuNames ? "n/a" : VEVA_AfuMaskToString(stream.afumask, true));
  }
}

// One vector serves both lists; each Get call clears it before filling it.
void VEVA_PrintBitstreamInfo(Board* board) {
  VEVA_CHECK(Site::kPrintBitstreamInfoBoard, board);
  std::vector<std::string> lines;
  PrintLine("Clusters information:");
  VEVA_GetBitstreamClustersInfo(board, lines);
  PrintPairs(lines);
  PrintLine("Streams information:");
  VEVA_GetBitstreamStreamsInfo(board, lines);
  PrintPairs(lines);
}

}  // namespace veva
