/*
 * Tests vapi::Connection against two back ends. The first is a fake hardware stream
 * (FakeHwConnection over a RecordingBoard) that records every buffer request, sent packet,
 * returned receive buffer and board call. The second is a dispatcher played in the same process by
 * a server ClientAfuIntf over the huge-page fixture. The hardware tests check how send data is cut
 * into 16-byte chunks, how job ids and end bits are packed into packet flags, how receiving stops
 * at the end of transmission, and which board calls setup, memory and statistics produce. The
 * dispatcher tests serve the server side by hand, often from a fake clock's sleep hook, and check
 * the failures seen once it stops serving.
 */
#include "vapi/vapi_connection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/assertion_matcher.h"
#include "tests/vardexd/hugepage_root.h"
#include "veva/sim_board/sim_board.h"
#include "veva/core/veva_time.h"

namespace vapi {
namespace {

using vd::bufdesc_t;
using vd::ClientAfuIntf;

// A card board that records what the connection asks of it.
class RecordingBoard : public veva::SimBoard {
 public:
  RecordingBoard() : veva::SimBoard(3, 2, 0) {}
  // Each override only stores what Connection passed in, so a test can compare data and addresses
  // afterwards.
  void EmbeddedMemoryWriteData(uint8_t* data, uint64_t address, uint64_t size) override {
    written.assign(reinterpret_cast<const char*>(data), size);
    writeAddr = address;
  }
  // Fills the read area with 'r' so a test can see that the bytes were copied back to the caller.
  void EmbeddedMemoryReadData(uint8_t* data, uint64_t address, uint64_t size) override {
    std::memset(data, 'r', size);
    readAddr = address;
  }
  void ConfigUseNewInputVBAMFormat(bool on) override { vbamCalls.push_back(on); }
  // Reports a fixed active counter of 77 and records the stream asked for; GetStreamStats is
  // expected to report success on this 1.
  int DebugGetStreamStats(veva::IpDriver::stream_stats_t& stats, unsigned stream) override {
    stats.active_ctr = 77;
    statsStream = int(stream);
    return 1;
  }
  std::string written;
  uint64_t writeAddr = 0, readAddr = 0;
  std::vector<bool> vbamCalls;
  // Starts at -2, which no stream in these tests has, so a missing statistics call stays visible.
  int statsStream = -2;
};

// A hardware stream with two 16-byte send buffers of pool 5 and a scripted
// receive side; it keeps every packet it was given.
class FakeHwConnection : public veva::Connection {
 public:
  // The base gets the afu and vstream 0x25; the board pointer and stream id 5 are set on the
  // base's fields directly, and GetVstreamId and GetStreamId report them.
  FakeHwConnection(int afu, veva::Board* board) : veva::Connection(afu, 0x25, 0) {
    m_board = board;
    m_streamid = 5;
    std::memset(mem, 0, sizeof mem);
  }
  bool HasReceivedData() const override { return !toReceive.empty(); }
  unsigned GetNumSendBuffers() const override { return 2; }
  unsigned GetNumSendDescriptors() const override { return 2; }
  unsigned GetSendBufferSize() const override { return 16; }
  // Records the request as Connection made it (the tests expect flags 1, the wait bit), then hands
  // out mem[0] and mem[1] in turn as buffers 0 and 1 of pool 5. The returned flags put 3 in the
  // upper half and keep only the wait bit, so the tests show that Connection writes its own job id
  // and end bits over them.
  bool GetSendBuffer(veva::packet_t& p) override {
    requests.push_back(p);
    const uint32_t i = next++ % 2;
    p.buf = veva::buffer_t::Make(5, i);
    p.ptr = mem[i];
    p.size = 16;
    p.flags = 0x00030000 | (p.flags & 1);
    return true;
  }
  // Keeps the packet and a copy of its bytes; both 0x4 and 0x8 set marks the end of transmission,
  // which Connection's EndOfTx then reports.
  bool SendBuffer(veva::packet_t& p) override {
    sent.push_back(p);
    payloads.emplace_back(reinterpret_cast<const char*>(p.ptr), p.size);
    if ((p.flags & 0xC) == 0xC) m_endOfTx = true;
    return true;
  }
  void ReturnSendBuffer(veva::buffer_t) override {}
  void WaitForSendBuffer() override { ++waits; }
  void StopSender() override {}
  void StopAfterNextSend() override {}
  unsigned GetNumReceiveBuffers() const override { return 9; }
  unsigned GetNumReceiveDescriptors() const override { return 11; }
  unsigned GetReceiveBufferSize() const override { return 4096; }
  // Hands out the scripted packets in order and false once none are left; a packet with 0xC sets
  // the end of receive.
  bool ReceiveBuffer(veva::packet_t& p) override {
    if (toReceive.empty()) return false;
    p = toReceive.front();
    toReceive.pop_front();
    if ((p.flags & 0xC) == 0xC) m_endOfRx = true;
    return true;
  }
  // Stored as uint32_t so tests can compare ids with buffer_t::Make values.
  void ReturnReceiveBuffer(veva::buffer_t b) override { returned.push_back(uint32_t(b)); }
  void StopReceiver() override {}
  void Signal(unsigned) override {}
  void ConfigTestMode(bool on) override { testMode.push_back(on); }
  void ConfigLoopback(unsigned m) override { loopback.push_back(m); }
  veva::Connection* DoAttach(const veva::rxtx_config_t&) override { return this; }
  void DoDetach() override {}

