/*
 * Tests the queue layer against fake boards. It covers how the base SendQueue lays out its control
 * block, descriptor ring and buffer pool inside a host block, and how queue names are registered
 * and released. It also checks how buffers are lent and reclaimed, how full a PoC send ring can
 * get, the exact bits of its control words, how the receive queue turns card status words into
 * packet flags, and the multi-connection member receive queue. Helpers from
 * connection_test_support act as the card: they move its read index, write delivered descriptors
 * and read back descriptor words.
 */
#include "veva/connection/veva_queue_poc.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "veva/connection/connection_test_support.h"

namespace {

using testing::HasSubstr;
using veva::buffer_t;
using veva::packet_t;
using veva_conn_test::CardDeliver;
using veva_conn_test::CardSetReadIndex;
using veva_conn_test::DescriptorWord;
using veva_conn_test::ExpectVevaError;
using veva_conn_test::HostBlock;
using veva_conn_test::kQueueFile;
using veva_conn_test::kQueuePocFile;
using veva_conn_test::PocConnection;

class QueueTest : public testing::Test {
 protected:
  // Adds fake board 0 before each test.
  void SetUp() override { m_boards.Add(0); }
  veva_conn_test::BoardSet m_boards;
};

// A queue with chosen sizes, to check the base layout.
class LayoutQueue : public veva::SendQueue {
 public:
  LayoutQueue(veva::Connection* c, const std::string& name, unsigned align)
      : SendQueue(c, name), m_align(align) {}
  unsigned GetQcbSize() const override { return 24; }
  unsigned GetDescriptorSize() const override { return 32; }
  unsigned GetControlAlignSize() const override { return m_align; }
  unsigned GetDataAlignSize() const override { return 64; }
  void QueueInit() override {}
  unsigned QueueUsed() const override { return 0; }
  unsigned QueueFree() const override { return 0; }
  void QueueStatus(unsigned&, unsigned&, unsigned&, unsigned&, unsigned&) override {}
  bool Send(unsigned, packet_t&, bool&) override { return false; }

