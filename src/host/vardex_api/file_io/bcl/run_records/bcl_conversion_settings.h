// BCLConversionSettings: every setting of one conversion run: paths, the
// command-line values, thread counts, output format, tile filters, the
// settings taken over from the sample sheet and a few flags derived during
// the run-folder set-up.
//
// A plain value type: copies are deep (every text and list) apart from the
// output folder's lock, which every copy shares and which is released with
// the last of them; the record owns nothing else. The entry builds it with bcl_conversion_settings_with_defaults,
// the option reader, the validation and the run-folder set-up complete it on
// the main thread; after that it is read-only and the conversion hands each
// worker its own copy, so it carries no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "infra/util/output_files.h"
#include "vardex_api/file_io/bcl/run_records/tile_filter.h"

// Output kind. Value 2 is not used.
enum SeqFormat : int32_t {
  VbamSeqFormat = 0,   // the product's own packed read-record format
  FastqSeqFormat = 1,  // FASTQ files
  CBCLSeqFormat = 3,   // CBCL files
  DemuxMapFormat = 4,  // demultiplex-map files
};

struct BCLConversionSettings {
  int32_t numHwThreads = 0;  // hardware threads (at most 48); upper bound of every thread option
  std::string inputDir;
  std::string outputDir;
  std::string logsDir;     // outputDir + "/Logs/"
  std::string reportsDir;  // outputDir + "/Reports/"
  // Held from the validation on: no second run writes into outputDir.
  std::shared_ptr<const infra::OutputFolderLock> outputLock;
  std::string intermediateResultsDir;  // local copies of remote inputs; outputDir when not given
  std::string sampleSheet;  // empty: the run folder's SampleSheet.csv
  std::string libraryParams;
  std::string sampleFilterList;  // CSV list limiting the output to its samples
  std::string transposeMethod = "new_tiled";
  std::string subdirsBasedOnSampleId;  // non-empty: input lies in per-sample sub-folders
  std::string runInfo;                 // RunInfo.xml path
  std::string demuxMap;                // directory of demultiplex-map files
  std::string fastqCompressionFormat = "gzip";
  std::string fastqCompressionFormatOverride;
  std::string ozxReference;
  std::string tiles;         // the --tiles expression as typed
  std::string excludeTiles;  // the --exclude-tiles expression as typed
  std::vector<tile_range_t> tileList;         // parsed tiles terms
  std::vector<tile_range_t> excludeTileList;  // parsed excludeTiles terms
  std::vector<std::pair<std::string, int>> inputSubdirs;  // input folders with their lane
  int32_t onlyLane = -1;   // -1: all lanes
  int32_t onlyRead = -1;   // -1: all reads; 1 is the only other accepted value
  int32_t clustersPerPass = 131072;
  int32_t minimumAdapterOverlap = 1;  // 1 to 3
  int32_t numHwDecompressors = -1;    // -1 automatic, 0 none
  int32_t numHwCompressors = -1;      // -1 automatic, 0 none
  int32_t numParallelTiles = -1;      // -1: the conversion chooses
  int32_t numConversionThreads = -1;
  int32_t numCompressionThreads = -1;
  int32_t numDecompressionThreads = -1;
  int32_t firstCycle = -1;  // the set-up makes -1 into 1
  int32_t lastCycle = -1;   // the set-up makes -1 into the run's cycle count
  std::string numUnknownBarcodesReported;  // empty, "all" or a whole number
  bool firstTileOnly = false;
  bool onlyMatchedReads = false;
  bool writeNoFastqs = false;
  bool compressFastq = true;
  bool consolidateFastqSegments = false;
  bool outputInstrumentation = false;
  SeqFormat outputFormat = FastqSeqFormat;
  bool mapAlignMode = false;
  bool preloadTiles = true;  // false for per-lane block-gzip input
  bool strictMode = false;
  bool conversionOnly = false;
  bool useHw = true;
  bool force = false;
  bool validateSampleSheetOnly = false;
  bool sampleProjectSubdirectories = false;
  bool findAdaptersWithIndels = false;
  int32_t no_lane_splitting = -1;  // -1 not set, 0 per-lane files, 1 lanes merged
  int32_t trimUMI = 1;             // 1: UMI cycles are removed from the reads
  int32_t createFastqForIndexReads = 0;
  bool runfoldOnly = false;  // standalone converter: the in-house compressed format is refused
  int32_t minimumTrimmedReadLength = 35;  // upper limit of MinimumTrimmedReadLength's default
  int32_t maskShortReads = 22;            // upper limit of MaskShortReads' default
};

// A new record with every field at its default; owned by the caller.
[[nodiscard]] std::unique_ptr<BCLConversionSettings> bcl_conversion_settings_with_defaults();