  // Queues one result packet. Its bytes live in a heap string owned by kept, because the packet
  // only points into it. The index is the queue length at call time: two results on an empty queue
  // get 0 and 1, and one queued after both were taken gets 0 again.
  void Result(const char* text, uint32_t flags) {
    auto* copy = new std::string(text);
    kept.emplace_back(copy);
    veva::packet_t p;
    p.buf = veva::buffer_t::Make(6, uint32_t(toReceive.size()));
    p.ptr = reinterpret_cast<uint8_t*>(copy->data());
    p.size = uint32_t(copy->size());
    p.flags = flags;
    p.vstream = 0x25;
    toReceive.push_back(p);
  }

  // Zeroed in the constructor so that bytes a short chunk leaves unwritten are predictable.
  uint8_t mem[2][16];
  uint32_t next = 0;
  int waits = 0;
  std::vector<veva::packet_t> requests, sent;
  std::vector<std::string> payloads;
  std::deque<veva::packet_t> toReceive;
  std::vector<std::unique_ptr<std::string>> kept;
  std::vector<uint32_t> returned;
  std::vector<bool> testMode;
  std::vector<unsigned> loopback;
};

// One 16-byte chunk is always the last of its job, so it carries an end bit. With eot it is 0xC
// for every afu. Without eot it is 0x8 for afu 3 and 0x4 for afus 4, 7 and 13. EndOfTx is true
// exactly when 0xC was sent.
TEST(VapiHardware, EndBitsTradePlacesOnlyForHmmSmwAndGraph) {
  struct Case {
    int afu;
    bool eot;
    uint32_t flags;  // low 16 bits of the single chunk's packet flags
  };
  const Case cases[] = {
      {3, false, 0x0008}, {3, true, 0x000C}, {4, false, 0x0004}, {4, true, 0x000C},
      {7, false, 0x0004}, {13, true, 0x000C}, {1, true, 0x000C}, {13, false, 0x0004},
  };
  for (const Case& c : cases) {
    RecordingBoard board;
    board.SetArchVersion(21);
    FakeHwConnection hw(c.afu, &board);
    Connection conn(&hw);
    // An explicit job id, 0x1234, is used as given and lands in the upper half of the flags.
    ASSERT_TRUE(conn.SendData(std::string(16, 'a'), c.eot, 0x1234)) << c.afu;
    ASSERT_EQ(hw.sent.size(), 1u);
    // The wait bit of the buffer request stays with the chunk.
    EXPECT_EQ(hw.sent[0].flags & 0xFFFF, c.flags | 0x0001u) << "afu " << c.afu << " eot " << c.eot;
    EXPECT_EQ(hw.sent[0].flags >> 16, 0x1234u);
    EXPECT_EQ(hw.requests[0].flags, 1u);  // a waiting request
    EXPECT_EQ(conn.EndOfTx(), c.flags == 0x000C);
  }
}

// 32 bytes become one full 16-byte chunk plus a second chunk of 4 'x' and 12 'y'. StartJob first
// returns 0; the send with job id -1 draws job 1, the empty send draws 2, and the final StartJob
// returns 3.
TEST(VapiHardware, DataIsChunkedAndTheJobIdDrawnOnce) {
  RecordingBoard board;
  FakeHwConnection hw(1, &board);
  Connection conn(&hw);
  EXPECT_EQ(conn.GetVstreamId(), 0x25);
  EXPECT_EQ(conn.GetStreamId(), 5);
  EXPECT_EQ(conn.StartJob(), 0);
  ASSERT_TRUE(conn.SendData(std::string(20, 'x') + "yyyyyyyyyyyy", false, -1));
  ASSERT_EQ(hw.sent.size(), 2u);
  EXPECT_EQ(hw.payloads[0], std::string(16, 'x'));
  EXPECT_EQ(hw.payloads[1], "xxxxyyyyyyyyyyyy");
  EXPECT_EQ(hw.sent[0].flags, 0x00010001u);  // job 1, no end bit
  // 0x8 on the last chunk is the end of job, here with eot false; the earlier chunk carries only
  // the wait bit.
  EXPECT_EQ(hw.sent[1].flags, 0x00010009u);  // job 1, end of job
  EXPECT_EQ(hw.JobId(), 1);
  EXPECT_TRUE(conn.SendData("", false, -1));  // nothing sent, a job id still drawn
  EXPECT_EQ(hw.sent.size(), 2u);
  EXPECT_EQ(conn.StartJob(), 3);
}

// Both results carry job 7 in the upper half; the second one's 0xC ends the receive, so
// ReceiveData joins "abc" and "def" and returns each buffer.
TEST(VapiHardware, ReceiveEndsAtTheEndOfTransmissionAndReturnsBuffers) {
  RecordingBoard board;
  board.SetArchVersion(21);
  FakeHwConnection hw(1, &board);
  Connection conn(&hw);
  hw.Result("abc", 0x00070008);
  hw.Result("def", 0x0007000C);
  std::string out;
  ASSERT_TRUE(conn.ReceiveData(out));
  EXPECT_EQ(out, "abcdef");
  // ReceiveData is expected to reserve at least 2 MiB (2097152 bytes) in the output string.
  EXPECT_GE(out.capacity(), 2097152u);
  EXPECT_TRUE(conn.EndOfRx());
  // The buffer id keeps the pool in its owner half.
  EXPECT_EQ(hw.returned, (std::vector<uint32_t>{veva::buffer_t::Make(6, 0), veva::buffer_t::Make(6, 1)}));
  hw.Result("more", 0x0007000C);
  // Once the end is reached, ReceiveData leaves the queued "more" untaken and clears out, and
  // ReceiveNextBuffer refuses with a message until ClearFlags resets the flag.
  EXPECT_TRUE(conn.ReceiveData(out));  // already at the end: nothing taken
  EXPECT_EQ(out, "");
  bufdesc_t d{};
  testing::internal::CaptureStdout();
  EXPECT_FALSE(conn.ReceiveNextBuffer(d));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "vapic779: eorx already hit\n");
  conn.ClearFlags();
  EXPECT_FALSE(hw.EndOfRx());
  d = bufdesc_t{};
  // 0x00C0 is set only to show that ReceiveNextBuffer overwrites the flags with the packet's low
  // 16 bits, 0x000C.
  d.flags = 0x00C0;
  ASSERT_TRUE(conn.ReceiveNextBuffer(d));
  EXPECT_EQ(d.size, 4u);
  EXPECT_EQ(d.jobid, 7);
  EXPECT_EQ(d.flags, 0x000C);
  // param2 carries the packet's vstream 0x25, and the buffer id splits into owner 6 (the pool) and
  // index 0 (the index given by Result).
  EXPECT_EQ(d.param2, 0x25u);
  EXPECT_EQ(d.bufid.owner, 6);
  EXPECT_EQ(d.bufid.index, 0);

