// The QSPI configuration flash of the Xilinx cards over the software card's
// Quad SPI core and SPI-NOR devices: identification and banks, images
// programmed and validated outside the golden range, range erase and MD5,
// refused images, the self test and the waits' budgets.
#include "veva/flash/veva_xilinx_flasher.h"

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "infra/crypto/digest.h"
#include "support/test_support.h"
#include "veva/flash/mcs_image_support.h"
#include "veva/sim_board/sim_board.h"
#include "veva/veva_test_support.h"
#include "veva/core/veva_time.h"

namespace {

using veva::SimSpiNor;
using veva::XilinxFlasher;
using veva::XSPI_Flasher;
using veva_test::McsLinearAddress;
using veva_test::McsRecordLine;

// Default golden size: Flasher() guards 0x0-0x4000000, the range named in the overlap messages.
constexpr uint64_t kGolden = 0x4000000;

// Hex MD5 of the bytes; empty input skips Update, so the result is the digest of no data.
std::string Md5(const std::vector<uint8_t>& bytes) {
  infra::DigestContext md5(infra::DigestContext::MD5);
  if (!bytes.empty()) md5.Update(bytes.data(), static_cast<uint32_t>(bytes.size()));
  std::string hex;
  (void)md5.FinalAscii(hex);
  return hex;
}

// Byte i is (i * 13 + seed) mod 256, e.g. seed 1 gives 1, 14, 27, ...; each seed gives a distinct,
// easily compared pattern.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 13 + seed);
  return out;
}

// MCS text of `data` at `address`: 16-byte records, an extended linear
// address record at each 64 KiB.
std::string Mcs(uint32_t address, const std::vector<uint8_t>& data, bool endRecord = true) {
  std::string text;
  for (size_t at = 0; at < data.size(); at += 16) {
    const uint32_t a = address + static_cast<uint32_t>(at);
    // A new address record opens the image and each 64 KiB boundary, e.g. at 0x04010000 for an
    // image starting at 0x04000000.
    if (at == 0 || a % 0x10000 == 0) text += McsLinearAddress(a);
    // Only the last record can be short: 5000 bytes make 312 records of 16 and one of 8.
    const size_t n = std::min<size_t>(16, data.size() - at);
    text += McsRecordLine(0x00, static_cast<uint16_t>(a & 0xFFFF),
                          std::vector<uint8_t>(data.begin() + static_cast<long>(at),
                                               data.begin() + static_cast<long>(at + n)));
  }
  // Without the end record, the texts of several calls can be joined into one image of several
  // blocks.
  return endRecord ? text + ":00000001FF\n" : text;
}

class XilinxFlasherTest : public veva_test::HardwareLayerTest {
 protected:
  void SetUp() override {
    HardwareLayerTest::SetUp();
    m_board = std::make_unique<veva::SimBoard>(6, 0, veva::kInitHardwareMode);
    // Fake layer time, so waits advance a fake clock rather than sleeping.
    m_time = std::make_unique<veva::ScopedFakeLayerTime>();
  }
  void TearDown() override {
    // Fake time is released before the base teardown, the reverse of SetUp's order.
    m_time.reset();
    HardwareLayerTest::TearDown();
  }
  SimSpiNor& Device(unsigned i) { return m_board->Qspi().Device(i); }
  std::string File(const std::string& text) {
    const std::string path = m_tmp.file("image" + std::to_string(m_files++) + ".mcs");
    std::ofstream(path) << text;
    return path;
  }
  // goldenSize 0 turns off the golden guard; the default guards the first kGolden bytes.
  XilinxFlasher Flasher(uint64_t goldenStart = 0, uint64_t goldenSize = kGolden) {
    return XilinxFlasher(m_board.get(), goldenStart, goldenSize);
  }
  std::unique_ptr<XSPI_Flasher> Driver(bool validateOnly = false) {
    return std::make_unique<XSPI_Flasher>(m_board.get(), validateOnly);
  }
  // Runs f with stdout captured into *out and returns f's result, so a test can check both.
  template <typename F>
  auto Out(F f, std::string* out) {
    testing::internal::CaptureStdout();
    auto r = f();
    *out = testing::internal::GetCapturedStdout();
    return r;
  }
  // True if the device received an opcode these tests treat as a write: 0x20 subsector erase, 0x02
  // or 0x32 page program, or 0xC7 bulk erase.
  bool Touched(unsigned device) {
    for (uint8_t op : Device(device).Opcodes()) {
      if (op == 0x20 || op == 0x02 || op == 0x32 || op == 0xC7) return true;
    }
    return false;
  }

  runfold_test::TempDir m_tmp;
  int m_files = 0;
  std::unique_ptr<veva::SimBoard> m_board;
  std::unique_ptr<veva::ScopedFakeLayerTime> m_time;
};

