/*
 * Tests the setting parsers used for sample-sheet values and the split of hardware channels
 * between decompression and compression. Errors here are Assertion exceptions whose message holds
 * "Assertion failed in", the checked condition between " -- " marks, and an explanation at the
 * end. The tests therefore match parts with EndsWith and find. The _Map variants look a key up in
 * a SettingsMap and fall back to the given default when the key is missing or its value empty.
 */
#include <climits>
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "run_records_test_util.h"
#include "vardex_api/file_io/bcl/run_records/bcl_conversion_settings.h"
#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"
#include "vardex_api/file_io/bcl/run_records/setting_parsers.h"

namespace {

using run_records_test::AssertionMessage;
using run_records_test::EndsWith;

// Only plain digits are accepted. A sign or a leading blank is an error with value 0. Trailing
// characters are an error that still returns the leading digits: "5x" gives 5 and "1e3" gives 1.
// The cases assume a 64-bit unsigned long: ULONG_MAX itself is accepted, and anything larger is an
// error that returns ULONG_MAX.
TEST(SettingParsers, ReliableStrtoul) {
  struct Case {
    std::string text;
    bool error;
    unsigned long value;
  };
  const Case cases[] = {
      {"0", false, 0},     {"25", false, 25},   {"", true, 0},       {"+5", true, 0},  {" 5", true, 0},
      {"5 ", true, 5},     {"5x", true, 5},     {"1e3", true, 1},    {"-5", true, 0},  {"all", true, 0},
      {"18446744073709551615", false, ULONG_MAX}, {"18446744073709551616", true, ULONG_MAX},
      {"99999999999999999999999", true, ULONG_MAX},
  };
  for (const Case& c : cases) {
    bool error = false;
    EXPECT_EQ(reliable_strtoul(c.text, error), c.value) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
  // Gives -1 for letters, empty text or a trailing blank, and for any value above INT_MAX.
  // 4294967297 = 2^32 + 1 would become 1 if cut to 32 bits, and 2147483648 is INT_MAX + 1.
  EXPECT_EQ(str_to_unsigned_or_neg1("L1"), -1);
  EXPECT_EQ(str_to_unsigned_or_neg1("1"), 1);
  EXPECT_EQ(str_to_unsigned_or_neg1(""), -1);
  EXPECT_EQ(str_to_unsigned_or_neg1("12 "), -1);
  EXPECT_EQ(str_to_unsigned_or_neg1("2147483647"), 2147483647);
  EXPECT_EQ(str_to_unsigned_or_neg1("4294967297"), -1);  // would wrap to 1
  EXPECT_EQ(str_to_unsigned_or_neg1("2147483648"), -1);
}

TEST(SettingParsers, IntInRange) {
  // Unlike reliable_strtoul, a leading blank and a sign are accepted. Empty or null text returns
  // the default without a range check, so 99 and -7 pass although they lie outside the range.
  EXPECT_EQ(GetIntInRange(" 7", "S", 0, 10, 1), 7);
  EXPECT_EQ(GetIntInRange("+3", "S", 1, 3, 1), 3);
  EXPECT_EQ(GetIntInRange("-2", "S", -5, 3, 1), -2);
  EXPECT_EQ(GetIntInRange("", "S", 1, 3, 99), 99);  // default unchecked
  EXPECT_EQ(GetIntInRange(nullptr, "S", 1, 3, -7), -7);

  struct Bad {
    const char* text;
    std::string explanation;
    std::string condition;
  };
  // A trailing blank fails the pure-integer check. 4294967297 is refused by the range check, which
  // shows it is not wrapped to 1; the wrapped value would lie inside [1, 3] and pass.
  const Bad bad[] = {
      {"12abc", "Sample Sheet Error: Setting S is not a pure integer value\n", "*ended == '\\0'"},
      {"7 ", "Sample Sheet Error: Setting S is not a pure integer value\n", "*ended == '\\0'"},
      {"4", "Sample Sheet Error: Setting S not in valid range [1, 3]\n", "value >= min && value <= max"},
      {"0", "Sample Sheet Error: Setting S not in valid range [1, 3]\n", "value >= min && value <= max"},
      {"4294967297", "Sample Sheet Error: Setting S not in valid range [1, 3]\n", "value >= min && value <= max"},
  };
  for (const Bad& b : bad) {
    const std::string m = AssertionMessage([&] { (void)GetIntInRange(b.text, "S", 1, 3, 1); });
    EXPECT_TRUE(EndsWith(m, b.explanation)) << m;
    EXPECT_NE(m.find("Assertion failed in "), std::string::npos) << m;
    // The condition text sits between " -- " marks in the message.
    EXPECT_NE(m.find(" -- " + b.condition + " -- "), std::string::npos) << m;
  }
}

TEST(SettingParsers, IntInRangeFromMap) {
  const SettingsMap settings = {{"BarcodeMismatchesIndex1", "2"}, {"Empty", ""}};
  EXPECT_EQ(GetIntInRange_Map(settings, "BarcodeMismatchesIndex1", 0, 2, 1), 2);
  // A differently cased key counts as missing and gives the default, and so does an empty value.
  EXPECT_EQ(GetIntInRange_Map(settings, "barcodemismatchesindex1", 0, 2, 1), 1);  // keys are case-sensitive
  EXPECT_EQ(GetIntInRange_Map(settings, "Empty", 0, 2, 1), 1);
  // 2 lies outside [0, 1].
  const std::string m = AssertionMessage([&] { (void)GetIntInRange_Map(settings, "BarcodeMismatchesIndex1", 0, 1, 1); });
  EXPECT_TRUE(EndsWith(m, "Sample Sheet Error: Setting BarcodeMismatchesIndex1 not in valid range [0, 1]\n")) << m;
}

TEST(SettingParsers, FloatInRange) {
  // Decimal, integer and exponent forms are accepted.
  EXPECT_FLOAT_EQ(GetFloatInRange("0.9", "AdapterStringency", 0.5f, 1.0f, 0.9f), 0.9f);
  EXPECT_FLOAT_EQ(GetFloatInRange("1", "AdapterStringency", 0.5f, 1.0f, 0.9f), 1.0f);
  EXPECT_FLOAT_EQ(GetFloatInRange("5e-1", "AdapterStringency", 0.5f, 1.0f, 0.9f), 0.5f);
  // Empty or null text returns the default even when it lies outside [0.5, 1.0].
  EXPECT_FLOAT_EQ(GetFloatInRange("", "AdapterStringency", 0.5f, 1.0f, 7.0f), 7.0f);
  EXPECT_FLOAT_EQ(GetFloatInRange(nullptr, "AdapterStringency", 0.5f, 1.0f, 7.0f), 7.0f);

  // Bounds are printed with six decimals.
  const std::string range = "Sample Sheet Error: Setting AdapterStringency not in valid range [0.500000, 1.000000]\n";
  struct Bad {
    const char* text;
    std::string explanation;
  };
  // "nan" and the infinities parse as floats and are reported as out of range, not as the wrong
  // type. Any extra character, a leading blank included, gives the wrong-type message with the
  // text repeated verbatim.
  const Bad bad[] = {
      {"nan", range},
      {"-INF", range},
      {"Infinity", range},
      {"1.5", range},
      {"1e", "Sample Sheet Error: 1e is the wrong type for parameter AdapterStringency\n"},
      {"0.9-", "Sample Sheet Error: 0.9- is the wrong type for parameter AdapterStringency\n"},
      {"0.9x", "Sample Sheet Error: 0.9x is the wrong type for parameter AdapterStringency\n"},
      {" 0.9", "Sample Sheet Error:  0.9 is the wrong type for parameter AdapterStringency\n"},
  };
  for (const Bad& b : bad) {
    const std::string m = AssertionMessage([&] { (void)GetFloatInRange(b.text, "AdapterStringency", 0.5f, 1.0f, 0.9f); });
    EXPECT_TRUE(EndsWith(m, b.explanation)) << b.text << ": " << m;
  }
  const SettingsMap settings = {{"AdapterStringency", "0.75"}};
  EXPECT_FLOAT_EQ(GetFloatInRange_Map(settings, "AdapterStringency", 0.5f, 1.0f, 0.9f), 0.75f);
  EXPECT_FLOAT_EQ(GetFloatInRange_Map(settings, "Other", 0.5f, 1.0f, 0.9f), 0.9f);
}

TEST(SettingParsers, Bool) {
  // Only "true" and "false" in any letter case are accepted; each other text fails with condition
  // "false" and the text is quoted in the message.
  EXPECT_TRUE(GetBool("TRUE", "TrimUMI"));
  EXPECT_TRUE(GetBool("true", "TrimUMI"));
  EXPECT_FALSE(GetBool("False", "TrimUMI"));
  for (const char* text : {"yes", "1", "true ", "", "truex"}) {
    const std::string m = AssertionMessage([&] { (void)GetBool(text, "TrimUMI"); });
    EXPECT_TRUE(EndsWith(m, std::string(" -- false -- Error parsing boolean parameter 'TrimUMI': ") + text)) << m;
  }
  const SettingsMap settings = {{"NoLaneSplitting", "TRUE"}};
  bool present = false;
  // `present` is set on each call: true when the key exists, and reset to false for a missing key
  // even though the previous call left it true.
  EXPECT_TRUE(GetBool_Map(settings, "NoLaneSplitting", false, present));
  EXPECT_TRUE(present);
  EXPECT_FALSE(GetBool_Map(settings, "FindAdaptersWithIndels", false, present));
  EXPECT_FALSE(present);
}

TEST(SettingParsers, AdapterBehavior) {
  // Case-insensitive: "mask" gives 0, and "trim" or an empty value gives 1. Any other text, a
  // leading blank included, raises the mask-or-trim Assertion.
  EXPECT_EQ(GetAdapterTruncateBehavior("MASK"), 0);
  EXPECT_EQ(GetAdapterTruncateBehavior(""), 1);
  EXPECT_EQ(GetAdapterTruncateBehavior("Trim"), 1);
  for (const char* text : {"masked", "cut", " trim"}) {
    const std::string m = AssertionMessage([&] { (void)GetAdapterTruncateBehavior(text); });
    EXPECT_TRUE(EndsWith(m, "Sample Sheet Error: AdapterBehavior must be set to either 'mask' or 'trim'.\n")) << m;
    EXPECT_NE(m.find(" -- false -- "), std::string::npos) << m;
  }
  // An empty map behaves like an empty value.
  EXPECT_EQ(GetAdapterTruncateBehaviorSetting({}), 1);
  EXPECT_EQ(GetAdapterTruncateBehaviorSetting({{"AdapterBehavior", "mask"}}), 0);
}

// One row of the split table. `requested` is the preset numHwDecompressors, where -1 leaves the
// choice to the function. `a` and `b` are the two counts passed in. The last three fields are the
// expected return value and the two counts written back to the settings.
struct HwCase {
  bool preload, compressed;
  int threads, requested, a, b;
  int result, decompressors, compressors;
};

TEST(SettingParsers, HardwareChannelSplit) {
  // With an explicit request, the compressor count falls as the request grows: with A = 3, a
  // request of 2 leaves 1 compressor and a request of 3 leaves none. Without preloading, no
  // decompressors are assigned while B still goes to compression.
  const HwCase cases[] = {
      // Automatic on preloaded compressed input, small counts: the surplus decompresses.
      {true, true, 8, -1, 3, 1, 2, 2, 1},
      // Large count on a small host (> 3): half and half.
      {true, true, 8, -1, 4, 4, 2, 2, 2},
      // Half above B: decompressors take what B leaves, capped at A with the excess to compression.
      {true, true, 8, -1, 8, 2, 4, 6, 2},
      // A big host splits only above 10.
      {true, true, 32, -1, 8, 2, 6, 6, 2},
      {true, true, 32, -1, 12, 2, 6, 10, 2},
      {true, true, 32, -1, 2, 12, 6, 2, 6 + 4},
      // Explicit request within A.
      {true, true, 8, 2, 3, 1, 0, 2, 1},
      {true, true, 8, 3, 3, 1, 1, 3, 0},
      // No preloading or uncompressed input.
      {false, true, 8, -1, 3, 1, 2, 0, 1},
      {true, false, 8, 0, 3, 1, 0, 0, 1},
  };
  for (const HwCase& c : cases) {
    FlowCellInfo fc;
    fc.bclCompressed = c.compressed;
    // Fresh defaults for each row, so values written back by one case cannot leak into the next.
    std::unique_ptr<BCLConversionSettings> s = bcl_conversion_settings_with_defaults();
    s->preloadTiles = c.preload;
    s->numHwThreads = c.threads;
    s->numHwDecompressors = c.requested;
    const int result = decide_hw_zipunzip_stream_allocation(fc, *s, c.a, c.b);
    EXPECT_EQ(result, c.result) << c.a << "/" << c.b << " requested " << c.requested;
    EXPECT_EQ(s->numHwDecompressors, c.decompressors) << c.a << "/" << c.b << " requested " << c.requested;
    EXPECT_EQ(s->numHwCompressors, c.compressors) << c.a << "/" << c.b << " requested " << c.requested;
  }
}

TEST(SettingParsers, HardwareChannelRequestsThatCannotBeMet) {
  FlowCellInfo fc;
  fc.bclCompressed = true;
  std::unique_ptr<BCLConversionSettings> s = bcl_conversion_settings_with_defaults();
  s->numHwDecompressors = 5;
  testing::internal::CaptureStderr();
  // A request of 5 exceeds A = 3. The reason goes to stderr, and the Assertion carries only the
  // condition "false" with no explanation.
  std::string m = AssertionMessage([&] { (void)decide_hw_zipunzip_stream_allocation(fc, *s, 3, 1); });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ERROR: Number of HW decompressors specified (5) is greater than number available (3)\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(EndsWith(m, " -- false -- ")) << m;

  // The request now fits A (2 ≤ 3), so only the preloading rule can refuse it.
  s->preloadTiles = false;
  s->numHwDecompressors = 2;
  testing::internal::CaptureStderr();
  m = AssertionMessage([&] { (void)decide_hw_zipunzip_stream_allocation(fc, *s, 3, 1); });
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ERROR: HW Decompressors (set to 2) cannot be used with this input (preloading is off), likely "
                     "due to aggregated BCLs\n"),
            std::string::npos)
      << err;
}

}  // namespace
