/*
 * These tests cover the shared client area beneath ClientAfuIntf. They check the byte layout that
 * AreaSize and LayoutFor compute, what InitServerArea writes, and how AreaRing puts, takes, waits
 * and refuses corrupt rings. They also check how AttachClientArea waits for the ready magic and
 * checks each block, and how SharedArea creates and opens named objects. LocalArea gives a private
 * 64-aligned area set up by InitServerArea, so most checks read words by offset in one process.
 * The last test forks to run the exchange across processes, and fake layer time makes sleep counts
 * and totals exact.
 */
#include "vardexd/vardexd_clientafu.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "infra/linux/system_roots.h"
#include "tests/support/assertion_matcher.h"
#include "tests/vardexd/child_process.h"
#include "veva/core/veva_time.h"

namespace vd {
namespace {

// Each name carries the pid and a per-process counter, so every call, and parallel test processes,
// get distinct objects. The leading '/' is required.
std::string UniqueName(const char* what) {
  static int counter = 0;
  return "/rf_area_" + std::string(what) + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

// Buffer i gets page firstPage + i, offset 0x200 * i and size 0x1000 + i. For example, Buffers(3,
// 100) gives pages 100 to 102 with sizes 0x1000, 0x1001 and 0x1002, so every record read back is
// distinct.
std::vector<bufinfo_t> Buffers(uint32_t n, int32_t firstPage) {
  std::vector<bufinfo_t> v;
  for (uint32_t i = 0; i < n; ++i) {
    v.push_back(bufinfo_t{0, 0, 0x1000u + i, 0, firstPage + int32_t(i), 0x200u * i});
  }
  return v;
}

// A buffer-form area: private memory, aligned like a cache line.
struct LocalArea {
  // The 64 extra bytes leave room for Data() to round up. The area is set up with AFU id 7 and
  // server pid 1234, with transmit buffers from page 0 and receive buffers from page 100.
  LocalArea(uint32_t ntx, uint32_t nrx) : size(AreaSize(ntx, nrx)), bytes(size + 64) {
    InitServerArea(Data(), size, false, 7, 1234, Buffers(ntx, 0), Buffers(nrx, 100));
  }
  unsigned char* Data() {
    // Rounds the vector's start up to a multiple of 64. Every call returns the same pointer, since
    // the vector is not resized.
    auto p = reinterpret_cast<uintptr_t>(bytes.data());
    return reinterpret_cast<unsigned char*>((p + 63) & ~uintptr_t(63));
  }
  size_t size;
  std::vector<unsigned char> bytes;
};

TEST(ClientArea, LayoutSizesAndBlockOffsets) {
  struct Case {
    uint32_t ntx, nrx;
    size_t size, txq, txp, rxq, rxp, retq;
  };
  // Sizes are 64 per transmit buffer, 68 per receive buffer and 868 fixed. Blocks follow a 48-byte
  // header and 12-byte records. For 2/3 this gives txq = 48 + 12 * 5 = 108 and size = 128 + 204 +
  // 868 = 1200.
  const Case cases[] = {
      {0, 0, 868, 48, 232, 364, 548, 680},
      {1, 0, 932, 60, 292, 428, 612, 744},
      {0, 1, 936, 60, 244, 376, 608, 744},
      {2, 3, 1200, 108, 388, 528, 856, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ntx << "/" << c.nrx);
    const AreaLayout l = LayoutFor(c.ntx, c.nrx);
    EXPECT_EQ(AreaSize(c.ntx, c.nrx), c.size);
    EXPECT_EQ(c.size, 64u * c.ntx + 68u * c.nrx + 868u);
    EXPECT_EQ(l.txq, c.txq);
    EXPECT_EQ(l.txp, c.txp);
    EXPECT_EQ(l.rxq, c.rxq);
    EXPECT_EQ(l.rxp, c.rxp);
    EXPECT_EQ(l.retq, c.retq);
    EXPECT_EQ(l.end, c.size);
    // An odd number of records puts the first block at 4 modulo 8.
    EXPECT_EQ(l.txq % 8, (c.ntx + c.nrx) % 2 == 1 ? 4u : 0u);
  }
}

TEST(ClientArea, ServerInitialisationWritesEveryFieldByOffset) {
  LocalArea a(2, 3);
  const unsigned char* d = a.Data();
  // The header words are the ready magic, AFU id 7, server pid 1234, two all-ones words, the
  // transmit count twice, the receive count twice and three zero words.
  const uint32_t header[] = {kReadyMagic, 7, 1234, 0xFFFFFFFF, 0xFFFFFFFF, 2, 2, 3, 3, 0, 0, 0};
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(LoadWord(d, 4 * i), header[i]) << "header word " << i;
  // Records: transmit first, then receive, 12 bytes each: page, offset, size.
  const uint32_t recs[][3] = {{0, 0, 0x1000}, {1, 0x200, 0x1001}, {100, 0, 0x1000}, {101, 0x200, 0x1001},
                              {102, 0x400, 0x1002}};
  for (size_t r = 0; r < 5; ++r)
    for (size_t w = 0; w < 3; ++w) EXPECT_EQ(LoadWord(d, 48 + 12 * r + 4 * w), recs[r][w]) << r << "," << w;
  const AreaLayout l = LayoutFor(2, 3);
  // For each block: its start and magic, where its capacity word lies (0xA8 in a queue, 0x70 in a
  // pool), and the capacity, put index and full byte that follow. The take index between them is
  // always checked as 0.
  struct Block {
    size_t at;
    uint32_t magic;
    size_t capAt;
    uint32_t cap, put, full;
  };
  // Pools are full (every buffer free), queues empty.
  const Block blocks[] = {{l.txq, kQueueMagic, 0xA8, 2, 0, 0}, {l.txp, kPoolMagic, 0x70, 2, 0, 1},
                          {l.rxq, kQueueMagic, 0xA8, 3, 0, 0}, {l.rxp, kPoolMagic, 0x70, 3, 0, 1},
                          {l.retq, kQueueMagic, 0xA8, 3, 0, 0}};
  for (const Block& b : blocks) {
    SCOPED_TRACE(b.at);
    EXPECT_EQ(LoadWord(d, b.at), b.magic);
    EXPECT_EQ(LoadWord(d, b.at + b.capAt), b.cap);
    EXPECT_EQ(LoadWord(d, b.at + b.capAt + 4), b.put);
    EXPECT_EQ(LoadWord(d, b.at + b.capAt + 8), 0u);
    EXPECT_EQ(d[b.at + b.capAt + 12], b.full);
  }
  // Pool entries as little-endian words: owner 0 in the low half, index high.
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(LoadWord(d, l.rxp + 0x80 + 4 * i), i << 16);
}

TEST(ClientArea, RingsFollowThePutTakeDisciplineAndWrap) {
  LocalArea a(3, 2);  // odd: the rings sit at 4 modulo 8
  const AreaLayout l = LayoutFor(3, 2);
  ASSERT_EQ(l.txq % 8, 4u);
  // Queue entries are whole descriptors and pool entries are 4-byte buffer ids. Both capacities
  // are the server's count of 3.
  AreaRing txq(a.Data() + l.txq, AreaRing::kQueue, sizeof(bufdesc_t), 3);
  AreaRing txp(a.Data() + l.txp, AreaRing::kPool, 4, 3);
  EXPECT_EQ(txp.Count(), 3u);
  bufid_t id{};
  ASSERT_EQ(txp.TryPut(&id), AreaRing::kFull);  // a pool never waits for room
  // Three rounds of three puts and three takes carry both indexes around the ring three times, so
  // every slot is reused after wrapping.
  for (uint16_t round = 0; round < 3; ++round) {
    for (uint16_t j = 0; j < 3; ++j) {
      bufdesc_t in{};
      in.va = 0x1111000000000000ull + j;
      in.jobid = uint16_t(round * 10 + j);
      in.flags = 0xFFFF;
      in.param2 = 0xABCD0000u + j;
      in.pad1 = 0xDEADBEEF;  // the tail padding is never copied
      ASSERT_EQ(txq.TryPut(&in), AreaRing::kOk);
    }
    bufdesc_t extra{};
    // A fourth put into the 3-entry queue is refused without waiting.
    EXPECT_EQ(txq.TryPut(&extra), AreaRing::kFull);
    EXPECT_EQ(txq.Count(), 3u);
    for (uint16_t j = 0; j < 3; ++j) {
      bufdesc_t out{};
      out.pad1 = 0x5A5A5A5A;
      ASSERT_EQ(txq.TryTake(&out), AreaRing::kOk);
      EXPECT_EQ(out.jobid, round * 10 + j);
      EXPECT_EQ(out.va, 0x1111000000000000ull + j);
      EXPECT_EQ(out.flags, 0xFFFF);
      EXPECT_EQ(out.param2, 0xABCD0000u + j);
      // The pad1 value the receiver set beforehand survives the take, so the copy stops before the
      // padding.
      EXPECT_EQ(out.pad1, 0x5A5A5A5Au);
    }
    bufdesc_t none{};
    EXPECT_EQ(txq.TryTake(&none), AreaRing::kEmpty);
  }
}

TEST(ClientArea, ZeroBuffersGiveAValidAreaWithEmptyRings) {
  LocalArea a(0, 0);
  // AreaSize(0, 0) is the fixed 868 bytes.
  EXPECT_EQ(a.size, 868u);
  EXPECT_EQ(AttachClientArea(a.Data(), a.size, true, 99), "");
  const AreaLayout l = LayoutFor(0, 0);
  AreaRing txp(a.Data() + l.txp, AreaRing::kPool, 4, 0);
  bufid_t id{};
  EXPECT_EQ(txp.Count(), 0u);
  EXPECT_EQ(txp.TryTake(&id), AreaRing::kEmpty);
  // A pool of capacity 0 is empty for takes and full for puts at the same time.
  EXPECT_EQ(txp.TryPut(&id), AreaRing::kFull);
}

TEST(ClientArea, ARingAClientCorruptedIsRefusedNotIndexed) {
  struct Case {
    const char* what;
    size_t field;  // offset from the capacity word
    uint32_t value;
  };
  // Each case breaks one control word of the receive queue: capacity, put index, take index, or
  // the full flag at 0xA8 + 12, which is written as a single byte.
  const Case cases[] = {{"capacity grown", 0, 1000000}, {"put out of range", 4, 0x7FFFFFF0},
                        {"take out of range", 8, 4}, {"full flag not 0/1", 12, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LocalArea a(4, 4);
    const AreaLayout l = LayoutFor(4, 4);
    unsigned char* rxq = a.Data() + l.rxq;
    if (c.field == 12) {
      rxq[0xA8 + 12] = uint8_t(c.value);
    } else {
      StoreWord(rxq, 0xA8 + c.field, c.value);
    }
    AreaRing ring(rxq, AreaRing::kQueue, sizeof(bufdesc_t), 4);  // the server's own record: 4
    bufdesc_t d{};
    // Once the words disagree with the capacity given here or leave their range, every operation
    // returns kCorrupt and Count is 0. Even Put with a wait budget returns at once.
    EXPECT_FALSE(ring.Intact());
    EXPECT_EQ(ring.TryPut(&d), AreaRing::kCorrupt);
    EXPECT_EQ(ring.TryTake(&d), AreaRing::kCorrupt);
    EXPECT_EQ(ring.Put(&d, 1), AreaRing::kCorrupt);  // no wait on a broken ring
    EXPECT_EQ(ring.Count(), 0u);
  }
}

TEST(ClientArea, BlockingTakeEndsAtItsBudgetAndWakesOnAPut) {
  LocalArea a(2, 2);
  const AreaLayout l = LayoutFor(2, 2);
  AreaRing rxq(a.Data() + l.rxq, AreaRing::kQueue, sizeof(bufdesc_t), 2);
  bufdesc_t d{};
  const auto t0 = std::chrono::steady_clock::now();
  // Budgets here are in seconds: a 1-second take on the empty queue returns kTimeout after at
  // least 900 ms.
  EXPECT_EQ(rxq.Take(&d, 1), AreaRing::kTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  // The producer's put wakes the main thread's take, which could otherwise wait up to 30 s.
  std::thread producer([&] {
    bufdesc_t p{};
    p.jobid = 42;
    EXPECT_EQ(rxq.Put(&p, 5), AreaRing::kOk);
  });
  EXPECT_EQ(rxq.Take(&d, 30), AreaRing::kOk);
  producer.join();
  EXPECT_EQ(d.jobid, 42);
}

TEST(ClientArea, AWatchedWaitEndsWhenTheAreaIsWithdrawnOrItsServerIsGone) {
  struct Case {
    const char* name;
    bool withdraw;
    bool serverGone;
    AreaRing::Result expected;
  };
  const Case cases[] = {
      {"withdrawn", true, false, AreaRing::kWithdrawn},
      {"server gone", false, true, AreaRing::kServerGone},
      {"both", true, true, AreaRing::kWithdrawn},
  };
  const pid_t gone = test::GonePid();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalArea a(1, 1);
    const AreaLayout l = LayoutFor(1, 1);
    AreaRing rxq(a.Data() + l.rxq, AreaRing::kQueue, sizeof(bufdesc_t), 1);
    AreaRing txq(a.Data() + l.txq, AreaRing::kQueue, sizeof(bufdesc_t), 1);
    AreaRing txp(a.Data() + l.txp, AreaRing::kPool, sizeof(bufid_t), 1);
    // Watch ties each ring's waits to the area's header, where Lost looks for withdrawal and for a
    // gone server.
    for (AreaRing* r : {&rxq, &txq, &txp}) r->Watch(a.Data());
    // With a live server pid, this process's own, Lost reports kOk before anything is changed.
    StoreWord(a.Data(), kHdrServerPid, uint32_t(getpid()));
    EXPECT_EQ(AreaRing::Lost(a.Data()), AreaRing::kOk);
    bufdesc_t d{};
    d.jobid = 5;
    // Filling the 1-entry rxq and txq and emptying the 1-entry txp means that each next call would
    // have to wait.
    ASSERT_EQ(rxq.Put(&d, -1), AreaRing::kOk);
    ASSERT_EQ(txq.Put(&d, -1), AreaRing::kOk);
    bufid_t id{};
    ASSERT_EQ(txp.Take(&id, -1), AreaRing::kOk);
    if (c.withdraw) WithdrawArea(a.Data());
    if (c.serverGone) StoreWord(a.Data(), kHdrServerPid, uint32_t(gone));
    // When both apply, withdrawal is the reason reported.
    EXPECT_EQ(AreaRing::Lost(a.Data()), c.expected);
    // What is already there is still taken; only a wait ends, at once.
    bufdesc_t got{};
    EXPECT_EQ(rxq.Take(&got, -1), AreaRing::kOk);
    EXPECT_EQ(got.jobid, 5);
    // Budgets of -1 and 30 both return the reason at once, and the same holds for the put and take
    // on the full queue and empty pool.
    EXPECT_EQ(rxq.Take(&got, -1), c.expected);
    EXPECT_EQ(rxq.Take(&got, 30), c.expected);
    EXPECT_EQ(txq.Put(&d, -1), c.expected);  // full queue
    EXPECT_EQ(txp.Take(&id, -1), c.expected);  // empty pool
    // A ring the server side uses is not watched: it only sees the empty ring.
    AreaRing serverRxq(a.Data() + l.rxq, AreaRing::kQueue, sizeof(bufdesc_t), 1);
    EXPECT_EQ(serverRxq.Take(&got, 0), AreaRing::kEmpty);
  }
}

TEST(ClientArea, AttachWaitsForTheReadyMagicAndChecksEveryBlock) {
  {
    veva::ScopedFakeLayerTime time;
    LocalArea a(1, 1);
    // A zero ready word makes the area look unfinished to the client.
    StoreWord(a.Data(), kHdrReady, 0);
    EXPECT_EQ(AttachClientArea(a.Data(), a.size, false, 4321), "client sync timeout");
    EXPECT_EQ(LoadWord(a.Data(), kHdrClientPid), 4321u);  // written before the wait
    // 200 sleeps adding up to 2,000,000 µs: the client polls every 10 ms for 2 s before reporting
    // the sync timeout.
    EXPECT_EQ(time.Sleeps().size(), 200u);
    EXPECT_EQ(time.SleptUs(), 2000000u);
  }
  {
    // The server finishes while the client looks.
    veva::ScopedFakeLayerTime time;
    LocalArea a(1, 1);
    StoreWord(a.Data(), kHdrReady, 0);
    time.OnSleep([&](uint64_t) {
      // The ready magic appears on the fifth sleep, so the attach succeeds within its budget.
      if (time.Sleeps().size() == 5) StoreWord(a.Data(), kHdrReady, kReadyMagic);
    });
    EXPECT_EQ(AttachClientArea(a.Data(), a.size, true, 1), "");
  }
  {
    // The client came before the server's set-up, which clears the header's
    // client pid: the server still finds the client's pid once it is ready.
    veva::ScopedFakeLayerTime time;
    LocalArea a(1, 1);
    StoreWord(a.Data(), kHdrReady, 0);
    time.OnSleep([&](uint64_t) {
      // InitServerArea on the third sleep rewrites the header, clearing the pid written before the
      // wait. The check after attach shows the pid is set again once the area is ready.
      if (time.Sleeps().size() == 3) InitServerArea(a.Data(), a.size, false, 7, 1234, Buffers(1, 0), Buffers(1, 100));
    });
    EXPECT_EQ(AttachClientArea(a.Data(), a.size, false, 4321), "");
    EXPECT_EQ(LoadWord(a.Data(), kHdrClientPid), 4321u);
  }
  const AreaLayout l = LayoutFor(3, 2);
  struct Case {
    size_t block;
    const char* text;
  };
  // Each case spoils one block's magic word, and the error names that block.
  const Case cases[] = {{l.txq, "missing TX queue magic value"},
                        {l.txp, "missing TX pool magic value"},
                        {l.rxq, "missing RX queue magic value"},
                        {l.rxp, "missing RX pool magic value"},
                        {l.retq, "missing RX return queue magic value"}};
  for (const Case& c : cases) {
    LocalArea a(3, 2);
    StoreWord(a.Data(), c.block, 0x01CAFE02);
    EXPECT_EQ(AttachClientArea(a.Data(), a.size, false, 1), c.text);
  }
  LocalArea a(3, 2);
  EXPECT_EQ(AttachClientArea(a.Data(), a.size, false, 1), "");
  EXPECT_EQ(AttachClientArea(a.Data(), a.size + 8, false, 1), "");  // buffer forms may be larger
  EXPECT_EQ(AttachClientArea(a.Data(), a.size + 8, true, 1), "mismatching ClientAfuIntf size");
  // Header counts that point past the mapping stop at the first block check.
  StoreWord(a.Data(), kHdrTxCount, 0x10000000);
  // A transmit count of 0x10000000 would put the blocks far past the mapping, yet the attach fails
  // with the first block's magic error.
  EXPECT_EQ(AttachClientArea(a.Data(), a.size, true, 1), "missing TX queue magic value");
}

TEST(ClientArea, ServerRefusesTooSmallAreasAndOversizedTables) {
  std::vector<unsigned char> small(900);
  // AreaSize(1, 1) is 1000 bytes, 100 more than given. InitServerArea throws where ClientAfuIntf
  // keeps the same text.
  ExpectAssertion([&] { InitServerArea(small.data(), small.size(), false, 1, 1, Buffers(1, 0), Buffers(1, 0)); },
                  "Required 1000B, but only 900 allocated");
  std::vector<bufinfo_t> tooMany(kMaxBuffersPerDirection + 1);
  ExpectAssertion([&] { InitServerArea(small.data(), small.size(), false, 1, 1, tooMany, {}); },
                  "ntx and nrx are limited to 65536");
}

TEST(ClientArea, JobIdsAndStateLabels) {
  struct JobCase {
    uint32_t client, afu;
    uint16_t job, flags;
    xjobid_t id;
  };
  // MakeJobId packs client, AFU and job into 16-bit fields from the low end, with kFlagLast as
  // 0x08 in the top byte. A client or AFU id above 0xFFFF gives kNoJob.
  const JobCase jobs[] = {{3, 0x12, 0x77, 0, 0x0000007700120003ull},
                          {3, 0x12, 0x77, kFlagLast | kFlagEoj, 0x0800007700120003ull},
                          {0xFFFF, 0xFFFF, 0xFFFF, kFlagLast, 0x0800FFFFFFFFFFFFull},
                          {0x10000, 1, 5, 0, kNoJob},
                          {1, 0x10000, 5, kFlagLast, kNoJob}};
  for (const JobCase& c : jobs) EXPECT_EQ(MakeJobId(c.client, c.afu, c.job, c.flags), c.id) << std::hex << c.id;
  // States 0 to 5 have labels, and any other value reads '?'.
  const std::pair<int, const char*> labels[] = {{0, "idle"},        {1, "active"},      {2, "suspend_reqd"},
                                                {3, "suspended"},   {4, "remove_reqd"}, {5, "removed"},
                                                {6, "?"},           {-1, "?"}};
  for (const auto& [state, label] : labels) EXPECT_STREQ(GET_STATE_LABEL(state), label);
  // Value() puts the owner in the high half and the index in the low half.
  EXPECT_EQ((bufid_t{2, 0x30}.Value()), 0x00020030u);
}

// Points the system roots at a temporary directory, so CheckCacheLineSize reads whatever
// coherency_line_size file the test writes there.
class CacheLineTest : public testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::temp_directory_path() / ("rf_cache_" + std::to_string(getpid()));
    std::filesystem::create_directories(root / "sys");
    infra::SetSystemRootsForTesting("", (root / "sys").string());
  }
  void TearDown() override {
    infra::ResetSystemRootsForTesting();
    std::filesystem::remove_all(root);
  }
  void WriteLineSize(const char* text) {
    const auto dir = root / "sys/devices/system/cpu/cpu0/cache/index0";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "coherency_line_size") << text;
  }
  std::filesystem::path root;
};

TEST_F(CacheLineTest, OnlyAKnownSizeOtherThan64Stops) {
  // No file at all: the module is usable (the size falls back to sysconf).
  EXPECT_NO_THROW(CheckCacheLineSize());
  WriteLineSize("64\n");
  EXPECT_NO_THROW(CheckCacheLineSize());
  // A readable size of 128 stops with an assertion, while 64 and a missing file both pass.
  WriteLineSize("128\n");
  ExpectAssertion([] { CheckCacheLineSize(); },
                  "line 60 -- false -- Cache line size 128 doesn't match CACHE_LINE_SIZE=64");
}

// Create must start from a new, zeroed object even when one with the name already exists.
TEST(SharedArea, CreateRefusesBadNamesAndNeverReusesAPlantedObject) {
  SharedArea bad;
  EXPECT_EQ(bad.Create("rf_no_slash", 868), "shm path rf_no_slash must start with '/'");

  const std::string name = UniqueName("planted");
  // Someone plants an object that already looks like a ready area.
  const int pfd = shm_open(name.c_str(), O_RDWR | O_CREAT, 0666);
  ASSERT_GE(pfd, 0);
  ASSERT_EQ(ftruncate(pfd, 868), 0);
  auto* planted = static_cast<unsigned char*>(mmap(nullptr, 868, PROT_READ | PROT_WRITE, MAP_SHARED, pfd, 0));
  ASSERT_NE(planted, MAP_FAILED);
  StoreWord(planted, kHdrReady, kReadyMagic);
  StoreWord(planted, kHdrTxCount, 0xBAD);

  {
    SharedArea area;
    ASSERT_EQ(area.Create(name, AreaSize(0, 0)), "");
    // Where the planted header had the ready magic and 0xBAD there are zeros, so the name now
    // refers to a new object.
    EXPECT_EQ(LoadWord(area.Data(), kHdrReady), 0u);  // a fresh, zeroed object
    EXPECT_EQ(LoadWord(area.Data(), kHdrTxCount), 0u);
    InitServerArea(area.Data(), area.Size(), true, 1, getpid(), {}, {});
    // The planted mapping still shows 0xBAD after the new area was initialised with a count of 0.
    EXPECT_EQ(LoadWord(planted, kHdrTxCount), 0xBADu);  // the planter sees none of it
    const int fd = shm_open(name.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
    // The new object is open to owner and group only, and belongs to this process's effective uid.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_uid, geteuid());
  }
  // The creating side removes the object again.
  EXPECT_LT(shm_open(name.c_str(), O_RDONLY, 0), 0);
  munmap(planted, 868);
  close(pfd);
}

TEST(SharedArea, OpenGivesUpOnAMissingObjectAtItsBudget) {
  veva::ScopedFakeLayerTime time;
  SharedArea area;
  // The 500 ms budget is spent entirely in fake sleeps totalling 500,000 µs, and Data stays null
  // afterwards.
  EXPECT_EQ(area.Open(UniqueName("never"), 500), "open/attach failed: No such file or directory");
  EXPECT_EQ(time.SleptUs(), 500000u);
  EXPECT_EQ(area.Data(), nullptr);
}

// An object the server has created but not yet sized is waited for, not
// refused: the size the server gives it within the budget is taken.
TEST(SharedArea, OpenWaitsForAnObjectTheServerIsStillSizing) {
  const std::string name = UniqueName("unsized");
  const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  {
    veva::ScopedFakeLayerTime time;
    // The object gets its size on the fourth sleep, so Open maps 4096 bytes and sleeps no more.
    time.OnSleep([&](uint64_t) {
      if (time.Sleeps().size() == 4) {
        EXPECT_EQ(ftruncate(fd, 4096), 0);
      }
    });
    SharedArea area;
    EXPECT_EQ(area.Open(name, 500), "");
    EXPECT_EQ(area.Size(), 4096u);
    EXPECT_EQ(time.Sleeps().size(), 4u);
  }
  // Back to size 0: an object still unsized when the 500 ms budget runs out is refused with the
  // size error.
  ASSERT_EQ(ftruncate(fd, 0), 0);
  {
    veva::ScopedFakeLayerTime time;
    SharedArea area;
    EXPECT_EQ(area.Open(name, 500), "mismatching ClientAfuIntf size");
    EXPECT_EQ(time.SleptUs(), 500000u);
  }
  close(fd);
  shm_unlink(name.c_str());
}

// Server and client in two processes over one shared-memory area: the client
// takes a free transmit buffer, sends it, and receives the server's result.
TEST(SharedArea, ServerAndClientExchangeAcrossProcesses) {
  const std::string name = UniqueName("xproc");
  // The child acts as client and the parent as server, and the child's exit code names the step it
  // failed at.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 0;
    SharedArea area;
    // The 20000 ms budget covers the time until the parent, after the fork, creates the object.
    if (!area.Open(name, 20000).empty()) _exit(10);
    // Passes true, as for a shared area, whose size must match exactly.
    if (!AttachClientArea(area.Data(), area.Size(), true, getpid()).empty()) _exit(11);
    const AreaLayout l = LayoutFor(2, 2);
    AreaRing txp(area.Data() + l.txp, AreaRing::kPool, 4, 2);
    AreaRing txq(area.Data() + l.txq, AreaRing::kQueue, sizeof(bufdesc_t), 2);
    AreaRing rxq(area.Data() + l.rxq, AreaRing::kQueue, sizeof(bufdesc_t), 2);
    bufid_t id{};
    if (txp.Take(&id, 10) != AreaRing::kOk) _exit(12);
    bufdesc_t d{};
    d.bufid = id;
    d.size = 100;
    // The header's job counter gives this first job id 1, which the parent echoes back and the
    // child checks.
    d.jobid = uint16_t(AddToWord(area.Data(), kHdrJobCounter, 1));
    d.flags = kFlagEoj;
    // The Eoj balance drops by one for each Eoj job sent and rises by one for each Eoj result
    // received, so it reads 0 once every job has been answered.
    AddToWord(area.Data(), kHdrEojBalance, -1);
    if (txq.Put(&d, 10) != AreaRing::kOk) _exit(13);
    bufdesc_t r{};
    if (rxq.Take(&r, 20) != AreaRing::kOk) _exit(14);
    if (r.flags & kFlagEoj) AddToWord(area.Data(), kHdrEojBalance, 1);
    if (r.jobid != 1 || r.size != 200 || r.param != 0xC0FFEE) code = 15;
    if (LoadWord(area.Data(), kHdrEojBalance) != 0) code = 16;
    _exit(code);
  }
  SharedArea area;
  ASSERT_EQ(area.Create(name, AreaSize(2, 2)), "");
  InitServerArea(area.Data(), area.Size(), true, 9, getpid(), Buffers(2, 0), Buffers(2, 10));
  const AreaLayout l = LayoutFor(2, 2);
  AreaRing txq(area.Data() + l.txq, AreaRing::kQueue, sizeof(bufdesc_t), 2);
  AreaRing rxq(area.Data() + l.rxq, AreaRing::kQueue, sizeof(bufdesc_t), 2);
  bufdesc_t d{};
  // The 30 s take bounds the parent's wait if the child never sends.
  const AreaRing::Result got = txq.Take(&d, 30);
  if (got == AreaRing::kOk) {
    EXPECT_EQ(LoadWord(area.Data(), kHdrClientPid), uint32_t(child));
    EXPECT_EQ(d.size, 100u);
    EXPECT_EQ(d.bufid.index, 0);
    // Client 3, AFU 9, job 1. kFlagEoj alone leaves the top byte 0, since in the job-id table only
    // cases with kFlagLast get 0x08.
    EXPECT_EQ(MakeJobId(3, LoadWord(area.Data(), kHdrAfuId), d.jobid, d.flags), 0x0000000100090003ull);
    bufdesc_t r{};
    r.jobid = d.jobid;
    r.size = 200;
    r.param = 0xC0FFEE;
    r.flags = kFlagEoj;
    EXPECT_EQ(rxq.Put(&r, 10), AreaRing::kOk);
    AddToWord(area.Data(), kHdrEojSent, 1);
  } else {
    ADD_FAILURE() << "no descriptor from the client: " << got;
  }
  // Bounded wait for the child.
  EXPECT_EQ(test::WaitForChild(child, 30000), 0);
}

}  // namespace
}  // namespace vd
