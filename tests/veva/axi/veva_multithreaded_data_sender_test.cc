// The multi-threaded card-memory writer over a scripted memory connection:
// chunking, thread count, submission order and packets, and every kind of
// worker failure reaching the caller with every buffer back; and how both
// writers wait for acknowledgements that are late.
#include "veva/axi/veva_multithreaded_data_sender.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "veva/sim_board/sim_board.h"
#include "veva/axi/veva_card_memory.h"
#include "veva/veva_test_support.h"
#include "veva/core/veva_time.h"

namespace {

using veva::MultiThreadedDataSender;
using veva::packet_t;

// Unit the multi-threaded writer's errors are raised from; the tests check that each message
// starts with it.
const std::string kUnit = "src/host/veva/veva_axi/veva_osprelaxi_board";

// One packet as the card saw it, with a copy of its bytes made at submission time.
struct Sent {
  uint32_t handle;
  uint32_t size;
  uint32_t flags;
  uint64_t address;
  std::vector<uint8_t> bytes;
};

// A card-memory connection whose card acknowledges each packet with its
// buffer, on the next receive (or only after `ackAfterPolls` empty polls
// of each acknowledgement). Faults: no transmit buffer, submissions or
// acknowledgements that never come (each refused call moves the layer clock
// by one second), an acknowledgement naming another buffer.
class ScriptedMemory : public veva::SimConnection {
 public:
  // Every buffer starts filled with 0xCD, so the zeros expected in the padding of the last chunk
  // must have been written by the sender.
  ScriptedMemory(veva::ScopedFakeLayerTime& time, unsigned buffers, uint32_t bufferSize)
      : SimConnection(8, 0, veva::rxtx_config_t{}), m_time(time), m_size(bufferSize),
        m_buffers(buffers, std::vector<uint8_t>(bufferSize, 0xCD)) {}
  unsigned GetNumSendBuffers() const override { return static_cast<unsigned>(m_buffers.size()); }
  unsigned GetSendBufferSize() const override { return m_size; }
  bool GetSendBuffer(packet_t& pkt) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    // m_gets is counted before the compare, so failGetAt is 1-based; m_taken never goes down, so a
    // connection hands out at most its buffer count over its whole life, with handles 1..N.
    if (++m_gets == failGetAt || m_taken == m_buffers.size()) return false;
    pkt.buf = static_cast<uint32_t>(m_taken + 1);
    pkt.ptr = m_buffers[m_taken++].data();
    pkt.size = m_size;
    // out holds the handles given out and not yet returned; an empty set at the end means every
    // buffer came back.
    out.insert(pkt.buf);
    return true;
  }
  bool SendBuffer(packet_t& pkt) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Each refused submission moves the layer clock one second, so the writer's timeout runs out
    // without real waiting.
    if (refuseSends) {
      m_time.Advance(1000000);
      return false;
    }
    sent.push_back({pkt.buf, pkt.size, pkt.flags, pkt.memaddr, std::vector<uint8_t>(pkt.ptr, pkt.ptr + pkt.size)});
    // The compare uses the count after this packet was recorded, so wrongAckAt is 1-based: 2 makes
    // the second packet's acknowledgement name its buffer plus 100.
    const bool wrong = sent.size() == wrongAckAt;
    // Packets from number dropAckAt onward get no acknowledgement; the default of the largest
    // size_t acknowledges all of them.
    if (sent.size() < dropAckAt) m_acks.push_back(wrong ? pkt.buf + 100 : static_cast<uint32_t>(pkt.buf));
    // When the queue grows from empty to one entry the delay restarts, so the first
    // acknowledgement also waits ackAfterPolls polls.
    if (m_acks.size() == 1) m_pollsLeft = ackAfterPolls;
    return true;
  }
  bool ReceiveBuffer(packet_t& pkt) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_acks.empty()) {
      // The clock moves only once some acknowledgement was dropped, so waiting for a lost one
      // times out while an idle poll costs no time.
      if (sent.size() >= dropAckAt) m_time.Advance(1000000);
      return false;
    }
    // A held-back acknowledgement answers empty polls, counted in emptyPolls, and after delivery
    // the delay restarts for the next one.
    if (m_pollsLeft > 0) {
      --m_pollsLeft;
      ++emptyPolls;
      return false;
    }
    pkt.buf = m_acks.front();
    m_acks.pop_front();
    m_pollsLeft = ackAfterPolls;
    return true;
  }
  void ReturnSendBuffer(veva::buffer_t b) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Each handle must come back exactly once; a second return or a handle never given out fails
    // the test.
    EXPECT_EQ(out.erase(b), 1u) << "buffer " << static_cast<uint32_t>(b) << " returned twice or never taken";
  }
  void Signal(unsigned s) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    signals.push_back(s);
  }

  // Zero never equals a count that is at least 1, so by default no get fails.
  size_t failGetAt = 0;
  bool refuseSends = false;
  // Zero never equals a size after a push, so by default every acknowledgement names the right
  // buffer.
  size_t wrongAckAt = 0;
  size_t dropAckAt = ~size_t{0};
  // Number of empty polls each acknowledgement waits before it is delivered.
  unsigned ackAfterPolls = 0;
  unsigned emptyPolls = 0;
  std::vector<Sent> sent;
  std::set<uint32_t> out;
  std::vector<unsigned> signals;

 private:
  veva::ScopedFakeLayerTime& m_time;
  std::mutex m_mutex;
  uint32_t m_size;
  std::vector<std::vector<uint8_t>> m_buffers;
  size_t m_taken = 0;
  size_t m_gets = 0;
  std::deque<uint32_t> m_acks;
  unsigned m_pollsLeft = 0;
};

