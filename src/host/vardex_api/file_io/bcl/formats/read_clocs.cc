/*
 * Turns cluster position files (locs, slocs, clocs) held in memory into integer coordinates,
 * writes the locs form back, and builds each format's file path. read_position_data ties these
 * together: it builds the path, loads the file, picks the parser by format and, when the file is
 * missing or bad, logs it and falls back to made-up positions. Stored coordinates are the pixel
 * value times 10 plus 1000, truncated to int32.
 */
#include "vardex_api/file_io/bcl/formats/read_clocs.h"

#include <cstring>

#include "infra/storage/file_utils.h"
#include "infra/util/vardex_exception.h"
#include "vardex_api/file_io/bcl/run_records/input_files.h"
#include "vardex_api/file_io/bcl/run_records/missing_files.h"

// Messages name this unit and the line of each check as fixed constants:
// moving code does not change what users and their scripts see.
namespace {
constexpr const char* kSourceUnit = "vardex_api/file_io/bcl/read_clocs.cc";
}  // namespace

const char* const SeqExt[2] = {"clocs", "locs"};

namespace {

// clocs bins are 25 x 25 pixels, 82 to a row.
constexpr int kBinSize = 25;
constexpr int kBinsPerRow = 82;

// A coordinate that does not fit the integer form (NaN, infinite, huge)
// makes the file corrupt rather than an undefined conversion.
bool ToInt(double v, int32_t* out) {
  // The negated test also rejects NaN, since every comparison with NaN is false.
  if (!(v > -2147483648.0 && v < 2147483648.0)) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// Layout: u32 version at 0 (not checked), float 1.0 at 4, u32 count at 8, then count pairs of
// float x, y. An expected of 0 accepts any count. Results go into a temporary and are swapped in
// only on success, so positions is untouched on failure.
int LocsBody(const uint8_t* image, uint64_t length, uint32_t expected, cluster_positions& positions) {
  if (length <= 11) return 1;
  float one;
  uint32_t n;
  memcpy(&one, image + 4, 4);
  memcpy(&n, image + 8, 4);
  if (expected != 0 && expected != n) return 1;
  if (one != 1.0f) return 1;
  // Both entry points check the length: a count larger than the image must
  // never read past it.
  if (length < 12 + 8ull * n) return 1;
  cluster_positions read(n);
  const uint8_t* p = image + 12;
  for (uint32_t i = 0; i < n; ++i, p += 8) {
    float x, y;
    memcpy(&x, p, 4);
    memcpy(&y, p + 4, 4);
    // Adding 1000.5 before truncation rounds to nearest for the usual non-negative results: x =
    // 12.34 gives 123.4 + 1000.5 = 1123.9, stored as 1123.
    if (!ToInt(static_cast<double>(x) * 10 + 1000.5, &read[i].first) ||
        !ToInt(static_cast<double>(y) * 10 + 1000.5, &read[i].second))
      return 1;
  }
  positions.swap(read);
  return 0;
}

}  // namespace

void make_up_positions(uint32_t count, cluster_positions& positions) {
  positions.resize(count);
  // Fills rows of 5000: k = 12345 gives (2, 2345).
  for (uint32_t k = 0; k < count; ++k) positions[k] = {static_cast<int32_t>(k / 5000), static_cast<int32_t>(k % 5000)};
}

int read_locs(const uint8_t* image, uint64_t length, uint32_t expected, cluster_positions& positions) {
  return LocsBody(image, length, expected, positions);
}

int read_slocs(const uint8_t* image, uint64_t length, uint32_t expected, cluster_positions& positions) {
  return LocsBody(image, length, expected, positions);
}

// Layout: version byte 1, u32 bin count, then per bin a count byte and that many (x, y) byte pairs
// in tenths of a pixel from the bin's origin. Unlike locs, positions is cleared first, so a
// failure can leave partial output.
int read_clocs(const uint8_t* image, uint64_t length, uint32_t expected, cluster_positions& positions) {
  if (length <= 4 || image[0] != 1) return 1;
  uint32_t bins;
  memcpy(&bins, image + 1, 4);
  positions.clear();
  // With no bins the file is valid only as exactly 5 bytes with no expected count.
  if (bins == 0) return (expected == 0 && length == 5) ? 0 : 1;
  uint64_t at = 5;
  for (uint32_t i = 0; i < bins; ++i) {
    if (at >= length) return 1;
    const uint32_t c = image[at++];
    if (length - at < 2ull * c) return 1;
    // Bin origin from its index: bin 83 is column 1, row 1, so origin (25, 25).
    const float ox = static_cast<float>(kBinSize * static_cast<int>(i % kBinsPerRow));
    const float oy = static_cast<float>(kBinSize * static_cast<int>(i / kBinsPerRow));
    for (uint32_t k = 0; k < c; ++k, at += 2) {
      const float x = static_cast<float>(image[at]) / 10.0f + ox;
      const float y = static_cast<float>(image[at + 1]) / 10.0f + oy;
      int32_t X, Y;
      // No half is added here before truncation, unlike locs, so a float product just below a
      // whole number drops by one.
      if (!ToInt(static_cast<double>(x * 10.0f + 1000.0f), &X) || !ToInt(static_cast<double>(y * 10.0f + 1000.0f), &Y))
        return 1;
      positions.emplace_back(X, Y);
    }
  }
  if (expected != 0 && positions.size() != expected) return 1;
  // Trailing bytes after the last bin also make the file corrupt.
  return at == length ? 0 : 1;
}

// Inverse of the locs encoding, writing version 1: 1123 becomes 12.3. dst must hold 12 + 8 * count
// bytes, and positions at least count entries.
void write_locs_to_buffer(const cluster_positions& positions, uint8_t* dst, uint32_t count) {
  const uint32_t version = 1;
  const float one = 1.0f;
  memcpy(dst, &version, 4);
  memcpy(dst + 4, &one, 4);
  memcpy(dst + 8, &count, 4);
  uint8_t* p = dst + 12;
  for (uint32_t i = 0; i < count; ++i, p += 8) {
    const float x = static_cast<float>((positions[i].first - 1000) / 10.0);
    const float y = static_cast<float>((positions[i].second - 1000) / 10.0);
    memcpy(p, &x, 4);
    memcpy(p + 4, &y, 4);
  }
}

std::string position_file_path(BCLPositionFileFormat format, const std::string& intensitiesDir,
                               const char* laneFolder, const char* tilePrefix, int number) {
  const std::string lane = laneFolder ? laneFolder : "";
  const std::string prefix = tilePrefix ? tilePrefix : "";
  switch (format) {
    // Formats 0 and 1 index SeqExt (clocs, locs) after lane folder and tile prefix, and a null
    // folder or prefix counts as empty. Format 2 is one s.locs in the intensities directory, and
    // format 3 is s_<number>.locs in the lane folder.
    case 0:
    case 1:
      return intensitiesDir + lane + prefix + SeqExt[format];
    case 2:
      return intensitiesDir + "s.locs";
    case 3: {
      char buf[32];
      snprintf(buf, sizeof buf, "s_%d.locs", number);
      return intensitiesDir + lane + buf;
    }
    default:
      VARDEX_ASSERT_AT(kSourceUnit, 123, false, "Unknown sequencer type in read_position_data");
  }
}

void read_position_data(BCLPositionFileFormat format, const FlowCellInfo* fc, const char* laneFolder,
                        const char* tilePrefix, int number, uint32_t expected, cluster_positions& positions,
                        bool strict) {
  const std::string path = position_file_path(format, fc->intensitiesDir, laneFolder, tilePrefix, number);
  const char* problem = nullptr;
  std::string image;
  if (!run_input_exists(path)) {
    problem = "Positions file does not exist";
  } else if (!infra::FileUtils::LoadDataFileInMemory(path, image)) {
    problem = "Unable to read positions file";
  } else {
    const auto* data = reinterpret_cast<const uint8_t*>(image.data());
    int bad = 1;
    // A file too short for its header, or a clocs file whose version byte is not 1, leaves bad at
    // 1 and is reported as corrupt.
    if (format == ClocsPerTilePositionFileFormat && image.size() >= 5 && data[0] == 1)
      bad = read_clocs(data, image.size(), expected, positions);
    else if (format != ClocsPerTilePositionFileFormat && image.size() >= 12)
      bad = read_locs(data, image.size(), expected, positions);
    if (bad == 0) return;
    problem = "Positions file is corrupt";
  }
  log_missing_positions_file(strict, problem, format, path);
  // Never a shorter list than the tile has clusters: the read names index it.
  if (expected > 0)
    make_up_positions(expected, positions);
  else
    positions.clear();
}
