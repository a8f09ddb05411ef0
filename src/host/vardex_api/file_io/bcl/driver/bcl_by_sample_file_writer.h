// The FASTQ files of one output read and the writer that feeds them.
//
// create_filepaths_and_mappings lists the files of one output read of a lane:
// the distinct per-sample paths, sorted by the bytes of the path text, so
// samples whose paths coincide (the same Sample_ID twice in a lane, or the
// same sample in every lane when lanes are merged) share one file, plus the
// sample-to-file mapping that tells each sample index (0 = Undetermined,
// k = the lane's k-th sample) which of those files receives its records. The
// mapping depends only on the paths' order, so it is the same for every read
// of a lane.
//
// BCLBySampleFileWriter binds such a file list to the run's output writer,
// which it does not own and which must outlive it: construction opens every
// file of the list in the writer (one addfiles call), put forwards a buffer
// addressed by the read's file index. Its files stay open in the output
// writer after the file writer is destroyed, until the output writer
// finishes them. With write-no-FASTQs nothing is opened or written, yet
// numFiles still counts the paths.
//
// Threads: the list and the construction belong to the driver thread while
// no worker runs; put is called by one thread at a time per file writer (the
// read's reorderer), while other reads' writers may put concurrently into
// the shared output writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vardex_api/file_io/bcl/run_records/bcl_conversion_settings.h"
#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"

class MultifileCompressAndWrite;

// Fills paths with the read's distinct file paths in byte order and
// sampleIndexToFileIndex with one file position per sample index of the lane
// (both are replaced). The paths are built from the settings' output
// directory, sample-project folders, lane splitting and compression suffix
// and from extension (".fastq"); index reads get "I" names.
// Sample-project folders are created as the paths are built.
void create_filepaths_and_mappings(const FlowCellInfo& flowCell, const BCLConversionSettings& settings, int lane,
                                   int isIndexRead, int readNumber, const char* extension,
                                   std::vector<std::string>& paths, std::vector<int>& sampleIndexToFileIndex);

class BCLBySampleFileWriter {
 public:
  // Opens every path in writer (unless writeNoFastqs); largeFileIndex is the
  // position of the file expected to receive the most data (the driver passes
  // the Undetermined file's). An outputFormat other than FASTQ writes the
  // error line "Only FASTQ output format supported for BCL-conversion-only
  // operations" and throws RunExit with status 1; a file that cannot be
  // opened raises the writer's error.
  BCLBySampleFileWriter(MultifileCompressAndWrite* writer, const std::vector<std::string>& paths, bool writeNoFastqs,
                        int outputFormat, int largeFileIndex);
  BCLBySampleFileWriter(const BCLBySampleFileWriter&) = delete;
  BCLBySampleFileWriter& operator=(const BCLBySampleFileWriter&) = delete;

  [[nodiscard]] int numFiles() const { return static_cast<int>(m_paths.size()); }
  // Appends length bytes to the read's file fileIndex (a position in the path
  // list); nothing with write-no-FASTQs.
  void put(int fileIndex, const uint8_t* bytes, uint64_t length);

 private:
  MultifileCompressAndWrite* m_writer;
  std::vector<std::string> m_paths;
  std::vector<int> m_writerFileIndexes;
  // The writer numbers one addfiles call's files consecutively, so file f is
  // m_firstIndex + f.
  int m_firstIndex = 0;
  bool m_writeNoFastqs;
  int m_outputFormat;
};