std::vector<uint8_t> Data(size_t n) {
  std::vector<uint8_t> v(n);
  // i * 13 + 1 wraps modulo 256, so neighbouring bytes differ and a chunk copied from the wrong
  // offset would show.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + 1);
  return v;
}

TEST(MultiThreadedDataSenderTest, ChunksGoOutInAddressOrderWithTheLastPaddedToEightBytes) {
  veva::ScopedFakeLayerTime time;
  ScriptedMemory conn(time, 4, 64);
  // 197 bytes: three full chunks at 0x1000, 0x1040 and 0x1080, then 0x10C0 with bytes 192..196 and
  // three zero bytes, eight in all.
  const std::vector<uint8_t> data = Data(3 * 64 + 5);
  MultiThreadedDataSender::Write(&conn, data.data(), 0x1000, data.size());
  ASSERT_EQ(conn.sent.size(), 4u);
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(conn.sent[k].address, 0x1000 + 64 * k);
    EXPECT_EQ(conn.sent[k].size, 64u);
    EXPECT_TRUE(std::equal(data.begin() + 64 * k, data.begin() + 64 * (k + 1), conn.sent[k].bytes.begin()));
  }
  EXPECT_EQ(conn.sent[3].address, 0x10C0u);
  EXPECT_EQ(conn.sent[3].bytes, (std::vector<uint8_t>{data[192], data[193], data[194], data[195], data[196], 0, 0, 0}));
  for (const auto& s : conn.sent) EXPECT_EQ(s.flags, conn.sent[0].flags);
  // Every packet carries the same flags: 0x80 in the low half and the connection's job id in the
  // high half.
  EXPECT_EQ(conn.sent[0].flags & 0xFFFF, 0x80u);
  EXPECT_EQ(conn.sent[0].flags >> 16, conn.JobId());
  EXPECT_TRUE(conn.out.empty()) << "every transmit buffer comes back";
  // A write shorter than one buffer is one chunk; the idle threads end.
  ScriptedMemory small(time, 4, 64);
  // A ten-byte write goes out as a single packet of size 10.
  MultiThreadedDataSender::Write(&small, data.data(), 0, 10);
  ASSERT_EQ(small.sent.size(), 1u);
  EXPECT_EQ(small.sent[0].size, 10u);
  EXPECT_TRUE(small.out.empty());
}

TEST(MultiThreadedDataSenderTest, ThreadsFollowTheSendBuffersUpToThirtyTwo) {
  veva::ScopedFakeLayerTime time;
  // Threads follow the buffer count but stop at 32: 100 buffers give 32 threads and 2 buffers give
  // 2.
  for (const auto& [buffers, threads] : std::vector<std::pair<unsigned, size_t>>{{100, 32}, {2, 2}}) {
    ScriptedMemory conn(time, buffers, 16);
    // The second argument becomes the high half of the flags, so 3 gives 3 << 16 | 0x80.
    MultiThreadedDataSender sender(&conn, 3);
    EXPECT_EQ(sender.NumSendThreads(), threads);
    const std::vector<uint8_t> data = Data(16 * 40);
    for (size_t k = 0; k < 40; ++k) ASSERT_TRUE(sender.Queue(data.data() + 16 * k, 16 * k, 16));
    sender.Finish();
    ASSERT_EQ(conn.sent.size(), 40u);
    // Once Finish returns, all 40 chunks have been sent, in the order they were queued, however
    // many threads carried them.
    for (size_t k = 0; k < 40; ++k) EXPECT_EQ(conn.sent[k].address, 16 * k) << "submitted in chunk order";
    EXPECT_EQ(conn.sent[0].flags, 3u << 16 | 0x80);
    EXPECT_TRUE(conn.out.empty());
  }
}

