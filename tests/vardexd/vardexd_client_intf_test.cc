/*
 * ClientAfuIntf is driven from both ends over one shared area. A server instance is built with
 * transmit and receive buffer tables and an AFU id, and a client instance attaches by name, or to
 * the same buffer, and reaches the server's huge pages through its own mappings. Jobs go from
 * client to server on the transmit queue and results come back on the receive queue, with buffers
 * recycled through pools and, for other owners' buffers, a return queue. Some tests write into the
 * area through a second mapping, and two fork a child so client and server run in separate
 * processes.
 */
#include "vardexd/vardexd_client_intf.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "infra/linux/system_roots.h"
#include "infra/memory/infra_hugepage_pool.h"
#include "tests/support/assertion_matcher.h"
#include "tests/vardexd/child_process.h"
#include "tests/vardexd/hugepage_root.h"
#include "veva/core/veva_time.h"

namespace vd {
namespace {

namespace fs = std::filesystem;

using test::kPage;
using test::kPagePa;

class ClientIntfTest : public test::HugePageRootTest<> {
 protected:
  // Builds the server with ntx transmit buffers and nrx receive buffers and AFU id 3, then sets
  // client index 2, which every buffer id the client takes carries as its owner.
  std::unique_ptr<ClientAfuIntf> Server(uint32_t ntx = 4, uint32_t nrx = 4) {
    auto s = std::make_unique<ClientAfuIntf>(name, Buffers(0, ntx), Buffers(1, nrx), 3);
    EXPECT_EQ(s->Error(), "");
    s->SetClientIndex(2);
    return s;
  }
  // Memory for a buffer-form area, aligned like a cache line.
  static unsigned char* AlignedArea(std::vector<unsigned char>& mem, uint32_t ntx, uint32_t nrx) {
    // The 64 spare bytes let the start be rounded up to a multiple of 64 and still leave
    // AreaSize(ntx, nrx) bytes. For example, a data pointer ending in 0x08 moves to 0x40 and uses
    // 56 of them.
    mem.assign(AreaSize(ntx, nrx) + 64, 0);
    return reinterpret_cast<unsigned char*>((reinterpret_cast<uintptr_t>(mem.data()) + 63) & ~uintptr_t(63));
  }
};

// The client fills and sends transmit buffer 0. The server reads it through its own mapping and
// answers from a send buffer of its own. The client reads the result through its own page and
// returns it, and after that neither side is in use.
TEST_F(ClientIntfTest, AJobRoundTripsThroughTheHugePages) {
  auto server = Server();
  ClientAfuIntf client(name);
  ASSERT_EQ(client.Error(), "");
  EXPECT_EQ(server->GetClientPid(), getpid());
  ASSERT_EQ(client.TxBuffers().size(), 4u);
  // Transmit buffers lie 0x1000 apart, so buffer 1 starts one buffer past the page's base.
  EXPECT_EQ(client.TxBuffers()[1].pa, kPagePa + 0x1000);

  bufdesc_t d{};
  ASSERT_TRUE(client.GetSendBuffer(d, 0));
  EXPECT_EQ(d.bufid.owner, 2);
  EXPECT_EQ(d.size, 0x1000u);
  std::memcpy(reinterpret_cast<void*>(d.va), "payload", 7);
  d.size = 7;
  // The client's hardware job ids start at 1.
  d.jobid = uint16_t(client.NextHwJobId());
  EXPECT_EQ(d.jobid, 1);
  d.flags = kFlagEoj | kFlagLast;
  ASSERT_TRUE(client.SendBuffer(d));
  EXPECT_TRUE(client.TxInUse());

  bufdesc_t job{};
  ASSERT_TRUE(server->ReceiveBuffer(job, 0));
  EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(job.va), "payload", 7), 0);  // the server's own mapping
  // The packed job id holds client 2 in the low 16 bits, AFU 3 in the next 16 and job 1 above
  // them. The Eoj and Last flags appear as 0x08 in the top byte, the layout MakeJobId is checked
  // against in the area tests.
  EXPECT_EQ(server->GetPendingTxJob(), 0x0800000100030002ull);
  EXPECT_EQ(server->m_jobState, 0);