TEST_F(XilinxFlasherTest, ProgramsAndValidatesAnImageAboveTheGoldenRange) {
  // 5000 bytes = 0x1388, so the program range ends at 0x04001388 and the erase is rounded up to
  // the 4 KiB boundary 0x04002000.
  const std::vector<uint8_t> data = Pattern(5000, 1);   // the last page is partial
  const std::string path = File(Mcs(0x04000000, data));
  // A golden image above the one programmed, and data just past the
  // image's last subsector, must survive.
  Device(0).Load(0x05000000, std::vector<uint8_t>(4096, 0xAB));
  Device(0).Load(0x04002000, std::vector<uint8_t>(16, 0xCD));
  XilinxFlasher flasher = Flasher(0x05000000, 0x1000000);
  std::string out;
  ASSERT_EQ(Out([&] { return flasher.Flash(path, 0, false); }, &out), 0) << out;
  EXPECT_THAT(out, testing::HasSubstr("INFO: program range 0x04000000 to 0x04001388\n"));
  EXPECT_THAT(out, testing::HasSubstr("INFO: erase range 0x04000000 to 0x04002000\n"));
  EXPECT_EQ(Device(0).Contents(0x04000000, data.size()), data);
  // The 120 bytes from the image's end to 0x1400, the end of its last 128-byte page, stay erased.
  EXPECT_EQ(Device(0).Contents(0x04000000 + data.size(), 0x1400 - data.size()), std::vector<uint8_t>(0x1400 - data.size(), 0xFF));
  // 0x04002000 lies just past the erased range, so its 0xCD bytes survive.
  EXPECT_EQ(Device(0).Contents(0x04002000, 16), std::vector<uint8_t>(16, 0xCD));
  EXPECT_EQ(Device(0).Contents(0x05000000, 4096), std::vector<uint8_t>(4096, 0xAB));
  EXPECT_FALSE(Touched(1));

  // With validation (last argument true) the flash is only read, and the MD5 of the image data is
  // printed.
  ASSERT_EQ(Out([&] { return flasher.Flash(path, 0, true); }, &out), 0) << out;
  EXPECT_THAT(out, testing::HasSubstr("INFO: MD5 " + Md5(data) + "\n"));
}

TEST_F(XilinxFlasherTest, GoldenOverlapIsRefusedForProgrammingOnly) {
  const std::string path = File(Mcs(0x03FFF000, Pattern(256, 2)));
  XilinxFlasher flasher = Flasher();
  std::string out;
  // The 256 bytes at 0x03FFF000 round to the subsector 0x3fff000-0x4000000, inside the golden
  // range: -22 before any opcode is sent.
  EXPECT_EQ(Out([&] { return flasher.Flash(path, 0, false); }, &out), -22);
  EXPECT_THAT(out, testing::HasSubstr(
                       "ERROR: range to flash 0x3fff000-0x4000000 overlaps with golden image range 0x0-0x4000000\n"));
  EXPECT_TRUE(Device(0).Opcodes().empty());
  // Validation reads only; the erased flash differs from the image.
  EXPECT_EQ(Out([&] { return flasher.Flash(path, 0, true); }, &out), -22);
  EXPECT_THAT(out, testing::Not(testing::HasSubstr("overlaps")));
  EXPECT_THAT(out, testing::HasSubstr("\nVALIDATE FAIL at address 03fff000 (page 0):\n"));
  EXPECT_FALSE(Touched(0));

  // With the guard off, the same image is programmed.
  XilinxFlasher unguarded = Flasher(0, 0);
  EXPECT_EQ(Out([&] { return unguarded.Flash(path, 0, false); }, &out), 0) << out;
}

TEST_F(XilinxFlasherTest, ImagesItCannotPlaceAreRefusedBeforeTheFlashIsTouched) {
  const std::string data16 = McsRecordLine(0x00, 0, Pattern(16, 0));
  // A valid block of 256 bytes (lines 1-17) that a bad line 18 follows: the
  // whole image is read before anything is erased.
  const std::string block = Mcs(0x04000000, Pattern(256, 1), false);
  const std::string end = ":00000001FF\n";
  std::string badSum = McsRecordLine(0x00, 0x100, Pattern(16, 2));
  // The checksum is the two hex digits before the newline; "00" replaces them.
  badSum.replace(badSum.size() - 3, 2, "00");
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  // In the page case, 7 records fill 0x00-0x6F, an 8-byte record ends at 0x78, and 16 bytes from
  // 0x78 would end at 0x88, across the page boundary at 0x80.
  const std::vector<Case> cases = {
      {"no end record", Mcs(0x04000000, Pattern(64, 3), false), "ERROR: MCS image has no end-of-file record\n"},
      {"data before the first address record", data16 + McsLinearAddress(0x04000000) + data16 + end,
       "ERROR: data record before the first extended linear address record\n"},
      {"no block", end, "ERROR: MCS image holds no block\n"},
      {"segment address", McsLinearAddress(0x04000000) + McsRecordLine(0x02, 0, {0x10, 0x00}) + data16 + end,
       "ERROR: extended segment address records are not supported\n"},
      {"gap inside a block", McsLinearAddress(0x04000000) + data16 + McsRecordLine(0x00, 0x20, Pattern(16, 0)) + end,
       "Address is not contiguous ! \n"},
      {"record across a page", Mcs(0x04000000, Pattern(112, 1), false) + McsRecordLine(0x00, 0x70, Pattern(8, 1)) +
           McsRecordLine(0x00, 0x78, Pattern(16, 1)) + end,
       "ERROR: data record at 0x04000078 crosses a page boundary\n"},
      {"record longer than 16 bytes", McsLinearAddress(0x04000000) + McsRecordLine(0x00, 0, Pattern(17, 0)) + end,
       "ERROR: MCS image line 2 holds 17 data bytes, more than 16\n"},
      {"line without a colon", McsLinearAddress(0x04000000) + "10000000\n" + end,
       "ERROR: MCS image line 2 does not begin with ':'\n"},
      {"address record with an offset", McsRecordLine(0x04, 0x10, {0x04, 0x00}) + data16 + end,
       "ERROR: MCS image line 1 is not an extended linear address record of 2 bytes at offset 0\n"},
      {"byte count above the data", block + ":10010000AABBCCDDE1\n" + end,
       "ERROR: MCS image line 18 holds 8 data digits for a byte count of 16\n"},
      {"line cut after the byte count", block + ":10\n" + end, "ERROR: MCS image line 18 is too short for a record\n"},
      {"data digit that is not hexadecimal", block + ":100100000G" + std::string(30, '0') + "00\n" + end,
       "ERROR: MCS image line 18 has a character that is not a hexadecimal digit at column 11\n"},
      {"checksum", block + badSum + end, "ERROR: MCS image line 18 has checksum 0x00, the record's bytes need 0x"},
      {"carriage return", block + McsRecordLine(0x00, 0x100, Pattern(16, 2)).insert(43, "\r") + end,
       "ERROR: MCS image line 18 ends in CR LF\n"},
  };
  // The golden guard is off, so only the image's own faults can refuse it.
  XilinxFlasher flasher = Flasher(0, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    // An unchanged opcode count shows that nothing was sent to the flash for a refused image.
    const size_t before = Device(0).Opcodes().size();
    EXPECT_EQ(Out([&] { return flasher.Flash(File(c.text), 0, false); }, &out), -22);
    EXPECT_THAT(out, testing::HasSubstr(c.message));
    EXPECT_EQ(Device(0).Opcodes().size(), before);
  }
}

