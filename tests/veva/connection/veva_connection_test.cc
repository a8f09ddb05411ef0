/*
 * Tests the base Connection, InMemoryConnection and MultiConnection using PocConnection members
 * whose card side the test plays. ConnectionTest installs fake boards 0 to 2 for the fixture's
 * lifetime. MultiTest builds a MultiConnection over two or three members, sends single packets
 * through it, lets each member loop them back and reads the merged results. The cases cover stream
 * identity and job id wrap, refused default calls, board-scaled waits, recyclers, counters, end of
 * stream, job binding and retirement, the job-in-flight limit, flush jobs and membership rules.
 */
#include "veva/connection/veva_connection.h"

#include <chrono>
#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "veva/connection/connection_test_support.h"
#include "veva/connection/veva_connection_inmemory.h"
#include "veva/connection/veva_multi_connection.h"

namespace {

using testing::HasSubstr;
using veva::buffer_t;
using veva::packet_t;
using veva::rxtx_config_t;
using veva_conn_test::ExpectVevaError;
using veva_conn_test::kConnectionFile;
using veva_conn_test::kInMemoryFile;
using veva_conn_test::PocConnection;

class ConnectionTest : public testing::Test {
 protected:
  void SetUp() override {
    for (uint32_t i = 0; i < 3; ++i) m_board[i] = m_boards.Add(i);
  }
  veva_conn_test::BoardSet m_boards;
  veva_test::FakeBoard* m_board[3] = {};
};

// For vstream 35 the connection reports stream 3 on fake board 2, and GetBoard accepts only index
// 0.
TEST_F(ConnectionTest, StreamIdentityJobIdsAndDefaults) {
  PocConnection conn(0, 35);
  EXPECT_EQ(conn.GetBoard(0), m_board[2]);
  EXPECT_EQ(conn.StreamId(), 3);
  EXPECT_EQ(conn.GetVstreamId(), 35);
  ExpectVevaError([&] { (void)conn.GetBoard(1); }, kConnectionFile, "i == 0U -- ");

  // Hardware job ids count up from 0 to 0x7FFF and then wrap to 0, while JobId still reports 0.
  for (uint32_t i = 0; i < 0x8000; ++i) ASSERT_EQ(conn.NextHwJobId(), i);
  EXPECT_EQ(conn.NextHwJobId(), 0u);
  EXPECT_EQ(conn.JobId(), 0u);

  veva::Connection::status_t s;
  s.bytes = 7;
  // The base GetSendStatus overwrites the status, so the 7 written before reads back as 0.
  conn.Connection::GetSendStatus(s);
  EXPECT_EQ(s.bytes, 0u);
  EXPECT_EQ(s.queueSize, 0u);

  // The engine configurations are only passed on; their layout is not
  // needed here.
  alignas(16) static const char storage[256] = {};
  const auto& hmm = *reinterpret_cast<const veva::hmm_config_t*>(storage);
  const auto& graph = *reinterpret_cast<const veva::hwgraph_config_t*>(storage);
  const struct {
    std::function<void()> call;
    const char* message;
  } defaults[] = {
      {[&] { conn.Connection::UseRxQueue(nullptr); }, "Invalid call"},
      {[&] { (void)conn.Connection::GetRxBufferPoolId(); }, "Invalid call"},
      {[&] { conn.ConfigHmm(hmm); }, "ConfigHmm not implemented"},
      {[&] { conn.ConfigGraph(graph); }, "ConfigGraph not implemented"},
      {[&] {
         uint32_t* p = nullptr;
         (void)conn.ReadGraphDumpBuffer(p);
       },
       "ReadGraphDumpBuffer not implemented"},
      {[&] { conn.PollHw(); }, "HW polling not supported for this type of connection"},
  };
  // Each base-class default listed above refuses the call with its own message.
  for (const auto& d : defaults) ExpectVevaError(d.call, kConnectionFile, d.message);
}

// AfuWaitMicrosec multiplies the wait by the board's scale, so 5 µs at scale 10000 is 50 ms. A
// SIGUSR1 sent after 10 ms interrupts the sleep, yet the whole wait must still last at least 50
// ms.
TEST_F(ConnectionTest, WaitsScaleWithTheBoardAndSurviveSignals) {
  PocConnection conn(0, 1);
  const auto t0 = std::chrono::steady_clock::now();
  conn.AfuWaitMicrosec(0);
  m_board[0]->SetAfuWaitScale(10000);
  struct sigaction action {};
  // The no-op handler keeps SIGUSR1 from ending the process, so the signal only interrupts the
  // sleep.
  action.sa_handler = [](int) {};
  struct sigaction old {};
  sigaction(SIGUSR1, &action, &old);
  const pthread_t self = pthread_self();
  std::thread interrupter([self] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pthread_kill(self, SIGUSR1);
  });
  conn.AfuWaitMicrosec(5);  // 50 ms
  interrupter.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
}

