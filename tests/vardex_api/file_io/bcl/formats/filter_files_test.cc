// Filter, control and bci files.
#include <gtest/gtest.h>

#include "support/assertion_matcher.h"
#include "support/test_support.h"
#include "vardex_api/file_io/bcl/formats/filter_files.h"
#include "vardex_api/file_io/bcl/run_folder_gen/run_folder_gen.h"

namespace {

TEST(FilterFile, LoadsAndRejectsWrongSizes) {
  runfold_test::TempDir dir;
  // Four one-byte flags. LoadFilterFile returns how many it read.
  const std::string good = runfold_test::EncodeFilter({1, 0, 3, 2});
  runfold_test::WriteFile(dir.file("f"), good);
  std::vector<uint8_t> flags;
  EXPECT_EQ(LoadFilterFile(0, flags, dir.file("f"), true), 4u);
  EXPECT_EQ(flags, (std::vector<uint8_t>{1, 0, 3, 2}));
  // Flags 1, 0, 3, 2 give 2, not 3, so not every nonzero flag is counted.
  EXPECT_EQ(NumUnfilteredClusters(flags), 2);
  EXPECT_EQ(NumUnfilteredClusters({}), 0);
  runfold_test::WriteFile(dir.file("empty"), runfold_test::EncodeFilter({}));
  // A valid image with no flags loads 0 and leaves flags empty, clearing the four read earlier.
  EXPECT_EQ(LoadFilterFile(0, flags, dir.file("empty"), true), 0u);
  EXPECT_TRUE(flags.empty());

  testing::internal::CaptureStderr();
  // A trailing byte, one byte short, or cut to 11 bytes: each is rejected with a warning in
  // non-strict mode.
  for (const std::string& bad : {good + "x", good.substr(0, good.size() - 1), good.substr(0, 11)}) {
    runfold_test::WriteFile(dir.file("bad"), bad);
    EXPECT_EQ(LoadFilterFile(0, flags, dir.file("bad"), false), kFilterLoadFailed);
  }
  // Between them, the calls with 0 and with 1 produce both the tile-skip and the lane-skip warning
  // for a missing file.
  EXPECT_EQ(LoadFilterFile(0, flags, dir.file("none"), false), kFilterLoadFailed);
  EXPECT_EQ(LoadFilterFile(1, flags, dir.file("none"), false), kFilterLoadFailed);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("WARNING: Filter file is corrupt: " + dir.file("bad") + "\n"), std::string::npos) << err;
  EXPECT_NE(err.find("WARNING: Missing filter file '" + dir.file("none") + "': tile will be skipped\n"),
            std::string::npos);
  EXPECT_NE(err.find("WARNING: Missing filter file '" + dir.file("none") + "': lane will be skipped\n"),
            std::string::npos);
  testing::internal::CaptureStderr();
  // Strict mode turns the same corruption into an ERROR line and an assertion.
  ExpectAssertion([&] { (void)LoadFilterFile(0, flags, dir.file("bad"), true); }, "false -- Strict mode. Exiting");
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ERROR: Filter file is corrupt: " + dir.file("bad") + "\n"), std::string::npos);
}

TEST(ControlFile, SilentWhenMissingCorruptReported) {
  runfold_test::TempDir dir;
  std::vector<uint16_t> values;
  testing::internal::CaptureStderr();
  // A missing control file is reported by the return value only, even in strict mode.
  EXPECT_EQ(LoadControlFile(values, dir.file("none"), true), kFilterLoadFailed);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  std::string img = runfold_test::EncodeFilter({7, 0, 9, 0});  // two u16 values 7 and 9
  img[8] = 2;
  runfold_test::WriteFile(dir.file("c"), img);
  EXPECT_EQ(LoadControlFile(values, dir.file("c"), true), 2u);
  EXPECT_EQ(values, (std::vector<uint16_t>{7, 9}));
  // One trailing byte makes the control image corrupt.
  runfold_test::WriteFile(dir.file("c"), img + "x");
  testing::internal::CaptureStderr();
  EXPECT_EQ(LoadControlFile(values, dir.file("c"), false), kFilterLoadFailed);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("WARNING: Control file is corrupt: "), std::string::npos);
}

TEST(BciFile, RecordsComeOutInFileOrder) {
  runfold_test::TempDir dir;
  std::string img = runfold_test::EncodeBci({{1101, 5}, {1102, 6}, {1103, 7}});
  runfold_test::WriteFile(dir.file("s_1.bci"), img + "abcd");  // an incomplete record is ignored
  std::vector<bci_element_t> recs;
  // LoadBCIFile returns false on success and true when the file is missing.
  ASSERT_FALSE(LoadBCIFile(true, recs, dir.file("s_1.bci"), 1));
  ASSERT_EQ(recs.size(), 3u);
  uint32_t tile, n;
  // The pointer form removes and returns the first record in file order.
  ConsumeFendraTileInfo(recs, &tile, &n);
  EXPECT_EQ(tile, 1101u);
  EXPECT_EQ(n, 5u);
  // Lookup by tile also removes the record. Once 1101, 1103 and 1102 are taken the list is empty,
  // as the last assertion shows.
  EXPECT_EQ(ConsumeFendraTileInfo(recs, 1103), 7u);
  ExpectAssertion([&] { (void)ConsumeFendraTileInfo(recs, 4242); },
                  "i >= 0 -- ConsumeFendraTileInfo: Did not find tile 4242\n");
  EXPECT_EQ(ConsumeFendraTileInfo(recs, 1102), 6u);
  ExpectAssertion([&] { ConsumeFendraTileInfo(recs, &tile, &n); }, "bciData.empty() == false -- ");

  runfold_test::WriteFile(dir.file("e.bci"), "");
  EXPECT_FALSE(LoadBCIFile(true, recs, dir.file("e.bci"), 1));
  EXPECT_TRUE(recs.empty());
  testing::internal::CaptureStderr();
  // Both calls fail, but only one warning line is printed between them.
  EXPECT_TRUE(LoadBCIFile(true, recs, dir.file("none.bci"), 0));
  EXPECT_TRUE(LoadBCIFile(false, recs, dir.file("none.bci"), 1));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARNING: Missing bci file '" + dir.file("none.bci") + "': lane will be skipped\n");
}

}  // namespace