TEST_F(XilinxFlasherTest, RangeEraseChecksAlignmentAndTheGoldenRange) {
  XilinxFlasher flasher = Flasher();
  std::string out;
  // Offsets must be multiples of 4096: 0x4000800 returns -1 before anything is printed.
  EXPECT_EQ(Out([&] { return flasher.Erase(0, 0x4000800, 0x1000); }, &out), -1);
  EXPECT_EQ(out, "ERROR: flash erase offset 0_04000800 not aligned on page size (4096 bytes)\n");
  EXPECT_EQ(Out([&] { return flasher.Erase(0, 0x4000000, 0x100); }, &out), -1);
  EXPECT_EQ(out, "ERROR: flash erase size 0_00000100 not aligned on page size (4096 bytes)\n");
  // The range is printed first; the golden overlap then returns -22.
  EXPECT_EQ(Out([&] { return flasher.Erase(0, 0x3FFF000, 0x2000); }, &out), -22);
  EXPECT_EQ(out, "INFO: erase range 0x3fff000 to 0x4001000\n"
                 "ERROR: range to erase 0x3fff000-0x4001000 overlaps with golden image range 0x0-0x4000000\n");

  const std::vector<uint8_t> data = Pattern(0x3000, 4);
  Device(0).Load(0x4000000, data);
  EXPECT_EQ(Out([&] { return flasher.Erase(0, 0x4000000, 0x2000); }, &out), 0) << out;
  EXPECT_THAT(out, testing::StartsWith("INFO: erase range 0x4000000 to 0x4002000\n"));
  EXPECT_EQ(Device(0).Contents(0x4000000, 0x2000), std::vector<uint8_t>(0x2000, 0xFF));
  // Erasing 0x2000 bytes leaves the third 4 KiB of the pattern in place.
  EXPECT_EQ(Device(0).Contents(0x4002000, 16), std::vector<uint8_t>(data.begin() + 0x2000, data.begin() + 0x2010));
}

TEST_F(XilinxFlasherTest, RangeMd5) {
  const std::vector<uint8_t> data = Pattern(300, 5);
  Device(1).Load(0x6000000, data);
  XilinxFlasher flasher = Flasher();
  std::string out, digest;
  ASSERT_EQ(Out([&] { return flasher.ComputeMd5(1, 0x6000000, 200, digest); }, &out), 0) << out;
  EXPECT_EQ(digest, Md5(std::vector<uint8_t>(data.begin(), data.begin() + 200)));
  // Length 0 gives the well-known MD5 of empty input.
  ASSERT_EQ(Out([&] { return flasher.ComputeMd5(1, 0x6000000, 0, digest); }, &out), 0);
  EXPECT_EQ(digest, "d41d8cd98f00b204e9800998ecf8427e");
  // An unaligned offset returns -1, as in Erase.
  EXPECT_EQ(Out([&] { return flasher.ComputeMd5(0, 0x10, 128, digest); }, &out), -1);
  EXPECT_EQ(out, "ERROR: flash MD5 offset 0_00000010 not aligned on page size (4096 bytes)\n");
}

