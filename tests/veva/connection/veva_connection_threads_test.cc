// Threaded behaviour of the data path: the stream poller, a multi-stream
// receiver waiting for results, blocking queue operations, and the
// statistics thread.
#include <time.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "veva/connection/connection_test_support.h"
#include "infra/util/sys_logger.h"
#include "veva/connection/veva_connection_stats.h"
#include "veva/connection/veva_poller.h"

namespace {

using std::chrono::milliseconds;
using testing::ElementsAre;
using testing::HasSubstr;
using veva::packet_t;
using veva::Poller;
using veva_conn_test::ExpectVevaError;
using veva_conn_test::kPollerFile;
using veva_conn_test::PocConnection;

// Collects the system-log lines of the test.
class LogLines {
 public:
  LogLines() {
    SysLogger::SetSinkForTesting([this](int, const std::string& record) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_lines.push_back(record.substr(record.find(") ") + 2));
    });
  }
  ~LogLines() { SysLogger::SetSinkForTesting(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

// A connection the poller services: counts its polls, and can be told to
// fail in PollHw.
class PolledConnection : public PocConnection {
 public:
  using PocConnection::PocConnection;
  void PollHw() override {
    polls.fetch_add(1);
    if (fail.load()) veva::veva_fail(veva::Site::kConnPollHw, "card stopped answering");
  }
  std::atomic<long> polls{0};
  std::atomic<bool> fail{false};
};

// A connection that counts the statistics thread's once-a-second signals,
// so a test can wait for a number of its passes however slowly they run.
class TickedConnection : public PocConnection {
 public:
  using PocConnection::PocConnection;
  void Signal(unsigned) override { ticks.fetch_add(1); }
  std::atomic<int> ticks{0};
};

// A board that records the crash stop's call.
class CrashBoard : public veva_test::FakeBoard {
 public:
  using FakeBoard::FakeBoard;
  int ConfigDisableAllStreams() override {
    disabled = true;
    return 0;
  }
  bool disabled = false;
};

template <typename Pred>
bool WaitUntil(Pred pred, milliseconds limit = milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class ThreadsTest : public testing::Test {
 protected:
  void SetUp() override {
    for (uint32_t i = 0; i < 2; ++i) m_board[i] = m_boards.Add(i);
  }
  veva_conn_test::BoardSet m_boards;
  veva_test::FakeBoard* m_board[2] = {};
  LogLines m_log;
};

TEST_F(ThreadsTest, PollerStartsOnFirstRegistrationAndPollsEnabledStreams) {
  Poller poller;
  ExpectVevaError([&] {
    PolledConnection c(0, 1);
    poller.DeregisterStream(&c);
  }, kPollerFile, "m_thread -- ");
  PolledConnection a(0, 1);
  PolledConnection b(0, 17);
  poller.RegisterStream(&a);
  EXPECT_TRUE(poller.HasThread());
  poller.RegisterStream(&b);
  EXPECT_TRUE(WaitUntil([&] { return a.polls.load() > 10 && b.polls.load() > 10; }));
  PolledConnection twin(0, 1);
  ExpectVevaError([&] { poller.RegisterStream(&twin); }, kPollerFile, "Stream 1, already enabled");
  ExpectVevaError([&] { poller.DeregisterStream(&twin); }, kPollerFile, "Stream 1, instance mismatch");
  ExpectVevaError([&] { poller.SetStreamEnabled(128); }, kPollerFile, "Invalid stream ID 128, max is 128");

  poller.SetStreamDisabled(1);
  EXPECT_FALSE(poller.IsStreamEnabled(1));
  std::this_thread::sleep_for(milliseconds(20));  // a pass in flight ends
  const long frozen = a.polls.load();
  EXPECT_TRUE(WaitUntil([&] { return b.polls.load() > frozen + 1000; }));
  EXPECT_EQ(a.polls.load(), frozen);
  poller.SetStreamEnabled(1);
  EXPECT_TRUE(WaitUntil([&] { return a.polls.load() > frozen; }));

  poller.DeregisterStream(&a);
  poller.DeregisterStream(&a);  // an empty slot: nothing happens
  poller.DeregisterStream(&b);
  poller.ShutdownThis();
  EXPECT_FALSE(poller.HasThread());
  const auto lines = m_log.Lines();
  EXPECT_THAT(lines, ElementsAre("veva poller main: exiting", "veva poller main: exit done"));
}

TEST_F(ThreadsTest, PollerWaitsInsteadOfSpinningWhileNoStreamIsRegistered) {
  Poller poller;
  PolledConnection a(0, 2);
  poller.RegisterStream(&a);
  EXPECT_TRUE(WaitUntil([&] { return a.polls.load() > 0; }));
  poller.DeregisterStream(&a);
  const double before = ProcessCpuSeconds();
  std::this_thread::sleep_for(milliseconds(400));
  // A spinning thread would have burnt about 0.4 s of CPU here.
  EXPECT_LT(ProcessCpuSeconds() - before, 0.15);
  poller.RegisterStream(&a);  // and it wakes for the next registration
  const long seen = a.polls.load();
  EXPECT_TRUE(WaitUntil([&] { return a.polls.load() > seen; }));
  poller.DeregisterStream(&a);
  poller.ShutdownThis();
}

TEST_F(ThreadsTest, PollFailureGoesToTheConnectionsCaller) {
  Poller poller;
  PolledConnection bad(0, 3, 4, 64);
  PolledConnection good(0, 4);
  bad.fail = true;
  poller.RegisterStream(&bad);
  poller.RegisterStream(&good);
  EXPECT_TRUE(WaitUntil([&] { return !poller.IsStreamEnabled(3); }));
  const long goodPolls = good.polls.load();
  EXPECT_TRUE(WaitUntil([&] { return good.polls.load() > goodPolls; }));  // the poller lives on
  packet_t p;
  std::string out;
  const std::string what = veva_test::CaptureVevaError([&] { (void)bad.GetSendBuffer(p); }, &out);
  EXPECT_THAT(what, HasSubstr("card stopped answering"));
  EXPECT_TRUE(bad.GetSendBuffer(p));  // reported once
  bad.ReturnSendBuffer(p.buf);
  poller.DeregisterStream(&bad);
  poller.DeregisterStream(&good);
  poller.ShutdownThis();
  bool logged = false;
  for (const auto& line : m_log.Lines()) logged |= line.find("polling stream 3 failed") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(ThreadsTest, ShutdownDrainsForFourSecondsThenGivesUp) {
  Poller poller;
  PolledConnection a(0, 5);
  PolledConnection b(0, 6);
  poller.RegisterStream(&a);
  poller.RegisterStream(&b);
  const auto t0 = std::chrono::steady_clock::now();
  poller.ShutdownThis();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, milliseconds(3900));
  EXPECT_LT(took, milliseconds(6000));
  EXPECT_THAT(m_log.Lines(),
              ElementsAre("veva poller main: exiting", "veva poller main: waiting for 2 client(s)",
                          "veva poller main: waiting for 2 client(s)", "veva poller main: waiting for 2 client(s)",
                          "veva poller main: waiting for 2 client(s)", "veva poller main: give up waiting after 4000ms",
                          "veva poller main: exit done"));
}

TEST_F(ThreadsTest, CrashStopDisablesTheBoardsStreams) {
  CrashBoard board0(3, 0);
  CrashBoard board1(3, 1);
  static CrashBoard* boards[2];
  boards[0] = &board0;
  boards[1] = &board1;
  const veva::BoardLookup previous =
      veva::SetBoardLookup([](int i) -> veva::Board* { return i < 2 ? boards[i] : nullptr; });
  {
    Poller poller;
    PolledConnection a(0, 1);
    PolledConnection b(0, 17);
    poller.RegisterStream(&a);
    poller.RegisterStream(&b);
    poller.StopForCrash();
    EXPECT_TRUE(board0.disabled);
    EXPECT_TRUE(board1.disabled);
    // The thread drains; the streams leave, and it ends.
    poller.DeregisterStream(&a);
    poller.DeregisterStream(&b);
    poller.Stop();
  }
  (void)veva::SetBoardLookup(previous);
  const auto lines = m_log.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "veva poller crash: opened vstreams 1 17");
  const std::string expected = &board0 < &board1 ? "veva poller crash: disable streams for boards 0 1"
                                                 : "veva poller crash: disable streams for boards 1 0";
  EXPECT_EQ(lines[1], expected);
}

TEST_F(ThreadsTest, MultiReceiverWaitsForAJobAndItsResult) {
  veva::MultiConnection multi(0, veva::rxtx_config_t{0, 0, 64, 4, 0, 0, 64, 4, 0}, 0);
  PocConnection m0(0, 1, 4, 64);
  PocConnection m1(0, 17, 4, 64);
  m0.Tx().RouteToMapper(0, false);
  m1.Tx().RouteToMapper(0, false);
  multi.Add(&m0);
  multi.Add(&m1);
  std::atomic<int> received{0};
  std::vector<uint32_t> jobs;
  std::thread receiver([&] {
    for (int i = 0; i < 2; ++i) {
      packet_t r;
      r.flags = veva::kPacketWait;
      if (!multi.ReceiveBuffer(r)) return;
      jobs.push_back(veva::PacketJobId(r.flags));
      multi.ReturnReceiveBuffer(r.buf);
      received.fetch_add(1);
    }
  });
  std::this_thread::sleep_for(milliseconds(20));  // it waits for a pending job
  EXPECT_EQ(received.load(), 0);
  for (uint32_t job = 0; job < 2; ++job) {
    packet_t p;
    p.flags = veva::kPacketWait;
    ASSERT_TRUE(multi.GetSendBuffer(p));
    p.size = 4;
    p.flags = veva::JobIdFlags(job) | veva::kPacketEndMarkA;
    ASSERT_TRUE(multi.SendBuffer(p));
  }
  // Member 1's result arrives first; the receiver keeps waiting for member 0.
  (void)m1.Loopback();
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(received.load(), 0);
  (void)m0.Loopback();
  receiver.join();
  EXPECT_EQ(jobs, (std::vector<uint32_t>{0, 1}));
}

TEST_F(ThreadsTest, BlockingOperationsWakeWhenTheCardOrAnotherThreadMoves) {
  PocConnection conn(0, 7, 2, 64);
  conn.Tx().RouteToMapper(0, false);
  packet_t held[2];
  for (auto& h : held) ASSERT_TRUE(conn.GetSendBuffer(h));
  std::thread returner([&] {
    std::this_thread::sleep_for(milliseconds(20));
    conn.ReturnSendBuffer(held[0].buf);
  });
  packet_t waited;
  waited.flags = veva::kPacketWait;
  ASSERT_TRUE(conn.GetSendBuffer(waited));  // after the other thread's return
  returner.join();
  EXPECT_EQ(waited.buf, held[0].buf);
  waited.size = 8;
  ASSERT_TRUE(conn.SendBuffer(waited));  // the ring of 2 is now full
  std::thread card([&] {
    std::this_thread::sleep_for(milliseconds(20));
    conn.Drain();
  });
  held[1].size = 8;
  held[1].flags = veva::kPacketWait;
  ASSERT_TRUE(conn.SendBuffer(held[1]));  // once the card has read the first
  card.join();

  std::thread delivery([&] {
    std::this_thread::sleep_for(milliseconds(20));
    (void)conn.Loopback();
  });
  packet_t r;
  r.flags = veva::kPacketWait;
  ASSERT_TRUE(conn.ReceiveBuffer(r));
  delivery.join();
  conn.ReturnReceiveBuffer(r.buf);
}

TEST_F(ThreadsTest, StatsThreadStopsPromptlyAndReportsAStuckReceiver) {
  TickedConnection conn(0, 8, 4, 64);
  m_board[0]->SetAfuWaitScale(10000);  // a board slowed 10000-fold
  TickedConnection slow(0, 9, 4, 64);
  {
    veva::ConnectionStatsThread stats(&slow);
    testing::internal::CaptureStdout();
    stats.Start();
    std::string what;
    try {
      stats.Start();
    } catch (const veva::VevaException& e) {
      what = e.what();
    }
    // Its first pass has printed its counts and is waiting.
    EXPECT_TRUE(WaitUntil([&] { return slow.ticks.load() >= 1; }, milliseconds(60000)));
    const auto t0 = std::chrono::steady_clock::now();
    stats.Stop();
    const std::string out = testing::internal::GetCapturedStdout();
    // Its wait is its own (100 ms), not the board's stretched 10000-fold
    // (1000 s); the bound leaves room for two busy cores.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, milliseconds(10000));
    EXPECT_THAT(what, testing::EndsWith("m_thread == NULL -- Stat thread already started"));
    EXPECT_THAT(out, HasSubstr("----------------------------- 0ms -----------------------------"));
    EXPECT_THAT(out, HasSubstr("  TX:  0.00 pkt,  0.00 B, q=  0/  4, hwq= 0/ 0  ;  RX: "));
  }
  // The send side ends and the receive side never does: ten whole-second
  // passes later the thread gives up, and Stop hands the failure over.
  veva::ConnectionStatsThread stuck(&conn);
  stuck.SetPeriodForTesting(milliseconds(1));
  conn.Tx().RouteToMapper(0, false);
  packet_t p;
  ASSERT_TRUE(conn.GetSendBuffer(p));
  p.size = 4;
  p.flags = veva::kPacketEndOfStream;
  ASSERT_TRUE(conn.SendBuffer(p));
  ASSERT_TRUE(conn.EndOfTx());
  testing::internal::CaptureStdout();
  stuck.Start();
  // The tenth whole-second count fails in the pass that signals it; on two
  // busy cores the passes can take far longer than their 1 ms each.
  EXPECT_TRUE(WaitUntil([&] { return conn.ticks.load() >= 10; }, milliseconds(60000)));
  std::string what;
  try {
    stuck.Stop();
  } catch (const veva::VevaException& e) {
    what = e.what();
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(what, HasSubstr("Waited too long for RX done after TX complete."));
  // Counted at 0, 1000, ..., 9000 ms of passes: the tenth count fails.
  EXPECT_THAT(out, HasSubstr("----------------------------- 9000ms"));
  EXPECT_THAT(out, testing::Not(HasSubstr("----------------------------- 10000ms")));
}

}  // namespace