// The receive recycler takes a token whose low 32 bits are the buffer id. Here it ignores the 1 in
// the high half, frees the buffer and brings the pool back to 4 free.
TEST_F(ConnectionTest, RecyclersHandTheLowHalfBack) {
  PocConnection conn(0, 1, 4, 64);
  packet_t rx;
  ASSERT_TRUE(conn.Rx().GetBuffer(0, rx));
  EXPECT_EQ(conn.Rx().Pool().NumFree(), 3u);
  conn.RxRecycler()->RecycleToken((1ull << 32) | static_cast<uint32_t>(rx.buf));
  EXPECT_EQ(conn.Rx().Pool().NumFree(), 4u);
  packet_t tx;
  ASSERT_TRUE(conn.GetSendBuffer(tx));
  // The send recycler takes the buffer id itself and frees it back to the send pool.
  conn.TxRecycler()->RecycleToken(tx.buf);
  EXPECT_EQ(conn.Tx().Pool().NumFree(), 4u);
}

// An in-memory connection whose queues are not made yet.
class BareConnection : public veva::InMemoryConnection {
 public:
  // No queues are ever set, so every send and receive call stops at its null check.
  explicit BareConnection(int vstream) : InMemoryConnection(0, vstream, 0) {}
  bool HasReceivedData() const override { return false; }
  void StopSender() override {}
  void StopAfterNextSend() override {}
  void StopReceiver() override {}
  void Signal(unsigned) override {}
  void ConfigTestMode(bool) override {}
  void ConfigLoopback(unsigned) override {}
  veva::Connection* DoAttach(const rxtx_config_t&) override { return this; }
  void DoDetach() override {}
};

TEST_F(ConnectionTest, InMemoryNeedsItsBoardAndQueues) {
  // Vstream 0x50 finds none of the fixture's boards, so construction fails on the board check.
  ExpectVevaError([] { BareConnection absent(0x50); }, kInMemoryFile, "m_board != NULL -- ");
  BareConnection bare(1);
  packet_t p;
  veva::Connection::status_t s;
  const std::function<void()> sendSide[] = {
      [&] { (void)bare.GetSendBuffer(p); }, [&] { (void)bare.SendBuffer(p); }, [&] { bare.GetSendStatus(s); },
      [&] { (void)bare.GetNumSendBuffers(); }, [&] { (void)bare.GetSendBufferSize(); }};
  for (const auto& f : sendSide) ExpectVevaError(f, kInMemoryFile, "m_sendQueue != NULL -- Send queue not allocated");
  const std::function<void()> receiveSide[] = {
      [&] { (void)bare.ReceiveBuffer(p); }, [&] { bare.ReturnReceiveBuffer(buffer_t(0)); },
      [&] { bare.GetReceiveStatus(s); }, [&] { (void)bare.GetNumReceiveDescriptors(); }};
  for (const auto& f : receiveSide) {
    ExpectVevaError(f, kInMemoryFile, "m_recvQueue != NULL -- Receive queue not allocated");
  }
}

