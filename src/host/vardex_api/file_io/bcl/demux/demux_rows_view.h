// A read-only view of a row-major byte matrix (row i at data + i * rowLength),
// the shape of the index-letter arrays, read arrays and position lists the
// demultiplexing and read-name code read. It converts implicitly from any
// matrix type with data, rowLength and rowCount members, and owns nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

struct demux_rows_view {
  const uint8_t* data = nullptr;
  int32_t rowLength = 0;
  int32_t rowCount = 0;

  demux_rows_view() = default;
  demux_rows_view(const void* d, int32_t length, int32_t rows)
      : data(static_cast<const uint8_t*>(d)), rowLength(length), rowCount(rows) {}
  template <typename M, typename = decltype(std::declval<const M&>().rowLength),
            typename = decltype(std::declval<const M&>().rowCount)>
  demux_rows_view(const M& m)  // NOLINT: implicit by design
      : data(reinterpret_cast<const uint8_t*>(m.data)), rowLength(m.rowLength), rowCount(m.rowCount) {}

  [[nodiscard]] const uint8_t* row(int32_t i) const {
    return data + static_cast<size_t>(i) * static_cast<size_t>(rowLength);
  }
  [[nodiscard]] bool empty() const { return data == nullptr; }
};