  bufdesc_t res{};
  ASSERT_TRUE(server->GetSendBuffer(res, 0));
  std::memcpy(reinterpret_cast<void*>(res.va), "result", 6);
  res.size = 6;
  res.jobid = job.jobid;
  res.flags = kFlagEoj | kFlagLast;
  ASSERT_TRUE(server->SendBuffer(res));
  // m_jobState moves from 0 to 1 once the result flagged Eoj and Last has been sent.
  EXPECT_EQ(server->m_jobState, 1);
  int done = 0;
  unsigned waiting = 9, capacity = 0;
  // waiting starts at 9 so the check shows the call overwrites it.
  server->GetSendStatus(done, waiting, capacity);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(waiting, 0u);
  EXPECT_EQ(capacity, 4u);
  // The job just taken holds one of the four buffers, so three are free until ReturnReceiveBuffer
  // below.
  EXPECT_EQ(server->GetReceiveFreeCount(), 3u);
  ASSERT_TRUE(server->ReturnReceiveBuffer(job.bufid));

  bufdesc_t got{};
  ASSERT_TRUE(client.ReceiveBuffer(got, 0));
  EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(got.va), "result", 6), 0);  // translated to the client's page
  // The descriptor's first word is the low half of va, and it now equals the client's receive
  // buffer 0 rather than the server's address.
  EXPECT_EQ(LoadWord(reinterpret_cast<unsigned char*>(&got), 0), uint32_t(client.RxBuffers()[0].va));
  ASSERT_TRUE(client.ReturnReceiveBuffer(got.bufid));
  EXPECT_FALSE(client.TxInUse());
  EXPECT_FALSE(client.RxInUse());
}

