#include "vardex_api/file_io/bcl/reports/internal/csv_row.h"

#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report_fixture.h"

using report_internal::CsvRow;
using report_test::render;

namespace {

// What the reports printed with fprintf.
std::string printf_fixed(double value, int decimals) {
  char text[400];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string row_fixed(double value, int decimals) {
  CsvRow row;
  switch (decimals) {
    case 2: row.fixed<2>(value); break;
    case 3: row.fixed<3>(value); break;
    case 4: row.fixed<4>(value); break;
    case 6: row.fixed<6>(value); break;
    default: ADD_FAILURE() << "no case for " << decimals << " decimals";
  }
  return std::string(row.text());
}

// The precisions the reports use.
const int kDecimals[] = {2, 3, 4, 6};

}  // namespace

TEST(CsvRow, FractionsPrintAsPrintfDid) {
  struct Case {
    double value;
    int decimals;
    const char* text;
  };
  // Exact binary ties round to even, as printf does; values just beside a
  // tie round by their exact binary value.
  const std::vector<Case> cases = {
      {0.0, 6, "0.000000"},
      {-0.0, 6, "-0.000000"},
      {0.125, 2, "0.12"},
      {0.375, 2, "0.38"},
      {0.0625, 3, "0.062"},
      {1.0 / 128, 6, "0.007812"},
      {3.0 / 128, 6, "0.023438"},
      {0.00005, 4, "0.0001"},  // stored just above 0.00005
      {0.015, 2, "0.01"},      // stored just below 0.015
      {29.465, 2, "29.46"},
      {0.9999995, 6, "1.000000"},  // stored just above the tie
      {3.5e-6, 6, "0.000003"},     // stored just below the tie
      {-1e-7, 6, "-0.000000"},
      {-2.5e-6, 6, "-0.000003"},
      {1e20, 2, "100000000000000000000.00"},
      {std::numeric_limits<double>::infinity(), 6, "inf"},
      {-std::numeric_limits<double>::infinity(), 6, "-inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(printf_fixed(c.value, c.decimals), c.text) << "the table is wrong for " << c.value;
    EXPECT_EQ(row_fixed(c.value, c.decimals), c.text) << c.value << " with " << c.decimals << " decimals";
  }
  for (int d : kDecimals) {
    EXPECT_EQ(row_fixed(DBL_MAX, d), printf_fixed(DBL_MAX, d));
    EXPECT_EQ(row_fixed(-DBL_MIN, d), printf_fixed(-DBL_MIN, d));
    EXPECT_EQ(row_fixed(std::nan(""), d), printf_fixed(std::nan(""), d));
  }
}

TEST(CsvRow, RatiosAndBinaryFractionsPrintAsPrintfDid) {
  // Every m / 2^e up to 2^-12 (ties at every precision among them), and
  // ratios of counts as the reports divide them.
  for (int e = 0; e <= 12; ++e) {
    for (int m = -4096; m <= 4096; ++m) {
      const double v = std::ldexp(static_cast<double>(m), -e);
      for (int d : kDecimals) ASSERT_EQ(row_fixed(v, d), printf_fixed(v, d)) << m << " / 2^" << e;
    }
  }
  std::mt19937_64 random(7);
  for (int i = 0; i < 100000; ++i) {
    const int64_t total = static_cast<int64_t>(random() % 100000000) + 1;
    const int64_t count = static_cast<int64_t>(random() % static_cast<uint64_t>(total + 1));
    const double v = static_cast<double>(count) / static_cast<double>(total);
    const double mean = static_cast<double>(count) / static_cast<double>(random() % 1000 + 1);
    for (int d : kDecimals) {
      ASSERT_EQ(row_fixed(v, d), printf_fixed(v, d)) << count << " / " << total;
      ASSERT_EQ(row_fixed(mean, d), printf_fixed(mean, d)) << mean;
    }
  }
}

TEST(CsvRow, CellsAndRowsAsThePrintfFormatsGaveThem) {
  CsvRow row;
  const std::string long_id(1000, 'x');
  const std::string text = render([&](FILE* f) {
    row.cell(int64_t{1}).cell("S1").cell("").cell(std::numeric_limits<int64_t>::min()).fixed<6>(0.25).write(f);
    // An empty first cell still gets its comma; a long cell grows the row.
    row.cell("").cell(long_id).cell(std::numeric_limits<int64_t>::max()).cell(int64_t{-7}).write(f);
    row.cell(int64_t{0}).write(f);
  });
  char expected[200];
  std::snprintf(expected, sizeof expected, "%d,%s,%s,%ld,%.6f\n", 1, "S1", "", std::numeric_limits<long>::min(), 0.25);
  EXPECT_EQ(text, std::string(expected) + "," + long_id + ",9223372036854775807,-7\n0\n");
}