// With routing set, a send flagged end of stream marks EndOfTx. After one send the ring of 4
// reports 4 slots and 3 free.
TEST_F(ConnectionTest, InMemoryCountsAndEndsItsStreams) {
  PocConnection conn(0, 2, 4, 64);
  conn.Tx().RouteToMapper(2, false);
  packet_t p;
  p.flags = veva::kPacketWait;
  ASSERT_TRUE(conn.GetSendBuffer(p));
  p.size = 40;
  p.flags = veva::JobIdFlags(1) | veva::kPacketEndOfStream;
  ASSERT_TRUE(conn.SendBuffer(p));
  EXPECT_TRUE(conn.EndOfTx());
  veva::Connection::status_t s;
  conn.GetSendStatus(s);
  EXPECT_EQ(s.packets, 1u);
  EXPECT_EQ(s.bytes, 40u);
  EXPECT_EQ(s.queueSize, 4u);
  EXPECT_EQ(s.queueFree, 3u);

  // The packet counter stops at its maximum; the byte sum goes on.
  conn.SetRxPacketsForTesting(0xFFFFFFFFu);
  ASSERT_EQ(conn.Loopback(), 1);
  packet_t r;
  ASSERT_TRUE(conn.ReceiveBuffer(r));
  EXPECT_EQ(r.size, 40u);
  EXPECT_EQ(veva::PacketJobId(r.flags), 1u);
  EXPECT_TRUE(conn.EndOfRx());
  conn.GetReceiveStatus(s);
  // The receive packet counter stays at 0xFFFFFFFF instead of wrapping, while the byte count
  // records the 40 bytes.
  EXPECT_EQ(s.packets, 0xFFFFFFFFu);
  EXPECT_EQ(s.bytes, 40u);
  conn.ReturnReceiveBuffer(r.buf);

  testing::internal::CaptureStdout();
  // After end of stream has been received, ReceiveBuffer refuses further reads and prints this
  // notice.
  EXPECT_FALSE(conn.ReceiveBuffer(r));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "## InMemoryConnection::ReceiveBuffer: skip because EOF\n");
  conn.ClearEndOfStream();
  EXPECT_FALSE(conn.EndOfTx());
  EXPECT_FALSE(conn.EndOfRx());
  conn.GetSendStatus(s);
  // ClearEndOfStream clears both end flags but keeps the send counters, so packets is still 1.
  EXPECT_EQ(s.packets, 1u);
}

TEST_F(ConnectionTest, InMemoryRefusedSendAndRedirect) {
  PocConnection conn(0, 2, 2, 64);
  conn.Tx().RouteToMapper(2, false);
  packet_t a;
  ASSERT_TRUE(conn.GetSendBuffer(a));
  a.size = 8;
  ASSERT_TRUE(conn.SendBuffer(a));
  packet_t b;
  ASSERT_TRUE(conn.GetSendBuffer(b));
  b.size = 8;
  EXPECT_FALSE(conn.SendBuffer(b));  // a ring of 2 holds 1
  veva::Connection::status_t s;
  // The refused send is not counted, so the totals still show only the first 8-byte packet.
  conn.GetSendStatus(s);
  EXPECT_EQ(s.packets, 1u);
  EXPECT_EQ(s.bytes, 8u);

  // Only one redirect queue may be set at a time; passing null clears it so that another can be
  // set.
  veva::MultiConnection multi(0, rxtx_config_t{0, 0, 0, 0, 0, 0, 64, 2, 0}, 0);
  infra::Mutex m;
  infra::CondVar c;
  veva::McReceiveQueue q1(&multi, "redirect one", m, c);
  veva::McReceiveQueue q2(&multi, "redirect two", m, c);
  conn.UseRxQueue(&q1);
  ExpectVevaError([&] { conn.UseRxQueue(&q2); }, kInMemoryFile, "!m_recvQueueRedir -- ");
  conn.UseRxQueue(nullptr);
  conn.UseRxQueue(&q2);
  EXPECT_EQ(conn.RedirectQueue(), &q2);
  conn.UseRxQueue(nullptr);
}

