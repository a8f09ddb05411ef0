// Filter, control and tile-index (bci) files of a run folder.
//
// Filter file: 8 uninterpreted bytes, N (u32 LE) at offset 8, then N flag
// bytes, one per cluster (bit 0 set: passed the filter); exactly 12 + N
// bytes. Control file: the same header, then N u16 values; exactly 12 + 2N.
// Bci file: 8-byte records {tile number u32, cluster count u32}, no header.
//
// Every file is read whole through infra::FileUtils (local paths and URLs
// alike). Missing, unreadable and corrupt files are reported through the
// missing-file policy and give the failure result; in strict mode they end
// the run with an assertion. Stateless; safe from any thread on distinct
// lists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"

struct bci_element_t {
  uint32_t tile;
  uint32_t numClusters;
};

// All 32 bits set: the failure result of the filter and control loaders.
constexpr uint32_t kFilterLoadFailed = 0xFFFFFFFFu;

// base + "L%03d/" + the tile prefix of bcl_tile_prefix + "filter"
void ProduceFilterFilePath(const std::string& base, int lane, int surface, int swath, int tile, std::string& path,
                           int section = -2);
// base + "L%03d/" + "s_%d" + ".filter"
void ProduceFilterFilePath_Fendra(const std::string& base, int lane, std::string& path);
// base + "L%03d/" + "s_%d" + ".bci"
void ProducerLaneBCIFilePath_Fendra(const std::string& base, int lane, std::string& path);

// N, or kFilterLoadFailed.
[[nodiscard]] uint32_t LoadFilterFile(BCLFilterFileFormat format, std::vector<uint8_t>& flags,
                                      const std::string& path, bool strict);
// Checks a filter file image and copies its flags; false when corrupt.
[[nodiscard]] bool parse_filter_image(const std::string& image, std::vector<uint8_t>& flags);
[[nodiscard]] int NumUnfilteredClusters(const std::vector<uint8_t>& flags);

// N, or kFilterLoadFailed; a missing file is silent even in strict mode.
[[nodiscard]] uint32_t LoadControlFile(std::vector<uint16_t>& values, const std::string& path, bool strict);
[[nodiscard]] bool parse_control_image(const std::string& image, std::vector<uint16_t>& values);

// false on success; true when the file is missing or unreadable (reported
// only with a non-zero report flag). The records are stored last-first so
// that ConsumeFendraTileInfo takes them in file order from the back.
[[nodiscard]] bool LoadBCIFile(bool strict, std::vector<bci_element_t>& records, const std::string& path,
                               int report);
void parse_bci_image(const std::string& image, std::vector<bci_element_t>& records);
// Takes the next record in file order.
void ConsumeFendraTileInfo(std::vector<bci_element_t>& records, uint32_t* tile, uint32_t* numClusters);
// Takes the record of the tile (searching from the back); returns its count.
uint32_t ConsumeFendraTileInfo(std::vector<bci_element_t>& records, uint32_t tile);