// Errors on the client side throw Assertion with fixed texts and leave the rings usable. An
// overflowing send is refused, and the same buffer is then accepted at exactly its capacity.
TEST_F(ClientIntfTest, ClientSideFailuresKeepTheRingsIntact) {
  auto server = Server();
  ClientAfuIntf client(name);
  ASSERT_EQ(client.Error(), "");
  bufdesc_t d{};
  ASSERT_TRUE(client.GetSendBuffer(d, 0));
  d.size = 0x1001;
  try {
    (void)client.SendBuffer(d);
    ADD_FAILURE() << "overflow accepted";
  } catch (const Assertion& e) {
    // 4097 is one byte more than the 0x1000 (4096) capacity.
    EXPECT_STREQ(e.what(), "TX buffer #0 overflowed with 4097 bytes, capacity is 4096.");
  }
  d.size = 0x1000;  // exactly the capacity is fine
  EXPECT_TRUE(client.SendBuffer(d));

  struct Case {
    bufid_t id;
    const char* text;
  };
  // Owner 2 with index 4 is past the last transmit index, 3. Owner 5 is not this client's index 2,
  // and the message prints the id's Value(), 0x50001, in hex.
  const Case cases[] = {{{2, 4}, "Buffer index 4 exceeds limit 3"},
                        {{5, 1}, "Invalid client index whiel returning 50001"}};
  for (const Case& c : cases) {
    try {
      (void)client.ReturnSendBuffer(c.id);
      ADD_FAILURE() << c.text;
    } catch (const Assertion& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  unsigned n = 0, first = 0;
  server->GetTxBufferInfo(n, first);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(first, 0x1000u);
  try {
    (void)client.GetReceiveFreeCount();
    ADD_FAILURE();
  } catch (const Assertion& e) {
    EXPECT_STREQ(e.what(), "Invalid API call from client");
  }
}

// What a client writes into its area is not believed by the dispatcher.
TEST_F(ClientIntfTest, TheServerRefusesForgedDescriptorsAndKeepsItsOwnAddresses) {
  auto server = Server();
  ClientAfuIntf client(name);
  ASSERT_EQ(client.Error(), "");
  // The test's own view of the area, as a misbehaving client would write it.
  const int fd = shm_open(name.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  const size_t size = AreaSize(4, 4);
  // A second shared mapping of the same object, so the words written through it are the ones the
  // server reads.
  auto* area = static_cast<unsigned char*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  close(fd);
  ASSERT_NE(area, MAP_FAILED);
  const AreaLayout l = LayoutFor(4, 4);
  // Queue entries begin 0xB8 into the transmit-queue block and, as the offsets below show, are 48
  // bytes apart. entry0 is the first descriptor the client queues.
  const size_t entry0 = l.txq + 0xB8;

  bufdesc_t d{};
  ASSERT_TRUE(client.GetSendBuffer(d, 0));
  ASSERT_TRUE(client.GetSendBuffer(d, 0));  // buffer 1
  d.size = 16;
  ASSERT_TRUE(client.SendBuffer(d));
  // Forged address: point the DMA at memory that is not the buffer.
  StoreWord(area, entry0 + 8, 0xDEAD0000);
  StoreWord(area, entry0 + 12, 0x1);
  bufdesc_t job{};
  ASSERT_TRUE(server->ReceiveBuffer(job, 0));
  // The server ignores the forged words and takes pa and va from its own table for buffer 1:
  // 0x1000 into page 0, seen through its own mapping pages[0].
  EXPECT_EQ(job.pa, kPagePa + 0x1000);
  EXPECT_EQ(job.va, reinterpret_cast<uint64_t>(pages[0]) + 0x1000);

  // Forged size: refused, and the buffer is back in the client's pool.
  ASSERT_TRUE(client.GetSendBuffer(d, 0));  // buffer 2
  d.size = 16;
  ASSERT_TRUE(client.SendBuffer(d));
  // The size field is 20 bytes into the second entry. 0x100000 is 1048576 bytes, far past 4096.
  StoreWord(area, l.txq + 0xB8 + 48 + 20, 0x100000);
  // Counts the free buffers in the transmit pool as the area holds them before the refused take.
  const unsigned freeBefore = AreaRing(area + l.txp, AreaRing::kPool, 4, 4).Count();
  try {
    (void)server->ReceiveBuffer(job, 0);
    ADD_FAILURE() << "oversized descriptor accepted";
  } catch (const Assertion& e) {
    EXPECT_STREQ(e.what(), "TX buffer #2 overflowed with 1048576 bytes, capacity is 4096.");
  }
  // The refused buffer is back in the pool, so there is one more free buffer than before.
  EXPECT_EQ(AreaRing(area + l.txp, AreaRing::kPool, 4, 4).Count(), freeBefore + 1);

  // Forged index.
  ASSERT_TRUE(client.GetSendBuffer(d, 0));
  d.size = 16;
  ASSERT_TRUE(client.SendBuffer(d));
  // Overwrites the buffer id 16 bytes into the third entry so that its index reads 9, past the
  // last index 3.
  std::memcpy(area + l.txq + 0xB8 + 2 * 48 + 16, "\x02\x00\x09\x00", 4);
  try {
    (void)server->ReceiveBuffer(job, 0);
    ADD_FAILURE() << "index 9 accepted";
  } catch (const Assertion& e) {
    EXPECT_STREQ(e.what(), "Buffer index 9 exceeds limit 3");
  }

  // Forged ring capacity: the ring is refused, never indexed.
  StoreWord(area, l.txq + 0xA8, 1000);
  try {
    (void)server->ReceiveBuffer(job, 0);
    ADD_FAILURE() << "corrupt ring used";
  } catch (const Assertion& e) {
    EXPECT_STREQ(e.what(), "client area ring corrupt: capacity or indexes were changed");
  }
  munmap(area, size);
}

// The server's bound on a job's size is the buffer's capacity exactly: one
// byte more would let the card read past the buffer.
TEST_F(ClientIntfTest, TheServerTakesAJobOfExactlyTheCapacityAndRefusesOneByteMore) {
  struct Case {
    uint32_t size;
    bool accepted;
  };
  // 4096 is exactly the capacity and 4097 is one byte over. Each case builds a fresh server and
  // client so the first case's queued job cannot affect the second.
  for (const Case& c : {Case{4096, true}, Case{4097, false}}) {
    auto server = Server();
    ClientAfuIntf client(name);
    ASSERT_EQ(client.Error(), "");
    // A separate opening of the object by name, used only to write the size after the client's own
    // check has passed.
    SharedArea raw;
    ASSERT_EQ(raw.Open(name, 1000), "");
    const AreaLayout l = LayoutFor(4, 4);
    bufdesc_t d{};
    ASSERT_TRUE(client.GetSendBuffer(d, 0));
    ASSERT_EQ(client.TxBuffers()[d.bufid.index].size, 4096u);
    d.size = 16;
    ASSERT_TRUE(client.SendBuffer(d));
    StoreWord(raw.Data(), l.txq + 0xB8 + 20, c.size);  // past the client's own check
    bufdesc_t job{};
    bool accepted = false;
    try {
      // accepted stays false when ReceiveBuffer throws.
      accepted = server->ReceiveBuffer(job, 0);
    } catch (const Assertion& e) {
      EXPECT_EQ(std::string(e.what()),
                "TX buffer #0 overflowed with " + std::to_string(c.size) + " bytes, capacity is 4096.");
    }
    EXPECT_EQ(accepted, c.accepted) << c.size;
    if (accepted) {
      EXPECT_EQ(job.size, c.size);
    }
  }
}

// A result whose buffer id names another owner, 5, reaches the client untranslated. When the
// client returns it, the id goes to the server's return queue rather than a pool, and the server
// drains that queue one id at a time.
TEST_F(ClientIntfTest, OtherClientsBuffersGoBackThroughTheReturnQueue) {
  auto server = Server();
  ClientAfuIntf client(name);
  ASSERT_EQ(client.Error(), "");
  bufdesc_t res{};
  ASSERT_TRUE(server->GetSendBuffer(res, 0));
  res.bufid.owner = 5;  // a buffer of another client, routed here
  res.pa = 0;           // kept untranslated
  res.va = 0x1234;
  ASSERT_TRUE(server->SendBuffer(res));
  bufdesc_t got{};
  ASSERT_TRUE(client.ReceiveBuffer(got, 0));
  EXPECT_EQ(got.va, 0x1234u);
  bufid_t id{};
  EXPECT_FALSE(server->HasOutputBufferToReturn(id));
  ASSERT_TRUE(client.ReturnReceiveBuffer(got.bufid));
  ASSERT_TRUE(server->HasOutputBufferToReturn(id));
  // Owner 5 and index 0, since Value() puts the owner in the high half.
  EXPECT_EQ(id.Value(), 0x00050000u);
  // Each returned id is handed out once.
  EXPECT_FALSE(server->HasOutputBufferToReturn(id));
}

// A third page of the pool belongs to nobody this client knows.
class OwnPagesTest : public test::HugePageRootTest<3> {};

// The client maps only the page files its own buffers live on, and refuses any result whose pa is
// not exactly one of its receive buffers.
TEST_F(OwnPagesTest, AClientMapsOnlyItsOwnPagesAndResolvesOnlyItsReceiveBuffers) {
  ClientAfuIntf server(name, Buffers(0, 2), Buffers(1, 2), 3);
  ASSERT_EQ(server.Error(), "");
  server.SetClientIndex(0);
  ClientAfuIntf client(name);
  ASSERT_EQ(client.Error(), "");
  // Page files held open by this process: the client's two, never the third.
  auto openPages = [] {
    std::set<std::string> names;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      // Only the file name of each link target is compared. On an error ec is set and the name is
      // empty, which never matches the prefix.
      const std::string target = fs::read_symlink(fd.path(), ec).filename().string();
      if (target.rfind("vardexd.hp", 0) == 0) names.insert(target);
    }
    return names;
  };
  EXPECT_EQ(openPages(), (std::set<std::string>{"vardexd.hp00000", "vardexd.hp00001"}));
  // The three addresses are on the third page, at the start of page 0 where the transmit buffers
  // lie, and 0x10 into page 1, inside a receive buffer but not at its start.
  for (const uint64_t pa : {kPagePa + 2 * uint64_t(kPage), kPagePa, kPagePa + kPage + 0x10}) {
    bufdesc_t res{};
    ASSERT_TRUE(server.GetSendBuffer(res, 0));
    const bufid_t own = res.bufid;
    res.pa = pa;  // another page, a transmit buffer, inside a receive buffer
    res.size = 1;
    ASSERT_TRUE(server.SendBuffer(res));
    bufdesc_t got{};
    ExpectAssertion([&] { (void)client.ReceiveBuffer(got, 0); }, "is not one of this client's receive buffers");
    // Returning the buffer refills the server's pool of two, so each of the three rounds finds one
    // free.
    ASSERT_TRUE(server.ReturnSendBuffer(own));
  }
  // The refused resolves did not open the third page either.
  EXPECT_EQ(openPages().count("vardexd.hp00002"), 0u);
}

// With a budget of 0, GetSendBuffer fails at once on an empty pool. With 2 it waits about two
// seconds and prints the timedwait error. A client whose object never appears gives up at its
// millisecond budget.
TEST_F(ClientIntfTest, WaitsHaveBudgets) {
  auto server = Server(1, 1);
  ClientAfuIntf client(name);
  ASSERT_EQ(client.Error(), "");
  bufdesc_t d{};
  ASSERT_TRUE(client.GetSendBuffer(d, 0));
  EXPECT_FALSE(client.GetSendBuffer(d, 0));  // empty pool, no wait
  testing::internal::CaptureStdout();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.GetSendBuffer(d, 2));
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "timedwait: Connection timed out\n");
  // The wait is checked only against a lower bound and a generous upper bound, so slow machines
  // still pass.
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  EXPECT_LT(waited, std::chrono::seconds(30));
  {
    // A client whose server never appears gives up at its budget.
    veva::ScopedFakeLayerTime time;
    // The 3000 is milliseconds, so under fake time the retries sleep 3,000,000 µs in all.
    ClientAfuIntf orphan(name + "_none", 3000);
    EXPECT_EQ(orphan.Error(), "open/attach failed: No such file or directory");
    EXPECT_EQ(time.SleptUs(), 3000000u);
  }
}