// ----------------------------------------------------------- multi-connection

class MultiTest : public ConnectionTest {
 protected:
  static constexpr uint32_t kBufferSize = 64;
  // Two or three members on board 0 and board 1, each with its own pools.
  void Build(int members, const std::string& flushJob = "") {
    // Member i uses vstream 3 + i, except member 1, which uses 17; with three members that gives
    // 3, 17 and 5. Each member has 8 buffers of 64 bytes.
    multi = std::make_unique<veva::MultiConnection>(0, rxtx_config_t{0, 0, kBufferSize, 8, 0, 0, kBufferSize, 8, 0}, 0);
    for (int i = 0; i < members; ++i) {
      conns.push_back(std::make_unique<PocConnection>(0, i == 1 ? 17 : 3 + i, 8, kBufferSize));
      conns.back()->Tx().RouteToMapper(0, false);
      multi->Add(conns.back().get());
    }
    multi->ConfigureFlushJob(flushJob);
  }
  void TearDown() override {
    multi.reset();
    conns.clear();
  }
  // Sends one packet of `job` with extra flags; returns the member that
  // took it (the one whose send ring grew).
  int Send(uint32_t job, uint32_t extra = 0) {
    std::vector<unsigned> before;
    // Each member's ring use is recorded before the send and compared after it to find the member
    // that queued the descriptor; -1 means no member did.
    for (auto& c : conns) before.push_back(c->Tx().QueueUsed());
    packet_t p;
    p.flags = veva::kPacketWait;
    EXPECT_TRUE(multi->GetSendBuffer(p));
    p.size = 4;
    std::memcpy(p.ptr, "abcd", 4);
    p.flags = veva::JobIdFlags(job) | extra;
    EXPECT_TRUE(multi->SendBuffer(p));
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (conns[i]->Tx().QueueUsed() != before[i]) return static_cast<int>(i);
    }
    return -1;
  }
  // Plays one card step on every member, in member order.
  void CardStep() {
    for (auto& c : conns) (void)c->Loopback();
  }
  std::unique_ptr<veva::MultiConnection> multi;
  std::vector<std::unique_ptr<PocConnection>> conns;
};

// With two members, new jobs bind round-robin: 0 to member 0, 1 to 1, 2 to 0, 3 to 1. Later
// packets of a bound job go to the same member. The totals add up over the members: 6 packets of 4
// bytes make 24 bytes, and the queues give 8 + 8 = 16 slots.
TEST_F(MultiTest, BindsJobsRoundRobinAndRetiresTheOldest) {
  Build(2);
  EXPECT_EQ(Send(0), 0);
  EXPECT_EQ(Send(1), 1);
  EXPECT_EQ(Send(2), 0);  // retires job 0
  EXPECT_EQ(Send(3), 1);  // retires job 1
  EXPECT_EQ(Send(3), 1);
  EXPECT_EQ(Send(2), 0);
  std::vector<int> streams;
  multi->GetStreamsList(streams);
  EXPECT_EQ(streams, (std::vector<int>{3, 17}));
  EXPECT_EQ(multi->ConnectionForVstreamId(17), 1);
  EXPECT_EQ(multi->ConnectionForVstreamId(4), -1);
  EXPECT_EQ(multi->GetBoard(1), m_board[1]);
  EXPECT_EQ(multi->GetDriver(), veva_test::SharedFakeDriver());
  veva::Connection::status_t s;
  multi->GetSendStatus(s);
  EXPECT_EQ(s.packets, 6u);
  EXPECT_EQ(s.bytes, 24u);
  EXPECT_EQ(s.queueSize, 16u);
}