  // A receive that finds nothing fails on the second IP generation, and is
  // the end of the data on the first.
  conn.ClearFlags();
  testing::internal::CaptureStdout();
  EXPECT_FALSE(conn.ReceiveData(out));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "vapic585: recv failed (eorx 0)\n");
  EXPECT_EQ(conn.Error(), "receive buffer failed");
  // The board is shared, so lowering the arch version affects only connections made afterwards; a
  // fresh connection on the first generation then treats an empty receive as success.
  board.SetArchVersion(20);
  FakeHwConnection oldHw(1, &board);
  Connection oldConn(&oldHw);
  EXPECT_TRUE(oldConn.ReceiveData(out));
}

TEST(VapiHardware, LoopbackSetupMemoryAndStatisticsGoToTheBoard) {
  // Constructing a Connection for afu 3 sets test mode on and the new VBAM format off on both
  // generations; it configures loopback 0, and SetLoopbackMode works, only when the arch version
  // is above 20.
  for (int arch : {20, 21}) {
    RecordingBoard board;
    board.SetArchVersion(arch);
    FakeHwConnection hw(3, &board);
    Connection conn(&hw);
    EXPECT_EQ(hw.loopback, arch > 20 ? std::vector<unsigned>{0} : std::vector<unsigned>{});
    EXPECT_EQ(hw.testMode, std::vector<bool>{true});
    EXPECT_EQ(board.vbamCalls, std::vector<bool>{false});
    EXPECT_EQ(conn.SetLoopbackMode(2), arch > 20);
  }
  RecordingBoard board;
  // Afu 8 makes a memory connection: WriteMemory and ReadMemory go to the board's embedded memory
  // at the given address, and the data calls assert "Invalid API call".
  FakeHwConnection mem(8, &board);
  Connection conn(&mem);
  ASSERT_TRUE(conn.WriteMemory(reinterpret_cast<const uint8_t*>("card"), 4, 0x1000));
  EXPECT_EQ(board.written, "card");
  EXPECT_EQ(board.writeAddr, 0x1000u);
  uint8_t buf[3];
  ASSERT_TRUE(conn.ReadMemory(buf, 3, 0x2000));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "rrr");
  ExpectAssertion([&] { (void)conn.SendData("x", false, 0); }, "Invalid API call");
  vd::bufdesc_t d{};
  ExpectAssertion([&] { (void)conn.ReceiveNextBuffer(d); }, "Invalid API call");

  // Afu 1 makes a data connection: memory calls assert, while statistics, receive buffer info and
  // send waits pass through to the stream, with statistics asked for stream 5.
  FakeHwConnection data(1, &board);
  Connection dconn(&data);
  ExpectAssertion([&] { (void)dconn.WriteMemory(buf, 3, 0); }, "Invalid API call");
  veva::IpDriver::stream_stats_t stats;
  ASSERT_TRUE(dconn.GetStreamStats(stats));
  EXPECT_EQ(stats.active_ctr, 77u);
  EXPECT_EQ(board.statsStream, 5);
  unsigned count = 0, size = 0;
  dconn.GetReceiveBufferInfo(count, size);
  EXPECT_EQ(count, 9u);
  EXPECT_EQ(size, 4096u);
  EXPECT_EQ(dconn.GetNumReceiveDescriptors(), 11u);
  dconn.WaitForSendBuffer();
  EXPECT_EQ(data.waits, 1);
}

