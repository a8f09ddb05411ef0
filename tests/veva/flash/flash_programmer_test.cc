// The parallel-NOR configuration-flash programmer over the software card's
// flash model: programming, validation, retries, the transcript and the
// waits' budgets.
#include "veva/flash/flash_programmer.h"

#include <fstream>
#include <memory>
#include <sstream>

#include "support/test_support.h"
#include "veva/flash/mcs_image_support.h"
#include "veva/sim_board/sim_board.h"
#include "veva/sim_board/sim_nor_flash.h"
#include "veva/veva_test_support.h"
#include "veva/core/veva_time.h"

namespace {

using veva::FlashProgrammer;
using veva::SimNorFlash;
using veva_test::ExpectVevaError;

// The source name that ExpectVevaError checks the programmer's errors against.
const std::string kProgrammerFile = "src/host/veva/flash_programmer";

// Byte i of every test image; the value wraps modulo 256, e.g. i = 37 gives 262 - 256 = 6.
uint8_t PatternByte(size_t i) { return static_cast<uint8_t>(i * 7 + 3); }

// An MCS text of `bytes` bytes of PatternByte, 16 bytes a record, with an
// extended linear address record every 64 KiB.
std::string McsText(size_t bytes) {
  std::string text;
  for (size_t at = 0; at < bytes; at += 16) {
    // Each 64 KiB opens with its linear address record, and the record offset is the low 16 bits
    // of at, so byte 0x10010 is written as offset 0x0010 after the record for 0x10000; a size that
    // is not a multiple of 16 rounds up to a whole record.
    if (at % 0x10000 == 0) text += veva_test::McsLinearAddress(static_cast<uint32_t>(at));
    std::vector<uint8_t> data(16);
    for (size_t i = 0; i < 16; ++i) data[i] = PatternByte(at + i);
    text += veva_test::McsRecordLine(0x00, static_cast<uint16_t>(at & 0xFFFF), data);
  }
  return text + veva_test::kMcsEnd;
}

class FlashProgrammerTest : public veva_test::HardwareLayerTest {
 protected:
  // Each test gets a fresh board with a SimNorFlash built with 4 at SimNorFlash::kBase on its
  // card, so the programmer's accesses reach m_nor.
  void SetUp() override {
    HardwareLayerTest::SetUp();
    m_board = std::make_unique<veva::SimBoard>(3, 0, veva::kInitHardwareMode);
    m_nor = std::make_shared<SimNorFlash>(4);
    m_board->Card().AddRegion(SimNorFlash::kBase, SimNorFlash::kSize, m_nor);
  }
  // Writes McsText(bytes) to a temporary file named after its size and returns the path.
  std::string Image(size_t bytes) {
    const std::string path = m_tmp.file("image" + std::to_string(bytes) + ".mcs");
    std::ofstream(path) << McsText(bytes);
    return path;
  }
  // Runs f with both output streams captured.
  template <typename F>
  auto Captured(F f, std::string* out, std::string* err) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Both streams are read only after f returns, stdout first.
    auto result = f();
    *out = testing::internal::GetCapturedStdout();
    *err = testing::internal::GetCapturedStderr();
    return result;
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The next search starts one past each hit, so overlapping matches count: "aa" occurs twice in
    // "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  runfold_test::TempDir m_tmp;
  std::unique_ptr<veva::SimBoard> m_board;
  std::shared_ptr<SimNorFlash> m_nor;
};

TEST_F(FlashProgrammerTest, ProgramsAndValidatesAnImageOfTwoBlocks) {
  // At 1024 bytes a region, 300 KiB is 300 regions; at 256 regions a block, that takes 2 blocks.
  const std::string path = Image(300 * 1024);
  FlashProgrammer programmer(m_board.get(), FlashProgrammer::kUnlimitedBlocks, true);
  std::string out, err;
  ASSERT_TRUE(Captured([&] { return programmer.Program(path); }, &out, &err)) << out << err;
  EXPECT_EQ(programmer.NumBlocks(), 2u);
  EXPECT_EQ(programmer.NumRegions(), 300u);
  EXPECT_THAT(out, testing::StartsWith("Programming 2 block(s) (300 regions) in flash memory\n\n0%   10   20"));
  EXPECT_EQ(err, "");

  // Reads 4 × 256 KiB back; every byte past the 300 KiB image must still be the erased value 0xFF.
  const std::vector<uint8_t> flash = m_nor->Contents(0, 4 * 256 * 1024);
  for (size_t i = 0; i < flash.size(); ++i) {
    const uint8_t expected = i < 300 * 1024 ? PatternByte(i) : 0xFF;
    if (flash[i] != expected) {
      ADD_FAILURE() << "byte " << i << " is " << int(flash[i]) << ", expected " << int(expected);
      // Stops at the first mismatch so a bad run reports one line.
      break;
    }
  }
  // Blocks are opened at regions 0 and 256 and closed after 255 and 299.
  EXPECT_EQ(m_nor->Events(), (std::vector<std::string>{"unlock 0", "erase 0", "unlock 0", "lock 0", "unlock 1",
                                                       "erase 1", "unlock 1", "lock 1"}));
  EXPECT_TRUE(m_nor->Locked(0));
  EXPECT_TRUE(m_nor->Locked(1));
  EXPECT_EQ(m_nor->ReadConfiguration(), 0xBFCFu);

  ASSERT_TRUE(Captured([&] { return programmer.Validate(path); }, &out, &err));
  EXPECT_THAT(out, testing::StartsWith("Number of regions to validate: 300\n"));
  programmer.Reset();
  EXPECT_EQ(m_nor->ReadConfiguration(), 0x3FCFu);
}

TEST_F(FlashProgrammerTest, ABlockCountLimitsProgrammingAndValidation) {
  const std::string path = Image(300 * 1024);
  // A limit of one block programs only regions 0 to 255, the first 256 KiB.
  FlashProgrammer one(m_board.get(), 1, false);
  std::string out, err;
  ASSERT_TRUE(Captured([&] { return one.Program(path); }, &out, &err));
  EXPECT_EQ(one.NumRegions(), 256u);
  EXPECT_EQ(m_nor->Events(), (std::vector<std::string>{"unlock 0", "erase 0", "unlock 0", "lock 0"}));
  // From 256 KiB on, the flash keeps 0xFF, while the byte just before holds the pattern.
  EXPECT_EQ(m_nor->Contents(256 * 1024, 16), std::vector<uint8_t>(16, 0xFF));
  EXPECT_EQ(m_nor->Contents(256 * 1024 - 1, 1)[0], PatternByte(256 * 1024 - 1));
  ASSERT_TRUE(Captured([&] { return one.Validate(path); }, &out, &err));

  FlashProgrammer two(m_board.get(), 2, false);
  // Refused: two blocks of 256 regions make 512, past the image's 300, although the unlimited
  // programmer gives the same image 2 blocks.
  ExpectVevaError([&] { (void)two.Program(path); }, kProgrammerFile, "Block count 2 goes past the image's 300 region(s)");
}

TEST_F(FlashProgrammerTest, AFlippedWordFailsValidation) {
  // 4 KiB makes 4 regions, enough to include region 2.
  const std::string path = Image(4 * 1024);
  FlashProgrammer programmer(m_board.get(), FlashProgrammer::kUnlimitedBlocks, false);
  std::string out, err;
  ASSERT_TRUE(Captured([&] { return programmer.Program(path); }, &out, &err));
  // Region 2, word 5: flash words 2 * 512 + 10 and + 11.
  const uint32_t word = 2 * 512 + 2 * 5;
  // Flash word w lies at byte 2w, here 2 × 1034 = 2068 = 2 × 1024 + 5 × 4, the same byte as at
  // below; xor 0x01 flips bit 0 of the low byte.
  const std::vector<uint8_t> bytes = m_nor->Contents(2 * word, 2);
  m_nor->SetWord(word, static_cast<uint16_t>((bytes[0] ^ 0x01) | (bytes[1] << 8)));
  const auto at = 2 * 1024 + 5 * 4;
  // The expected 32-bit word is the four image bytes, low byte first; the top byte is cast before
  // << 24 so that a byte of 0x80 or more does not shift into int's sign bit.
  const uint32_t expected = PatternByte(at) | PatternByte(at + 1) << 8 | PatternByte(at + 2) << 16 |
                            static_cast<uint32_t>(PatternByte(at + 3)) << 24;
  char report[256];
  std::snprintf(report, sizeof report,
                "ERROR: Validation failed in programming region 2, word 5\n"
                "       Expected: %X\n"
                "       Got     : %X\n"
                "\n"
                "Reexecute this program and try again\n",
                expected, expected ^ 1u);
  EXPECT_FALSE(Captured([&] { return programmer.Validate(path); }, &out, &err));
  EXPECT_THAT(out, testing::HasSubstr(report));
  // The single bad word yields exactly one ERROR line.
  EXPECT_EQ(Count(out, "ERROR:"), 1u);
}

TEST_F(FlashProgrammerTest, EraseFailuresAreRetriedThenFatal) {
  const std::string path = Image(1024);
  // The first two erases fail with kEraseError, and the third attempt succeeds.
  m_nor->FailErases(2, SimNorFlash::kEraseError);
  FlashProgrammer retried(m_board.get(), FlashProgrammer::kUnlimitedBlocks, false);
  std::string out, err;
  ASSERT_TRUE(Captured([&] { return retried.Program(path); }, &out, &err));
  // Erase warnings go to stderr, while program warnings in the next test go to stdout.
  EXPECT_EQ(Count(err, "\nWARNING: A problem occurred while erasing block 0x00000000  status register is 0x00A0\n"
                       "         Retrying erase\n"),
            2u);
  // Each retry redraws the progress bar.
  EXPECT_EQ(Count(out, "0%   10   20"), 3u);   // the first bar and two redraws
  EXPECT_EQ(m_nor->Contents(0, 4), (std::vector<uint8_t>{PatternByte(0), PatternByte(1), PatternByte(2), PatternByte(3)}));

  m_nor->FailErases(10, SimNorFlash::kEraseError);
  FlashProgrammer failed(m_board.get(), FlashProgrammer::kUnlimitedBlocks, false);
  EXPECT_FALSE(Captured([&] { return failed.Program(path); }, &out, &err));
  EXPECT_EQ(Count(err, "Retrying erase"), 10u);
  // With all ten erases failing, the retries run out and Program returns false.
  EXPECT_THAT(out, testing::EndsWith("\nFATAL: Could not erase block - aborting\nFATAL: Could not erase block - aborting\n"));
  // The stop flag stays: the programmer does nothing more.
  m_nor->FailErases(0, 0);
  EXPECT_TRUE(Captured([&] { return failed.Program(path); }, &out, &err));
}

TEST_F(FlashProgrammerTest, ProgramFailuresAreRetriedThenFatal) {
  const std::string path = Image(1024);
  // A single program failure; the printed status includes the extra 0x100 bit.
  m_nor->FailPrograms(1, SimNorFlash::kProgramError | 0x100);
  FlashProgrammer retried(m_board.get(), FlashProgrammer::kUnlimitedBlocks, false);
  std::string out, err;
  ASSERT_TRUE(Captured([&] { return retried.Program(path); }, &out, &err));
  EXPECT_EQ(Count(out, "\nWARNING: A problem occurred while programming region 0x00000000 status register is 0x0190\n"
                       "         Retrying write program region\n"),
            1u);
  // The retried region validates, so the retry wrote it correctly.
  ASSERT_TRUE(Captured([&] { return retried.Validate(path); }, &out, &err));

  m_nor->FailPrograms(10, SimNorFlash::kProgramError);
  FlashProgrammer failed(m_board.get(), FlashProgrammer::kUnlimitedBlocks, false);
  EXPECT_FALSE(Captured([&] { return failed.Program(path); }, &out, &err));
  EXPECT_EQ(Count(out, "Retrying write program region"), 10u);
  EXPECT_THAT(out, testing::EndsWith("FATAL: Could not write program region - aborting\n"));
}

TEST_F(FlashProgrammerTest, WaitsEndAtTheirBudget) {
  const std::string path = Image(1024);
  // Under this clock, NowUs measures how long the programmer's waits ran.
  veva::ScopedFakeLayerTime time;

  m_nor->FailNeverReady();
  FlashProgrammer never(m_board.get(), FlashProgrammer::kUnlimitedBlocks, false);
  ExpectVevaError([&] { (void)never.Program(path); }, kProgrammerFile,
                  "Flash at word address 0x00000000 not ready after 10000 ms");
  // The wait gives up between 10,000 ms and 10,002 ms, overshooting its budget by at most 2 ms.
  EXPECT_GE(time.NowUs(), 10000000u);
  EXPECT_LE(time.NowUs(), 10002000u);

  auto busy = std::make_shared<SimNorFlash>(1);
  busy->FailControllerBusy();
  // Swaps in a flash built with 1 that keeps the controller busy, at the same base, so the next
  // programmer meets it.
  ASSERT_TRUE(m_board->Card().RemoveRegion(SimNorFlash::kBase));
  m_board->Card().AddRegion(SimNorFlash::kBase, SimNorFlash::kSize, busy);
  FlashProgrammer stuck(m_board.get(), FlashProgrammer::kUnlimitedBlocks, false);
  const uint64_t before = time.NowUs();
  ExpectVevaError([&] { (void)stuck.Program(path); }, kProgrammerFile, "Flash controller still busy after 1000 ms");
  // The busy wait overshoots its 1000 ms budget by at most 100 µs.
  EXPECT_GE(time.NowUs() - before, 1000000u);
  EXPECT_LE(time.NowUs() - before, 1000100u);
}

TEST_F(FlashProgrammerTest, TranscriptReplaysEveryRegisterAccess) {
  const std::string path = Image(1024);
  const std::string script = m_tmp.file("flash.csh");
  {
    // The programmer goes out of scope before the transcript is read back.
    FlashProgrammer programmer(m_board.get(), FlashProgrammer::kUnlimitedBlocks, false);
    ASSERT_TRUE(programmer.OpenTranscript(script));
    std::string out, err;
    ASSERT_TRUE(Captured([&] { return programmer.Program(path); }, &out, &err));
    ASSERT_TRUE(Captured([&] { return programmer.Validate(path); }, &out, &err));
    programmer.Reset();
  }
  // The stored script of the same 1 KiB program, validate and reset run, which the transcript must
  // match byte for byte.
  const std::string expected =
      runfold_test::ReadFile(std::string(RUNFOLD_SOURCE_DIR) + "/tests/data/veva/flash_program_1k.csh");
  const std::string actual = runfold_test::ReadFile(script);
  EXPECT_EQ(actual, expected);
  // Validation writes one operation line and one read line per image word;
  // programming reads the status twice (erase, region).
  EXPECT_EQ(Count(actual, "vardex_info -w 0x580000") + Count(actual, "vardex_info -w 0x580001"), 256u);
  // 256 = 1024 / 4 validation reads, plus the two status reads.
  EXPECT_EQ(Count(actual, "vardex_info -r 0xC000\n"), 256u + 2u);
}

}  // namespace
