#include "vardex_api/file_io/bcl/reports/fastq_list.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "infra/util/output_files.h"
#include "infra/util/vardex_exception.h"
#include "vardex_api/file_io/bcl/run_records/bcl_file_util.h"
#include "vardex_api/file_io/bcl/run_records/compression_suffix.h"
#include "vardex_api/file_io/bcl/sample_sheet/sample_read_groups.h"
#include "vardex_api/file_io/bcl/reports/strset.h"

// Messages name this unit and the line of each check as fixed constants:
// moving code does not change what users and their scripts see.
namespace {
constexpr const char* kSourceUnit = "vardex_api/file_io/bcl/fastq_list.cc";
}  // namespace

namespace {

void LanePaths(const BCLConversionSettings& settings, const FlowCellInfo& fc, int lane, int readNumber,
               const std::string& suffix, std::vector<std::string>& paths) {
  ProduceFilepathPerSample(settings.outputDir, suffix, ".fastq", 0, readNumber, lane,
                           LaneEntry(fc.sampleNumbersByLane, lane), LaneEntry(fc.sampleIDsByLane, lane),
                           LaneEntry(fc.sampleProjectsByLane, lane), paths, 1, true,
                           settings.sampleProjectSubdirectories, settings.no_lane_splitting == 1 ? 1 : 0);
}

// A field as CSV writes it: quoted, with inner quotes doubled, when it holds
// a comma, a quote or a line end (an output folder may be named so);
// otherwise as it is.
std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

}  // namespace

void write_fastq_list(const BCLConversionSettings& settings, const FlowCellInfo& flowCell) {
  const std::string compressionSuffix = compose_compression_suffix(settings);
  const std::string path = settings.reportsDir + "/fastq_list.csv";
  std::FILE* rgFptr = infra::OpenOutputStream(path);
  VARDEX_ASSERT_AT(kSourceUnit, 46, rgFptr, "Could not create output file ", path, ": ",
                   infra::OutputErrorText(errno), "\n");
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(rgFptr, &std::fclose);

  std::string text = "RGID,RGSM,RGLB,Lane,Read1File,Read2File\n";
  int firstLane = 1;
  int endLane = static_cast<int>(flowCell.sampleIDsByLane.size());
  if (settings.onlyLane > 0) {
    firstLane = settings.onlyLane;
    endLane = settings.onlyLane + 1;
  }
  const bool pairedReads = flowCell.NumNonIndexReads() == 2;
  for (int lane = firstLane; lane < endLane; ++lane) {
    std::vector<std::string> read1;
    std::vector<std::string> read2;
    LanePaths(settings, flowCell, lane, 1, compressionSuffix, read1);
    if (pairedReads) {
      LanePaths(settings, flowCell, lane, 2, compressionSuffix, read2);
      if (read1.size() != read2.size())
        vardex_assert_fail_(kSourceUnit, 64,
                            "filePaths[laneSegNum - 1].size() == filePaths2[laneSegNum - 1].size()");
    }

    // Entry 0 of the path lists is Undetermined, which is never listed;
    // entry k belongs to the lane's sample k - 1.
    std::vector<int> seen(read1.size(), 0);
    {
      std::unique_ptr<strset, void (*)(strset*)> set(strset_init(read1.size()), &strset_deinit);
      for (size_t k = 1; k < read1.size(); ++k) seen[k] = strset_add_or_error(set.get(), read1[k].c_str());
    }
    const std::vector<std::string>& ids = LaneEntry(flowCell.sampleIDsByLane, lane);
    for (size_t k = 1; k < read1.size(); ++k) {
      if (seen[k] != 0) continue;
      text += CsvField(sample_read_group_name(flowCell, lane, k - 1)) + "," + CsvField(ids[k - 1]) +
              ",UnknownLibrary," + std::to_string(lane) + "," + CsvField(read1[k]) + "," +
              (pairedReads ? CsvField(read2[k]) : std::string()) + "\n";
    }
  }

  // A list cut short by a full disk would name files the conversion never
  // wrote into it; treat it like a file that could not be created.
  const bool written = std::fwrite(text.data(), 1, text.size(), rgFptr) == text.size();
  const bool closed = std::fclose(closer.release()) == 0;
  VARDEX_ASSERT_AT(kSourceUnit, 88, written && closed, "Could not create output file ", path, "\n");
}