// The dispatcher side is played by a server client interface in the same
// process, served by hand between the connection's calls.
class VapiDispatcher : public vd::test::HugePageRootTest<> {
 protected:
  // Builds the server side on the fixture's named area with ntx and nrx buffers of size bytes and
  // client index 1. The client then attaches by name alone, and the Connection takes ownership of
  // it. A second Open replaces both, so a loop must reset conn before server between rounds.
  void Open(int afu, uint32_t ntx = 4, uint32_t nrx = 4, uint32_t size = 0x1000) {
    server = std::make_unique<ClientAfuIntf>(name, Buffers(0, ntx, size), Buffers(1, nrx, size), afu);
    ASSERT_EQ(server->Error(), "");
    server->SetClientIndex(1);
    auto client = std::make_unique<ClientAfuIntf>(name);
    ASSERT_EQ(client->Error(), "");
    conn = std::make_unique<Connection>(std::move(client));
  }
  // Takes every queued transmit buffer; gives it back to the client's pool.
  std::vector<bufdesc_t> Drain() {
    std::vector<bufdesc_t> v;
    bufdesc_t d{};
    // The loop ends at the first ReceiveBuffer that finds nothing queued. Returning each buffer
    // lets the client reuse it, so later sends are not starved of their four buffers.
    while (server->ReceiveBuffer(d, 0)) {
      v.push_back(d);
      EXPECT_TRUE(server->ReturnReceiveBuffer(d.bufid));
    }
    return v;
  }
  // Plays one answer from the dispatcher: a server send buffer is filled through its mapped
  // address va with text, which must fit the buffer size, and sent with the given job id and
  // flags.
  void Deliver(const std::string& text, uint16_t jobid, uint16_t flags) {
    bufdesc_t r{};
    ASSERT_TRUE(server->GetSendBuffer(r, 0));
    std::memcpy(reinterpret_cast<void*>(r.va), text.data(), text.size());
    r.size = uint32_t(text.size());
    r.jobid = jobid;
    r.flags = flags;
    ASSERT_TRUE(server->SendBuffer(r));
  }
  std::unique_ptr<ClientAfuIntf> server;
  std::unique_ptr<Connection> conn;
};

