// Writes a synthetic run folder with a sample sheet, sized for benchmarks
// (millions of clusters) as well as for the bundled sample run.
//
// The folder holds RunInfo.xml, SampleSheet.csv, per-tile filter files,
// cluster positions and the base calls in one of the four input layouts.
// Every byte derives from the seed: the same options give the same folder.
// RunInfo.xml, the sample-sheet text and the filter, positions, BCL, bci and
// CBCL-header encoders come from the test tree's run-folder generator; the
// base calls themselves are made here, streamed cycle by cycle on several
// threads, because a whole-run truth in memory (a few GB for 8 million
// clusters of 318 cycles) is what a benchmark folder cannot afford. For the
// same reason gzip BCL files and CBCL blocks are compressed with Huffman
// coding only, which is valid gzip and 2.5x faster on random calls.
//
// Samples get distinct index sequences (pairwise at least 3 substitutions
// apart per index, so the default mismatch tolerance never makes them
// collide). A share of the clusters carries a sample's indexes; the others
// keep random index bases and end up Undetermined. Base calls use the four
// CBCL quality bins (top bin ~84%, ~1.6% no-calls), so the same calls can be
// written in every layout; or, for the per-cycle BCL layouts, full-range
// qualities (2 to 41, most of them 30 and above, as unbinned instruments
// write them), which compress worse and cost more per FASTQ byte. A CBCL
// call has two bits of quality, so it cannot hold them.
//
// Not thread-safe to call concurrently on the same directory; MakeRunFolder
// itself uses `threads` worker threads and joins them before returning.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"

namespace run_folder_maker {

struct MakerOptions {
  BCLFileFormat layout = CbclBCLFileFormat;
  int lanes = 1;
  int surfaces = 1;
  int swaths = 1;
  int tilesPerSwath = 2;
  int clustersPerTile = 1000;
  // (cycles, index read) per read, in run order.
  std::vector<std::pair<int, bool>> reads = {{151, false}, {8, true}, {8, true}, {151, false}};
  int samples = 4;
  uint32_t seed = 1;
  int threads = 1;
  // Share of clusters that carry a sample's indexes, and of clusters that
  // pass the filter.
  double matchedShare = 0.9;
  double passShare = 0.92;
  // Block-gzip layout: uncompressed bytes per gzip member.
  size_t bgzfMemberBytes = 65536;
  // Five-digit tile names with this many sections per swath when above 0.
  int sections = 0;
  // Writes BaseCalls/config.xml listing every tile of every lane.
  bool configXml = false;
  // Full-range instead of binned qualities (not for CBCL).
  bool fullRangeQualities = false;
};

// Parses a read list such as "151+8+8+151" or "151+I8+I8+151". With an "I"
// on any read exactly those reads are index reads; without, the first and
// the last read are genomic and every read between them is an index read.
// Returns false (and leaves reads alone) on a malformed list.
[[nodiscard]] bool ParseReads(const std::string& text, std::vector<std::pair<int, bool>>& reads);

// Parses "bcl", "bcl.gz", "cbcl" or "bgzf"; false for anything else.
[[nodiscard]] bool ParseLayout(const std::string& text, BCLFileFormat& layout);

// Index-1 and index-2 sequences of the samples (index-2 empty without a
// second index read). Throws std::runtime_error when the index reads are too
// short to hold that many distinct indexes.
struct SampleIndexes {
  std::vector<std::string> index1, index2;
};
[[nodiscard]] SampleIndexes MakeSampleIndexes(const MakerOptions& opt);

// Writes the run folder into dir (created when missing; files already there
// are replaced). Throws std::runtime_error (or std::invalid_argument for
// inconsistent options) on failure.
void MakeRunFolder(const std::string& dir, const MakerOptions& opt);

}  // namespace run_folder_maker