TEST_F(MultiTest, JobIdsMustRunConsecutively) {
  Build(2);
  EXPECT_EQ(Send(5), 0);
  EXPECT_EQ(Send(6), 1);
  packet_t p;
  ASSERT_TRUE(multi->GetSendBuffer(p));
  p.size = 4;
  p.flags = veva::JobIdFlags(7);
  // Jobs 5 and 6 bind, but job 7 is refused with the error shown.
  ExpectVevaError([&] { (void)multi->SendBuffer(p); }, kConnectionFile, "Job ID 0 not found");
}

TEST_F(MultiTest, RefusesThe257thJobInFlight) {
  Build(2);
  // Every job is a single packet that the card consumes at once, with no
  // result received: the receive order grows to 256.
  for (uint32_t job = 0; job < 256; ++job) {
    (void)Send(job);
    // Drain frees the send slots so the rings never fill, but it produces no results, so every job
    // stays in flight.
    for (auto& c : conns) c->Drain();
  }
  packet_t p;
  ASSERT_TRUE(multi->GetSendBuffer(p));
  p.size = 4;
  p.flags = veva::JobIdFlags(256);
  ExpectVevaError([&] { (void)multi->SendBuffer(p); }, kConnectionFile, "Too many jobs in flight, max is 256");
  // A packet of a job still bound goes out.
  EXPECT_GE(Send(255), 0);
}

// With the flush job FLSH set, the end-of-stream packet of job 1 makes every member queue a flush
// job. Members 0 and 1 queue it after their own job, and member 2 queues only the flush job.
TEST_F(MultiTest, FlushResultsComeLastAndOnlyTheLastEndsTheStream) {
  Build(3, "FLSH");
  EXPECT_EQ(Send(0, veva::kPacketEndMarkA), 0);  // a one-packet job
  (void)Send(1, veva::kPacketEndMarkB);  // the end of the stream, then the flush
  EXPECT_TRUE(multi->EndOfTx());
  EXPECT_EQ(conns[0]->Tx().QueueUsed(), 2u);  // job 0 and its flush job
  EXPECT_EQ(conns[1]->Tx().QueueUsed(), 2u);  // job 1 and its flush job
  EXPECT_EQ(conns[2]->Tx().QueueUsed(), 1u);  // the flush job only
  // Member 0's last job was 0: its flush job id is 0x7FFF; member 1's was 1:
  // flush id 0; member 2 never had a job: 0x7FFF.
  CardStep();
  std::vector<std::pair<uint32_t, uint32_t>> got;  // job id, flags & 0xC
  for (int i = 0; i < 5; ++i) {
    packet_t r;
    ASSERT_TRUE(multi->ReceiveBuffer(r)) << i;
    got.emplace_back(veva::PacketJobId(r.flags), r.flags & veva::kPacketEndOfStream);
    multi->ReturnReceiveBuffer(r.buf);
  }
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {
      {0, veva::kPacketEndMarkB}, {1, veva::kPacketEndMarkB}, {0x7FFF, veva::kPacketEndMarkB}, {0, veva::kPacketEndMarkB},
      {0x7FFF, veva::kPacketEndOfStream}};
  // Flush results arrive after the job results, in member order. Only the last one carries the
  // full end-of-stream bits; every earlier result shows only kPacketEndMarkB.
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(multi->EndOfRx());
  // Once EndOfTx is set, any further send raises an error.
  ExpectVevaError([&] { (void)Send(2); }, kConnectionFile, "send after TX EOF signalled");
}