TEST_F(XilinxFlasherTest, RangesPastTheEndOfTheFlashAreRefusedBeforeAnythingIsErased) {
  // The software card's flash holds 128 MiB (8 banks); the golden image is
  // at its start.
  const std::vector<uint8_t> golden(16, 0xAB);
  Device(0).Load(0, golden);
  Device(0).Load(0x7FFF000, golden);
  XilinxFlasher flasher = Flasher();
  struct Case {
    uint64_t offset;
    uint64_t size;
    int result;
  };
  // The flash ends at 0x8000000: offsets at or past it, a range ending past it, and one whose end
  // wraps past 2^64 to 0 are refused; 0x7FFF000 + 0x1000 ends exactly at the end and is erased.
  for (const Case& c : std::vector<Case>{{0x100000000, 0x1000, -22},
                                         {0x108000000, 0x1000, -22},
                                         {0x8000000, 0x1000, -22},
                                         {0x7FFF000, 0x2000, -22},
                                         // Offset plus size wraps to 0.
                                         {0x5000000, 0xFFFFFFFFFB000000, -22},
                                         {0x7FFF000, 0x1000, 0}}) {
    SCOPED_TRACE(testing::Message() << std::hex << c.offset << "+" << c.size);
    std::string out;
    EXPECT_EQ(Out([&] { return flasher.Erase(0, c.offset, c.size); }, &out), c.result) << out;
    // A wrapped range would reach offset 0, so the golden bytes there are checked after every
    // case.
    EXPECT_EQ(Device(0).Contents(0, 16), golden);
    if (c.result != 0) {
      EXPECT_THAT(out, testing::HasSubstr(" lies past the end of the flash (0x8000000 bytes)\n"));
      EXPECT_EQ(Device(0).Contents(0x7FFF000, 16), golden);
    }
  }
  // Only the last case, ending exactly at the end of the flash, erased 0x7FFF000.
  EXPECT_EQ(Device(0).Contents(0x7FFF000, 16), std::vector<uint8_t>(16, 0xFF));

  // A digest of a wrapped range would be one of other bytes.
  std::string out, digest;
  EXPECT_EQ(Out([&] { return flasher.ComputeMd5(0, 0x100000000, 16, digest); }, &out), -22);
  EXPECT_THAT(out, testing::HasSubstr("ERROR: range 0x100000000-0x100000010 lies past the end of the flash "
                                      "(0x8000000 bytes)\n"));
  // 0x7FFF000 + 0x1001 ends one byte past the flash.
  EXPECT_EQ(Out([&] { return flasher.ComputeMd5(0, 0x7FFF000, 0x1001, digest); }, &out), -22);
  ASSERT_EQ(Out([&] { return flasher.ComputeMd5(0, 0x7FFF000, 0x1000, digest); }, &out), 0) << out;

  // An image above the flash would land in bank 0, on the golden image.
  XilinxFlasher unguarded = Flasher(0, 0);
  const size_t before = Device(0).Opcodes().size();
  // The guarded flasher also refuses an image placed above the flash.
  EXPECT_EQ(Out([&] { return flasher.Flash(File(Mcs(0x10000000, Pattern(256, 3))), 0, false); }, &out), -22);
  EXPECT_THAT(out, testing::HasSubstr("ERROR: range 0x10000000-0x10000100 lies past the end of the flash "
                                      "(0x8000000 bytes)\n"));
  // 0x07FFFF80 + 256 = 0x08000080 runs 128 bytes past the end, so even the unguarded flasher
  // refuses it.
  EXPECT_EQ(Out([&] { return unguarded.Flash(File(Mcs(0x07FFFF80, Pattern(256, 3))), 0, false); }, &out), -22);
  // No erase or quad program opcode was sent after the refusals.
  for (uint8_t op : std::vector<uint8_t>(Device(0).Opcodes().begin() + static_cast<long>(before),
                                         Device(0).Opcodes().end())) {
    EXPECT_NE(op, 0x20);
    EXPECT_NE(op, 0x32);
  }
  EXPECT_EQ(Device(0).Contents(0, 16), golden);
}

TEST_F(XilinxFlasherTest, BlocksInAnyAddressOrderAreErasedBeforeTheyAreProgrammed) {
  const std::vector<uint8_t> high = Pattern(16, 1);
  const std::vector<uint8_t> low = Pattern(16, 2);
  // Programming only clears bits, so these 0x55 bytes would corrupt the image unless the blocks
  // are erased first.
  Device(0).Load(0x04000000, std::vector<uint8_t>(16, 0x55));
  Device(0).Load(0x04100000, std::vector<uint8_t>(16, 0x55));
  XilinxFlasher flasher = Flasher();
  std::string out;
  ASSERT_EQ(Out([&] { return flasher.Flash(File(Mcs(0x04100000, high, false) + Mcs(0x04000000, low)), 0, false); },
                &out),
            0)
      << out;
  // The program range spans both blocks, from the lowest start to the highest end.
  EXPECT_THAT(out, testing::HasSubstr("INFO: program range 0x04000000 to 0x04100010\n"));
  EXPECT_EQ(Device(0).Contents(0x04100000, 16), high);
  EXPECT_EQ(Device(0).Contents(0x04000000, 16), low);
  // Two blocks of one subsector, the higher first: erased once, both kept.
  const std::vector<uint8_t> third = Pattern(16, 3);
  const size_t sent = Device(0).Opcodes().size();
  ASSERT_EQ(Out([&] { return flasher.Flash(File(Mcs(0x04000100, third, false) + Mcs(0x04000000, low)), 0, false); },
                &out),
            0)
      << out;
  // 0x04000100 and 0x04000000 share the subsector at 0x04000000: one 0x20 erase, sent before
  // either block is programmed.
  EXPECT_EQ(std::count(Device(0).Opcodes().begin() + static_cast<long>(sent), Device(0).Opcodes().end(), 0x20), 1);
  EXPECT_EQ(Device(0).Contents(0x04000100, 16), third);
  EXPECT_EQ(Device(0).Contents(0x04000000, 16), low);
  // Bytes written twice would hold the AND of both: refused untouched.
  const size_t before = Device(0).Opcodes().size();
  // The 32 bytes at 0x04000100 end at 0x04000120, so the block at 0x04000110 overlaps their last
  // 16 bytes.
  const std::string twice = Mcs(0x04000100, Pattern(32, 4), false) + Mcs(0x04000000, Pattern(16, 5), false) +
                            Mcs(0x04000110, Pattern(16, 6));
  EXPECT_EQ(Out([&] { return flasher.Flash(File(twice), 0, false); }, &out), -22);
  EXPECT_THAT(out, testing::HasSubstr("ERROR: MCS image blocks 0x04000100-0x04000120 and 0x04000110-0x04000120 "
                                      "overlap\n"));
  EXPECT_EQ(Device(0).Opcodes().size(), before);
}

