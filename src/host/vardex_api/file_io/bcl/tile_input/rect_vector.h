// rect_vector: a two-dimensional byte matrix, row after row in one block:
// row i starts at data + i * rowLength. Used for the cycle rows of a loaded
// tile and the per-read arrays of the read generation.
//
// The object owns its block (realloc/free); it is movable, not copyable, and
// swap() exchanges block and shape together. A resize to a zero or negative
// dimension frees the block (data null) but keeps the requested shape. Not
// thread-safe; distinct rows may be written by distinct threads.
#pragma once

#include <cstdint>
#include <utility>

class rect_vector {
 public:
  rect_vector() = default;
  ~rect_vector();
  rect_vector(const rect_vector&) = delete;
  rect_vector& operator=(const rect_vector&) = delete;
  rect_vector(rect_vector&& o) noexcept { swap(o); }
  rect_vector& operator=(rect_vector&& o) noexcept {
    swap(o);
    return *this;
  }

  // (row length, row count); keeps existing bytes up to the smaller size. A
  // failed allocation is the assertion "new_data".
  void resize(int32_t first, int32_t second);
  void swap(rect_vector& o) noexcept {
    std::swap(data, o.data);
    std::swap(rowLength, o.rowLength);
    std::swap(rowCount, o.rowCount);
  }
  uint8_t* row(int32_t i) const { return data + static_cast<int64_t>(i) * rowLength; }

  uint8_t* data = nullptr;
  int32_t rowLength = 0;
  int32_t rowCount = 0;
};