// Each row gives a call, whether it must succeed and the state afterwards, so a refused call must
// also leave the state as it was.
TEST_F(ClientIntfTest, StatesMoveOnlyAlongTheirTransitions) {
  auto server = Server();
  ClientAfuIntf client(name);
  ASSERT_EQ(client.Error(), "");
  struct Step {
    bool (ClientAfuIntf::*op)();
    bool ok;
    int state;
  };
  // A removal is asked for only once the client is suspended.
  const Step steps[] = {{&ClientAfuIntf::Remove, false, IDLE},        {&ClientAfuIntf::Suspend, false, IDLE},
                        {&ClientAfuIntf::RequestRemove, false, IDLE},
                        {&ClientAfuIntf::Activate, true, ACTIVE},      {&ClientAfuIntf::Activate, false, ACTIVE},
                        {&ClientAfuIntf::RequestRemove, false, ACTIVE},
                        {&ClientAfuIntf::RequestSuspend, true, SUSPEND_REQD},
                        {&ClientAfuIntf::RequestRemove, false, SUSPEND_REQD},
                        {&ClientAfuIntf::Resume, false, SUSPEND_REQD}, {&ClientAfuIntf::Suspend, true, SUSPENDED},
                        {&ClientAfuIntf::RequestSuspend, false, SUSPENDED},
                        {&ClientAfuIntf::Resume, true, ACTIVE},        {&ClientAfuIntf::RequestSuspend, true, SUSPEND_REQD},
                        {&ClientAfuIntf::Suspend, true, SUSPENDED},    {&ClientAfuIntf::RequestRemove, true, REMOVE_REQD},
                        {&ClientAfuIntf::Remove, true, REMOVED},       {&ClientAfuIntf::Activate, false, REMOVED}};
  int i = 0;
  for (const Step& s : steps) {
    // Calls through the member-function pointer and prints the row index so a failing step can be
    // found.
    EXPECT_EQ((client.*s.op)(), s.ok) << "step " << i;
    EXPECT_EQ(client.State(), s.state) << "step " << i;
    ++i;
  }
  // A removed (or suspended) client gets no send buffer although its pool is full.
  bufdesc_t d{};
  EXPECT_FALSE(client.GetSendBuffer(d, 0));
}

