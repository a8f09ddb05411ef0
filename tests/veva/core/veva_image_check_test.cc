// The .bit reader the board families share: user id and sync word found in
// the header, the words handed to the configuration port, bit reversal, and
// reading a whole image file.
#include "veva/core/veva_image_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "veva/public/veva_error.h"

namespace {

using veva::BitFile;

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

const std::string kSync("\xAA\x99\x55\x66", 4);

std::vector<uint32_t> PortWords(const BitFile& file) {
  std::vector<uint32_t> words;
  const std::size_t n = file.ForEachPortWord([&](uint32_t w) { words.push_back(w); });
  EXPECT_EQ(n, words.size());
  return words;
}

TEST(BitFileTest, SwapBitsReversesEachByteInPlace) {
  const struct {
    uint32_t in, out;
  } cases[] = {{0x01020304, 0x8040C020}, {0xFFFFFFFF, 0xFFFFFFFF}, {0, 0}, {0xF0, 0x0F}, {0xAA995566, 0x5599AA66}};
  for (const auto& c : cases) EXPECT_EQ(BitFile::SwapBits(c.in), c.out) << std::hex << c.in;
}

TEST(BitFileTest, HeaderScanFindsTheUserIdAndTheSyncWord) {
  const struct {
    const char* name;
    std::string bytes;
    bool synced;
    uint32_t userId;
  } cases[] = {
      // Decimal digits read as the same hexadecimal digits.
      {"user id then sync", "\x01\x09header;UserID=01230456;Version=1\xFF\xFF" + kSync, true, 0x1230456},
      {"letters count from '0'", "0123456789;UserID=0000000A" + kSync, true, 0x11},
      {"no key", "0123456789abcdef" + kSync, true, 0},
      // Scanning ends at the sync word: a user id after it is data.
      {"sync before the key", "0123456789" + kSync + ";UserID=12345678", true, 0},
      // The key counts only once more than 8 bytes came before its end.
      {"key at the very start", ";UserID=12345678" + kSync, true, 0},
      {"no sync word", "0123456789;UserID=01230456\xAA\x99\x55", false, 0x1230456},
      {"empty", "", false, 0},
  };
  for (const auto& c : cases) {
    const BitFile file(Bytes(c.bytes));
    EXPECT_EQ(file.Synced(), c.synced) << c.name;
    EXPECT_EQ(file.UserId(), c.userId) << c.name;
  }
}

TEST(BitFileTest, PortWordsAreTheSyncWordThenEveryWordAfterIt) {
  const std::string head = "0123456789;UserID=00000001" + kSync;
  const struct {
    const char* name;
    std::string data;
    std::vector<uint32_t> words;  // before reversal
  } cases[] = {
      {"whole words, big-endian", std::string("\x30\x00\x80\x01\x00\x00\x00\x07", 8), {0x30008001, 0x00000007}},
      {"a non-zero tail is one more word", std::string("\x30\x00\x80\x01\x12\x34", 6), {0x30008001, 0x1234}},
      {"a zero tail is dropped", std::string("\x30\x00\x80\x01\x00\x00\x00", 7), {0x30008001}},
      {"a second sync word is data", kSync, {0xAA995566}},
      {"nothing after the sync word", "", {}},
  };
  for (const auto& c : cases) {
    std::vector<uint32_t> expected = {0x5599AA66};
    for (uint32_t w : c.words) expected.push_back(BitFile::SwapBits(w));
    EXPECT_EQ(PortWords(BitFile(Bytes(head + c.data))), expected) << c.name;
  }
  EXPECT_TRUE(PortWords(BitFile(Bytes("no sync word here"))).empty());
}

TEST(BitFileTest, ReadImageFileReadsWholeFilesAndChecksOwnership) {
  runfold_test::TempDir dir;
  const std::string good = dir.file("image.bit");
  const std::string content("\x00\x01\x02\xAA\x99\x55\x66\xFF", 8);
  runfold_test::WriteFile(good, content);
  ASSERT_EQ(::chmod(good.c_str(), 0644), 0);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(veva::ReadImageFile(good, veva::Site::kOaxBitFileUnsafe, bytes));
  EXPECT_EQ(bytes, Bytes(content));

  errno = 0;
  EXPECT_FALSE(veva::ReadImageFile(dir.file("missing.bit"), veva::Site::kOaxBitFileUnsafe, bytes));
  EXPECT_EQ(errno, ENOENT);

  // A file others may change is refused before it is read.
  ASSERT_EQ(::chmod(good.c_str(), 0666), 0);
  testing::internal::CaptureStdout();
  EXPECT_THROW((void)veva::ReadImageFile(good, veva::Site::kOaxBitFileUnsafe, bytes), veva::VevaException);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Refusing bitstream file " + good), std::string::npos);
}

}  // namespace
