/*
 * Tests the host memory layer: buffer handles and packet flag helpers, the Memory region type with
 * its alignment and front-splitting, the NamedList that hands out ids and names, the MemoryPool
 * that cuts one region into equal slots, and the PhyMemoryPool built from separate buffers of one
 * size. Each test builds its objects directly and checks both the results and the error texts
 * raised through ExpectVevaError. Pools take ids and names from a shared list, so a pool's id can
 * be reused once the pool that held it is destroyed.
 */
#include "veva/connection/veva_memory.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "veva/connection/connection_test_support.h"

namespace {

using testing::HasSubstr;
using veva::buffer_t;
using veva::Memory;
using veva::MemoryPool;
using veva::PhyMemoryPool;
using veva_conn_test::ExpectVevaError;
using veva_conn_test::HostBlock;
using veva_conn_test::kMemoryFile;
using veva_conn_test::kMemoryPublicFile;
using veva_conn_test::kNamedListFile;

TEST(PacketRecordsTest, HandlesEngineIdsAndFlags) {
  EXPECT_FALSE(buffer_t::VALID(buffer_t::INVALID));
  EXPECT_FALSE(buffer_t::VALID(buffer_t(0xFFFFFFFFu)));
  EXPECT_EQ(veva::BUFFER2MID(buffer_t(0x00038005u)), 5u);  // bit 15 is not part of the id
  std::ostringstream os;
  // The low half prints as mid=3 and the high half as bid=5.
  buffer_t(0x00050003u).Dump(os);
  EXPECT_EQ(os.str(), "buffer_t[mid=3,bid=5]");

  const struct {
    unsigned id;
    bool ok;
    unsigned cluster, engine;
  } cases[] = {{0x37, true, 3, 7}, {255, true, 15, 15}, {0, true, 0, 0}, {256, false, 99, 98}};
  for (const auto& c : cases) {
    unsigned cluster = 99;
    unsigned engine = 98;
    EXPECT_EQ(veva::SPLIT_ENGINEID(c.id, cluster, engine), c.ok) << c.id;
    EXPECT_EQ(cluster, c.cluster) << c.id;
    EXPECT_EQ(engine, c.engine) << c.id;
  }

  // The upper half 0x000C is the job id, so PacketJobId gives 12.
  const uint32_t flags = 0x000C000D;
  EXPECT_NE(flags & veva::kPacketWait, 0u);
  EXPECT_EQ(flags & veva::kPacketEndOfStream, veva::kPacketEndOfStream);
  EXPECT_EQ(veva::PacketJobId(flags), 12u);
  EXPECT_EQ(veva::VstreamId(2, 3), 35);
}

TEST(MemoryTest, AlignTakeFrontAndDumps) {
  uint8_t bytes[0x10000 + 16];
  Memory m(bytes, 0x12345, 0x10000);
  // pa 0x12345 rounds up to 0x13000, which is 0xCBB bytes further on. So va moves forward 0xCBB
  // and size drops from 0x10000 to 0xF345. The second call finds pa already aligned and changes
  // nothing.
  m.AlignStart(4096);
  EXPECT_EQ(m.m_pa, 0x13000u);
  EXPECT_EQ(m.m_va, bytes + 0xCBB);
  EXPECT_EQ(m.m_size, 0xF345u);
  m.AlignStart(4096);
  EXPECT_EQ(m.m_pa, 0x13000u);
  Memory small(bytes, 0x1001, 16);
  // Reaching 0x2000 from 0x1001 needs 0xFFF bytes, but the region holds only 16.
  ExpectVevaError([&] { small.AlignStart(4096); }, kMemoryFile, "too short to align to 4096");

  Memory region(bytes, 0x1000, 100, 3, 7);
  // The front piece keeps the hp 3 and bo 7 of its parent. The rest of the region moves on by 40
  // (0x28) bytes and keeps 60, so a 61-byte take is refused.
  const Memory front = region.TakeFront(40);
  EXPECT_EQ(front.m_pa, 0x1000u);
  EXPECT_EQ(front.m_size, 40u);
  EXPECT_EQ(front.m_hp, 3);
  EXPECT_EQ(front.m_bo, 7u);
  EXPECT_EQ(region.m_pa, 0x1028u);
  EXPECT_EQ(region.m_va, bytes + 40);
  EXPECT_EQ(region.m_size, 60u);
  ExpectVevaError([&] { (void)region.TakeFront(61); }, kMemoryPublicFile, "s <= m_size -- ");

  const uint8_t data[9] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x10};
  const struct {
    uint32_t len;
    const char* text;
  } dumps[] = {{0, "\n"}, {5, "\n P01234567 89"}, {8, "\n P01234567 89abcdef\n"}, {9, "\n P01234567 89abcdef 10"}};
  for (const auto& d : dumps) {
    std::ostringstream os;
    Memory::DumpMemory(data, d.len, os, "P");
    EXPECT_EQ(os.str(), d.text) << d.len;
  }
}

