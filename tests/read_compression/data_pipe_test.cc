// In-memory pipe between a producer and a consumer thread.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "read_compression/src/dataPipe.h"

namespace read_compression {
namespace {

// The pipe is used through both of its base interfaces, so each helper picks which base's
// same-named member (open, bytesWritten, errorMessage) a call reaches.
dataSink& sinkOf(dataPipe& p) { return p; }
dataSource& sourceOf(dataPipe& p) { return p; }

// Both ends must be opened before any write or read. A failed ASSERT here returns only from this
// helper, not from the calling test.
void openBoth(dataPipe& p) {
  ASSERT_TRUE(sourceOf(p).open("", nullptr));
  ASSERT_TRUE(sinkOf(p).open(""));
}

TEST(DataPipe, CarriesTenMegabytesAcrossThreadsUnchanged) {
  struct Case {
    uint64_t capacity;
    size_t writePiece;
    size_t readPiece;
  } cases[] = {
      {2097152, 700000, 1 << 20},  // pieces larger than the 512,000-byte chunk
      {4096, 10000, 3000},         // requests larger than the ring
      {1, 7, 5},                   // a one-byte ring still moves everything
  };
  std::vector<uint8_t> data(10'000'000);
  std::mt19937 rng(3);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (const Case& c : cases) {
    // Only the first 20,000 bytes go through the one-byte ring, since that ring moves so little
    // per step.
    const size_t total = c.capacity == 1 ? 20000 : data.size();
    dataPipe pipe(c.capacity);
    openBoth(pipe);
    std::thread producer([&] {
      // Every write is writePiece bytes except the last, which is cut to what remains: 10,000,000
      // in 700,000-byte pieces ends with a 200,000-byte write.
      for (size_t off = 0; off < total; off += c.writePiece)
        ASSERT_TRUE(pipe.write(data.data() + off, std::min(c.writePiece, total - off)));
      // The consumer below stops only on a short read, which it expects only after this call.
      pipe.close_writing();
    });
    std::vector<uint8_t> got;
    std::vector<uint8_t> piece(c.readPiece);
    for (;;) {
      // A read is short only at the writer's end. With 1 << 20 pieces the last read returns
      // 10,000,000 − 9 × 1,048,576 = 562,816 bytes. With the one-byte ring, 20,000 divides into
      // 5-byte pieces exactly, so the loop ends on a read of 0.
      const int64_t n = pipe.read(piece.data(), piece.size());
      got.insert(got.end(), piece.begin(), piece.begin() + n);
      if (static_cast<size_t>(n) < piece.size()) break;  // only at the writer's end
    }
    producer.join();
    EXPECT_TRUE(pipe.eof());
    ASSERT_EQ(got.size(), total) << c.capacity;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin())) << c.capacity;
    // Each interface keeps its own count, and both must equal the bytes sent.
    EXPECT_EQ(sinkOf(pipe).bytesWritten, total);
    EXPECT_EQ(sourceOf(pipe).bytesDelivered, total);
  }
}

TEST(DataPipe, LinesAndTheWritersEnd) {
  dataPipe pipe(64);
  openBoth(pipe);
  ASSERT_TRUE(pipe.write("ab\ncd", 5));
  char line[16];
  // gets keeps the newline in the line it returns.
  ASSERT_NE(pipe.gets(line, sizeof line), nullptr);
  EXPECT_STREQ(line, "ab\n");
  pipe.close_writing();
  // After close_writing, gets returns the unterminated remainder "cd" and then nullptr.
  ASSERT_NE(pipe.gets(line, sizeof line), nullptr);
  EXPECT_STREQ(line, "cd");
  EXPECT_EQ(pipe.gets(line, sizeof line), nullptr);
  EXPECT_TRUE(pipe.eof());

  dataPipe rest(64);
  openBoth(rest);
  ASSERT_TRUE(rest.write("xyz", 3));
  rest.close_writing();
  char buf[10];
  EXPECT_EQ(rest.read(buf, sizeof buf), 3);
  // At the writer's end, a read returns 0 rather than an error.
  EXPECT_EQ(rest.read(buf, sizeof buf), 0);
  EXPECT_TRUE(rest.eof());
  // A line longer than the caller's buffer comes in size-1 pieces.
  dataPipe longLine(64);
  openBoth(longLine);
  ASSERT_TRUE(longLine.write("abcdefgh\n", 9));
  char small[4];
  // With a 4-byte buffer, gets returns 3 characters plus the terminator.
  ASSERT_NE(longLine.gets(small, sizeof small), nullptr);
  EXPECT_STREQ(small, "abc");
}

TEST(DataPipe, ClosingStopsAWaitingProducer) {
  dataPipe pipe(16);
  openBoth(pipe);
  bool wrote = true;
  std::thread producer([&] {
    const std::string big(1000, 'x');
    // 1000 bytes cannot fit the 16-byte ring, so this write waits for room.
    wrote = pipe.write(big.data(), big.size());
  });
  char buf[8];
  // Reading 8 bytes frees some room, but not enough. close must then wake the waiting writer so
  // that write returns false.
  EXPECT_EQ(pipe.read(buf, sizeof buf), 8);
  pipe.close();
  producer.join();
  EXPECT_FALSE(wrote);
  EXPECT_EQ(sinkOf(pipe).errorMessage(), "write error: pipe closed\n");
  // Nothing is written once closed.
  EXPECT_FALSE(pipe.write("a", 1));
  // Once closed, seek and tello return -1 and checkExistence returns false.
  EXPECT_EQ(pipe.seek(0, SEEK_SET), -1);
  EXPECT_EQ(pipe.tello(), -1);
  EXPECT_FALSE(pipe.checkExistence("/"));
}

}  // namespace
}  // namespace read_compression
