/*
 * Lists the output files of one read of a lane and writes into them through the shared output
 * writer. create_filepaths_and_mappings builds one path per sample, merges equal paths and records
 * which remaining path each sample uses. The driver passes that list to a BCLBySampleFileWriter.
 * The writer opens the files once, then on each put turns a position in the list into the output
 * writer's own file index.
 */
#include "vardex_api/file_io/bcl/driver/bcl_by_sample_file_writer.h"

#include <algorithm>
#include <utility>

#include "vardex_api/file_io/bcl/run_records/bcl_file_util.h"
#include "vardex_api/file_io/bcl/run_records/compression_suffix.h"
#include "vardex_api/multifile_compress_and_write.h"
#include "vardex_api/run_exit.h"

void create_filepaths_and_mappings(const FlowCellInfo& flowCell, const BCLConversionSettings& settings, int lane,
                                   int isIndexRead, int readNumber, const char* extension,
                                   std::vector<std::string>& paths, std::vector<int>& sampleIndexToFileIndex) {
  std::vector<std::string> perSample;
  // no_lane_splitting is passed as exactly 1 or 0, whatever nonzero value the setting holds.
  ProduceFilepathPerSample(settings.outputDir, compose_compression_suffix(settings), extension, isIndexRead, readNumber, lane,
                           LaneEntry(flowCell.sampleNumbersByLane, lane), LaneEntry(flowCell.sampleIDsByLane, lane),
                           LaneEntry(flowCell.sampleProjectsByLane, lane), perSample, 1, true,
                           settings.sampleProjectSubdirectories, settings.no_lane_splitting == 1 ? 1 : 0);

  // Sorting (path, index) pairs puts the lowest sample index first in every
  // run of equal paths, so the file keeps the first sample's place.
  std::vector<std::pair<std::string, int>> byPath;
  byPath.reserve(perSample.size());
  for (size_t i = 0; i < perSample.size(); ++i) byPath.emplace_back(std::move(perSample[i]), static_cast<int>(i));
  std::sort(byPath.begin(), byPath.end());

  paths.clear();
  // Every sample index occurs exactly once in byPath, so the loop below overwrites each -1.
  sampleIndexToFileIndex.assign(byPath.size(), -1);
  for (auto& entry : byPath) {
    // Example: per-sample paths "b", "a", "b" sort to ("a",1), ("b",0), ("b",2). This gives paths
    // "a", "b" and the mapping 1, 0, 1.
    if (paths.empty() || paths.back() != entry.first) paths.push_back(std::move(entry.first));
    sampleIndexToFileIndex[static_cast<size_t>(entry.second)] = static_cast<int>(paths.size()) - 1;
  }
}

BCLBySampleFileWriter::BCLBySampleFileWriter(MultifileCompressAndWrite* writer, const std::vector<std::string>& paths,
                                             bool writeNoFastqs, int outputFormat, int largeFileIndex)
    : m_writer(writer), m_paths(paths), m_writeNoFastqs(writeNoFastqs), m_outputFormat(outputFormat) {
  // Checked before any file is added, so a wrong format leaves nothing open in the writer.
  if (m_outputFormat != FastqSeqFormat)
    run_error_exit("Only FASTQ output format supported for BCL-conversion-only operations\n");
  // addfiles returns the writer index of the list's first file. With write-no-FASTQs it stays 0
  // and no file is opened.
  if (!m_writeNoFastqs) m_firstIndex = m_writer->addfiles(m_paths, m_writerFileIndexes, largeFileIndex);
}

void BCLBySampleFileWriter::put(int fileIndex, const uint8_t* bytes, uint64_t length) {
  if (m_writeNoFastqs) return;
  m_writer->put(m_firstIndex + fileIndex, bytes, length);
}