TEST(NamedListTest, IdsNamesAndReuse) {
  veva::NamedList<unsigned int> list("Things");
  std::string a;
  std::string b = "beta";
  // An empty name is filled with the list name plus the id, giving "Things0".
  EXPECT_EQ(list.Register(a), 0u);
  EXPECT_EQ(a, "Things0");
  EXPECT_EQ(list.Register(b), 1u);
  std::string again = "beta";
  ExpectVevaError([&] { (void)list.Register(again); }, kNamedListFile, "name beta already exists in list (beta)");
  list.Unregister(0);
  std::string c;
  // Unregistering id 0 freed it, so the next registration gets 0 and the same generated name back.
  EXPECT_EQ(list.Register(c), 0u);
  EXPECT_EQ(c, "Things0");
  // kNoId is ignored, while id 5 is refused because the list still has two slots.
  list.Unregister(veva::NamedList<unsigned int>::kNoId);
  ExpectVevaError([&] { list.Unregister(5); }, kNamedListFile, "Index 5 is out of bounds for Things, size is 2");
  ExpectVevaError([&] { (void)list.GetName(2); }, kNamedListFile, "id < m_list.size() -- ");
}

class MemoryPoolTest : public testing::Test {
 protected:
  // 10,000 bytes on a 256-byte boundary, card address 0x1000.
  HostBlock block{10000, 256};
  Memory region = block.Region(0x1000);
};

TEST_F(MemoryPoolTest, GeometryAndAddressLookups) {
  MemoryPool pool;
  EXPECT_EQ(pool.GetName(), "<no name>");
  // A count of -1 fills the region. Buffers of 1000 bytes at 256 alignment take a 1024-byte
  // stride, and 10000 / 1024 gives 9 slots covering 9216 bytes.
  pool.Configure("geometry pool", region, 1000, -1, 256);
  EXPECT_EQ(pool.NumSlots(), 9u);
  EXPECT_EQ(pool.GetBufferSize(), 1000u);
  std::ostringstream dump;
  pool.Dump(dump, "");
  EXPECT_THAT(dump.str(), HasSubstr("align size=1024B"));
  EXPECT_THAT(dump.str(), HasSubstr("[ MemoryPool: geometry pool, mid="));

  EXPECT_EQ(pool.BufferForPA(0x1000 + 2048), buffer_t::Make(pool.GetId(), 2));
  EXPECT_EQ(pool.BufferForVA(block.data() + 2048), buffer_t::Make(pool.GetId(), 2));
  // Only the exact start of a slot maps to a handle, so 2049 is refused. So is an address below
  // the region base.
  EXPECT_EQ(pool.BufferForPA(0x1000 + 2049), buffer_t::INVALID);
  EXPECT_EQ(pool.BufferForPA(0xFFF), buffer_t::INVALID);
  EXPECT_EQ(pool.GetPAFor(buffer_t::Make(pool.GetId(), 3)), 0x1000u + 3 * 1024);
  // Inside the region but past the last slot: a handle GetVAFor refuses.
  const buffer_t past = pool.BufferForPA(0x1000 + 9216);
  // 9216 / 1024 gives index 9, but the slots run only from 0 to 8.
  EXPECT_EQ(past.Index(), 9u);
  ExpectVevaError([&] { (void)pool.GetVAFor(past); }, kMemoryPublicFile, "Buffer ID out of bounds");
  ExpectVevaError([&] { (void)pool.GetPAFor(buffer_t::INVALID); }, kMemoryPublicFile, "Invalid buffer handle");
}