TEST_F(ClientIntfTest, ConstructionFailuresAreKeptAsText) {
  std::vector<unsigned char> small(900);
  ClientAfuIntf tooSmall(small.data(), 900, Buffers(0, 1), Buffers(1, 1), 1);
  // AreaSize(1, 1) is 64 + 68 + 868 = 1000 bytes, more than the 900 given. The constructor keeps
  // this as error text rather than throwing.
  EXPECT_EQ(tooSmall.Error(), "Required 1000B, but only 900 allocated");
  std::vector<bufinfo_t> many(kMaxBuffersPerDirection + 1);
  // The count error is reported even though the 900 bytes would also be too small.
  ClientAfuIntf tooMany(small.data(), 900, many, {}, 1);
  EXPECT_EQ(tooMany.Error(), "ntx and nrx are limited to 65536");
  ClientAfuIntf noSlash("rf_plain", Buffers(0, 1), {}, 1);
  EXPECT_EQ(noSlash.Error(), "shm path rf_plain must start with '/'");
  // A buffer-form pair in one process.
  std::vector<unsigned char> mem;
  unsigned char* base = AlignedArea(mem, 2, 2);
  // The server and client share one aligned buffer instead of a named object.
  ClientAfuIntf bserver(base, uint32_t(AreaSize(2, 2)), Buffers(0, 2), Buffers(1, 2), 6);
  ASSERT_EQ(bserver.Error(), "");
  ClientAfuIntf bclient(base, uint32_t(AreaSize(2, 2)));
  EXPECT_EQ(bclient.Error(), "");
  EXPECT_EQ(bclient.GetAfuId(), 6);
  EXPECT_EQ(bclient.GetReceiveBuffersCount(), 2u);
  // The client has no valid index until the server sets one. After SetClientIndex(1) the client
  // reads 1 from the shared area.
  EXPECT_FALSE(bclient.HasValidClientIndex());
  bserver.SetClientIndex(1);
  EXPECT_EQ(bclient.GetClientIndex(), 1u);
  // The server instance gets 0, while the client's ids start at 1 and rise by one per call.
  EXPECT_EQ(bserver.NextHwJobId(), 0u);
  EXPECT_EQ(bclient.NextHwJobId(), 1u);
  EXPECT_EQ(bclient.NextHwJobId(), 2u);
}

