/*
 * Checks that gen_string_ streams its arguments with default formatting, that veva_fail writes
 * "VEVA error: " plus the message to the captured output and throws the message, and that
 * VEVA_CHECK quotes its failed condition. It also checks that veva_throw alone prints nothing and
 * that every Site maps to a distinct file and line under the layer's sources.
 */
#include "veva/public/veva_error.h"

#include <climits>
#include <iomanip>
#include <set>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "veva/veva_test_support.h"

namespace {

using testing::EndsWith;
using testing::StartsWith;
using veva::gen_string_;
using veva::Site;

// A scoped enum with a nonzero value shows the enum is streamed as its number.
enum class Colour { kRed = 3 };

TEST(VevaMessageBuilder, ArgumentsAreStreamedWithDefaultFormattingAndNothingBetween) {
  const char* nullText = nullptr;
  char mutableText[] = "mutable";
  const struct {
    std::string built;
    std::string expected;
  } cases[] = {
      {gen_string_("Invalid write control register 0x", std::hex, 255u), "Invalid write control register 0xff"},
      {gen_string_(10, " ", std::hex, 255u, " ", std::dec, 10), "10 ff 10"},
      {gen_string_(255u), "255"},  // the base of an earlier call does not stick
      {gen_string_(-5, "/", static_cast<unsigned>(-5)), "-5/4294967291"},
      {gen_string_(ULONG_MAX), "18446744073709551615"},
      {gen_string_("", std::string("only this")), "only this"},
      {gen_string_("colour ", Colour::kRed), "colour 3"},
      {gen_string_("kept ", nullText, " lost", 5), "kept "},
      {gen_string_(mutableText, std::string("s\0x", 3)), std::string("mutables\0x", 10)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.built, c.expected);
}

TEST(VevaErrors, UnconditionalFailurePrintsTheMessageAndThrowsIt) {
  testing::internal::CaptureStderr();
  std::string out;
  const std::string what = veva_test::CaptureVevaError(
      [] { veva::veva_fail(Site::kBoardInstanceMask, "Invalid board instance ID ", 40); }, &out);
  // The error line goes to the output captured by CaptureVevaError, not to stderr.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(what, "Assertion failed in src/host/veva/veva_intf line 318 -- Invalid board instance ID 40");
  EXPECT_EQ(out, "VEVA error: " + what + "\n");
}

TEST(VevaErrors, FailedCheckQuotesTheConditionAndEndsInSeparatorWithoutExplanation) {
  const std::string name;
  // The empty name makes the check fail; with no explanation the message ends in " -- ".
  veva_test::ExpectVevaError([&] { VEVA_CHECK(Site::kAfuNameId, !name.empty()); }, veva_test::kIntfFile,
                             " -- !name.empty() -- ");
  const int queue = 3;
  veva_test::ExpectVevaError(
      [&] { VEVA_CHECK(Site::kAfuNameId, queue == 0, "Can't change queue settings while in use"); },
      veva_test::kIntfFile, " -- queue == 0 -- Can't change queue settings while in use");
  // A check that holds reports nothing.
  std::string out;
  EXPECT_EQ(veva_test::CaptureVevaError([&] { VEVA_CHECK(Site::kAfuNameId, queue == 3); }, &out), "");
  EXPECT_EQ(out, "");
}

TEST(VevaErrors, ExceptionAloneHasNoSideEffect) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    veva::veva_throw("quiet");
  } catch (const veva::VevaException& e) {
    EXPECT_STREQ(e.what(), "quiet");
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(VevaErrors, EverySiteNamesALayerSourceAndNoTwoShareALine) {
  std::set<std::pair<std::string, int>> seen;
  for (int i = 0; i < static_cast<int>(Site::kCount); ++i) {
    const veva::SourceSite& s = veva::SourceOf(static_cast<Site>(i));
    // Tables generated into the build tree name their generated source.
    EXPECT_THAT(s.file, testing::AnyOf(StartsWith("src/host/veva/"), StartsWith("objtree_real/host/veva/"))) << i;
    EXPECT_GT(s.line, 0) << i;
    // emplace returns false in second when the same file and line pair was already seen.
    EXPECT_TRUE(seen.emplace(s.file, s.line).second) << s.file << " line " << s.line << " used twice";
  }
  EXPECT_EQ(veva::LocationPrefix(Site::kReleaseBoardType), "Assertion failed in src/host/veva/veva_version line 61 -- ");
}

}  // namespace