TEST_F(MemoryPoolTest, LendsOldestFreeFirstAndCatchesBadReturns) {
  MemoryPool pool;
  pool.Configure("fifo pool", region, 1000, -1, 256);
  uint32_t size = 0;
  const buffer_t b0 = pool.GetBuffer(1, size);
  EXPECT_EQ(size, 1000u);
  const buffer_t b1 = pool.GetBuffer(1, size);
  EXPECT_EQ(b1.Index(), 1u);
  // Free slots are lent in the order they were freed. Slot 0 returns behind slots 2 to 8, so the
  // next eight takes yield 2…8 and then 0.
  pool.ReturnBuffer(1, b0);
  std::vector<uint32_t> order;
  for (int i = 0; i < 8; ++i) {
    size = 1000;
    order.push_back(pool.GetBuffer(2, size).Index());
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{2, 3, 4, 5, 6, 7, 8, 0}));
  size = 0;
  // With all nine lent, the call returns INVALID and leaves size at 0.
  EXPECT_EQ(pool.GetBuffer(2, size), buffer_t::INVALID);
  EXPECT_EQ(size, 0u);

  pool.ReturnBuffer(2, b1 | buffer_t::kHolderMark);  // bit 15 belongs to the holder
  // b1 was already returned with its mark, so this second return is refused.
  ExpectVevaError([&] { pool.ReturnBuffer(2, b1); }, kMemoryFile, "Returning buffer which was not allocated");
  ExpectVevaError([&] { pool.ReturnBuffer(2, buffer_t::Make(pool.GetId() + 1, 0)); }, kMemoryFile,
                  "Buffer returned to wrong queue");
  size = 1001;
  ExpectVevaError([&] { (void)pool.GetBuffer(2, size); }, kMemoryFile,
                  "Buffer size 1001 exceeds pool allocation of 1000");
  // Buffers are still lent, so both Configure and Reset are refused.
  ExpectVevaError([&] { pool.Configure("again", region, 100, 1, 256); }, kMemoryFile,
                  "Can't reconfigure while memory pool is in use");
  ExpectVevaError([&] { pool.Reset(); }, kMemoryFile, "Can't reconfigure memory pool while in use");
}

TEST_F(MemoryPoolTest, PoolIdsComeFromTheProcessWideList) {
  auto first = std::make_unique<MemoryPool>();
  MemoryPool second;
  first->Configure("", region, 1000, 1, 256);
  second.Configure("", region, 1000, 1, 256);
  const uint32_t firstId = first->GetId();
  // Configuring with an empty name generates "MemoryPool list" plus the id.
  EXPECT_EQ(first->GetName(), "MemoryPool list" + std::to_string(firstId));
  EXPECT_NE(second.GetId(), firstId);
  first.reset();
  MemoryPool third;
  third.Configure("", region, 1000, 1, 256);
  // Destroying the first pool freed its id, and the next pool configured takes it.
  EXPECT_EQ(third.GetId(), firstId);
  MemoryPool duplicate;
  const std::string taken = third.GetName();
  ExpectVevaError([&] { duplicate.Configure(taken, region, 1000, 1, 256); }, kNamedListFile,
                  "name " + taken + " already exists in list (" + taken + ")");
  // An empty region with a positive count has no slot to give.
  MemoryPool empty;
  ExpectVevaError([&] { empty.Configure("empty", Memory(block.data(), 0, 0), 64, 2, 64); }, kMemoryFile,
                  "No buffers in memory pool");
}

class PhyPoolTest : public testing::Test {
 protected:
  std::vector<Memory> Buffers(std::initializer_list<std::pair<uint64_t, uint32_t>> list) {
    std::vector<Memory> out;
    for (const auto& [pa, size] : list) {
      // Card addresses start at 0x1000, which maps to m_bytes[0]. For example, pa 0x2000 is
      // m_bytes + 0x1000.
      out.emplace_back(m_bytes + (pa - 0x1000), pa, size);
    }
    return out;
  }
  uint8_t m_bytes[0x8000] = {};
};

