/*
 * Builds the paths of filter and lane bci files and loads filter, control and bci files into
 * vectors. Each loader checks existence through run_input_exists, reads the whole file into a
 * string, then passes the image to a parse function that checks its size against the stored count.
 * Bci records are stored in reverse, so the ConsumeFendraTileInfo overloads can pop them from the
 * back in file order or remove a named tile.
 */
#include "vardex_api/file_io/bcl/formats/filter_files.h"

#include <cstring>

#include "infra/storage/file_utils.h"
#include "infra/util/customer_log.h"
#include "infra/util/vardex_exception.h"
#include "vardex_api/file_io/bcl/run_records/bcl_file_util.h"
#include "vardex_api/file_io/bcl/run_records/input_files.h"
#include "vardex_api/file_io/bcl/run_records/missing_files.h"

// Messages name this unit and the line of each check as fixed constants:
// moving code does not change what users and their scripts see.
namespace {
constexpr const char* kSourceUnit = "vardex_api/file_io/bcl/filter_files.cc";
}  // namespace

namespace {

// Reads 4 bytes at offset at in host byte order; memcpy avoids an unaligned load. The caller keeps
// at + 4 within the string.
uint32_t ReadU32(const std::string& s, size_t at) {
  uint32_t v;
  memcpy(&v, s.data() + at, 4);
  return v;
}

std::string Format(const char* fmt, int a, int b = 0, int c = 0, int d = 0) {
  char buf[64];
  snprintf(buf, sizeof buf, fmt, a, b, c, d);
  return buf;
}

}  // namespace

void ProduceFilterFilePath(const std::string& base, int lane, int surface, int swath, int tile, std::string& path,
                           int section) {
  path = base + bcl_lane_folder(lane) + bcl_tile_prefix(lane, surface, swath, tile, section) + "filter";
}

void ProduceFilterFilePath_Fendra(const std::string& base, int lane, std::string& path) {
  // Example: lane 3 gives base + "L003/s_3.filter".
  path = base + Format("L%03d/", lane) + Format("s_%d", lane) + ".filter";
}

void ProducerLaneBCIFilePath_Fendra(const std::string& base, int lane, std::string& path) {
  path = base + Format("L%03d/", lane) + Format("s_%d", lane) + ".bci";
}

bool parse_filter_image(const std::string& image, std::vector<uint8_t>& flags) {
  // The count is widened to 64 bits, so 12 + n cannot wrap; e.g. n = 5 needs exactly 17 bytes, and
  // one byte more or less makes the file corrupt.
  if (image.size() < 12) return false;
  const uint64_t n = ReadU32(image, 8);
  if (image.size() != 12 + n) return false;
  flags.assign(image.begin() + 12, image.end());
  return true;
}

uint32_t LoadFilterFile(BCLFilterFileFormat format, std::vector<uint8_t>& flags, const std::string& path,
                        bool strict) {
  // Missing and unreadable files go to the missing-file policy with the layout format; only a
  // corrupt image is reported here.
  if (!run_input_exists(path)) {
    log_missing_filter_file(strict, "Missing filter file", format, path);
    return kFilterLoadFailed;
  }
  std::string image;
  if (!infra::FileUtils::LoadDataFileInMemory(path, image)) {
    log_missing_filter_file(strict, "Inaccessible filter file", format, path);
    return kFilterLoadFailed;
  }
  if (parse_filter_image(image, flags)) return static_cast<uint32_t>(flags.size());
  if (strict) {
    clog_error("Filter file is corrupt: %s\n", path.c_str());
    VARDEX_ASSERT_AT(kSourceUnit, 63, false, "Strict mode. Exiting");
  }
  clog_warning("Filter file is corrupt: %s\n", path.c_str());
  return kFilterLoadFailed;
}

int NumUnfilteredClusters(const std::vector<uint8_t>& flags) {
  int n = 0;
  // Counts flags with bit 0 set; other bits are ignored, so flags {1, 0, 3, 2} give 2.
  for (uint8_t f : flags) n += f & 1;
  return n;
}

bool parse_control_image(const std::string& image, std::vector<uint16_t>& values) {
  if (image.size() < 12) return false;
  const uint64_t n = ReadU32(image, 8);
  // Two bytes per value: n = 3 needs exactly 18 bytes.
  if (image.size() != 12 + 2 * n) return false;
  values.resize(n);
  if (n > 0) memcpy(values.data(), image.data() + 12, 2 * n);
  return true;
}

uint32_t LoadControlFile(std::vector<uint16_t>& values, const std::string& path, bool strict) {
  std::string image;
  // A missing or unreadable control file is never reported, even in strict mode; only a corrupt
  // one is.
  if (!run_input_exists(path) || !infra::FileUtils::LoadFileInMemory(path, image))
    return kFilterLoadFailed;
  if (parse_control_image(image, values)) return static_cast<uint32_t>(values.size());
  if (strict) {
    clog_error("Control file is corrupt: %s\n", path.c_str());
    VARDEX_ASSERT_AT(kSourceUnit, 91, false);
  }
  clog_warning("Control file is corrupt: %s\n", path.c_str());
  return kFilterLoadFailed;
}

void parse_bci_image(const std::string& image, std::vector<bci_element_t>& records) {
  // Trailing bytes short of a full record are ignored. File record i lands at index n-1-i: tiles
  // 11, 12, 13 are stored as 13, 12, 11, so back() is tile 11.
  const size_t n = image.size() / 8;
  records.resize(n);
  for (size_t i = 0; i < n; ++i) {
    bci_element_t& r = records[n - 1 - i];
    r.tile = ReadU32(image, 8 * i);
    r.numClusters = ReadU32(image, 8 * i + 4);
  }
}

bool LoadBCIFile(bool strict, std::vector<bci_element_t>& records, const std::string& path, int report) {
  if (!run_input_exists(path)) {
    // The report flag only controls the message; true is returned either way.
    if (report != 0) log_missing_bci_file(strict, "Missing bci file", path);
    return true;
  }
  std::string image;
  if (!infra::FileUtils::LoadFileInMemory(path, image)) {
    if (report != 0) log_missing_bci_file(strict, "Cannot read bci file", path);
    return true;
  }
  parse_bci_image(image, records);
  return false;
}

void ConsumeFendraTileInfo(std::vector<bci_element_t>& bciData, uint32_t* tile, uint32_t* numClusters) {
  VARDEX_ASSERT_AT(kSourceUnit, 122, bciData.empty() == false);
  *tile = bciData.back().tile;
  *numClusters = bciData.back().numClusters;
  bciData.pop_back();
}

uint32_t ConsumeFendraTileInfo(std::vector<bci_element_t>& bciData, uint32_t tile) {
  VARDEX_ASSERT_AT(kSourceUnit, 129, bciData.empty() == false);
  // Scanning from the back follows file order; the first record of the tile is taken, and erasing
  // it keeps the others in order.
  int64_t i = static_cast<int64_t>(bciData.size()) - 1;
  while (i >= 0 && bciData[static_cast<size_t>(i)].tile != tile) --i;
  // A tile absent from the list ends the run with the tile number in the message.
  if (i < 0)
    vardex_assert_fail_(kSourceUnit, 132, "i >= 0", "ConsumeFendraTileInfo: Did not find tile ", tile, "\n");
  const uint32_t count = bciData[static_cast<size_t>(i)].numClusters;
  bciData.erase(bciData.begin() + i);
  return count;
}
