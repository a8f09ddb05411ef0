// MCS images read into memory for the parallel-NOR programmer.
#include "veva/flash/veva_mcs_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/test_support.h"
#include "veva/veva_test_support.h"

namespace {

using veva::McsReader;
using veva_test::ExpectVevaError;

// Source path the reader reports in its errors; ExpectVevaError matches it together with the
// message.
const std::string kReaderFile = "src/host/veva/veva_mcs_reader";

// Fixture that writes each test image to its own file under a temporary directory owned by the
// fixture.
class McsReaderTest : public testing::Test {
 protected:
  std::string Write(const std::string& text) {
    // The counter gives each call its own name (image0.mcs, image1.mcs, ...), so several images in
    // one test never overwrite each other.
    const std::string path = m_tmp.file("image" + std::to_string(m_files++) + ".mcs");
    // Binary mode keeps the text byte for byte, so a planted "\r\n" reaches the reader unchanged.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Data() yields 32-bit words while Length() counts bytes, so this copies Length() bytes out of
  // the word array; 1024 bytes are 256 words, which is why Data()[255] is the last word.
  static std::vector<uint8_t> Bytes(const McsReader& r) {
    const auto* p = reinterpret_cast<const uint8_t*>(r.Data());
    return std::vector<uint8_t>(p, p + r.Length());
  }
  runfold_test::TempDir m_tmp;
  int m_files = 0;
};

TEST_F(McsReaderTest, ThreeLineImageIsPaddedToOneRegion) {
  const McsReader r(Write(":020000040000FA\n"
                          ":10000000010203040506070809101112131415163E\n"
                          ":00000001FF\n"));
  // The 16 data bytes are padded with 0xFF up to a whole 1024-byte region.
  ASSERT_EQ(r.Length(), 1024u);
  // The word compares as a little-endian host loads the bytes 01 02 03 04.
  EXPECT_EQ(r.Data()[0], 0x04030201u);
  const std::vector<uint8_t> bytes = Bytes(r);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 16),
            (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16}));
  EXPECT_TRUE(std::all_of(bytes.begin() + 16, bytes.end(), [](uint8_t b) { return b == 0xFF; }));
}

TEST_F(McsReaderTest, ExtendedAddressesInTheMiddleAreDroppedAndWholeRegionsKept) {
  std::string text = ":020000040000FA\n";
  // 64 records of 16 bytes = exactly one region, with an address record
  // half-way; the data continues the image directly.
  for (int i = 0; i < 64; ++i) {
    // The reader drops this address record, so record 32 lands at byte 512, directly after record
    // 31, not at a new address.
    if (i == 32) text += ":020000040001F9\n";
    // The record's bytes sum to 0x10 + 4i (the count and each word's low byte).
    char line[64];
    // Each word prints as 00 00 00 i, so the checksum is the two's complement of 0x10 + 4i; for i
    // = 3 the bytes sum to 0x1C and the checksum is 0xE4.
    std::snprintf(line, sizeof line, ":10000000%08X%08X%08X%08X%02X\n", i, i, i, i, (0x100 - (0x10 + 4 * i)) & 0xFF);
    text += line;
  }
  text += ":00000001FF\n";
  const McsReader r(Write(text));
  ASSERT_EQ(r.Length(), 1024u);
  // Word 4*32 = 128 starts at byte 512, the first word of record 32; its bytes 00 00 00 20 load on
  // a little-endian host as the byte-swapped 32.
  EXPECT_EQ(r.Data()[4 * 32], __builtin_bswap32(32u));
  // Word 255 is the last word of record 63, so the 64 records fill the region with no padding.
  EXPECT_EQ(r.Data()[255], __builtin_bswap32(63u));

  // With no data records the length stays 0: padding only rounds up data that exists.
  const McsReader empty(Write(":020000040000FA\n:00000001FF\n"));
  EXPECT_EQ(empty.Length(), 0u);
  // The last line needs no newline to be the last.
  const McsReader unterminated(Write(":020000040000FA\n:0400000001020304F2\n:00000001FF"));
  EXPECT_EQ(unterminated.Length(), 1024u);
}

TEST_F(McsReaderTest, RefusesLinesItWouldMisplace) {
  struct Case {
    std::string line;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {":0400000001020304F2\r\n", " line 2 ends in CR LF"},
      {":04000000\n", " line 2 is too short for a record"},
      {"\n", " line 2 is too short for a record"},
      {":03000000010203F7\n", " line 2 holds 3 data bytes, not a whole number of 32-bit words"},
      {":06000000010203040506E5\n", " line 2 holds 6 data bytes, not a whole number of 32-bit words"},
      {":" + std::string(520, '0') + "\n", " line 2 is longer than 511 characters"},
      // Damaged records: each would otherwise be read as other bytes.
      {":0400000001020304F3\n", " line 2 has checksum 0xF3, the record's bytes need 0xF2"},
      {":080000000102030400\n", " line 2 holds 8 data digits for a byte count of 8"},
      {":04000000010x0304F2\n", " line 2 has a character that is not a hexadecimal digit at column 13"},
      {"0400000001020304F2\n", " line 2 does not begin with ':'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    const std::string path = Write(":020000040000FA\n" + c.line + ":00000001FF\n");
    ExpectVevaError([&] { McsReader r(path); }, kReaderFile, "MCS file " + path + c.tail);
  }
  const std::string missing = m_tmp.file("missing.mcs");
  // An open failure reports the checked condition before its message.
  ExpectVevaError([&] { McsReader r(missing); }, kReaderFile,
                  "file.is_open() -- Could not open " + missing + " for reading");
}

TEST_F(McsReaderTest, DumpWritesAPrivateFileAndLeavesAPlantedLinkAlone) {
  const McsReader r(Write(":020000040000FA\n:0400000001020304F2\n:00000001FF\n"));
  const std::string victim = m_tmp.file("victim");
  std::ofstream(victim) << "keep";
  // A symlink named mcs_flash_data in the temporary directory points at victim; a dump written
  // through it would replace victim's "keep".
  ASSERT_EQ(::symlink(victim.c_str(), m_tmp.file("mcs_flash_data").c_str()), 0);
  const char* old = std::getenv("TMPDIR");
  // The old value is copied so TMPDIR can be restored once the dump has run.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", m_tmp.path().c_str(), 1);
  testing::internal::CaptureStdout();
  const std::string path = r.DumpMcsData();
  const std::string out = testing::internal::GetCapturedStdout();
  // Restore or unset TMPDIR so later tests see the environment they started with.
  if (old != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_EQ(out, "MCS data written to " + path + "\n");
  // The dump lands under TMPDIR, inside an entry whose name begins with "mcs_flash_data.".
  EXPECT_EQ(path.rfind(m_tmp.path() + "/mcs_flash_data.", 0), 0u) << path;
  EXPECT_EQ(runfold_test::ReadFile(victim), "keep");
  const std::string dumped = runfold_test::ReadFile(path);
  ASSERT_EQ(dumped.size(), 1024u);
  // The dump holds the image bytes in file order, then the 0xFF fill.
  EXPECT_EQ(dumped.substr(0, 5), std::string("\x01\x02\x03\x04\xFF", 5));
  struct stat st {};
  // The directory holding the dump must give access to its owner only (mode 0700).
  ASSERT_EQ(::stat(path.substr(0, path.rfind('/')).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