TEST_F(PhyPoolTest, SortsByCardAddressAndLooksUp) {
  PhyMemoryPool pool;
  auto buffers = Buffers({{0x3000, 4096}, {0x1000, 4096}, {0x2000, 4096}});
  // Configure sorts the buffers by card address and empties the vector passed in. Index 0 is then
  // 0x1000 and index 2 is 0x3000.
  pool.Configure("phy sort", buffers);
  EXPECT_TRUE(buffers.empty());
  EXPECT_EQ(pool.GetPAFor(buffer_t::Make(pool.GetId(), 0)), 0x1000u);
  EXPECT_EQ(pool.GetPAFor(buffer_t::Make(pool.GetId(), 2)), 0x3000u);
  EXPECT_EQ(pool.BufferForPA(0x2000).Index(), 1u);
  EXPECT_EQ(pool.BufferForPA(0x2004), buffer_t::INVALID);
  // m_bytes + 0x1000 is pa 0x2000, which after sorting is index 1.
  EXPECT_EQ(pool.BufferForVA(m_bytes + 0x1000).Index(), 1u);
  ExpectVevaError([&] { (void)pool.GetMemoryObjectFor(buffer_t::INVALID); }, kMemoryPublicFile,
                  "Invalid buffer handle");
  ExpectVevaError([&] { (void)pool.GetVAFor(buffer_t::Make(pool.GetId() + 1, 0)); }, kMemoryPublicFile,
                  "Buffer doesn't belong to pool");

  auto mixed = Buffers({{0x1000, 4096}, {0x3000, 8192}});
  PhyMemoryPool other;
  ExpectVevaError([&] { other.Configure("phy mixed", mixed); }, kMemoryFile,
                  "Mismatch buffer size 8192B, expected all 4096B");
  std::vector<Memory> none;
  PhyMemoryPool unconfigured;
  // After the failed Configure the pool still has no name.
  ExpectVevaError([&] { unconfigured.Configure("phy none", none); }, kMemoryFile, "buffers.size() > 0 -- ");
  EXPECT_EQ(unconfigured.GetName(), "<no name>");
}

TEST_F(PhyPoolTest, LendsInBatchesAndRefusesASecondReturn) {
  PhyMemoryPool pool;
  auto buffers = Buffers({{0x1000, 4096}, {0x2000, 4096}, {0x3000, 4096}});
  pool.Configure("phy lend", buffers);
  buffer_t out[5];
  uint32_t size = 0;
  // Asking for 5 buffers gives the 3 that exist, and size is set to the buffer size. A second
  // batch gets none but still sets size.
  EXPECT_EQ(pool.GetBufferN(0, 5, out, size), 3u);
  EXPECT_EQ(size, 4096u);
  size = 0;
  EXPECT_EQ(pool.GetBufferN(0, 5, out + 3, size), 0u);
  EXPECT_EQ(size, 4096u);
  std::ostringstream dump;
  pool.ReturnBuffer(0, out[0]);
  pool.ReturnBuffer(0, out[2] | buffer_t::kHolderMark);  // queued with its mark
  // With two of three buffers back, the dump holds lines marked "F" and lines marked ".".
  pool.Dump(dump, "");
  EXPECT_THAT(dump.str(), HasSubstr("F  [ Memory"));
  EXPECT_THAT(dump.str(), HasSubstr(".  [ Memory"));

  // Two users must never get one DMA buffer: a second return is refused.
  ExpectVevaError([&] { pool.ReturnBuffer(0, out[0]); }, kMemoryFile, "returned twice or never lent");
  size = 0;
  // Returned buffers are lent again in return order, and the second one still carries the holder
  // mark it was returned with.
  EXPECT_EQ(pool.GetBuffer(0, size), out[0]);
  EXPECT_EQ(pool.GetBuffer(0, size), out[2] | buffer_t::kHolderMark);

  const buffer_t foreign = buffer_t::Make(pool.GetId() + 1, 0);
  std::ostringstream wrong;
  // The message gives the foreign handle and the pool id in hex.
  wrong << "Buffer 0x" << std::hex << static_cast<uint32_t>(foreign) << " returned to wrong pool 0x" << pool.GetId();
  ExpectVevaError([&] { pool.ReturnBuffer(0, foreign); }, kMemoryFile, wrong.str());
  const buffer_t batch[3] = {out[0], out[1], foreign};
  // At this point all three buffers are lent. The batch returns out[0] and out[1], then stops at
  // the foreign handle.
  ExpectVevaError([&] { pool.ReturnBufferN(0, 3, batch); }, kMemoryFile, "Buffer returned to wrong pool");
  EXPECT_EQ(pool.NumFree(), 2u);  // the two before the refused one stay returned
  // out[2] is still lent, so Reset is refused until it comes back. A successful Reset keeps the
  // pool's name.
  ExpectVevaError([&] { pool.Reset(); }, kMemoryFile, "Can't reconfigure phy memory pool phy lend while in use");
  size = 4097;
  ExpectVevaError([&] { (void)pool.GetBuffer(0, size); }, kMemoryFile,
                  "size <= m_bufferSize -- Buffer size 4097 exceeds pool allocation of 4096");
  pool.ReturnBuffer(0, out[2]);
  pool.Reset();
  EXPECT_EQ(pool.GetName(), "phy lend");
}

}  // namespace
