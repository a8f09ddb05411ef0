/*
 * Tests transpose_bcl, which turns c cycle rows of n bytes each into n rows of c bytes, one row
 * per cluster. Each named method is checked against a naive loop on shapes around the 16-cycle and
 * 128-cluster block edges. The tests also check that a reused output is reshaped, that the
 * "broken" method writes zeros and that an empty dimension frees the output without reading.
 * Unknown names must raise RunExit with status 1, and the single-column gather and single-row
 * scatter helpers are checked too.
 */
#include "vardex_api/file_io/bcl/reader/bcl_transpose.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "vardex_api/run_exit.h"

namespace {

// Cycle rows of exactly n bytes each, so a read past a row's end is caught
// by the sanitizer builds.
struct CycleRows {
  // Owns the rows. ptrs points into their heap buffers, which stay in place when the struct is
  // returned by value.
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<const uint8_t*> ptrs;
};

CycleRows RandomRows(int32_t c, int32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  CycleRows r;
  r.bytes.resize(static_cast<size_t>(c));
  for (auto& row : r.bytes) {
    row.resize(static_cast<size_t>(n));
    for (auto& b : row) b = static_cast<uint8_t>(rng());
    r.ptrs.push_back(row.data());
  }
  return r;
}

// Cluster k's row holds byte k of every cycle row; out[k*c + j] = bytes[j][k]. For example, with c
// = 3, cluster 2 fills out[6..8].
std::vector<uint8_t> NaiveTranspose(const CycleRows& r, int32_t c, int32_t n) {
  std::vector<uint8_t> out(static_cast<size_t>(c) * static_cast<size_t>(n));
  for (int32_t k = 0; k < n; ++k)
    for (int32_t j = 0; j < c; ++j) out[static_cast<size_t>(k) * c + j] = r.bytes[j][k];
  return out;
}

// Copies rowLength × rowCount bytes; a null buffer gives an empty vector.
std::vector<uint8_t> Contents(const rect_vector& m) {
  if (m.data == nullptr) return {};
  return std::vector<uint8_t>(m.data, m.data + static_cast<size_t>(m.rowLength) * m.rowCount);
}

TEST(BclTranspose, EveryMethodMatchesTheNaiveTransposeOnRandomMatrices) {
  // Full 16-cycle groups and 128-cluster blocks with and without remainders,
  // none of either, and sizes just around the block edges.
  const std::vector<std::pair<int32_t, int32_t>> shapes = {
      {151, 1000}, {8, 100}, {16, 128}, {17, 129}, {32, 256}, {1, 1}, {15, 127}, {167, 4099}, {3, 131}, {48, 5}};
  const std::vector<std::string> methods = {"new_tiled", "old_rowwise", "old_columnar", "new_columnar"};
  uint32_t seed = 1;
  for (const auto& [c, n] : shapes) {
    const CycleRows rows = RandomRows(c, n, seed++);
    const std::vector<uint8_t> expected = NaiveTranspose(rows, c, n);
    for (const std::string& method : methods) {
      rect_vector out;
      // The cycle count comes before the method and the cluster count after the output.
      transpose_bcl(rows.ptrs.data(), c, method, out, n);
      EXPECT_EQ(out.rowLength, c) << method;
      EXPECT_EQ(out.rowCount, n) << method;
      EXPECT_EQ(Contents(out), expected) << method << " c=" << c << " n=" << n;
    }
  }
}

TEST(BclTranspose, ReusedOutputIsReshapedAndFullyOverwritten) {
  const CycleRows big = RandomRows(40, 300, 7);
  const CycleRows small = RandomRows(17, 130, 8);
  rect_vector out;
  // The second call's matrix is smaller, so any byte left over from the first call would make the
  // compared contents differ.
  transpose_bcl(big.ptrs.data(), 40, "new_tiled", out, 300);
  transpose_bcl(small.ptrs.data(), 17, "new_tiled", out, 130);
  EXPECT_EQ(Contents(out), NaiveTranspose(small, 17, 130));
}

TEST(BclTranspose, BrokenWritesZeros) {
  const CycleRows rows = RandomRows(21, 333, 3);
  rect_vector out;
  transpose_bcl(rows.ptrs.data(), 21, "broken", out, 333);
  EXPECT_EQ(Contents(out), std::vector<uint8_t>(21 * 333, 0));
}

TEST(BclTranspose, EmptyDimensionFreesTheOutputAndReadsNothing) {
  for (const auto& [c, n] : std::vector<std::pair<int32_t, int32_t>>{{0, 10}, {5, 0}, {0, 0}}) {
    rect_vector out;
    out.resize(4, 4);
    // Null row pointers: a read would crash.
    const std::vector<const uint8_t*> null_rows(5, nullptr);
    transpose_bcl(null_rows.data(), c, "new_tiled", out, n);
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(out.rowLength, c);
    EXPECT_EQ(out.rowCount, n);
  }
}

TEST(BclTranspose, UnknownMethodIsAnErrorExitEvenWhenEmpty) {
  const CycleRows rows = RandomRows(4, 8, 5);
  for (int32_t n : {8, 0}) {
    // The names must match case-sensitively, and the empty name is refused too. n = 0 shows the
    // name is checked before the empty-size shortcut.
    for (const std::string name : {"New_tiled", "NEW_TILED", "tiled", ""}) {
      rect_vector out;
      try {
        transpose_bcl(rows.ptrs.data(), 4, name, out, n);
        ADD_FAILURE() << "no exit for '" << name << "'";
      } catch (const RunExit& e) {
        EXPECT_EQ(e.status(), 1);
        EXPECT_EQ(std::string(e.what()), "unknown BCL transpose method '" + name + "'\n");
      }
    }
  }
}

TEST(BclTranspose, SingleColumnAndRowHelpers) {
  const CycleRows rows = RandomRows(7, 9, 6);
  // Checks the first, a middle and the last column of 9.
  for (int32_t p : {0, 4, 8}) {
    std::vector<uint8_t> expected(7), a(7, 0xEE), b(7, 0xEE);
    for (int i = 0; i < 7; ++i) expected[i] = rows.bytes[i][p];
    // Each call gathers byte p of all 7 rows into a. The plain and unrolled forms must agree.
    multiplex_Nx1(rows.ptrs.data(), 7, p, a.data());
    multiplex_Nx1_unrolled4(rows.ptrs.data(), 7, p, b.data());
    EXPECT_EQ(a, expected);
    EXPECT_EQ(b, expected);
  }
  std::vector<uint8_t> zeros(7, 0xEE);
  broken_Nx1(rows.ptrs.data(), 7, 0, zeros.data());
  EXPECT_EQ(zeros, std::vector<uint8_t>(7, 0));

  const std::vector<uint8_t>& src = rows.bytes[0];
  for (int32_t stride : {1, 3}) {
    std::vector<uint8_t> a(9 * stride, 0xEE), b(9 * stride, 0xEE), expected(9 * stride, 0xEE);
    for (int k = 0; k < 9; ++k) expected[k * stride] = src[k];
    // Scatters the 9 bytes of one row at the given stride. With stride 3 the gaps must keep their
    // 0xEE fill.
    multiplex_1xN(src.data(), 9, a.data(), stride);
    multiplex_1xN_unrolled4(src.data(), 9, b.data(), stride);
    EXPECT_EQ(a, expected);
    EXPECT_EQ(b, expected);
  }
}

}  // namespace
