// Decoder of a standalone FSE (tANS) stream, the entropy coding of the
// N-flag section of files written by older versions.
//
// Layout: a table description (normalized symbol counts, packed as in the
// FSE table descriptions of RFC 8878 section 4.1.1), then one bit stream read
// backwards from its last byte, whose highest set bit marks the end. Two
// decoder states take turns: the first state read gives the first symbol.
// The stream ends when a state update needs more bits than are left; the
// other state then gives the final symbol.
//
// Pure function of its input, no shared state: thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace read_compression::fse {

// Accuracy logs the decoder accepts (tables of 32 to 4096 states).
constexpr unsigned kMinAccuracyLog = 5;
constexpr unsigned kMaxAccuracyLog = 12;
constexpr unsigned kMaxSymbolValue = 255;

// One normalized count per symbol; -1 stands for "less than one" (a single
// state at the top of the table).
struct NormalizedCounts {
  unsigned accuracyLog = 0;
  std::vector<int16_t> counts;  // index = symbol value
};

// Reads a table description from the start of `src`. Returns its size in
// bytes (rounded up to whole bytes), or 0 with `error` set when the
// description is malformed or longer than `size`.
[[nodiscard]] size_t readNormalizedCounts(const uint8_t* src, size_t size, NormalizedCounts* out,
                                          const char** error);

// Decodes a whole standalone stream (description + bit stream) into `dst`,
// which holds `capacity` bytes. Returns the number of bytes decoded, or -1
// with `error` set.
[[nodiscard]] int64_t decompress(const uint8_t* src, size_t size, uint8_t* dst, size_t capacity,
                                 const char** error);

}  // namespace read_compression::fse
