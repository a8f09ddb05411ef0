// locs, clocs and s.locs position files with made-up positions on failure.
#include <gtest/gtest.h>

#include <cstring>

#include "support/assertion_matcher.h"
#include "support/test_support.h"
#include "vardex_api/file_io/bcl/formats/read_clocs.h"
#include "vardex_api/file_io/bcl/run_folder_gen/run_folder_gen.h"

namespace {

const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(Locs, ReadsWritesAndRejects) {
  const std::string good = runfold_test::EncodeLocs({{1000, 1000}, {1123, 1055}});
  cluster_positions p;
  ASSERT_EQ(read_locs(U(good), good.size(), 2, p), 0);
  EXPECT_EQ(p, (cluster_positions{{1000, 1000}, {1123, 1055}}));
  // A count of 0 is accepted for this two-cluster image, so 0 does not demand an empty file.
  EXPECT_EQ(read_slocs(U(good), good.size(), 0, p), 0);
  // The buffer holds a 12-byte header plus one pair of 4-byte floats.
  uint8_t buf[12 + 8];
  // The integer position (1123, 1055) is stored as (1123 - 1000) / 10 = 12.3 and (1055 - 1000) /
  // 10 = 5.5, and reading it back gives the integers again.
  write_locs_to_buffer({{1123, 1055}}, buf, 1);
  float x, y;
  memcpy(&x, buf + 12, 4);
  memcpy(&y, buf + 16, 4);
  EXPECT_FLOAT_EQ(x, 12.3f);
  EXPECT_FLOAT_EQ(y, 5.5f);
  ASSERT_EQ(read_locs(buf, sizeof buf, 1, p), 0);
  EXPECT_EQ(p, (cluster_positions{{1123, 1055}}));

  std::string two = good;
  const float f2 = 2.0f;
  memcpy(&two[4], &f2, 4);
  const cluster_positions before = p;
  // Each of these is rejected: the float 2.0 written over offset 4, an image one byte short, and
  // an image of only 11 bytes.
  for (const auto& bad : {two, good.substr(0, good.size() - 1), good.substr(0, 11)})
    EXPECT_EQ(read_locs(U(bad), bad.size(), 0, p), 1);
  // A count that disagrees with the file's two clusters fails, and no failed read changes p.
  EXPECT_EQ(read_locs(U(good), good.size(), 3, p), 1);
  EXPECT_EQ(p, before);
}

// The image is a leading byte and a bin count of 83, then per bin a count byte and one byte each
// of x and y offset per cluster. Bin 0 gives (1000 + 5, 1000 + 7) and bin 82 gives (1000, 1250),
// so a row holds 82 bins and a step down one row adds 250 to y.
TEST(Clocs, BinsRowsAndExactLength) {
  std::string img("\x01", 1);
  const uint32_t bins = 83;
  img.append(reinterpret_cast<const char*>(&bins), 4);
  img += std::string("\x01\x05\x07", 3);
  for (int i = 1; i < 82; ++i) img.push_back('\0');
  img += std::string("\x01\x00\x00", 3);
  cluster_positions p;
  ASSERT_EQ(read_clocs(U(img), img.size(), 2, p), 0);
  EXPECT_EQ(p, (cluster_positions{{1005, 1007}, {1000, 1250}}));
  EXPECT_EQ(read_clocs(U(img), img.size(), 3, p), 1);
  // The length must match exactly: one byte short or one extra both fail.
  EXPECT_EQ(read_clocs(U(img), img.size() - 1, 0, p), 1);
  const std::string extra = img + "x";
  EXPECT_EQ(read_clocs(U(extra), extra.size(), 0, p), 1);
  // A zero bin count with no bins is a valid empty image, but only when no clusters are expected.
  const std::string empty("\x01\0\0\0\0", 5);
  EXPECT_EQ(read_clocs(U(empty), 5, 0, p), 0);
  const std::string emptyPlus = empty + "x";
  EXPECT_EQ(read_clocs(U(emptyPlus), 6, 0, p), 1);
  EXPECT_EQ(read_clocs(U(empty), 5, 1, p), 1);
}

// Format 0 reads .clocs, 1 a per-tile .locs, 2 s.locs at the top of the intensities directory and
// 3 a per-lane s_<lane>.locs. Missing or corrupt files give made-up positions unless strict is
// set.
TEST(PositionData, MadeUpPositionsWhenMissingOrCorrupt) {
  runfold_test::TempDir dir;
  FlowCellInfo fc;
  fc.intensitiesDir = dir.path() + "/";
  cluster_positions p{{9, 9}};
  testing::internal::CaptureStderr();
  // The earlier contents of p are replaced, and the made-up positions count up y in column 0.
  read_position_data(1, &fc, "L001/", "s_1_1101.", -1, 3, p, false);
  EXPECT_EQ(p, (cluster_positions{{0, 0}, {0, 1}, {0, 2}}));
  read_position_data(3, &fc, "L001/", nullptr, 1, 0, p, false);
  EXPECT_TRUE(p.empty());
  runfold_test::WriteFile(dir.file("s.locs"), "short");
  // Made-up positions fill 5000 per column, so the 5001st cluster wraps to (1, 0).
  read_position_data(2, &fc, nullptr, nullptr, -1, 5001, p, false);
  ASSERT_EQ(p.size(), 5001u);
  EXPECT_EQ(p[4999], std::make_pair(0, 4999));
  EXPECT_EQ(p[5000], std::make_pair(1, 0));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("WARNING: Positions file does not exist '" + dir.file("L001/s_1_1101.locs") +
                     "': artificial positions used for tile\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("WARNING: Positions file does not exist '" + dir.file("L001/s_1.locs") +
                     "': artificial positions used for lane\n"),
            std::string::npos);
  EXPECT_NE(err.find("WARNING: Positions file is corrupt '" + dir.file("s.locs") + "'"), std::string::npos);
  testing::internal::CaptureStderr();
  // Strict mode turns the missing-file warning into an error and an assertion.
  ExpectAssertion([&] { read_position_data(0, &fc, "L001/", "s_1_1101.", -1, 3, p, true); }, "false -- ");
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "ERROR: Positions file does not exist '" + dir.file("L001/s_1_1101.clocs") +
                "': aborting operation (strict mode enabled)\n"),
            std::string::npos);
  // An unknown format code asserts even outside strict mode.
  ExpectAssertion([&] { read_position_data(7, &fc, "L001/", "s_1_1101.", -1, 3, p, false); },
                  "false -- Unknown sequencer type in read_position_data");

  runfold_test::WriteFile(dir.file("s.locs"), runfold_test::EncodeLocs({{1010, 1020}}));
  // With a valid s.locs, a count of 0 takes the file's single position.
  read_position_data(2, &fc, nullptr, nullptr, -1, 0, p, true);
  EXPECT_EQ(p, (cluster_positions{{1010, 1020}}));
}

}  // namespace
