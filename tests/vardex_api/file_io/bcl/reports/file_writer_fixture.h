// Flow-cell descriptions and a recording output writer for the per-sample
// file-writer tests.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vardex_api/file_io/bcl/run_records/bcl_conversion_settings.h"
#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"
#include "vardex_api/multifile_compress_and_write.h"

namespace file_writer_test {

// One sample-sheet row; an empty project or index string means the sample has none, and number is
// the n that shows up as _Sn in file names.
struct Sample {
  std::string id;
  int number;
  std::string project;
  std::string index1;
  std::string index2;
};

// Adds one lane's samples; projects, index and index2 columns are present
// when any sample of the lane has one.
inline void AddLane(FlowCellInfo& fc, int lane, const std::vector<Sample>& samples) {
  // The lane counts only grow, so lanes can be added in any order; SizeLaneTables runs before the
  // per-lane tables are indexed below.
  fc.laneCount = std::max(fc.laneCount, lane);
  fc.maxSampleLane = std::max(fc.maxSampleLane, lane);
  fc.SizeLaneTables();
  // A column is filled for every sample of the lane if any one sample has it, so the per-lane
  // lists stay parallel to sampleIDsByLane; a lane with no index at all gets no barcode entries.
  bool projects = false, index1 = false, index2 = false;
  for (const Sample& s : samples) {
    projects |= !s.project.empty();
    index1 |= !s.index1.empty();
    index2 |= !s.index2.empty();
  }
  // The tables are indexed by the lane number itself, not lane - 1.
  const auto l = static_cast<size_t>(lane);
  for (const Sample& s : samples) {
    fc.sampleIDsByLane[l].push_back(s.id);
    fc.sampleNumbersByLane[l].push_back(s.number);
    if (projects) fc.sampleProjectsByLane[l].push_back(s.project);
    if (index1) fc.sampleBarcodesByLane1[l].push_back(s.index1);
    if (index2) fc.sampleBarcodesByLane2[l].push_back(s.index2);
  }
}

// Reads given as 'G' (genomic) or 'I' (index) letters, 10 cycles each.
inline void SetReads(FlowCellInfo& fc, const std::string& kinds) {
  fc.readInfos.clear();
  // Reads sit back to back on the cycles: "GIG" gives cycles 1-10, 11-20 and 21-30.
  int cycle = 1;
  for (char k : kinds) {
    ReadInfo r;
    r.startCycle = cycle;
    r.endCycle = cycle + 9;
    r.templateLength = r.usedLength = 10;
    r.isIndexRead = k == 'I';
    fc.readInfos.push_back(r);
    cycle += 10;
  }
}

inline BCLConversionSettings SettingsFor(const std::string& outputDir) {
  BCLConversionSettings s;
  s.outputDir = outputDir;
  s.reportsDir = outputDir + "/Reports/";
  s.no_lane_splitting = 0;
  return s;
}

// Records what a file writer asks of the output writer.
class RecordingWriter : public MultifileCompressAndWrite {
 public:
  // openBefore is the first handle to give out, standing for files the writer already has open.
  explicit RecordingWriter(int openBefore) : m_openBefore(openBefore) {}

  // Each call records its paths and large-file index, hands out consecutive handles that carry on
  // from the last call, and returns the first; openBefore 3 with two paths gives handles 3 and 4,
  // returns 3, and the next call starts at 5.
  int addfiles(const std::vector<std::string>& paths, std::vector<int>& handles, int largeFileIndex) override {
    added.push_back(paths);
    largeFileIndexes.push_back(largeFileIndex);
    handles.clear();
    for (size_t i = 0; i < paths.size(); ++i) handles.push_back(m_openBefore + static_cast<int>(i));
    const int first = m_openBefore;
    m_openBefore += static_cast<int>(paths.size());
    return first;
  }
  void all_open_files_finished() override {}
  // Each put is kept with its file index so tests can check which bytes went to which handle, and
  // in what order.
  void put(int fileIndex, const uint8_t* bytes, uint64_t length) override {
    puts.emplace_back(fileIndex, std::string(reinterpret_cast<const char*>(bytes), length));
  }
  void instrument(int*, int*, uint64_t*) override {}
  void report_compression_reorderers_status() override {}

  std::vector<std::vector<std::string>> added;
  std::vector<int> largeFileIndexes;
  std::vector<std::pair<int, std::string>> puts;

 private:
  int m_openBefore;
};

}  // namespace file_writer_test
