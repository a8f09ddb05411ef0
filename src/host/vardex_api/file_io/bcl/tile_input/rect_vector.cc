/*
 * Holds rect_vector's storage. The destructor frees the block; resize reallocates it to row length
 * × row count bytes, or frees it when either dimension is zero or negative, and records the
 * requested shape in both cases.
 */
#include "vardex_api/file_io/bcl/tile_input/rect_vector.h"

#include <cstdlib>

#include "infra/util/customer_log.h"

namespace {
// The allocation check names the unit and line users have always seen.
constexpr const char* kSourceUnit = "vardex_api/file_io/bcl/rect_vector";
}  // namespace

rect_vector::~rect_vector() { free(data); }

void rect_vector::resize(int32_t first, int32_t second) {
  if (first <= 0 || second <= 0) {
    free(data);
    data = nullptr;
  } else {
    // The product is taken in size_t, so large shapes cannot overflow int32.
    void* new_data = realloc(data, static_cast<size_t>(first) * static_cast<size_t>(second));
    CLOG_ASSERT_AT(kSourceUnit, 38, new_data, "Failed to (re)alloc buffer for rect_vector class");
    data = static_cast<uint8_t*>(new_data);
  }
  rowLength = first;
  rowCount = second;
}