 private:
  unsigned m_align;
};

TEST_F(QueueTest, LaysOutControlBlockRingAndBuffers) {
  PocConnection conn(0, 0);
  HostBlock block(8192);
  const struct {
    std::size_t offset;  // block start past a 128-byte boundary
    std::ptrdiff_t qcb, ring;
  } cases[] = {{64, 64, 192}, {0, 0, 128}};
  for (const auto& c : cases) {
    LayoutQueue q(&conn, "layout", 128);
    q.Configure(block.Region(0x10000, c.offset, 4096), 4, 256, 4);
    EXPECT_EQ(q.Qcb() - (block.data() + c.offset), c.qcb) << c.offset;
    EXPECT_EQ(q.Ring() - (block.data() + c.offset), c.ring) << c.offset;
    EXPECT_EQ(q.Pool().NumSlots(), 4u);
  }
  LayoutQueue q(&conn, "layout", 64);
  ExpectVevaError([&] { q.Configure(block.Region(0, 0, 512), 5, 64, 4); }, kQueueFile,
                  "descnum <= buffnum -- Need at least as many buffers as descriptors");
  // A 16-byte region cannot hold the 24-byte QCB.
  ExpectVevaError([&] { q.Configure(block.Region(0, 0, 16), 1, 64, 1); }, kQueueFile, "Out of memory for QCB");
  // A negative count fills the rest, but the ring must end before the block.
  ExpectVevaError([&] { q.Configure(block.Region(0, 0, 64 + 32 * 4), -1, 64, 4); }, kQueueFile,
                  "Out of memory for 4 descriptors");
  q.Configure(block.Region(0, 0, 4096), 4, 256, 4);
  EXPECT_EQ(q.NumDescriptors(), 4u);
}

TEST_F(QueueTest, NamesAreUniqueWhileTheQueueLives) {
  PocConnection conn(0, 0);
  {
    LayoutQueue first(&conn, "same name", 64);
    ExpectVevaError([&] { LayoutQueue second(&conn, "same name", 64); }, veva_conn_test::kNamedListFile,
                    "name same name already exists in list (same name)");
  }
  // Once the first queue's scope ends its name is free again.
  LayoutQueue again(&conn, "same name", 64);
  LayoutQueue unnamed(&conn, "", 64);
  // An empty name is replaced by "Queue list" plus the id.
  EXPECT_EQ(unnamed.GetName(), "Queue list" + std::to_string(unnamed.GetId()));
  ExpectVevaError([&] { LayoutQueue orphan(nullptr, "orphan", 64); }, kQueueFile, "m_connection != NULL -- ");
  // The failed construction left its name registered.
  ExpectVevaError([&] { LayoutQueue orphan(&conn, "orphan", 64); }, veva_conn_test::kNamedListFile,
                  "name orphan already exists in list (orphan)");
}

TEST_F(QueueTest, LendsBuffersAndRefusesChangesWhileInUse) {
  PocConnection conn(0, 0, 4, 256);
  veva::SendQueuePoc& q = conn.Tx();
  packet_t pkt;
  pkt.size = 16;
  ASSERT_TRUE(q.GetBuffer(0, pkt));
  EXPECT_EQ(pkt.size, 256u);  // the element size, not what was asked
  // A buffer is lent, so changing the route is refused with InUse.
  ExpectVevaError([&] { q.RouteToMapper(1, false); }, kQueuePocFile,
                  "InUse() == false -- Can't change queue settings while in use");
  q.RouteToHmm(1);  // unchecked routes pass
  ExpectVevaError([&] { q.Reset(); }, kQueueFile, "Can't reset queue " + q.GetName() + " when in use");
  q.ReturnBuffer(0, pkt.buf);
  packet_t all[4];
  for (auto& p : all) ASSERT_TRUE(q.GetBuffer(0, p));
  packet_t none;
  // With all four elements lent, GetBuffer fails and sets buf to INVALID.
  EXPECT_FALSE(q.GetBuffer(0, none));
  EXPECT_EQ(none.buf, buffer_t::INVALID);
  for (auto& p : all) q.ReturnBuffer(0, p.buf);
  q.Reset();
  std::ostringstream dump;
  q.Dump(dump, "");
  // After Reset the dump shows zero control block addresses.
  EXPECT_THAT(dump.str(), HasSubstr("QCB VA=0, PA=0"));
}

TEST_F(QueueTest, RingOfEightHoldsSeven) {
  PocConnection conn(0, 0, 8, 128);
  veva::SendQueuePoc& q = conn.Tx();
  q.RouteToMapper(0, false);
  std::vector<buffer_t> sent;
  for (int i = 0; i < 7; ++i) {
    packet_t p;
    ASSERT_TRUE(q.GetBuffer(0, p));
    p.size = 10;
    bool eos = false;
    ASSERT_TRUE(q.Send(3, p, eos)) << i;
    sent.push_back(p.buf);
  }
  packet_t eighth;
  ASSERT_TRUE(q.GetBuffer(0, eighth));
  eighth.size = 10;
  bool eos = false;
  // Eight descriptors take seven sends. The eighth fails, and the queue reports full with
  // QueueUsed 7 and QueueFree 0.
  EXPECT_FALSE(q.Send(0, eighth, eos));
  EXPECT_TRUE(q.QueueIsFull());
  EXPECT_EQ(q.QueueUsed(), 7u);
  EXPECT_EQ(q.QueueFree(), 0u);
  // Slot 0 holds the first argument its Send was given (3). Slot 7 was never written and still
  // reads kSlotNeverUsed.
  EXPECT_EQ(q.DebugEntries()[0], 3u);
  EXPECT_EQ(q.DebugEntries()[7], veva::Queue::kSlotNeverUsed);
  // The card takes two; there is room again.
  CardSetReadIndex(q, 2);
  EXPECT_TRUE(q.Send(0, eighth, eos));
  eighth.size = 0;
  ExpectVevaError([&] { (void)q.Send(0, eighth, eos); }, kQueuePocFile, "txpkt.size > 0 -- Invalid buffer size 0");
  eighth.size = 129;
  // 129 is one byte more than the 128-byte element.
  ExpectVevaError([&] { (void)q.Send(0, eighth, eos); }, kQueuePocFile, "Buffer size exceeds allocation");
}

// Sends one packet with `flags` and returns the descriptor's control word.
uint64_t SendWord(PocConnection& conn, uint32_t flags, bool* eos = nullptr) {
  veva::SendQueuePoc& q = conn.Tx();
  packet_t p;
  EXPECT_TRUE(q.GetBuffer(0, p));
  p.size = 8;
  p.flags = flags;
  bool e = false;
  // The write index before Send is the slot where this packet's descriptor lands.
  const unsigned slot = veva::PocRing::W(q.Qcb());
  EXPECT_TRUE(q.Send(0, p, e));
  if (eos != nullptr) *eos = e;
  // The card consumes at once, so the ring never fills.
  CardSetReadIndex(q, veva::PocRing::W(q.Qcb()));
  // Returning the buffer keeps the pool from running dry when SendWord is called many times on one
  // connection.
  q.ReturnBuffer(0, p.buf);
  return DescriptorWord(q, slot);
}

TEST_F(QueueTest, ControlWordsAreBitExact) {
  PocConnection mapper(0, 0);
  mapper.Tx().RouteToMapper(2, false);
  EXPECT_EQ(mapper.Tx().Flags(), 0xC020000000000005ull);
  bool eos = false;
  // Compared with Flags, the word also has bit 61 set and job 5 at bit 16. Send also reports end
  // of stream.
  EXPECT_EQ(SendWord(mapper, veva::JobIdFlags(5) | veva::kPacketEndMarkA, &eos), 0xE020000000050005ull);
  EXPECT_TRUE(eos);
  EXPECT_EQ(mapper.Tx().Flags(), 0x8020000000000005ull);  // the start mark is gone
  EXPECT_EQ(SendWord(mapper, veva::JobIdFlags(5)), 0x8020000000050005ull);
  // End mark B sets bit 31, and job 6 sits at bit 16.
  EXPECT_EQ(SendWord(mapper, veva::JobIdFlags(6) | veva::kPacketEndMarkB), 0xC020000080060005ull);

  PocConnection hmm(4, 1);
  hmm.Tx().RouteToHmm(1);
  EXPECT_EQ(hmm.Tx().Flags(), 0xC013000080000005ull);
  EXPECT_EQ(hmm.Tx().Flags2(), 0x4010000080000005ull);
  // kPacketWord2 makes the descriptor carry Flags2 instead of Flags.
  EXPECT_EQ(SendWord(hmm, veva::kPacketWord2), 0x4010000080000005ull);
  EXPECT_EQ(hmm.Tx().Flags(), 0xC013000080000005ull);  // word 1 keeps its start mark

  PocConnection config(9, 2);
  config.Tx().RouteToMapperConfig(3, true, 4);
  // The first argument, 3, lands in the bits from 52 up.
  EXPECT_EQ(config.Tx().Flags(), 0xC0F0800080000002ull | (3ull << 52));
  EXPECT_TRUE(config.Tx().GetCfgMode());

  config.Tx().ConfigLoopback(8);
  EXPECT_EQ(config.Tx().Flags() >> 12 & 3, 3u);
  ExpectVevaError([&] { config.Tx().ConfigLoopback(3); }, kQueuePocFile, "Invalid loopback parameter 3");
  // Loopback 8 sets bits 12–13 to 3. After the refused value 3, those bits read 0.
  EXPECT_EQ(config.Tx().Flags() >> 12 & 3, 0u);

  const struct {
    int afu;
    uint32_t flags;
    bool testMode;
    uint64_t set, clear;  // bits that must be set / clear besides the route
    bool eos;
  } rules[] = {
      {2, 0, false, 1ull << 31, 1ull << 61, false},
      {2, 0, true, 0, 1ull << 31, false},
      {2, veva::kPacketEndMarkB, true, 1ull << 31, 1ull << 61, false},
      {3, veva::kPacketEndMarkB, false, 1ull << 61, 1ull << 31, true},
      {6, veva::kPacketEndMarkA, false, 1ull << 31, 1ull << 61, false},
      {8, 0, false, 1ull << 31, 1ull << 61, false},
      {13, veva::kPacketGraphBit | veva::kPacketEndMarkA, false, (1ull << 32) | (1ull << 61), 0, true},
      {24, veva::kPacketEndOfStream, false, 1ull << 61, 1ull << 31, false},
  };
  for (const auto& r : rules) {
    PocConnection c(r.afu, 3);
    c.Tx().RouteToCustom(0, 0);
    c.Tx().ConfigTestMode(r.testMode);
    bool e = false;
    const uint64_t word = SendWord(c, r.flags, &e);
    EXPECT_EQ(word & r.set, r.set) << "afu " << r.afu;
    EXPECT_EQ(word & r.clear, 0u) << "afu " << r.afu;
    EXPECT_EQ(e, r.eos) << "afu " << r.afu;
  }
  PocConnection diag(12, 4);
  // AFU 12 has no send rule, so the send is refused.
  ExpectVevaError([&] { (void)SendWord(diag, 0); }, kQueuePocFile, "send to AFU 12 not supported");
}

TEST_F(QueueTest, StatusWordsBecomePacketFlags) {
  const uint64_t b31 = 1ull << 31;
  const uint64_t b61 = 1ull << 61;
  const struct {
    int afu;
    uint64_t status;
    uint32_t flags;
    bool eos;
    unsigned code;
  } cases[] = {
      {0, b61 | b31 | (7ull << 16), veva::JobIdFlags(7) | veva::kPacketEndOfStream, true, 0},
      {0, b61, veva::kPacketEndMarkB, false, 0},
      {3, b61 | b31, veva::kPacketEndMarkA, true, 0},
      {5, b61 | (0x1000ull << 32), veva::kPacketEndMarkB | veva::kPacketStatus4096, false, 0x1000},
      {6, b31 | (0x0002ull << 32), veva::kPacketEndMarkA | veva::kPacketStatusOther, false, 2},
      {11, b61 | b31, veva::kPacketEndOfStream, true, 0},
      {13, b61, veva::kPacketEndMarkA, true, 0},
      {30, b61 | b31, veva::kPacketEndMarkA, true, 0},
  };
  for (const auto& c : cases) {
    PocConnection conn(c.afu, 5);
    bool eos = false;
    unsigned code = 99;
    EXPECT_EQ(conn.Rx().ComputeSwFlags(c.status, eos, code), c.flags) << "afu " << c.afu;
    EXPECT_EQ(eos, c.eos) << "afu " << c.afu;
    EXPECT_EQ(code, c.code) << "afu " << c.afu;
  }
  PocConnection config(9, 5);
  bool eos = false;
  unsigned code = 0;
  // AFU 9 has no receive rule, so the error names it.
  ExpectVevaError([&] { (void)config.Rx().ComputeSwFlags(0, eos, code); }, kQueuePocFile,
                  "send to AFU 9 not supported");
}

TEST_F(QueueTest, ReceivesWhatTheCardWrote) {
  PocConnection conn(0, 0, 4, 256);
  veva::ReceiveQueuePoc& q = conn.Rx();
  packet_t posted;
  ASSERT_TRUE(q.GetBuffer(0, posted));  // lent to the card
  const uint64_t pa = q.Pool().GetPAFor(posted.buf);
  packet_t pkt;
  bool eos = false;
  // The buffer has been posted to the card but nothing has been delivered yet, so Receive finds
  // nothing.
  EXPECT_FALSE(q.Receive(0, pkt, eos));
  CardDeliver(q, pa, 100, (1ull << 61) | (1ull << 31) | (9ull << 16));
  ASSERT_TRUE(q.Receive(7, pkt, eos));
  EXPECT_EQ(pkt.buf, posted.buf);
  EXPECT_EQ(pkt.ptr, posted.ptr);
  EXPECT_EQ(pkt.size, 100u);
  EXPECT_EQ(veva::PacketJobId(pkt.flags), 9u);
  EXPECT_TRUE(eos);
  // Slot 0 records the first argument given to Receive, which was 7.
  EXPECT_EQ(q.DebugEntries()[0], 7u);

  // pa + 4 is not the start of any buffer, so it maps to no handle.
  CardDeliver(q, pa + 4, 10, 0);
  ExpectVevaError([&] { (void)q.Receive(0, pkt, eos); }, kQueuePocFile,
                  "buffer_t::VALID(rxpkt.buf) -- Invalid PA received from HW");
  EXPECT_TRUE(q.QueueIsEmpty());  // the descriptor was consumed all the same
  CardDeliver(q, pa, 257, 0);
  // 257 is one byte more than the 256-byte element.
  ExpectVevaError([&] { (void)q.Receive(0, pkt, eos); }, kQueuePocFile, "Buffer size 257 exceeds allocation of 256");
  q.ReturnBuffer(0, posted.buf);
}

TEST_F(QueueTest, DestroyingAQueueWithABufferLentReportsAndReleases) {
  PocConnection conn(0, 0);
  HostBlock block(8192);
  std::string out;
  packet_t p;
  testing::internal::CaptureStdout();
  {
    LayoutQueue q(&conn, "leaky", 64);
    q.Configure(block.Region(0), 2, 256, 2);
    ASSERT_TRUE(q.GetBuffer(0, p));
  }
  // The destructor prints the failed assertion to stdout instead of throwing, and it gives the
  // queue's name back.
  out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("VEVA error: Assertion failed in src/host/veva/veva_queue line "));
  EXPECT_THAT(out, HasSubstr("Queue leaky destroyed with buffers lent"));
  LayoutQueue reuse(&conn, "leaky", 64);  // the name was given back
}