TEST(MultiThreadedDataSenderTest, WorkerFailuresReachTheCallerWithEveryBufferBack) {
  veva::ScopedFakeLayerTime time;
  // Twelve 64-byte chunks over four buffers, so every fault strikes while there is still data left
  // to send.
  const std::vector<uint8_t> data = Data(64 * 12);
  struct Case {
    const char* name;
    std::function<void(ScriptedMemory&)> fault;
    std::string text;  // empty: the wrong-buffer text built from what was sent
    bool signalled;
  } cases[] = {
      {"no buffer", [](ScriptedMemory& c) { c.failGetAt = 3; }, "Failed to get TX buffer", true},
      {"refused", [](ScriptedMemory& c) { c.refuseSends = true; }, "Timeout waiting on write command", true},
      {"no ack", [](ScriptedMemory& c) { c.dropAckAt = 3; }, "Timeout waiting on write ACK", true},
      {"wrong ack", [](ScriptedMemory& c) { c.wrongAckAt = 2; }, "", false},
  };
  for (const auto& c : cases) {
    ScriptedMemory conn(time, 4, 64);
    c.fault(conn);
    std::string text = c.text;
    std::string printed;
    const std::string what = veva_test::CaptureVevaError(
        [&] { MultiThreadedDataSender::Write(&conn, data.data(), 0, data.size()); }, &printed);
    // A failure in any worker thread reaches the caller as an assertion of the board unit.
    EXPECT_EQ(what.rfind("Assertion failed in " + kUnit + " line ", 0), 0u) << c.name << ": " << what;
    if (text.empty()) {
      ASSERT_GE(conn.sent.size(), 2u);
      // The wrong acknowledgement hits the second packet, so the expected text names its handle h
      // and the h + 100 the card sent back.
      const uint32_t h = conn.sent[1].handle;
      text = "incorrect ACK buffer ID: TX id:" + std::to_string(h) + ": RX id: " + std::to_string(h + 100);
    }
    // The raised message must end with the expected text.
    EXPECT_TRUE(what.size() >= text.size() && what.compare(what.size() - text.size(), text.size(), text) == 0)
        << c.name << ": " << what;
    EXPECT_TRUE(conn.out.empty()) << c.name << ": every buffer, the failing one's too, is back";
    // A thread that gets no buffer may fail after the others sent it all.
    if (std::string(c.name) != "no buffer") {
      // After a failure the other workers stop, so not all twelve chunks go out.
      EXPECT_LT(conn.sent.size(), 12u) << c.name << ": the other workers stopped";
    }
    // Signal 4 goes out exactly once for each of the three timeouts and failed gets, and never for
    // the wrong acknowledgement.
    EXPECT_EQ(std::count(conn.signals.begin(), conn.signals.end(), 4u), c.signalled ? 1 : 0) << c.name;
  }
}

TEST(CardMemoryAckWaitTest, EveryEmptyPollOfALateAcknowledgementPausesInLayerTime) {
  const std::vector<uint8_t> data = Data(64 * 4);
  struct Case {
    const char* name;
    std::function<void(ScriptedMemory&)> write;
  } cases[] = {
      {"single-threaded", [&](ScriptedMemory& c) {
         (void)veva::WriteCardMemory(&c, data.data(), 0, data.size(),
                                     {veva::Site::kOaxMemWriteCommand, veva::Site::kOaxMemWriteAck, 9});
       }},
      {"multi-threaded", [&](ScriptedMemory& c) { MultiThreadedDataSender::Write(&c, data.data(), 0, data.size()); }},
  };
  for (const auto& c : cases) {
    veva::ScopedFakeLayerTime time;
    ScriptedMemory conn(time, 4, 64);
    // Three empty polls before each of four acknowledgements: 4 × 3 = 12 empty polls, each
    // followed by one kMemoryAckPollUs sleep in layer time.
    conn.ackAfterPolls = 3;
    c.write(conn);
    ASSERT_EQ(conn.sent.size(), 4u) << c.name;
    EXPECT_EQ(conn.emptyPolls, 12u) << c.name;
    const auto sleeps = time.Sleeps();
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), veva::kMemoryAckPollUs), 12) << c.name;
    EXPECT_TRUE(conn.out.empty()) << c.name;
  }
}

}  // namespace