TEST_F(VapiDispatcher, SendAndReceiveDataWithEndOfJob) {
  // The dispatcher path has no hardware stream, so both stream ids read -1.
  Open(3, 4, 4, 0x1000);
  EXPECT_EQ(conn->GetStreamId(), -1);
  EXPECT_EQ(conn->GetVstreamId(), -1);
  const std::string data = std::string(0x1000, 'p') + std::string(0x800, 'q');
  // 0x1800 bytes become one 0x1000 chunk and one 0x800 chunk; with eot on afu 3 the chunks carry
  // 0x5 and 0xD, and job id -1 draws job 1.
  ASSERT_TRUE(conn->SendData(data, true, -1));
  EXPECT_TRUE(conn->EndOfTx());
  const auto sent = Drain();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].flags, 0x0005);
  EXPECT_EQ(sent[1].flags, 0x000D);
  EXPECT_EQ(sent[1].size, 0x800u);
  EXPECT_EQ(sent[0].jobid, 1);
  EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(sent[1].va), data.data() + 0x1000, 0x800), 0);

  Deliver("result-1", 1, 0x0000);
  Deliver("result-2", 1, 0x000C);
  std::string out;
  // Results are joined until the one flagged 0xC; RxInUse false shows that ReceiveData gave both
  // result buffers back to the server.
  ASSERT_TRUE(conn->ReceiveData(out));
  EXPECT_EQ(out, "result-1result-2");
  EXPECT_TRUE(conn->EndOfRx());
  EXPECT_FALSE(server->RxInUse());  // both result buffers came back
  EXPECT_TRUE(conn->ReceiveData(out));
  EXPECT_EQ(out, "");
  // After ClearFlags a new job's result is received again.
  conn->ClearFlags();
  Deliver("again", 2, 0x000C);
  ASSERT_TRUE(conn->ReceiveData(out));
  EXPECT_EQ(out, "again");

  // These calls are unsupported on the dispatcher path. WaitForSendBuffer asserts, and the others
  // fail or return 0xFFFFFFFF while printing; the two error lines are expected with no newline
  // between them.
  ExpectAssertion([&] { (void)conn->WaitForSendBuffer(); }, "WaitForSendBuffer() not yet supported for vardexd!");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(conn->SetLoopbackMode(1));
  veva::IpDriver::stream_stats_t stats;
  EXPECT_FALSE(conn->GetStreamStats(stats));
  EXPECT_EQ(conn->GetNumReceiveDescriptors(), 0xFFFFFFFFu);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Warning: SetLoopbackMode() not yet supported by vardexd\n"
            "Error: GetStreamStats() not yet supported by vardexd"
            "Error: GetNumReceiveDescriptors() not yet supported by vardexd");
  unsigned count = 0, size = 0;
  // Send buffer info reports the count and size that Open gave the server, 4 and 0x1000.
  conn->GetSendBufferInfo(count, size);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(size, 0x1000u);
}

// The application blocks in ReceiveData on a job whose first result had no end bit. The server is
// then destroyed or withdraws the area. The wait must be cancelled, what had arrived must stay in
// out, the next SendData must fail, and the withdrawal must be reported only once across both
// failures.
TEST_F(VapiDispatcher, AnApplicationNoLongerServedGetsAFailureInsteadOfAnEndlessWait) {
  struct Case {
    const char* name;
    bool destroyServer;  // else the dispatcher withdraws the area
  };
  for (const Case& c : {Case{"withdrawn", false}, Case{"server destroyed", true}}) {
    SCOPED_TRACE(c.name);
    Open(3);
    ASSERT_TRUE(conn->SendData(std::string(100, 'j'), true, -1));
    ASSERT_EQ(Drain().size(), 1u);
    Deliver("first half", 1, 0x0000);
    testing::internal::CaptureStdout();
    bool received = true;
    std::string out;
    std::thread application([&] { received = conn->ReceiveData(out); });
    if (c.destroyServer) {
      server.reset();
    } else {
      server->Withdraw();
    }
    application.join();
    EXPECT_FALSE(conn->SendData("next", true, -1));
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(received);
    EXPECT_EQ(out, "first half");  // what had arrived was still taken
    EXPECT_EQ(conn->Error(), "get send buffer failed");
    EXPECT_NE(printed.find("timedwait: Operation canceled\nvapic585: recv failed (eorx 0)\n"), std::string::npos)
        << printed;
    EXPECT_NE(printed.find("vapic585: recv failed (eorx 0)\ncconn503: get send failed\n"), std::string::npos);
    const size_t told = printed.find("client area withdrawn: the dispatcher no longer serves this client");
    EXPECT_NE(told, std::string::npos);
    EXPECT_EQ(printed.find("client area withdrawn", told + 1), std::string::npos);  // said once
    // Reset in this order, connection before server, because the next round's Open makes fresh
    // ones.
    conn.reset();
    server.reset();
  }
}