TEST_F(QueueTest, MemberQueueRingAndRecords) {
  veva::MultiConnection multi(0, veva::rxtx_config_t{0, 0, 0, 0, 0, 0, 256, 2, 0}, 0);
  infra::Mutex mutex;
  infra::CondVar cond;
  veva::McReceiveQueue q(&multi, "mcRxQueue:test", mutex, cond);
  // Configure allocates the queue memory: the QCB on a 4096 boundary with the ring 64 bytes after
  // it. A second call is refused.
  q.Configure(8, 65536);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(q.Qcb()) % 4096, 0u);
  EXPECT_EQ(q.Ring() - q.Qcb(), 64);
  EXPECT_EQ(q.NumDescriptors(), 8u);
  unsigned used, size, inUse, total, bufsize;
  q.QueueStatus(used, size, inUse, total, bufsize);
  EXPECT_EQ(bufsize, 65536u);
  ExpectVevaError([&] { q.Configure(8, 65536); }, kQueuePocFile, "!m_rxqueueMem -- Queue memory already allocated");

  uint8_t data[16];
  for (int i = 0; i < 7; ++i) {
    q.Add({reinterpret_cast<uint64_t>(data), (1ull << 61) | (1ull << 31), 16, buffer_t::Make(3, i), 35});
  }
  ExpectVevaError([&] { q.Add({0, 0, 0, buffer_t::Make(3, 0), 35}); }, kQueuePocFile, "Too many descriptors added");
  packet_t pkt;
  bool eos = false;
  ASSERT_TRUE(q.Receive(0, pkt, eos));
  EXPECT_EQ(pkt.ptr, data);
  EXPECT_EQ(pkt.buf, buffer_t::Make(3, 0));
  EXPECT_EQ(pkt.vstream, 35);
  // On this queue, status bits 61 and 31 become kPacketEndOfStream alone.
  EXPECT_EQ(pkt.flags, veva::kPacketEndOfStream);
  EXPECT_TRUE(eos);
  for (int i = 1; i < 7; ++i) ASSERT_TRUE(q.Receive(0, pkt, eos));
  EXPECT_FALSE(q.Receive(0, pkt, eos));
  q.Add({0, 0, 0, buffer_t::INVALID, 35});
  // A record with an INVALID handle is refused but still consumed, so the ring is empty
  // afterwards.
  ExpectVevaError([&] { (void)q.Receive(0, pkt, eos); }, kQueuePocFile, "Invalid PA received from HW");
  EXPECT_TRUE(q.QueueIsEmpty());
}

}  // namespace
