// Linear interpolation of a setting: clamped ends, rounding halves away from
// zero, falling ranges.
#include <gtest/gtest.h>

#include "vardex_api/file_io/bcl/driver/runfold.h"

namespace {

TEST(Lerp, ClampsAndRoundsHalvesAwayFromZero) {
  struct Case {
    int a, b, c, d, f, expected;
  };
  const Case cases[] = {
      {10, 100, 20, 200, 5, 100},   {10, 100, 20, 200, 10, 100}, {10, 100, 20, 200, 20, 200},
      {10, 100, 20, 200, 25, 200},  {10, 100, 20, 200, 15, 150}, {0, 0, 4, 1, 2, 1},   // 0.5 rounds up
      {0, 0, 4, -1, 2, -1},         // -0.5 rounds away from zero
      {0, 10, 3, 0, 1, 7},          // falling: 10 - 3.33 = 6.67
      {0, 0, 3, 1, 1, 0},           // 0.33
  };
  for (const Case& t : cases) EXPECT_EQ(lerp(t.a, t.b, t.c, t.d, t.f), t.expected) << t.a << " " << t.f;
}

}  // namespace