TEST_F(MultiTest, WithoutAFlushJobTheEndNeverArrives) {
  Build(2);
  EXPECT_EQ(Send(0, veva::kPacketEndMarkB), 0);
  CardStep();
  packet_t r;
  ASSERT_TRUE(multi->ReceiveBuffer(r));
  // The member marked it with both end bits; the caller sees bit 2 cleared.
  EXPECT_EQ(r.flags & veva::kPacketEndOfStream, veva::kPacketEndMarkB);
  // Only the last flush result ends the receive side, so without a flush job EndOfRx stays false
  // and nothing more arrives.
  EXPECT_FALSE(multi->EndOfRx());
  multi->ReturnReceiveBuffer(r.buf);
  EXPECT_FALSE(multi->ReceiveBuffer(r));
}

// Collects the members handed to the test detacher; the lambda reaches it without a capture.
std::vector<veva::Connection*> g_detached;

// DetachAll passes every member to the installed detacher, in member order, and leaves the
// multi-connection with no members. The previous detacher is put back before the checks.
TEST_F(MultiTest, DetachAllHandsEveryMemberToTheBoardSide) {
  Build(2);
  const veva::ConnectionDetacher previous =
      veva::SetConnectionDetacher([](veva::Connection* c) { g_detached.push_back(c); });
  multi->DetachAll();
  (void)veva::SetConnectionDetacher(previous);
  EXPECT_EQ(g_detached, (std::vector<veva::Connection*>{conns[0].get(), conns[1].get()}));
  EXPECT_EQ(multi->NumMembers(), 0u);
  g_detached.clear();
}

TEST_F(MultiTest, MembershipAndUnsupportedCalls) {
  Build(1);
  // Adding the same member twice fails, as does adding null, and each member's receive queue is
  // named after its vstream.
  ExpectVevaError([&] { multi->Add(conns[0].get()); }, kConnectionFile, "Connection for stream 3 already added");
  EXPECT_EQ(multi->MemberQueue(0)->GetName(), "mcRxQueue:vstream3");
  ExpectVevaError([&] { multi->Add(nullptr); }, kConnectionFile, "conn -- ");
  // A pool id no member owns (ids are handed out process-wide).
  ExpectVevaError([&] { multi->ReturnReceiveBuffer(buffer_t::Make(0x7ABC, 3)); }, kConnectionFile,
                  "Pool 7abc for buffer ID 37abc not found");
  const struct {
    std::function<void()> call;
    const char* message;
  } refused[] = {
      {[&] { multi->ReturnSendBuffer(buffer_t(0)); }, "ReturnSendBuffer() not supported for MultiConnection"},
      {[&] { multi->StopAfterNextSend(); }, "MultiConnection::StopAfterNextSend not implemented"},
      {[&] { multi->Signal(4); }, "Invalid call to Signal"},
      {[&] { multi->ConfigTestMode(true); }, "Invalid call to ConfigTestMode"},
      {[&] { multi->ConfigLoopback(1); }, "Invalid call to ConfigLoopback"},
      {[&] { (void)multi->DoAttach(rxtx_config_t{}); }, "Invalid call to DoAttach"},
      {[&] { multi->DoDetach(); }, "Invalid call to DoDetach"},
      {[&] { (void)multi->GetBoard(1); }, "i < m_conns.size() -- "},
  };
  for (const auto& r : refused) ExpectVevaError(r.call, kConnectionFile, r.message);
  (void)Send(0);
  PocConnection late(0, 6, 8, kBufferSize);
  ExpectVevaError([&] { multi->Add(&late); }, kConnectionFile, "MultiConnection addition not allowed while in use");

  // A MultiConnection with no members has no driver and no receive queues, and its ReceiveBuffer
  // returns false.
  veva::MultiConnection empty(0, rxtx_config_t{0, 0, 0, 0, 0, 0, 64, 1, 0}, 0);
  ExpectVevaError([&] { (void)empty.GetDriver(); }, kConnectionFile, "Invalid configuration");
  ExpectVevaError([&] { (void)empty.GetReceiveBufferSize(); }, kConnectionFile, "m_rxqueues.size() > 0 -- ");
  packet_t p;
  EXPECT_FALSE(empty.ReceiveBuffer(p));
}

}  // namespace
