// Byte sources and sinks: read limits, gzip detection, the sink window, write
// failures (a full disk, a closed reader), the multi-part container.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "read_compression/src/DataSink.h"
#include "read_compression/src/DataSource.h"
#include "read_compression/src/ozx_format.h"
#include "read_compression/test_util.h"

namespace read_compression {
namespace {

// Reads are never cut at readLimit. With a limit of 100 and 60-byte reads, the second read still
// returns 60, ends at 120, and only then reports eof.
TEST(FileSource, ReadLimitEndsDataWithoutCuttingReads) {
  test::TempDir dir;
  test::writeFile(dir.file("f"), std::string(1000, 'a'));
  dataSourceFile src;
  ASSERT_TRUE(src.open(dir.file("f").c_str()));
  src.readLimit = 100;
  std::vector<char> buf(60);
  EXPECT_EQ(src.read(buf.data(), 60), 60);
  EXPECT_FALSE(src.eof());
  EXPECT_EQ(src.read(buf.data(), 60), 60);  // crosses the limit whole
  EXPECT_TRUE(src.eof());
  // getSourceSize reports the whole file, not the limit, and asking for it leaves the position at
  // 120.
  EXPECT_EQ(src.getSourceSize(), 1000);
  EXPECT_EQ(src.tello(), 120);  // the size query keeps the position
}

TEST(FileSource, GzipDetectionKeepsThePosition) {
  test::TempDir dir;
  test::writeFile(dir.file("plain"), "@r\nACGT\n+\nIIII\n");
  test::writeFile(dir.file("gz"), test::gzipString("@r\nACGT\n+\nIIII\n"));
  dataSourceFile plain;
  ASSERT_TRUE(plain.open(dir.file("plain").c_str()));
  // The gzip probe must not consume bytes: the first read still returns '@'.
  EXPECT_FALSE(plain.isGZIPPED());
  EXPECT_EQ(plain.tello(), 0);
  char c = 0;
  EXPECT_EQ(plain.read(&c, 1), 1);
  EXPECT_EQ(c, '@');
  dataSourceFile gz;
  ASSERT_TRUE(gz.open(dir.file("gz").c_str()));
  EXPECT_TRUE(gz.isGZIPPED());
  // dataSourceFileGZ returns uncompressed lines, refuses seeking with -1, and reports error code 0
  // after a clean read.
  dataSourceFileGZ viaZlib;
  ASSERT_TRUE(viaZlib.open(dir.file("gz").c_str()));
  EXPECT_TRUE(viaZlib.isGZIPPED());
  char line[64];
  ASSERT_NE(viaZlib.gets(line, sizeof line), nullptr);
  EXPECT_STREQ(line, "@r\n");
  EXPECT_EQ(viaZlib.seek(0, SEEK_SET), -1);
  int code = 0;
  (void)viaZlib.error(&code);
  EXPECT_EQ(code, 0);
  dataSourceFile missing;
  // open fails on a missing file rather than creating it.
  EXPECT_FALSE(missing.open(dir.file("none").c_str()));
}

TEST(GzipSource, DescriptorSourceAndCutGzipReportsAnError) {
  test::TempDir dir;
  const std::string gz = test::gzipString(test::makeFastq(2000, 4));
  test::writeFile(dir.file("cut.gz"), gz.substr(0, gz.size() / 2));
  // This source takes an already opened descriptor, so its open gets an empty name. It reports
  // isGZIPPED as false even for gzip input.
  dataSourceFileGZ_stdin src(::open(dir.file("cut.gz").c_str(), O_RDONLY));
  ASSERT_TRUE(src.open(""));
  EXPECT_FALSE(src.isGZIPPED());
  std::vector<char> buf(1 << 20);
  int64_t total = 0;
  // Reads continue until read returns 0 or less. The half stream yields some data, and then
  // error() must give a negative code.
  for (int64_t n; (n = src.read(buf.data(), buf.size())) > 0;) total += n;
  EXPECT_GT(total, 0);
  int code = 0;
  (void)src.error(&code);
  EXPECT_LT(code, 0);
}

// skip bytes are dropped first, then at most limit bytes are kept; a limit of 0 keeps everything
// after the skip.
struct WindowCase {
  uint64_t skip, limit;
  std::vector<std::string> writes;
  std::string expected;
};

TEST(SinkWindow, SkipAndLimitTable) {
  // Trace of {3, 4}: all of "ab" is skipped (2 of 3), then "c" is skipped, "defg" is kept, and
  // "hij" is dropped. Writes still return true when some or all of their bytes are dropped.
  const WindowCase cases[] = {
      {10, 0, {"abcd", "efghijkl"}, "kl"},
      {0, 5, {"abcdefgh", "ij"}, "abcde"},
      {3, 4, {"ab", "cdefghij"}, "defg"},
      {0, 0, {"", "xyz"}, "xyz"},
      {4, 0, {"abcd", "ef"}, "ef"},
  };
  test::TempDir dir;
  for (const WindowCase& c : cases) {
    const std::string path = dir.file("w");
    dataSinkFile sink;
    ASSERT_TRUE(sink.open(path.c_str()));
    sink.skipCount = c.skip;
    sink.writeLimit = c.limit;
    for (const std::string& w : c.writes) ASSERT_TRUE(sink.write(w.data(), w.size()));
    ASSERT_TRUE(sink.close());
    EXPECT_EQ(test::readFile(path), c.expected) << c.skip << "/" << c.limit;
    // bytesWritten counts only the bytes that reach the output, not skipped or dropped ones.
    EXPECT_EQ(sink.bytesWritten, c.expected.size());

    // The same table runs against the standard-output sink over a temporary FILE. The file is
    // rewound and read back, and 64 bytes covers every expected string.
    FILE* mem = std::tmpfile();
    dataSinkStdout out(mem);
    ASSERT_TRUE(out.open(""));
    out.skipCount = c.skip;
    out.writeLimit = c.limit;
    for (const std::string& w : c.writes) ASSERT_TRUE(out.write(w.data(), w.size()));
    ASSERT_TRUE(out.close());
    std::rewind(mem);
    std::string got(64, '\0');
    got.resize(std::fread(got.data(), 1, got.size(), mem));
    std::fclose(mem);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(SinkFailures, FullDiskIsAnErrorForFilesAndStandardOutput) {
  // Every write to /dev/full fails with ENOSPC. Turning buffering off makes the failure surface in
  // the sink's write instead of at a later flush.
  FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  std::setvbuf(full, nullptr, _IONBF, 0);
  dataSinkStdout out(full);
  ASSERT_TRUE(out.open(""));
  const std::string block(100000, 'x');
  EXPECT_FALSE(out.write(block.data(), block.size()));
  EXPECT_EQ(out.errorMessage(), "write error: no space left on device\n");
  std::fclose(full);

  dataSinkFile file;
  ASSERT_TRUE(file.open("/dev/full"));
  const bool wrote = file.write(block.data(), block.size());
  const bool closed = file.close();
  // The file sink may report the failure at write or at close, so only one of the two has to fail.
  // The message must be the same either way.
  EXPECT_FALSE(wrote && closed);
  EXPECT_EQ(file.errorMessage(), "write error: no space left on device\n");
  // open fails when the directory does not exist.
  EXPECT_FALSE(file.open("/nonexistent-dir/x"));
}

TEST(SinkFailuresDeathTest, ClosedReaderEndsQuietlyWithStatusZero) {
  // The read end is closed and SIGPIPE is ignored, so the write gets EPIPE. The sink must then end
  // the process with status 0. Exit codes 3 and 4 mark setup failures, and 5 marks a write that
  // returned.
  EXPECT_EXIT(
      {
        std::signal(SIGPIPE, SIG_IGN);
        int fds[2];
        if (pipe(fds) != 0) std::exit(3);
        close(fds[0]);
        FILE* w = fdopen(fds[1], "w");
        std::setvbuf(w, nullptr, _IONBF, 0);
        dataSinkStdout out(w);
        if (!out.open("")) std::exit(4);
        const std::string text(1000, 'y');
        (void)out.write(text.data(), text.size());
        std::exit(5);  // not reached: EPIPE ends the process
      },
      ::testing::ExitedWithCode(0), "");
}

// The counting sink accepts a null buffer and counts its length, so 3 + 4 = 7 bytes are reported
// on standard output at close.
TEST(CountingSink, CountsAndReportsOnClose) {
  dataSinkMD5 sink;
  ASSERT_TRUE(sink.open("x"));
  ASSERT_TRUE(sink.write("abc", 3));
  ASSERT_TRUE(sink.write(nullptr, 4));
  EXPECT_FALSE(sink.checkExistence("/"));
  testing::internal::CaptureStdout();
  sink.close();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Total bytes Written: 7 \n");
}

// The container layout is: a 2-byte magic, a 4-byte part count, one 8-byte size per part, then the
// parts back to back. The header is therefore 6 + 8 × n bytes.
std::string multiPartFile(const std::vector<std::string>& parts) {
  std::string out(6, '\0');
  storeU16(reinterpret_cast<uint8_t*>(out.data()), kMultiPartMagic);
  storeU32(reinterpret_cast<uint8_t*>(out.data()) + 2, static_cast<uint32_t>(parts.size()));
  for (const std::string& p : parts) {
    uint8_t size[8];
    storeU64(size, p.size());
    out.append(reinterpret_cast<char*>(size), 8);
  }
  for (const std::string& p : parts) out += p;
  return out;
}

// With three parts the header is 6 + 24 = 30 bytes. "first part" (10 bytes) starts at 30, "2nd" at
// 40, and the empty part at 43.
TEST(MultiPartSource, PartsAreReadAsIfAlone) {
  test::TempDir dir;
  test::writeFile(dir.file("m"), multiPartFile({"first part", "2nd", ""}));
  dataSourceMultiFile src;
  ASSERT_TRUE(src.open(dir.file("m").c_str()));
  ASSERT_EQ(src.decodeMultiPartHeader(), 3);
  EXPECT_EQ(src.partStarts()[0], 6u + 24);
  EXPECT_EQ(src.partStarts()[1], 6u + 24 + 10);
  // After seekPart, the size, reads, eof and positions all refer to that part alone.
  ASSERT_TRUE(src.seekPart(1));
  EXPECT_EQ(src.getSourceSize(), 3);
  char buf[32] = {};
  EXPECT_EQ(src.read(buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "2nd");
  EXPECT_TRUE(src.eof());
  ASSERT_TRUE(src.seekPart(0));
  // Seeking 4 back from the end of the 10-byte first part gives position 6, relative to the part's
  // start.
  ASSERT_EQ(src.seek(-4, SEEK_END), 0);
  EXPECT_EQ(src.tello(), 6);
  EXPECT_EQ(src.read(buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "part");
  EXPECT_EQ(src.seek(0, 99), -1);
  // The total is the whole file: a 30-byte header plus 13 bytes of parts.
  EXPECT_EQ(src.getTotalSourceSize(), 30 + 13);
  // A part number equal to the count is refused.
  EXPECT_FALSE(src.seekPart(3));
  EXPECT_FALSE(src.seekPart(-1));
}

TEST(MultiPartSource, BadHeadersAreRefused) {
  test::TempDir dir;
  std::string lying = multiPartFile({"abc"});
  // The first part's size field, at offset 6, now claims far more bytes than the file holds.
  storeU64(reinterpret_cast<uint8_t*>(lying.data()) + 6, 1u << 30);  // part past the end
  std::string manyParts = multiPartFile({});
  // The count claims 1000 parts, but no size table follows.
  storeU32(reinterpret_cast<uint8_t*>(manyParts.data()) + 2, 1000);  // sizes missing
  // A container with no parts decodes to 0 rather than -1, yet even part 0 of it is refused. Every
  // other case must give -1.
  const std::pair<const char*, std::string> cases[] = {
      {"empty container", multiPartFile({})},
      {"wrong magic", std::string("\x49\x7C\x01\x00\x00\x00", 6)},
      {"part past the end", lying},
      {"sizes missing", manyParts},
      {"too short", std::string("\x3C\x1D", 2)},
  };
  for (const auto& [what, bytes] : cases) {
    test::writeFile(dir.file("m"), bytes);
    dataSourceMultiFile src;
    ASSERT_TRUE(src.open(dir.file("m").c_str()));
    const int parts = src.decodeMultiPartHeader();
    if (std::string(what) == "empty container") {
      EXPECT_EQ(parts, 0);
      EXPECT_FALSE(src.seekPart(0));
    } else {
      EXPECT_EQ(parts, -1) << what;
    }
  }
}

}  // namespace
}  // namespace read_compression