// The dispatcher died without withdrawing the area: the application's wait
// for a result ends all the same, and no new job begins.
TEST_F(ClientIntfTest, AClientWhoseServerIsGoneStopsWaiting) {
  std::vector<unsigned char> mem;
  unsigned char* base = AlignedArea(mem, 1, 1);
  ClientAfuIntf server(base, uint32_t(AreaSize(1, 1)), Buffers(0, 1), Buffers(1, 1), 6);
  ASSERT_EQ(server.Error(), "");
  ClientAfuIntf client(base, uint32_t(AreaSize(1, 1)));
  ASSERT_EQ(client.Error(), "");
  // Puts test::GonePid() into the header's server-pid word, so waits treat the server as gone
  // rather than slow.
  StoreWord(base, kHdrServerPid, uint32_t(test::GonePid()));
  testing::internal::CaptureStdout();
  bufdesc_t d{};
  // Even with a budget of -1, the wait ends because the server is gone.
  EXPECT_FALSE(client.ReceiveBuffer(d, -1));
  EXPECT_FALSE(client.GetSendBuffer(d, -1));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("the dispatcher process of this client area is gone"), std::string::npos) << out;
  EXPECT_NE(out.find("timedwait: Owner died\n"), std::string::npos) << out;
  // Only one timedwait line is printed, so the second failing call adds none.
  EXPECT_EQ(out.find("timedwait: Owner died\n", out.find("timedwait") + 1), std::string::npos) << out;
}

