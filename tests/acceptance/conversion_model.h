// What a conversion of a generated run folder must produce, computed from
// the generator's truth alone: every FASTQ record (file, order, name,
// sequence, quality), the text of fastq_list.csv and the five CSV reports,
// and IndexMetricsOut.bin. Nothing here calls the converter's own code; the read layout,
// sample assignment, adapter search, trimming and report arithmetic are
// written out again from the output rules, so that a fault in the program
// shows as a difference.
//
// Supported inputs: the samples of RunFolderDesc; run-wide OverrideCycles
// with Y, I, U and N; reverse-complemented index reads (without UMIs);
// BarcodeMismatchesIndex1/2, AdapterRead1/2 (mismatch-rate search, or the
// edit-distance search with FindAdaptersWithIndels),
// AdapterBehavior, AdapterStringency and OverrideCycles run-wide or as
// per-sample columns (settings groups, index windows masked per group);
// MinimumAdapterOverlap, MinimumTrimmedReadLength, MaskShortReads, TrimUMI,
// CreateFastqForIndexReads, NoLaneSplitting; and the options of
// ModelOptions.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "vardex_api/file_io/bcl/run_folder_gen/run_folder_gen.h"

namespace runfold_acceptance {

struct FastqRecord {
  std::string name;  // header line without "@"
  std::string sequence;
  std::string quality;
  bool operator==(const FastqRecord& o) const {
    return name == o.name && sequence == o.sequence && quality == o.quality;
  }
};

// The command-line side of a conversion.
struct ModelOptions {
  std::string outputDir;  // as passed to --output-directory
  bool noLaneSplitting = false;
  bool onlyMatchedReads = false;
  bool projectSubdirectories = false;
  int onlyLane = -1;
  long unknownBarcodesReported = 1000;  // -1: all
  // Tiles converted (after --tiles, --exclude-tiles, --first-tile-only);
  // null converts every tile.
  std::function<bool(const runfold_test::GeneratedTile&)> tileSelected;
};

struct ExpectedConversion {
  // FASTQ path relative to the output directory -> records in file order.
  // Every file the run's samples name is present, possibly empty.
  std::map<std::string, std::vector<FastqRecord>> files;
  std::string fastqList;         // Reports/fastq_list.csv
  std::string demultiplexStats;  // Reports/Demultiplex_Stats.csv
  std::string qualityMetrics;    // Reports/Quality_Metrics.csv
  std::string adapterMetrics;    // Reports/Adapter_Metrics.csv
  std::string indexHopping;      // Reports/Index_Hopping_Counts.csv
  std::string topUnknown;        // Reports/Top_Unknown_Barcodes.csv
  std::string indexMetrics;      // Reports/IndexMetricsOut.bin
};

ExpectedConversion ModelConversion(const runfold_test::GeneratedRun& run, const runfold_test::RunFolderDesc& desc,
                                   const ModelOptions& options);

}  // namespace runfold_acceptance
