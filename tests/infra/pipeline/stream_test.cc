// The transfer stream: ordered hand-back, end of stream, errors, the retry
// schedule and the event ring.
#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infra/pipeline/stream.h"
#include "support/expect_infra_error.h"

namespace infra {
namespace {

using runfold_test::ExpectInfraError;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

class TestStream : public Stream {
 public:
  using Stream::Stream;
  void ReturnBuffer(int part, void* /*data*/, size_t /*size*/) override {
    MutexLock lock(m_mutex);
    bufdesc record;
    ASSERT_TRUE(TakeRecord(part, record));
  }
};

void* Ptr(uintptr_t v) { return reinterpret_cast<void*>(v); }

TEST(Stream, PartsAddedOutOfOrderComeBackInOrder) {
  TestStream s("rdrs3#1", "key");
  std::vector<int> got;
  std::thread receiver([&] {
    for (int i = 0; i < 3; ++i) {
      int part = 0;
      uint8_t* data = nullptr;
      size_t size = 0;
      bool eof = false;
      ASSERT_TRUE(s.ReceiveBuffer(part, data, size, eof));
      EXPECT_EQ(reinterpret_cast<uintptr_t>(data), 0x100u * part);
      EXPECT_EQ(size, static_cast<size_t>(10 * part));
      EXPECT_EQ(eof, part == 3);
      got.push_back(part);
      s.ReturnBuffer(part, data, size);
    }
  });
  s.AddBuffer(3, Ptr(0x300), 30, true);
  s.AddBuffer(2, Ptr(0x200), 20, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(s.NumRecords(), 2u) << "nothing is handed back before part 1";
  s.AddBuffer(1, Ptr(0x100), 10, false);
  receiver.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(s.NumRecords(), 0u);
  int part = 0;
  uint8_t* data = nullptr;
  size_t size = 0;
  bool eof = false;
  EXPECT_FALSE(s.ReceiveBuffer(part, data, size, eof));
  EXPECT_TRUE(eof) << "after the end, at once";
}

TEST(Stream, TheEndIsTheHighestPartWhicheverPartCarriedTheFlag) {
  TestStream s("st", "key");
  for (int p : {1, 2, 4, 5}) s.AddBuffer(p, Ptr(p), 1, false);
  s.AddBuffer(3, Ptr(3), 1, true);
  for (int expect = 1; expect <= 5; ++expect) {
    int part = 0;
    uint8_t* data = nullptr;
    size_t size = 0;
    bool eof = false;
    ASSERT_TRUE(s.ReceiveBuffer(part, data, size, eof));
    EXPECT_EQ(part, expect);
    EXPECT_EQ(eof, expect == 5);
  }
  EXPECT_TRUE(s.EofDelivered());
}

TEST(Stream, NoPartIsDroppedByAnEarlyOrRepeatedEndFlag) {
  // Arrival orders of parts 1..3 with their end flags; every case must hand
  // back 1, 2, 3 in order and end at part 3 only.
  const struct {
    const char* name;
    std::vector<std::pair<int, bool>> adds;
  } cases[] = {
      {"the last part arrives first", {{3, true}, {1, false}, {2, false}}},
      {"the last part arrives between", {{1, false}, {3, true}, {2, false}}},
      {"a second end flag on an earlier part", {{3, true}, {2, true}, {1, false}}},
      {"a second end flag on the first part", {{2, false}, {3, true}, {1, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestStream s("st", "key");
    for (const auto& [part, last] : c.adds) s.AddBuffer(part, Ptr(part), 1, last);
    std::vector<int> got;
    std::vector<bool> ends;
    int part = 0;
    uint8_t* data = nullptr;
    size_t size = 0;
    bool eof = false;
    while (!eof && s.ReceiveBuffer(part, data, size, eof)) {
      got.push_back(part);
      ends.push_back(eof);
      s.ReturnBuffer(part, data, size);
    }
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(ends, (std::vector<bool>{false, false, true}));
    EXPECT_TRUE(s.EofDelivered());
    EXPECT_EQ(s.NumRecords(), 0u);
  }
}

TEST(Stream, APartAddedTwiceIsAnInternalError) {
  TestStream s("st", "key");
  s.AddBuffer(1, nullptr, 0, false);
  ExpectInfraError([&] { s.AddBuffer(1, nullptr, 0, false); }, "src/host/infra/pipeline/infra_pipeline_stream",
                   "bufit == m_buffers.end() -- Internal error");
}

TEST(Stream, ErrorTextsAndOnlyTheFirstErrorIsKept) {
  struct Case {
    int code;
    const char* exception;
    const char* message;
    const char* text;
  };
  const Case cases[] = {
      {503, "", "", "Unknown error (code 503)"},
      {2, "NoSuchKey", "", "Exception NoSuchKey (code 2)"},
      {5, "", "Part 3 failed", "Part 3 failed (code 5)"},
      {7, "Network", "Lost", "Lost (code 7, exception Network)"},
  };
  for (const Case& c : cases) {
    TestStream s("st", "bucket/key");
    CaptureStdout();
    s.SignalError(c.code, c.exception, c.message);
    s.SignalError(1, "", "second");
    EXPECT_EQ(GetCapturedStdout(), std::string("Streaming bucket/key error: ") + c.text + "\n");
    EXPECT_EQ(s.LastError(), c.text);
    EXPECT_EQ(s.GetErrorState(), Stream::kError);
  }
}

TEST(Stream, AnErrorWakesTheReceiverWithPartMinusOne) {
  TestStream s("st", "key");
  int part = 0;
  std::thread receiver([&] {
    uint8_t* data = nullptr;
    size_t size = 0;
    bool eof = false;
    EXPECT_FALSE(s.ReceiveBuffer(part, data, size, eof));
    EXPECT_FALSE(eof);
  });
  CaptureStdout();
  s.SignalError(1, "", "boom");
  receiver.join();
  GetCapturedStdout();
  EXPECT_EQ(part, -1);
}

TEST(Stream, RetriesBackOffOneToSixteenSecondsThenGiveUp) {
  TestStream s("st", "obj");
  std::vector<int> slept;
  s.SetSleeper([&](int ms) { slept.push_back(ms); });
  CaptureStdout();
  for (int i = 0; i < 5; ++i) {
    s.SignalError(1, "", "x");
    EXPECT_TRUE(s.Retry());
    EXPECT_EQ(s.GetErrorState(), Stream::kOk);
  }
  s.SignalError(1, "", "x");
  EXPECT_FALSE(s.Retry());
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(slept, (std::vector<int>{1000, 2000, 4000, 8000, 16000}));
  EXPECT_THAT(out, testing::HasSubstr("Streaming obj: waiting 1s before retrying (1/5)\n"));
  EXPECT_THAT(out, testing::HasSubstr("Streaming obj: waiting 16s before retrying (5/5)\n"));
  EXPECT_THAT(out, testing::EndsWith("Streaming obj: too many errors, giving up\n"));
  EXPECT_EQ(s.GetErrorState(), Stream::kError) << "giving up leaves the error";
}

TEST(Stream, TheRingKeepsTheLastHundredEventsOldestFirst) {
  TestStream s("aiodl#1", "file");
  for (int p = 1; p <= 150; ++p) s.AddBuffer(p, Ptr(0xab0 + p), static_cast<size_t>(p), p == 150);
  std::ostringstream dump;
  s.LogDump(dump);
  std::vector<std::string> lines;
  std::istringstream in(dump.str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 101u);
  EXPECT_EQ(lines[0], "S3 stream dump: aiodl#1");
  EXPECT_EQ(lines[1], "  aiodl#1  add       51,              ae3, 51");
  EXPECT_EQ(lines[100], "  aiodl#1  add      150,              b46, 150 (eof)");

  TestStream few("st", "f");
  few.AddBuffer(1, Ptr(0x10), 5, false);
  int part = 0;
  uint8_t* data = nullptr;
  size_t size = 0;
  bool eof = false;
  ASSERT_TRUE(few.ReceiveBuffer(part, data, size, eof));
  few.ReturnBuffer(1, data, size);
  std::ostringstream small;
  few.LogDump(small);
  EXPECT_EQ(small.str(),
            "S3 stream dump: st\n"
            "  st  add        1,               10, 5\n"
            "  st  recv       1,               10, 5\n"
            "  st  return     1,               10, 5\n");
}

TEST(Stream, TransferThreadsAndTheReceiverMeetUnderLoad) {
  TestStream s("st", "key");
  constexpr int kParts = 2000;
  std::atomic<int> next{1};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      for (int p = next++; p <= kParts; p = next++) s.AddBuffer(p, Ptr(p), 1, p == kParts);
    });
  }
  int expect = 1;
  for (;;) {
    int part = 0;
    uint8_t* data = nullptr;
    size_t size = 0;
    bool eof = false;
    if (!s.ReceiveBuffer(part, data, size, eof)) break;
    ASSERT_EQ(part, expect++);
    s.ReturnBuffer(part, data, size);
    if (eof) break;
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(expect, kParts + 1);
}

}  // namespace
}  // namespace infra