TEST_F(XilinxFlasherTest, ImagesMeetingTheGoldenRangeAtAnEdgeAreProgrammed) {
  struct Case {
    uint64_t goldenStart;
    uint64_t goldenSize;
    uint32_t image;   // 4 KiB of image from here
    int result;
  };
  // Below: the golden range at the flash's start; above: one that follows
  // the image.
  for (const Case& c : std::vector<Case>{{0, 0x4000000, 0x4000000, 0},
                                         {0, 0x4000000, 0x3FFF000, -22},
                                         {0x4001000, 0x1000000, 0x4000000, 0},
                                         {0x4001000, 0x1000000, 0x4000080, -22}}) {
    SCOPED_TRACE(testing::Message() << std::hex << c.image);
    const std::vector<uint8_t> data = Pattern(4096, static_cast<uint8_t>(c.image >> 4));
    XilinxFlasher flasher = Flasher(c.goldenStart, c.goldenSize);
    std::string out;
    EXPECT_EQ(Out([&] { return flasher.Flash(File(Mcs(c.image, data)), 0, false); }, &out), c.result) << out;
    if (c.result == 0) {
      EXPECT_EQ(Device(0).Contents(c.image, data.size()), data);
    } else {
      EXPECT_THAT(out, testing::HasSubstr(" overlaps with golden image range "));
    }
  }
}

