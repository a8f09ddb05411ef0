/*
 * Checks the AXI2 send and receive queues against host memory blocks that stand in for the card's
 * descriptor and data memory. Each test builds a connection, a pool of four 256-byte buffers and
 * queues that share one control block, then drives the send path (Send, then RemoveN to drain
 * descriptors) or the receive path (AddN, then Receive). The tests also cover ring sizing, routing
 * flags, the stopping of a blocked receiver and the bounded send log.
 */
#include "veva/axi/connection/veva_queue_axi2.h"

#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "veva/connection/connection_test_support.h"

namespace {

using testing::HasSubstr;
using veva::axi_rxdesc_t;
using veva::axi_swqcb_t;
using veva::axi_txdesc_t;
using veva::buffer_t;
using veva::Memory;
using veva::packet_t;
using veva::PhyMemoryPool;
using veva_conn_test::ExpectVevaError;
using veva_conn_test::HostBlock;
using veva_conn_test::PocConnection;

// Source path that ExpectVevaError matches against the path reported with each queue error.
const std::string kAxi2File = "src/host/veva/veva_axi/veva_queue_axi2";

class Axi2Test : public testing::Test {
 protected:
  void SetUp() override { m_boards.Add(0); }
  // A pool of four 256-byte buffers at card address 0x40000.
  void MakePool(PhyMemoryPool& pool, const std::string& name) {
    std::vector<Memory> buffers;
    for (int i = 0; i < 4; ++i) buffers.emplace_back(m_data.data() + i * 256, 0x40000 + i * 256, 256);
    pool.Configure(name, buffers);
  }
  veva_conn_test::BoardSet m_boards;
  HostBlock m_data{4096};
  HostBlock m_desc{8192};
  // Both queues write their ring sizes into this shared control block, so one test can check the
  // TX and RX sizes together.
  axi_swqcb_t m_swqcb{};
};

TEST_F(Axi2Test, RingSizesFromDescriptorMemory) {
  PocConnection conn(0, 2);
  PhyMemoryPool pool;
  MakePool(pool, "axi sizes");
  veva::SendQueueAxi2 tx(&conn, "axi2 tx sizes", &m_swqcb);
  veva::ReceiveQueueAxi2 rx(&conn, "axi2 rx sizes", &m_swqcb);
  tx.Configure(m_desc.Region(0, 0, 4096), &pool);
  rx.Configure(m_desc.Region(0, 4096, 4096), &pool);
  // The ring holds region bytes divided by descriptor size: 4096 bytes gives 128 TX slots and 170
  // RX slots.
  EXPECT_EQ(m_swqcb.txSize, 128u);
  EXPECT_EQ(m_swqcb.rxSize, 170u);
  // One slot stays empty to tell a full ring from an empty one, so 128 slots leave 127 free.
  EXPECT_EQ(tx.QueueFree(), 127u);
  EXPECT_EQ(tx.NumBuffers(), 4);
  veva::SendQueueAxi2 small(&conn, "axi2 tx small", &m_swqcb);
  ExpectVevaError([&] { small.Configure(m_desc.Region(0, 0, 28), &pool); }, kAxi2File, "TX descriptors memory too small");
  // Twenty bytes fail the control-block size check, while 28 bytes pass it but still hold too few
  // descriptors, so the control-block check runs first.
  ExpectVevaError([&] { small.Configure(m_desc.Region(0, 0, 20), &pool); }, kAxi2File,
                  "descmem.GetSize() >= sizeof(axi_swqcb_t) -- ");
  ExpectVevaError([&] { small.Configure(m_desc.Region(0, 0, 64), nullptr); }, kAxi2File, "phypool != NULL -- ");
  EXPECT_EQ(tx.GetDumpableClass(), "SendQueueAxi2");
  EXPECT_TRUE(tx.IsRegistered());
}

TEST_F(Axi2Test, SendsDescriptorsThePollTakesInOrder) {
  PocConnection conn(0, 2);
  PhyMemoryPool pool;
  MakePool(pool, "axi send");
  veva::SendQueueAxi2 tx(&conn, "axi2 tx send", &m_swqcb);
  // Four slots minus the one kept empty leave room for three packets.
  tx.Configure(m_desc.Region(0, 0, 4 * sizeof(axi_txdesc_t)), &pool);  // holds 3
  tx.RouteTo(0, 2);
  axi_txdesc_t out[10];
  EXPECT_EQ(tx.RemoveN(10, out), 0u);
  for (uint32_t i = 0; i < 3; ++i) {
    packet_t p;
    p.ptr = m_data.data() + i * 256;  // found by address
    p.size = 10 + i;
    p.memaddr = 0x99;
    p.flags = veva::JobIdFlags(i);
    bool eos = false;
    ASSERT_TRUE(tx.Send(0, p, eos));
  }
  packet_t full;
  full.ptr = m_data.data() + 768;
  full.size = 1;
  full.flags = veva::JobIdFlags(3);
  bool eos = false;
  // The ring is full, so Send returns false instead of raising an error.
  EXPECT_FALSE(tx.Send(0, full, eos));
  EXPECT_EQ(tx.RemoveN(10, out), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    // Each host pointer is mapped to its buffer's card address, so buffer i yields 0x40000 +
    // i*256.
    EXPECT_EQ(out[i].addr, 0x40000u + i * 256);
    EXPECT_EQ(out[i].size, 10 + i);
    EXPECT_EQ(out[i].mem, 0x99u);
    EXPECT_EQ(out[i].bufid, buffer_t::Make(pool.GetId(), i));
    EXPECT_EQ(veva::PacketJobId(static_cast<uint32_t>(out[i].flags)), i);
  }
  // The refused first packet of job 3 still starts its job when sent again.
  ASSERT_TRUE(tx.Send(0, full, eos));
  EXPECT_EQ(tx.RemoveN(10, out), 1u);
  EXPECT_NE(out[0].flags & veva::ctrl::kStartOfJob, 0u);

  full.size = 257;
  // A size above the 256-byte buffer allocation and a size of zero both raise errors rather than
  // returning false.
  ExpectVevaError([&] { (void)tx.Send(0, full, eos); }, kAxi2File, "Buffer size 257 exceeds allocation 256");
  full.size = 0;
  ExpectVevaError([&] { (void)tx.Send(0, full, eos); }, kAxi2File, "Invalid buffer size 0");

  const uint64_t before = tx.Flags();
  tx.RouteTo(8, 3);
  // The route value is placed at bit 52 of the queue flags.
  EXPECT_EQ(tx.Flags(), before | (3ull << 52));
  EXPECT_TRUE(tx.GetMemMode());
  // An AFU ID of 16 is rejected by RouteTo.
  ExpectVevaError([&] { tx.RouteTo(16, 0); }, kAxi2File, "Invalid AFU ID 16");
  tx.RouteTo(10, 1);
  EXPECT_EQ(tx.Flags(), 0xC0F0800080000002ull | (1ull << 52));
  EXPECT_TRUE(tx.GetCfgMode());
}

TEST_F(Axi2Test, MemoryTransfersTakeTheirDirectionFromTheFlags) {
  PocConnection conn(8, 2);
  PhyMemoryPool pool;
  MakePool(pool, "axi mem");
  veva::SendQueueAxi2 tx(&conn, "axi2 tx mem", &m_swqcb);
  tx.Configure(m_desc.Region(0, 0, 4096), &pool);
  tx.RouteTo(8, 0);
  axi_txdesc_t out[2];
  // With both direction bits set, the descriptor's direction bit is set without kPacketWait and
  // cleared with it.
  for (const bool wait : {false, true}) {
    packet_t p;
    p.ptr = m_data.data();
    p.size = 4;
    p.flags = veva::kPacketMemDir0 | veva::kPacketMemDir1 | (wait ? uint32_t{veva::kPacketWait} : 0u);
    bool eos = false;
    ASSERT_TRUE(tx.Send(0, p, eos));
    ASSERT_EQ(tx.RemoveN(1, out), 1u);
    EXPECT_EQ((out[0].flags & veva::ctrl::kMemDirection) != 0, !wait) << wait;
  }
}

TEST_F(Axi2Test, ReceivesAndStops) {
  PocConnection conn(0, 2);
  PhyMemoryPool pool;
  MakePool(pool, "axi recv");
  veva::ReceiveQueueAxi2 rx(&conn, "axi2 rx recv", &m_swqcb);
  rx.Configure(m_desc.Region(0, 0, 3 * sizeof(axi_rxdesc_t)), &pool);  // holds 2
  const axi_rxdesc_t in[3] = {{0x40100, 100, (1ull << 61) | (1ull << 31) | (4ull << 16), 0},
                              {0x40000, 0, 1ull << 60, 0x1234},
                              {0x40200, 1, 0, 0}};
  // The two-slot ring takes only the first two descriptors, and a further AddN adds none.
  EXPECT_EQ(rx.AddN(3, in), 2u);
  EXPECT_EQ(rx.AddN(1, in + 2), 0u);
  packet_t p;
  bool eos = false;
  // Address 0x40100 falls in buffer 1, so the packet points 256 bytes into the data block, and the
  // descriptor flags give job 4 with end of stream.
  ASSERT_TRUE(rx.Receive(0, p, eos));
  EXPECT_EQ(p.size, 100u);
  EXPECT_EQ(p.buf, buffer_t::Make(pool.GetId(), 1));
  EXPECT_EQ(p.ptr, m_data.data() + 256);
  EXPECT_EQ(p.vstream, 2);
  EXPECT_EQ(p.flags, veva::JobIdFlags(4) | veva::kPacketEndOfStream);
  EXPECT_TRUE(eos);
  ASSERT_TRUE(rx.Receive(0, p, eos));  // a packet without data
  EXPECT_EQ(p.size, 0u);
  EXPECT_EQ(p.ptr, nullptr);
  // A zero-size descriptor yields a null pointer and passes the raw buffer ID through unchanged.
  EXPECT_EQ(p.buf, buffer_t(0x1234));
  EXPECT_FALSE(rx.Receive(0, p, eos));

  // With kPacketWait, Receive blocks on the empty ring until StopReceiver wakes it, then returns
  // false with eos set.
  std::thread waiter([&] {
    packet_t w;
    w.flags = veva::kPacketWait;
    bool e = false;
    EXPECT_FALSE(rx.Receive(0, w, e));
    EXPECT_TRUE(e);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  rx.StopReceiver();
  waiter.join();
  bool untouched = false;
  // After the receiver stops, Receive returns false and leaves eos as it was.
  EXPECT_FALSE(rx.Receive(0, p, untouched));
  EXPECT_FALSE(untouched);
}

TEST_F(Axi2Test, LogsKeepTheNewestLines) {
  PocConnection conn(0, 2);
  veva::SendQueueAxi2 tx(&conn, "axi2 tx log", &m_swqcb);
  for (int i = 1; i <= 1001; ++i) tx.LogSend("line " + std::to_string(i) + "\n");
  std::ostringstream os;
  tx.DumpHangInfo(os);
  const std::string text = os.str();
  EXPECT_EQ(text.rfind(" SendQueueAxi2 axi2 tx log Descriptors\nline 2\n", 0), 0u);
  EXPECT_THAT(text, HasSubstr("line 1001\n\n"));
  EXPECT_EQ(text.find("line 1\n"), std::string::npos);
}

}  // namespace
