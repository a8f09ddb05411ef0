#include "infra/util/string_utils.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using infra::StringUtils;

TEST(StringUtils, Tests) {
  struct Case {
    std::function<bool(const std::string&, const std::string&)> fn;
    const char* name;
    std::string a;
    std::string b;
    bool want;
  };
  const auto sw = &StringUtils::StartsWith;
  const auto swi = &StringUtils::StartsWithIcmp;
  const auto ew = &StringUtils::EndsWith;
  const auto ewi = &StringUtils::EndsWithIcmp;
  const auto ieq = &StringUtils::Iequals;
  const auto has = &StringUtils::ContainsSubstring;
  const Case cases[] = {
      {sw, "StartsWith", "abc", "", true},          {sw, "StartsWith", "abc", "ab", true},
      {sw, "StartsWith", "ab", "abc", false},       {sw, "StartsWith", "Abc", "ab", false},
      {swi, "StartsWithIcmp", "AbCd", "abc", true}, {swi, "StartsWithIcmp", "ab", "abc", false},
      {swi, "StartsWithIcmp", "x", "", true},       {ew, "EndsWith", "abc", "abcd", false},
      {ew, "EndsWith", "a.gz", ".gz", true},        {ew, "EndsWith", "a.GZ", ".gz", false},
      {ewi, "EndsWithIcmp", "FILE.GZ", ".gz", true}, {ewi, "EndsWithIcmp", "gz", ".gz", false},
      {ieq, "Iequals", "HugePages", "hugepages", true}, {ieq, "Iequals", "kb", "kbx", false},
      {has, "ContainsSubstring", "abc", "", true},  {has, "ContainsSubstring", "abc", "bc", true},
      {has, "ContainsSubstring", "abc", "cb", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.fn(c.a, c.b), c.want) << c.name << "(" << c.a << ", " << c.b << ")";
  for (const auto& [text, want] : std::vector<std::pair<std::string, bool>>{
           {"", false}, {"+1", false}, {"007", true}, {"12 ", false}, {"-3", false}, {"42", true}}) {
    EXPECT_EQ(StringUtils::IsUnsignedNumber(text), want) << text;
  }
}

TEST(StringUtils, EscapeControlCharacters) {
  const struct {
    std::string in;
    bool keepLayout;
    std::string want;
  } cases[] = {
      {"plain text, kept", false, "plain text, kept"},
      {"", false, ""},
      {"a\x1b[31mb\x07", false, "a\\x1b[31mb\\x07"},
      {std::string("nul\0end", 7), false, "nul\\x00end"},
      {"cr\r del\x7f", true, "cr\\x0d del\\x7f"},
      {"line\n\ttab", false, "line\\x0a\\x09tab"},
      {"line\n\ttab", true, "line\n\ttab"},
      {"utf-8 \xc3\xa9 stays", false, "utf-8 \xc3\xa9 stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(StringUtils::EscapeControlCharacters(c.in, c.keepLayout), c.want) << c.in;
}

TEST(StringUtils, Trimming) {
  struct Case {
    std::string in;
    std::string left;
    std::string right;
    std::string both;
  };
  const Case cases[] = {
      {"   ", "   ", "   ", "   "},
      {"", "", "", ""},
      {"\tx\n", "x\n", "\tx", "x"},
      {" a b ", "a b ", " a b", "a b"},
  };
  for (const Case& c : cases) {
    std::string l = c.in, r = c.in, b = c.in;
    EXPECT_EQ(StringUtils::TrimLeft(l), c.left);
    EXPECT_EQ(StringUtils::TrimRight(r), c.right);
    EXPECT_EQ(&StringUtils::Trim(b), &b);
    EXPECT_EQ(b, c.both);
  }
  std::string s = "a.gz";
  EXPECT_EQ(StringUtils::TrimPrefix(s, ""), "a.gz");
  EXPECT_EQ(StringUtils::TrimPrefix(s, "b"), "a.gz");
  EXPECT_EQ(StringUtils::TrimSuffix(s, ".gz"), "a");
  s = "prefix-rest";
  EXPECT_EQ(StringUtils::TrimPrefix(s, "prefix-"), "rest");
  EXPECT_EQ(StringUtils::TrimSuffix(s, "xx"), "rest");
}

TEST(StringUtils, Hexadecimal) {
  std::string out = "keep";
  EXPECT_TRUE(StringUtils::Hex2Bin("0aFF", out));
  EXPECT_EQ(out, std::string("\x0a\xff", 2));
  out = "keep";
  EXPECT_FALSE(StringUtils::Hex2Bin("abc", out));
  EXPECT_FALSE(StringUtils::Hex2Bin("0g", out));
  EXPECT_EQ(out, "keep");
  EXPECT_TRUE(StringUtils::Hex2Bin("", out));
  EXPECT_EQ(out, "");

  const std::pair<std::string, uint64_t> ints[] = {
      {"0x1F", 31}, {"0X1F", 31}, {"x1F", 31}, {"1F", 31}, {"G", 16}, {"", 0}, {"0", 0}, {"zz", 35 * 16 + 35},
      {"ffffffffffffffff", UINT64_MAX}, {"1-2", 0x102}};
  for (const auto& [text, want] : ints) EXPECT_EQ(StringUtils::Hex2Int(text), want) << text;

  EXPECT_TRUE(StringUtils::Bin2Hex(std::string("\x00\x7f\x80\xff", 4), out));
  EXPECT_EQ(out, "007F80FF");
}

TEST(StringUtils, NumberConversions) {
  EXPECT_EQ(StringUtils::ConvertI32("0x10"), 16);
  EXPECT_EQ(StringUtils::ConvertI32("010"), 8);
  EXPECT_EQ(StringUtils::ConvertI32(""), 0);
  EXPECT_EQ(StringUtils::ConvertI32(" -5"), -5);
  EXPECT_EQ(StringUtils::ConvertU32("4294967297"), 1u);  // low 32 bits
  EXPECT_EQ(StringUtils::ConvertI64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(StringUtils::ConvertU64("99999999999999999999999"), UINT64_MAX);  // saturated
  EXPECT_EQ(StringUtils::ConvertU64(std::string("0xffffffffffffffff")), UINT64_MAX);
  struct Bad {
    std::function<void()> call;
    std::string message;
  };
  const Bad bad[] = {
      {[] { (void)StringUtils::ConvertI32("12 "); }, "Invalid i32 integer"},
      {[] { (void)StringUtils::ConvertI32(std::string("1x")); }, "Invalid i32 integer"},
      {[] { (void)StringUtils::ConvertU32("08"); }, "Invalid u32 integer"},
      {[] { (void)StringUtils::ConvertI64("abc"); }, "Invalid i64 integer"},
      {[] { (void)StringUtils::ConvertU64(std::string("1.5")); }, "Invalid u64 integer"},
  };
  for (const Bad& b : bad) {
    try {
      b.call();
      ADD_FAILURE() << "no throw for " << b.message;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), b.message.c_str());
    }
  }
  const char raw[] = "hello world";
  EXPECT_EQ(StringUtils::Convert(boost::string_ref(raw, 5)), "hello");
}

TEST(StringUtils, Split) {
  using V = std::vector<std::string>;
  EXPECT_EQ(StringUtils::Split("a,,b,", ','), (V{"a", "", "b"}));
  EXPECT_EQ(StringUtils::Split("", ','), V{});
  EXPECT_EQ(StringUtils::Split("abc", ','), V{"abc"});
  EXPECT_EQ(StringUtils::Split(",", ','), V{""});
  EXPECT_EQ(StringUtils::Split("0::/", ':'), (V{"0", "", "/"}));
}

TEST(StringUtils, DecodeSwVersion) {
  struct Case {
    std::string text;
    bool ok;
    int major, minor, patch;
  };
  const Case cases[] = {
      {"5.4", true, 5, 4, 0},
      {"4.18.0-305.el8.x86_64", true, 4, 18, 0},
      {"1.2.3", true, 1, 2, 3},
      {"6.1", true, 6, 1, 0},
      {"v5.4.1", false, -1, -1, -1},
      {"5", false, -1, -1, -1},
      {"5.4.1\n", false, -1, -1, -1},
      {"5.4.\r", false, -1, -1, -1},
      {"5.4.", true, 5, 4, 0},
      {"5.4.x", true, 5, 4, 0},
      {"10.20.30.40", true, 10, 20, 30},
      {"5.", false, -1, -1, -1},
      {".5.4", false, -1, -1, -1},
  };
  for (const Case& c : cases) {
    int a = -1, b = -1, p = -1;
    EXPECT_EQ(StringUtils::DecodeSwVersion(c.text, a, b, p), c.ok) << c.text;
    EXPECT_EQ(a, c.major) << c.text;
    EXPECT_EQ(b, c.minor) << c.text;
    EXPECT_EQ(p, c.patch) << c.text;
  }
  int a = 0, b = 0;
  EXPECT_TRUE(StringUtils::DecodeSwVersion("7.8.9", a, b));
  EXPECT_EQ(a * 10 + b, 78);
  EXPECT_THROW((void)StringUtils::DecodeSwVersion("99999999999.1", a, b), std::out_of_range);
}

TEST(StringUtils, DecodedPathUrl) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"https://host/a%20b/c", "https://host/a%20b/c"},
      {"https://host/a b/c", "https://host/a%20b/c"},
      {"https://host:8443/dir%2Ffile.txt?x=%20y&sig=a%2Fb", "https://host:8443/dir/file.txt?x=%20y&sig=a%2Fb"},
      {"s3://bucket/key%2Bplus+raw", "s3://bucket/key%2Bplus%2Braw"},
      {"http://host/%7euser/%zz%4", "http://host/~user/%25zz%254"},
      {"https://host", "https://host"},
      {"https://host/", "https://host/"},
      {"https://host?q=1", "https://host?q=1"},
      {"https://user:pw@host/p%C3%A9#frag%20", "https://user:pw@host/p%C3%A9#frag%20"},
      {"/local/a%41", "/local/aA"},
  };
  for (const Case& c : cases) EXPECT_EQ(StringUtils::GetDecodedPathURL(c.in), c.want) << c.in;
}

TEST(Itostr, WritesDigitsAndReturnsEnd) {
  char buf[16];
  EXPECT_EQ(itostr(INT32_MIN, buf), buf + 11);
  EXPECT_STREQ(buf, "-2147483648");
  EXPECT_EQ(itostr(0u, buf), buf + 1);
  EXPECT_STREQ(buf, "0");
  EXPECT_EQ(itostr(UINT32_MAX, buf), buf + 10);
  EXPECT_STREQ(buf, "4294967295");
  char* end = itostr(static_cast<int32_t>(-7), buf);
  *end++ = ':';
  itostr(12u, end);
  EXPECT_STREQ(buf, "-7:12");
}

}  // namespace