// The application in its own process: it waits for the dispatcher's area,
// sends a job through the huge pages and gets its own result back.
TEST_F(ClientIntfTest, ServerAndClientInTwoProcesses) {
  // The child plays the application and reports the step it failed at through its exit code, 10 to
  // 16. The parent checks that code instead of gtest results from the child.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The 20000 ms budget covers the time until the parent, after the fork, creates the area.
    ClientAfuIntf client(name, 20000);
    if (!client.Error().empty()) _exit(10);
    bufdesc_t d{};
    if (!client.GetSendBuffer(d, 20)) _exit(11);
    std::memcpy(reinterpret_cast<void*>(d.va), "from the client", 15);
    d.size = 15;
    d.jobid = uint16_t(client.NextHwJobId());
    d.flags = kFlagEoj | kFlagLast;
    if (!client.SendBuffer(d)) _exit(12);
    bufdesc_t r{};
    if (!client.ReceiveBuffer(r, 20)) _exit(13);
    if (std::memcmp(reinterpret_cast<void*>(r.va), "FROM THE CLIENT", 15) != 0) _exit(14);
    if (!client.ReturnReceiveBuffer(r.bufid)) _exit(15);
    // Word 32 of the descriptor holds jobid in the low half and flags in the high half: Eoj|Last
    // shifted up, above job 1, which the server copied back.
    if (LoadWord(reinterpret_cast<const unsigned char*>(&r), 32) != (uint32_t(kFlagEoj | kFlagLast) << 16 | 1)) _exit(16);
    _exit(0);
  }
  auto server = Server();
  bufdesc_t job{};
  ASSERT_TRUE(server->ReceiveBuffer(job, 30));
  EXPECT_EQ(server->GetClientPid(), child);
  EXPECT_EQ(job.size, 15u);
  bufdesc_t res{};
  ASSERT_TRUE(server->GetSendBuffer(res, 0));
  const auto* src = reinterpret_cast<const char*>(job.va);
  // Upper-cases the payload, which is the result the child compares against.
  for (unsigned i = 0; i < job.size; ++i) reinterpret_cast<char*>(res.va)[i] = char(std::toupper(src[i]));
  res.size = job.size;
  res.jobid = job.jobid;
  res.flags = job.flags;
  ASSERT_TRUE(server->SendBuffer(res));
  ASSERT_TRUE(server->ReturnReceiveBuffer(job.bufid));
  EXPECT_EQ(test::WaitForChild(child, 30000), 0);
  EXPECT_EQ(server->m_jobState, 1);
}

// The dispatcher believes the client pid in the area only when the kernel's
// credentials of the connected peer agree.
TEST_F(ClientIntfTest, TheClientPidIsCheckedAgainstThePeersCredentials) {
  // The client connects to the dispatcher's socket itself, so the kernel
  // records its credentials on the connection.
  const std::string path = (root / "sock").string();
  // A listening socket under the test root. The child connects to it before attaching, so this
  // connection belongs to the client process.
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(listener);
    const int c = socket(AF_UNIX, SOCK_STREAM, 0);
    if (c < 0 || connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(5);
    ClientAfuIntf client(name, 20000);
    char byte = client.Error().empty() ? 'y' : 'n';
    if (write(c, &byte, 1) != 1) _exit(2);
    if (read(c, &byte, 1) != 1) _exit(3);  // stay alive while the server checks
    _exit(byte == 'k' ? 0 : 4);
  }
  pollfd ready{listener, POLLIN, 0};
  const bool connected = poll(&ready, 1, 30000) == 1;  // bounded: a failed child never connects
  // Accepts only if poll saw a connection. Otherwise sv[0] stays -1 and the test stops below.
  int sv[2] = {connected ? accept(listener, nullptr, nullptr) : -1, -1};
  close(listener);
  if (sv[0] < 0) {
    ADD_FAILURE() << "client never connected, exit " << test::WaitForChild(child, 30000);
    return;
  }
  // The server is created after the child has connected, and the child's attach waits for it.
  auto server = Server();
  char byte = 0;
  ASSERT_EQ(read(sv[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'y');
  EXPECT_EQ(server->GetClientPid(), child);
  EXPECT_TRUE(server->PeerIsClient(sv[0]));
  // Another process's pid written into the area is not vouched for by this peer.
  const int fd = shm_open(name.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  auto* area = static_cast<unsigned char*>(mmap(nullptr, AreaSize(4, 4), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  close(fd);
  ASSERT_NE(area, MAP_FAILED);
  // Writes this test's own pid as the client pid. It differs from the process on the other end of
  // sv[0], so the check must fail.
  StoreWord(area, kHdrClientPid, uint32_t(getpid()));
  EXPECT_FALSE(server->PeerIsClient(sv[0]));
  munmap(area, AreaSize(4, 4));
  // A descriptor of -1 is refused.
  EXPECT_FALSE(server->PeerIsClient(-1));
  // 'k' releases the child, which exits 0 only on that byte.
  byte = 'k';
  ASSERT_EQ(write(sv[0], &byte, 1), 1);
  close(sv[0]);
  EXPECT_EQ(test::WaitForChild(child, 30000), 0);
}

}  // namespace
}  // namespace vd