TEST_F(XilinxFlasherTest, OnlyFlashesZeroAndOneCanBeAddressed) {
  Device(0).Load(0x4000000, Pattern(16, 1));
  Device(1).Load(0x4000000, Pattern(16, 2));
  XilinxFlasher flasher = Flasher();
  std::string out, digest;
  // Index 2 and -1 return -1 silently, and neither device receives any opcode.
  for (int index : {2, -1}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(Out([&] { return flasher.Erase(index, 0x4000000, 0x1000); }, &out), -1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(Out([&] { return flasher.ComputeMd5(index, 0x4000000, 16, digest); }, &out), -1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(Out([&] { return flasher.Flash(File(Mcs(0x04000000, Pattern(16, 3))), index, false); }, &out), -1);
  }
  EXPECT_TRUE(Device(0).Opcodes().empty());
  EXPECT_TRUE(Device(1).Opcodes().empty());
  EXPECT_EQ(Device(0).Contents(0x4000000, 16), Pattern(16, 1));
  EXPECT_EQ(Device(1).Contents(0x4000000, 16), Pattern(16, 2));
}

TEST_F(XilinxFlasherTest, IdentificationAndBanks) {
  struct Case {
    uint8_t capacity;
    bool ok;
    int banks;
    std::string message;
  };
  // Capacity bytes map to bank counts; 0x1A prints the sector message, and 0xFF fails
  // identification with only the idcode message.
  for (const Case& c : std::vector<Case>{{0x17, true, 1, ""},
                                         {0x19, true, 2, ""},
                                         {0x20, true, 4, ""},
                                         {0x22, true, 16, ""},
                                         {0x1A, false, 0, "ERROR: Unrecognized sector field! Exiting...\n"},
                                         {0xFF, false, 0, ""}}) {
    SCOPED_TRACE(int(c.capacity));
    Device(0).SetId(SimSpiNor::kMicron, 0xBA, c.capacity);
    auto driver = Driver();
    std::string out;
    EXPECT_EQ(Out([&] { return driver->prepareXSpi(); }, &out), c.ok);
    EXPECT_EQ(out, c.ok ? "" : c.message + "Exiting now, as could not get correct idcode\n");
    // A failed identification leaves 0 banks.
    EXPECT_EQ(driver->BankCount(), c.banks);
  }

  Device(0).SetId(SimSpiNor::kMicron, 0xBA, 0x19);
  auto driver = Driver();
  std::string out;
  // Before prepareXSpi no banks are known, so every address is refused.
  EXPECT_FALSE(Out([&] { return driver->setSector(0); }, &out));
  EXPECT_EQ(out, "ERROR: Invalid sector encountered\nERROR: Bad address 0x0\n");
  ASSERT_TRUE(Out([&] { return driver->prepareXSpi(); }, &out));
  // Banks are 16 MiB: 0x00FFFFFF is the last byte of bank 0, 0x01000000 selects bank 1, and
  // 0x02000000 is bank 2, past the 2 banks of capacity 0x19.
  EXPECT_TRUE(driver->setSector(0x00FFFFFF));
  EXPECT_EQ(driver->SelectedBank(), 0);
  EXPECT_EQ(Device(0).Opcodes().back(), 0xC5);   // the first selection writes even bank 0
  const size_t before = Device(0).Opcodes().size();
  EXPECT_TRUE(driver->setSector(0x00000010));
  EXPECT_EQ(Device(0).Opcodes().size(), before);   // already selected: nothing sent
  EXPECT_TRUE(driver->setSector(0x01000000));
  EXPECT_EQ(Device(0).ExtendedAddress(), 1);
  EXPECT_FALSE(Out([&] { return driver->setSector(0x02000000); }, &out));
  EXPECT_EQ(out, "ERROR: Invalid sector encountered\nERROR: Bad address 0x2000000\n");

  // The vendor picks the page program opcode.
  Device(0).SetId(SimSpiNor::kMacronix, 0x20, 0x19);
  ASSERT_TRUE(Out([&] { return driver->getFlashId(); }, &out));
  // FlashVendor is static and reflects the last identification, here the Macronix ID read by
  // getFlashId.
  EXPECT_EQ(XSPI_Flasher::FlashVendor(), 0xC2);
  EXPECT_TRUE(driver->writePage(0x00001000));
  EXPECT_EQ(Device(0).Opcodes().back(), 0x02);
}

// Counts the bytes a transaction clocks out (transmit data writes).
class CountingWindow : public veva::FlashWindow {
 public:
  explicit CountingWindow(veva::FlashWindow* inner) : m_inner(inner) {}
  uint32_t FlashRegRead(uint32_t offset) override { return m_inner->FlashRegRead(offset); }
  void FlashRegWrite(uint32_t offset, uint32_t value) override {
    // Register 0x68 takes transmit data, so each write is one clocked byte.
    if (offset == 0x68) ++clocked;
    m_inner->FlashRegWrite(offset, value);
  }
  unsigned clocked = 0;

 private:
  veva::FlashWindow* m_inner;
};

TEST_F(XilinxFlasherTest, PageReadLengthFollowsTheOpcode) {
  CountingWindow window(m_board.get());
  // A validate-only driver over the counting window.
  XSPI_Flasher driver(&window, true);
  std::string out;
  ASSERT_TRUE(Out([&] { return driver.prepareXSpi(); }, &out));
  ASSERT_TRUE(driver.setSector(0x04000000));
  const std::vector<uint8_t> page = Pattern(128, 11);
  Device(0).Load(0x04000080, page);
  struct Case {
    uint8_t opcode;
    unsigned bytes;
  };
  // Each length is 128 data bytes plus the opcode's header, e.g. 0x03 sends an opcode and 3
  // address bytes: 128 + 4 = 132.
  for (const Case& c : std::vector<Case>{{0xFF, 136}, {0x03, 132}, {0xBB, 134}, {0xEB, 137}, {0x6C, 136}}) {
    window.clocked = 0;
    ASSERT_TRUE(driver.readPage(0x04000080, c.opcode));
    // One status poll (2 bytes) comes before the read.
    EXPECT_EQ(window.clocked, 2 + c.bytes) << std::hex << int(c.opcode);
  }
  ASSERT_TRUE(driver.readPage(0x04000080));
  // The default opcode's header is 8 bytes, so the page data starts at ReceiveBuffer() + 8.
  EXPECT_EQ(std::vector<uint8_t>(driver.ReceiveBuffer() + 8, driver.ReceiveBuffer() + 136), page);
}

TEST_F(XilinxFlasherTest, BulkEraseAndRegisterWrites) {
  auto driver = Driver();
  std::string out;
  ASSERT_TRUE(Out([&] { return driver->prepareXSpi(); }, &out));
  Device(0).Load(0x07000000, Pattern(64, 12));
  ASSERT_TRUE(driver->bulkErase());
  EXPECT_EQ(Device(0).Opcodes().back(), 0xC7);
  EXPECT_TRUE(driver->isFlashReady());
  EXPECT_EQ(Device(0).Contents(0x07000000, 64), std::vector<uint8_t>(64, 0xFF));

  // With a count of 1 only the low byte 0x02 of 0x0102 is written, giving extended address 2.
  ASSERT_TRUE(driver->writeRegister(0xC5, 0x0102, 1));
  EXPECT_EQ(Device(0).ExtendedAddress(), 2);
  // A count above 2 trips the count <= 2 check after printing an error.
  const std::string printed = veva_test::ExpectVevaError([&] { (void)driver->writeRegister(0xC5, 0, 3); },
                                                         "src/host/veva/veva_xilinx_flasher", "count <= 2 -- ");
  EXPECT_EQ(printed, "ERROR: Setting more than 2 bytes\n");
}

TEST_F(XilinxFlasherTest, SecondFlashUsesItsOwnBank) {
  const std::vector<uint8_t> first = Pattern(256, 6);
  const std::vector<uint8_t> second = Pattern(256, 7);
  std::istringstream a(Mcs(0x05000000, first));
  std::istringstream b(Mcs(0x05000000, second));
  auto driver = Driver();
  std::string out;
  ASSERT_EQ(Out([&] { return driver->xclUpgradeFirmware2(a, b); }, &out), 0) << out;
  EXPECT_EQ(Device(0).Contents(0x05000000, 256), first);
  EXPECT_EQ(Device(1).Contents(0x05000000, 256), second);
  EXPECT_EQ(Device(1).Contents(0x00000000, 256), std::vector<uint8_t>(256, 0xFF));
  // 0x05000000 / 16 MiB = 5: the second device keeps bank 5 selected, and its bank 0 stays erased.
  EXPECT_EQ(Device(1).ExtendedAddress(), 5);
}

TEST_F(XilinxFlasherTest, GuardPage) {
  auto driver = Driver();
  std::string out;
  ASSERT_TRUE(Out([&] { return driver->prepareXSpi(); }, &out));
  // Zeros can only be cleared back to 0xFF by an erase, so an all-0xFF sector around the guard
  // shows the sector was erased.
  Device(0).Load(0x04001000, std::vector<uint8_t>(4096, 0));
  ASSERT_TRUE(driver->writeBitstreamGuard(0x04001000));
  const std::vector<uint8_t> sector = Device(0).Contents(0x04001000, 4096);
  const std::vector<uint8_t> guard = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0xBB, 0x11, 0x22, 0x00, 0x44,
                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0x99, 0x55, 0x66,
                                      0x20, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x30, 0x02, 0x20, 0x01,
                                      0x40, 0x00, 0x00, 0x02, 0x20, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00};
  // The guard's 48 bytes start at byte 128 of the sector; everything else reads 0xFF.
  EXPECT_EQ(std::vector<uint8_t>(sector.begin(), sector.begin() + 128), std::vector<uint8_t>(128, 0xFF));
  EXPECT_EQ(std::vector<uint8_t>(sector.begin() + 128, sector.begin() + 176), guard);
  EXPECT_TRUE(std::all_of(sector.begin() + 176, sector.end(), [](uint8_t b) { return b == 0xFF; }));
}

TEST_F(XilinxFlasherTest, SelfTestLeavesNoTestModeBehind) {
  auto tested = Driver(true);
  std::string out;
  ASSERT_EQ(Out([&] { return tested->xclTestXSpi(0); }, &out), 0) << out;
  EXPECT_THAT(out, testing::HasSubstr("Testing id code \n"));
  EXPECT_THAT(out, testing::HasSubstr("\nid code successful (please verify the idcode output too\n"));
  EXPECT_THAT(out, testing::HasSubstr("Control/Status "));
  EXPECT_THAT(out, testing::HasSubstr("Done reading sector: 3\n"));
  // The self test must end with test mode off, so later programs really program.
  EXPECT_FALSE(tested->TestMode());
  // The self test leaves bytes 2, 3, 4 and 5 at 0x02000000.
  EXPECT_EQ(Device(0).Contents(0x02000000, 4), (std::vector<uint8_t>{2, 3, 4, 5}));

  // A later program really programs, on this object and on a new one.
  const std::vector<uint8_t> data = Pattern(384, 8);
  std::istringstream image(Mcs(0x04000000, data));
  auto driver = Driver();
  ASSERT_EQ(Out([&] { return driver->xclUpgradeFirmwareXSpi(image, 0); }, &out), 0) << out;
  // "Control/Status" appears only in self-test output, so this program ran without it.
  EXPECT_THAT(out, testing::Not(testing::HasSubstr("Control/Status")));
  EXPECT_EQ(Device(0).Contents(0x04000000, data.size()), data);
  XilinxFlasher flasher = Flasher();
  const std::vector<uint8_t> more = Pattern(128, 9);
  ASSERT_EQ(Out([&] { return flasher.Flash(File(Mcs(0x04100000, more)), 0, false); }, &out), 0) << out;
  EXPECT_EQ(Device(0).Contents(0x04100000, more.size()), more);
}

TEST_F(XilinxFlasherTest, SelfTestFailuresAreErrors) {
  Device(0).SetId(SimSpiNor::kMicron, 0xBA, 0xFF);
  std::string out;
  // A failed identification makes the self test return -95.
  EXPECT_EQ(Out([&] { return Driver()->xclTestXSpi(0); }, &out), -95);
  EXPECT_THAT(out, testing::HasSubstr("Exiting now, as could not get correct idcode\n"));

  // An error raised by the core after identification.
  Device(0).SetId(SimSpiNor::kMicron, 0xBA, 0x21);
  // The core raises its error after 600 status reads, after identification has succeeded, giving
  // -6.
  m_board->Qspi().FailErrorAfterStatusReads(600);
  EXPECT_EQ(Out([&] { return Driver()->xclTestXSpi(0); }, &out), -6) << out;
  EXPECT_THAT(out, testing::HasSubstr("id code successful"));
}

// Refuses the n-th command of one opcode: the opcode never reaches the
// core, and the status read that follows it shows the core's error bit.
class RefusingWindow : public veva::FlashWindow {
 public:
  RefusingWindow(veva::FlashWindow* inner, uint8_t opcode, unsigned nth) : m_inner(inner), m_opcode(opcode), m_nth(nth) {}
  uint32_t FlashRegRead(uint32_t offset) override {
    const uint32_t value = m_inner->FlashRegRead(offset);
    // Only the status register 0x64 read right after a refused command carries 0x400, and only
    // once.
    if (offset != 0x64 || !m_error) return value;
    m_error = false;
    return value | 0x400;
  }
  void FlashRegWrite(uint32_t offset, uint32_t value) override {
    // Writing 3 to 0x70 deselects; the next write to 0x68 carries a command's opcode.
    if (offset == 0x70 && value == 0x3) m_opcodeNext = true;   // deselected: a command starts next
    if (offset == 0x68 && m_opcodeNext) {
      m_opcodeNext = false;
      // Only opcodes that match are counted; the nth is swallowed and never reaches the core.
      if (value == m_opcode && ++m_seen == m_nth) {
        m_error = true;
        return;
      }
    }
    m_inner->FlashRegWrite(offset, value);
  }

 private:
  veva::FlashWindow* m_inner;
  uint8_t m_opcode;
  unsigned m_nth;
  unsigned m_seen = 0;
  // True from the start, so the very first transmit write counts as an opcode.
  bool m_opcodeNext = true;
  bool m_error = false;
};

TEST_F(XilinxFlasherTest, SelfTestFailsOnEveryCommandThatFails) {
  struct Case {
    const char* what;
    uint8_t opcode;
    unsigned nth;
  };
  // The flag status register is read twice among the register reads, then
  // before each test erase.
  for (const Case& c : std::vector<Case>{{"no-data command", 0xE9, 1},
                                         {"flag status read before the first erase", 0x70, 3},
                                         {"flag status read before the second erase", 0x70, 4}}) {
    SCOPED_TRACE(c.what);
    RefusingWindow window(m_board.get(), c.opcode, c.nth);
    XSPI_Flasher driver(&window, false);
    std::string out;
    // Each refused command must fail the self test with -6 before sector reading completes.
    EXPECT_EQ(Out([&] { return driver.xclTestXSpi(0); }, &out), -6);
    EXPECT_THAT(out, testing::HasSubstr("Write command caused created error\n"));
    EXPECT_THAT(out, testing::Not(testing::HasSubstr("Done reading sector")));
  }
}

TEST_F(XilinxFlasherTest, AFailureThrownBelowTheFlasherEndsTheOperationWithAnError) {
  struct FailingWindow : veva::FlashWindow {
    uint32_t FlashRegRead(uint32_t) override { throw std::runtime_error("flash window unreachable"); }
    void FlashRegWrite(uint32_t, uint32_t) override {}
  } window;
  XilinxFlasher flasher(&window, 0, kGolden);
  const std::string path = File(Mcs(0x04000000, Pattern(128, 1)));
  std::string out, digest;
  const std::string failed = "ERROR: flash operation failed: flash window unreachable\n";
  // An exception from the window is caught: each call returns -1 with "flash operation failed" and
  // the exception text.
  EXPECT_EQ(Out([&] { return flasher.Flash(path, 0, false); }, &out), -1);
  EXPECT_THAT(out, testing::EndsWith(failed));
  EXPECT_EQ(Out([&] { return flasher.Erase(0, 0x4000000, 0x1000); }, &out), -1);
  EXPECT_THAT(out, testing::EndsWith(failed));
  EXPECT_EQ(Out([&] { return flasher.ComputeMd5(0, 0x4000000, 128, digest); }, &out), -1);
  // ComputeMd5 prints nothing before the failure, while Flash and Erase may print first.
  EXPECT_EQ(out, failed);
}

TEST_F(XilinxFlasherTest, WaitsEndAtTheirBudget) {
  // Each pause of a wait stands for a second, so a 30 s budget is a few
  // dozen polls.
  m_time->OnSleep([this](uint64_t) { m_time->Advance(1000000); });
  // The device stays busy forever: Flash ends with -22 and the chain of ready and idcode messages.
  Device(0).FailStuckBusy();
  XilinxFlasher flasher = Flasher(0, 0);
  const std::string path = File(Mcs(0x04000000, Pattern(128, 10)));
  std::string out;
  EXPECT_EQ(Out([&] { return flasher.Flash(path, 0, false); }, &out), -22);
  EXPECT_THAT(out, testing::HasSubstr("Unable to get Flash Ready\nUnable to get flash ready \n"
                                      "Exiting now, as could not get correct idcode\nERROR: Unable to prepare the XSpi\n"));

  // A transmit FIFO that never drains makes prepareXSpi fail.
  m_board->Qspi().FailStuckTransmit();
  auto driver = Driver();
  EXPECT_FALSE(Out([&] { return driver->prepareXSpi(); }, &out));
  EXPECT_THAT(out, testing::HasSubstr("ERROR: Flash transmit FIFO did not drain\n"));
}

TEST_F(XilinxFlasherTest, FlasherArguments) {
  std::string out;
  EXPECT_THAT(veva_test::CaptureVevaError([] { XilinxFlasher f(nullptr, 0, kGolden); }, &out),
              testing::StrEq("Assertion failed in src/host/veva/veva_xilinx_flasher line 1939 -- m_board -- "));
  XilinxFlasher flasher = Flasher();
  const std::string missing = m_tmp.file("missing.mcs");
  EXPECT_EQ(Out([&] { return flasher.Flash(missing, 0, false); }, &out), -1);
  // A missing image returns -1 with the system error text.
  EXPECT_EQ(out, "ERROR: file " + missing + " can't be opened, No such file or directory\n");
  EXPECT_EQ(Out([&] { return flasher.Flash(File(Mcs(0x04000000, Pattern(16, 1))), 2, false); }, &out), -1);
  // A bad flash index returns -1 silently, as in OnlyFlashesZeroAndOneCanBeAddressed.
  EXPECT_EQ(out, "");
}

}  // namespace