TEST_F(VapiDispatcher, MemoryWriteNeedsOneAcknowledgementPerChunk) {
  Open(8, 4, 4, 0x1000);
  // The fake clock makes each sleep in Connection's wait for answers run the hook, so the server
  // is served between polls without real time passing.
  veva::ScopedFakeLayerTime time;
  int served = 0;
  // The dispatcher acknowledges each chunk as it is polled for answers.
  time.OnSleep([&](uint64_t) {
    for (const bufdesc_t& d : Drain()) {
      // Bits 0x80 and 0x04 set with 0x40 clear mark a memory write request; the answer echoes the
      // size, job id and flags with 0x8 added.
      EXPECT_EQ(d.flags & 0x00C4, 0x0084);
      // 0x2800 bytes go out as three chunks of 0x1000, 0x1000 and 0x800 at card addresses 0x10000,
      // 0x11000 and 0x12000.
      EXPECT_EQ(d.param, 0x10000u + 0x1000u * uint64_t(served));
      bufdesc_t ack{};
      ack.size = d.size;
      ack.jobid = d.jobid;
      ack.flags = uint16_t(d.flags | 0x0008);
      ASSERT_TRUE(server->SendBuffer(ack));
      ++served;
    }
  });
  const std::string data(0x2800, 'w');
  testing::internal::CaptureStdout();
  ASSERT_TRUE(conn->WriteMemory(reinterpret_cast<const uint8_t*>(data.data()), data.size(), 0x10000));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "cconn367: memwrite ACK 00000000 OK, done\n");
  EXPECT_EQ(served, 3);
  // The third chunk's bytes sit 0x2000 into pages[0], that is in the third 0x1000-byte buffer.
  EXPECT_EQ(std::memcmp(pages[0] + 0x2000, data.data(), 0x800), 0);
}

// Without any acknowledgement WriteMemory gives up once the fake clock has passed 3 s and before
// 3.001 s.
TEST_F(VapiDispatcher, AMissingAcknowledgementEndsAfterThreeSecondsWithoutProgress) {
  Open(8, 4, 4, 0x1000);
  veva::ScopedFakeLayerTime time;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(conn->WriteMemory(reinterpret_cast<const uint8_t*>("abc"), 3, 0));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "conn312: timeout waiting for memory write\n");
  EXPECT_GE(time.NowUs(), 3000000u);
  EXPECT_LT(time.NowUs(), 3001000u);
}

TEST_F(VapiDispatcher, MemoryReadCopiesAnswersAndRefusesAnOverflow) {
  Open(8, 4, 4, 0x1000);
  veva::ScopedFakeLayerTime time;
  std::string extra;
  time.OnSleep([&](uint64_t) {
    for (const bufdesc_t& d : Drain()) {
      // Bits 0x40 and 0x04 set with 0x80 clear mark a read request. Each answer is the requested
      // size filled with 'a' plus param / 0x1000, so address 0x3000 reads as 'd' and 0x4000 as
      // 'e', followed by extra.
      EXPECT_EQ(d.flags & 0x00C4, 0x0044);
      Deliver(std::string(d.size, char('a' + d.param / 0x1000)) + extra, d.jobid, uint16_t(d.flags | 0x0008));
    }
  });
  std::vector<uint8_t> got(0x1800);
  ASSERT_TRUE(conn->ReadMemory(got.data(), got.size(), 0x3000));
  EXPECT_EQ(std::string(got.begin(), got.begin() + 0x1000), std::string(0x1000, 'd'));
  EXPECT_EQ(std::string(got.begin() + 0x1000, got.end()), std::string(0x800, 'e'));

  // One extra byte makes a 16-byte request come back as 17 bytes, which ReadMemory refuses instead
  // of copying.
  extra = "!";
  testing::internal::CaptureStdout();
  EXPECT_FALSE(conn->ReadMemory(got.data(), 0x10, 0x1000));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "cconn459: memread buffer of size 17 bytes, overflows buffer of size 16\n");
  EXPECT_EQ(conn->Error(), "read buffer overflow");
}

}  // namespace
}  // namespace vapi
