#include "vardexd/vardexd_dispatcher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "infra/debug/dlog.h"
#include "tests/support/assertion_matcher.h"
#include "tests/vardexd/child_process.h"
#include "tests/vardexd/dispatcher_rig.h"

namespace vd {
namespace {

using DispatcherTest = test::DispatcherBench;

// Traces at `level` for the life of the object.
struct Verbosity {
  explicit Verbosity(int level) : before(dlog::DBG_Verbosity.exchange(level)) {}
  ~Verbosity() { dlog::DBG_Verbosity = before; }
  int before;
};

// Queues one filled transmit buffer from the application's side.
void Queue(ClientAfuIntf& app, const std::string& text, uint16_t jobid, uint16_t flags, uint64_t param = 0) {
  bufdesc_t d{};
  ASSERT_TRUE(app.GetSendBuffer(d, 0));
  std::memcpy(reinterpret_cast<void*>(d.va), text.data(), text.size());
  d.size = uint32_t(text.size());
  d.jobid = jobid;
  d.flags = flags;
  d.param = param;
  ASSERT_TRUE(app.SendBuffer(d));
}

// Takes every delivered result of `app`, checking its owner and job, hands
// each buffer back and returns the texts in order; `last` is the final one.
std::vector<std::string> Collect(ClientAfuIntf& app, uint16_t owner, uint16_t jobid, bufdesc_t& last) {
  std::vector<std::string> got;
  bufdesc_t r{};
  while (app.ReceiveBuffer(r, 0)) {
    got.emplace_back(reinterpret_cast<const char*>(r.va), r.size);
    EXPECT_EQ(r.bufid.owner, owner);
    EXPECT_EQ(r.jobid, jobid);
    EXPECT_TRUE(app.ReturnReceiveBuffer(r.bufid));
    last = r;
  }
  return got;
}

// Takes a transmit buffer honestly, then queues it past the client
// interface with a size far beyond its capacity: the dispatcher refuses the
// client for it.
void QueueOversized(ClientAfuIntf& app, const std::string& area) {
  bufdesc_t d{};
  ASSERT_TRUE(app.GetSendBuffer(d, 0));
  SharedArea raw;
  ASSERT_EQ(raw.Open(area, 1000), "");
  const AreaLayout l = LayoutFor(4, 4);
  AreaRing txq(raw.Data() + l.txq, AreaRing::kQueue, sizeof(bufdesc_t), 4);
  d.size = 0x100000;
  d.flags = kFlagEoj;
  ASSERT_EQ(txq.TryPut(&d), AreaRing::kOk);
}

// Opens a client's area the way a misbehaving application writes it.
struct RawArea {
  explicit RawArea(const std::string& area) { EXPECT_EQ(raw.Open(area, 1000), ""); }
  unsigned char* Block(size_t offset) { return raw.Data() + offset; }
  void WriteIndex(uint32_t index) { StoreWord(raw.Data(), kHdrClientIndex, index); }
  // The mutex of the ring block at `offset`.
  pthread_mutex_t* Mutex(size_t offset) { return reinterpret_cast<pthread_mutex_t*>(raw.Data() + offset + 0x10); }
  // Every condition of the area reads as a condition variable whose
  // internal lock is held with waiters: whoever signals one such in the
  // ordinary way waits for ever.
  void JamConditions() {
    const AreaLayout l = LayoutFor(4, 4);
    for (size_t queue : {l.txq, l.rxq, l.retq}) {
      for (size_t cond : {0x38 + 8, 0x70 + 8}) std::memset(Block(queue + cond), 0xFF, 48);
    }
    for (size_t pool : {l.txp, l.rxp}) std::memset(Block(pool + 0x38 + 8), 0xFF, 48);
  }
  SharedArea raw;
};

TEST_F(DispatcherTest, AClientThatWritesAnotherClientsIndexIsStillServedAsItself) {
  UseFakeTime();
  Dispatcher d;
  auto [e, a, b] = TwoClientsOneEngine(d);
  ClientAfuIntf appA(AreaName(0)), appB(AreaName(1));
  ASSERT_EQ(appB.Error(), "");
  RawArea(AreaName(1)).WriteIndex(0);  // B claims to be A
  Queue(appB, "b1", 7, kFlagEoj);
  d.SenderPass();
  EXPECT_EQ(rig.Iq(2)[0].pt0, (1u << 16) | 6);  // stamped as client 1
  Pass(d);
  rig.Step();
  Pass(d);
  e->CheckSendReturns();
  // B's job buffer went back to B's pool, not into A's.
  EXPECT_FALSE(a->m_faulted.load());
  EXPECT_FALSE(b->m_faulted.load());
  EXPECT_FALSE(a->TxInUse());
  EXPECT_FALSE(b->TxInUse());
  bufdesc_t r{};
  EXPECT_FALSE(appA.ReceiveBuffer(r, 0));
  ASSERT_TRUE(appB.ReceiveBuffer(r, 0));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.va), r.size), "b1");
  EXPECT_EQ(r.bufid.owner, 1);
  ASSERT_TRUE(appB.ReturnReceiveBuffer(r.bufid));
  Pass(d);
  EXPECT_FALSE(b->m_faulted.load());
  Retire(d, *a);
  Retire(d, *b);  // its slot is found by the index we gave it
  RetireEngine(d, *e);
}

TEST_F(DispatcherTest, AClientPosingAsAnotherCannotHandBackTheOthersBuffers) {
  UseFakeTime();
  Dispatcher d;
  auto [e, a, b] = TwoClientsOneEngine(d);
  ClientAfuIntf appA(AreaName(0));
  ASSERT_EQ(appA.Error(), "");
  Queue(appA, "a1", 3, kFlagEoj);
  d.SenderPass();
  Pass(d);  // A's receive buffers go to the card, which has not run
  ASSERT_EQ(e->GetOutputBuffersCount(), 4u);
  {
    RawArea raw(AreaName(1));
    raw.WriteIndex(0);
    AreaRing retq(raw.Block(LayoutFor(4, 4).retq), AreaRing::kQueue, sizeof(bufid_t), 4);
    const bufid_t held{0, 1};
    ASSERT_EQ(retq.TryPut(&held), AreaRing::kOk);
  }
  testing::internal::CaptureStdout();
  Pass(d);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("returned buffer 1 it was never lent"), std::string::npos) << out;
  // The buffer stays with the card: A's pool cannot hand it out twice.
  bufdesc_t x{};
  EXPECT_FALSE(a->GetSendBuffer(x, 0));
  rig.Step();
  Pass(d);
  bufdesc_t r{};
  EXPECT_EQ(Collect(appA, 0, 3, r), (std::vector<std::string>{"a1"}));
  RetireAll(d, *e, {a.get(), b.get()});
}

TEST_F(DispatcherTest, AClientThatScribblesItsIndexIsStillRemoved) {
  UseFakeTime();
  Dispatcher d;
  auto first = Server(0);
  ASSERT_TRUE(d.AddClient(*first));
  for (const uint32_t scribbled : {kNoIndex, 0u, 1234u}) {
    auto c = Server(1);
    ASSERT_TRUE(d.AddClient(*c));
    ASSERT_EQ(c->GetClientIndex(), 1u);
    RawArea(AreaName(1)).WriteIndex(scribbled);
    EXPECT_EQ(c->GetClientIndex(), 1u) << scribbled;
    Retire(d, *c);
    EXPECT_FALSE(c->HasValidClientIndex()) << scribbled;
  }
  Retire(d, *first);
}

// The card answers a client's job into the buffer at the head of its
// queue; one left there by another client must not reach this client.
TEST_F(DispatcherTest, AResultInAnotherClientsBufferIsRefusedAndTheBufferGoesHome) {
  UseFakeTime();
  Dispatcher d;
  auto [e, a, b] = TwoClientsOneEngine(d);
  bufdesc_t foreign{};
  ASSERT_TRUE(a->GetSendBuffer(foreign, 0));
  ASSERT_TRUE(e->SupplyOutputBuffer(foreign));
  ClientAfuIntf appB(AreaName(1));
  ASSERT_EQ(appB.Error(), "");
  Queue(appB, "b1", 5, kFlagEoj);
  d.SenderPass();
  Pass(d);  // B's own buffers queue behind A's
  rig.Step();
  testing::internal::CaptureStdout();
  Pass(d);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("result landed in a buffer of another client"), std::string::npos) << out;
  EXPECT_TRUE(b->m_faulted.load());
  EXPECT_FALSE(a->m_faulted.load());
  EXPECT_FALSE(a->RxInUse());  // A's buffer is back in A's pool
  bufdesc_t r{};
  EXPECT_FALSE(appB.ReceiveBuffer(r, 0));
  RetireAll(d, *e, {a.get(), b.get()});
}

// A ring lock lives in memory the client writes. One it keeps, forged or
// left behind by a process that died holding it, costs the dispatcher at
// most one budget: that client is refused and removed, the others are served.
TEST_F(DispatcherTest, AClientKeepingARingLockIsRefusedAndTheOthersAreServed) {
  UseFakeTime();
  struct Case {
    const char* what;
    bool dies;  // a forked process takes the lock and exits; else the bytes read locked
  };
  for (const Case& c : {Case{"forged", false}, Case{"dead owner", true}}) {
    SCOPED_TRACE(c.what);
    Dispatcher d;
    auto [e, a, b] = TwoClientsOneEngine(d);
    ClientAfuIntf appA(AreaName(0));
    ASSERT_EQ(appA.Error(), "");
    const size_t txq = LayoutFor(4, 4).txq;
    if (c.dies) {
      const pid_t child = fork();
      if (child == 0) {
        RawArea raw(AreaName(1));
        pthread_mutex_lock(raw.Mutex(txq));
        _exit(0);
      }
      ASSERT_EQ(test::WaitForChild(child, 20000), 0);
    } else {
      RawArea raw(AreaName(1));
      StoreWord(raw.Block(txq + 0x10), 0, 1);  // held by process 1, which never lets go
    }
    Queue(appA, "a1", 3, kFlagEoj);
    testing::internal::CaptureStdout();
    const uint64_t before = time->NowUs();
    d.SenderPass();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_LE(time->NowUs() - before, kRingLockBudgetUs + 100000);
    EXPECT_NE(out.find("ring lock held past its budget or left by a dead owner"), std::string::npos) << out;
    EXPECT_TRUE(b->m_faulted.load());
    EXPECT_FALSE(a->m_faulted.load());
    Pass(d);
    rig.Step();
    Pass(d);
    bufdesc_t r{};
    EXPECT_EQ(Collect(appA, 0, 3, r), (std::vector<std::string>{"a1"}));
    // Nothing of B's area is waited for again, not even by its removal.
    const uint64_t removing = time->NowUs();
    Retire(d, *b);
    EXPECT_LT(time->NowUs() - removing, kRingLockBudgetUs);
    e->CheckSendReturns();
    Retire(d, *a);
    RetireEngine(d, *e);
  }
}

// What a client writes into the conditions of its rings cannot make the
// dispatcher wait: it wakes the client's waiters without taking anything
// in the shared bytes.
TEST_F(DispatcherTest, AClientThatJamsItsConditionsIsStillServedWithoutStallingTheDispatcher) {
  UseFakeTime();
  Dispatcher d;
  auto [e, a, b] = TwoClientsOneEngine(d);
  auto e3 = Engine(3);  // one engine per client
  ASSERT_TRUE(d.AddEngine(*e3));
  ClientAfuIntf appA(AreaName(0)), appB(AreaName(1));
  ASSERT_EQ(appB.Error(), "");
  Queue(appA, "a1", 3, kFlagEoj);
  Queue(appB, "b1", 4, kFlagEoj);
  RawArea(AreaName(1)).JamConditions();
  for (int n = 0; n < 3; ++n) d.SenderPass();  // takes B's job: wakes B's transmit side
  Pass(d);
  rig.Step();
  Pass(d);  // delivers: wakes B's receive side
  bufdesc_t r{};
  EXPECT_EQ(Collect(appB, 1, 4, r), (std::vector<std::string>{"b1"}));
  EXPECT_EQ(Collect(appA, 0, 3, r), (std::vector<std::string>{"a1"}));
  EXPECT_FALSE(a->m_faulted.load());
  EXPECT_FALSE(b->m_faulted.load());
  e3->CheckSendReturns();
  RetireAll(d, *e, {a.get(), b.get()});
  RetireEngine(d, *e3);
}

TEST_F(DispatcherTest, ClientsTakeTheFirstFreeSlotAndLeaveThroughTheReceiver) {
  UseFakeTime();
  Dispatcher d;
  auto c0 = Server(0), c1 = Server(1), c2 = Server(2), c3 = Server(3);
  ASSERT_TRUE(d.AddClient(*c0));
  ASSERT_TRUE(d.AddClient(*c1));
  ASSERT_TRUE(d.AddClient(*c2));
  EXPECT_EQ(c2->GetClientIndex(), 2u);
  EXPECT_TRUE(d.CheckClientListChanged());
  EXPECT_FALSE(d.CheckClientListChanged());
  {
    testing::internal::CaptureStdout();
    EXPECT_FALSE(d.AddClient(*c0));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("client already added"), std::string::npos) << out;
  }
  c3->SetClientIndex(7);  // an index it did not get from us
  EXPECT_FALSE(d.AddClient(*c3));
  c3->ClearClientIndex();
  ASSERT_TRUE(c3->Activate());
  EXPECT_FALSE(d.AddClient(*c3));
  EXPECT_TRUE(d.RemoveClientDone(*c3));  // never added
  EXPECT_FALSE(d.SuspendClient(*c3));

  ASSERT_TRUE(d.SuspendClient(*c1));
  EXPECT_FALSE(d.SuspendClientDone(*c1));
  Pass(d);
  ASSERT_TRUE(d.SuspendClientDone(*c1));
  ASSERT_TRUE(d.RemoveClient(*c1));
  EXPECT_FALSE(d.DoRemoveClient(c1.get()));  // still REMOVE_REQD: refused, slot kept
  EXPECT_FALSE(d.RemoveClientDone(*c1));
  Pass(d);
  EXPECT_TRUE(d.RemoveClientDone(*c1));
  EXPECT_FALSE(c1->HasValidClientIndex());
  EXPECT_FALSE(d.Stop());  // clients still registered

  auto c4 = Server(1);
  ASSERT_TRUE(d.AddClient(*c4));
  EXPECT_EQ(c4->GetClientIndex(), 1u);
  auto c5 = Server(3);
  ASSERT_TRUE(d.AddClient(*c5));
  EXPECT_EQ(c5->GetClientIndex(), 3u);
  EXPECT_TRUE(d.LastValidClient(nullptr));
  for (ClientAfuIntf* c : {c0.get(), c2.get(), c4.get(), c5.get()}) Retire(d, *c);
  EXPECT_TRUE(d.Stop());
  EXPECT_TRUE(d.Stop());
}

TEST_F(DispatcherTest, ARemovedClientIsDoneOnlyOnceTheSenderNoLongerRanksIt) {
  UseFakeTime();
  Dispatcher d;
  auto e = Engine(0);
  ASSERT_TRUE(d.AddEngine(*e));
  auto c = Server(0);
  ASSERT_TRUE(d.AddClient(*c));
  d.SenderPass();
  ASSERT_EQ(d.SenderClientRanking(), (std::vector<ClientAfuIntf*>{c.get()}));
  d.CancelClient(*c);
  ASSERT_TRUE(d.SuspendClient(*c));
  Pass(d);
  ASSERT_TRUE(d.SuspendClientDone(*c));
  ASSERT_TRUE(d.RemoveClient(*c));
  Pass(d);
  // Out of the table but still in the sender's ranking: the owner must not
  // free it yet.
  EXPECT_FALSE(d.RemoveClientDone(*c));
  d.SenderPass();
  EXPECT_TRUE(d.SenderClientRanking().empty());
  EXPECT_TRUE(d.RemoveClientDone(*c));
  RetireEngine(d, *e);
}

TEST_F(DispatcherTest, EnginesSuspendResumeAndLeaveAndStopWaitsForThem) {
  UseFakeTime();
  Dispatcher d;
  auto e = Engine(0);
  ASSERT_TRUE(d.AddEngine(*e));
  EXPECT_FALSE(d.AddEngine(*e));
  EXPECT_EQ(e->m_dispatcher.load(), &d);
  EXPECT_FALSE(d.Stop());
  EXPECT_FALSE(d.ResumeEngine(*e));  // only a suspended engine resumes
  ASSERT_TRUE(d.SuspendEngine(*e));
  Pass(d);
  ASSERT_TRUE(d.SuspendEngineDone(*e));
  ASSERT_TRUE(d.ResumeEngine(*e));
  EXPECT_EQ(e->State(), ACTIVE);
  EXPECT_FALSE(d.RemoveEngine(*e));  // removal only from SUSPENDED
  RetireEngine(d, *e);
  EXPECT_EQ(e->m_dispatcher.load(), nullptr);
  EXPECT_FALSE(d.SuspendEngine(*e));
  EXPECT_TRUE(d.Stop());
}

TEST_F(DispatcherTest, ThreadsStartOnceAnswerTheOkSignalAndAreJoinedOnStop) {
  Dispatcher d;
  ASSERT_TRUE(d.Start());
  ExpectAssertion([&] { d.Start(); }, "Router already started");
  d.WaitForOkSignal();  // answered by the idle sender
  ASSERT_TRUE(d.Stop());
  // The destructor joins both threads; a thread that missed the stop would
  // hang here until the test's time limit.
}

TEST_F(DispatcherTest, TheOkWaitReportsEveryHundredMillisecondsUntilAnswered) {
  veva::ScopedFakeLayerTime fake;
  Dispatcher d;  // not started: only SendOkSignal answers
  fake.OnSleep([&](uint64_t) {
    if (fake.NowUs() >= 350000) d.SendOkSignal();
  });
  Verbosity v(10);
  testing::internal::CaptureStdout();
  d.WaitForOkSignal();
  const std::string out = testing::internal::GetCapturedStdout();
  std::vector<std::string> reports;
  for (size_t at = out.find("Wait="); at != std::string::npos; at = out.find("Wait=", at + 1)) {
    reports.push_back(out.substr(at, out.find('\n', at) - at + 1));
  }
  EXPECT_EQ(reports, (std::vector<std::string>{"Wait=0ms for OK signal from dispatcher Send thread.\n",
                                               "Wait=100ms for OK signal from dispatcher Send thread.\n",
                                               "Wait=200ms for OK signal from dispatcher Send thread.\n"}));
  EXPECT_EQ(fake.NowUs(), 350000u);  // answered within one poll
}

TEST(DispatcherDeathTest, TheDestructorChecksWhatIsLeft) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        test::Rig rig;
        rig.streams[0].active = true;
        EngineIntf e(6, 1, 4096, &rig.streams[0], rig.queue);
        Dispatcher d;
        (void)d.AddEngine(e);
      },
      "AFU resources still active");
  EXPECT_DEATH(
      {
        Dispatcher d;
        d.Start();
      },
      "Router not stopped");
}

TEST_F(DispatcherTest, ClientScoresRankByFinishedJobsAndFill) {
  Dispatcher d;
  std::vector<std::unique_ptr<ClientAfuIntf>> servers, apps;
  for (int k = 0; k < 4; ++k) {
    servers.push_back(Server(k));
    ASSERT_TRUE(d.AddClient(*servers.back()));
    apps.push_back(std::make_unique<ClientAfuIntf>(AreaName(k)));
    ASSERT_EQ(apps.back()->Error(), "");
  }
  // 3 of 4 queued; 2 of 4; two finished jobs and 1 of 4; removed.
  for (int n = 0; n < 3; ++n) Queue(*apps[0], "x", 1, 0);
  for (int n = 0; n < 2; ++n) Queue(*apps[1], "x", 1, 0);
  Queue(*apps[2], "x", 1, 0);
  for (int n = 0; n < 2; ++n) {
    bufdesc_t r{};
    ASSERT_TRUE(servers[2]->GetSendBuffer(r, 0));
    r.size = 1;
    r.flags = kFlagEoj;
    ASSERT_TRUE(servers[2]->SendBuffer(r));
  }
  ASSERT_TRUE(servers[3]->RequestSuspend());
  ASSERT_TRUE(servers[3]->Suspend());
  ASSERT_TRUE(servers[3]->RequestRemove());
  ASSERT_TRUE(servers[3]->Remove());
  d.SenderClientEval();
  const std::vector<ClientAfuIntf*> expected = {servers[0].get(), servers[1].get(), servers[2].get(),
                                                servers[3].get()};
  EXPECT_EQ(d.SenderClientRanking(), expected);
  EXPECT_EQ(servers[0]->m_score, 150);
  EXPECT_EQ(servers[1]->m_score, 50);
  EXPECT_EQ(servers[2]->m_score, 27);
  EXPECT_EQ(servers[3]->m_score, -100);

  ASSERT_TRUE(d.DoRemoveClient(servers[3].get()));
  bufdesc_t got{};
  for (int n = 0; n < 2; ++n) {
    ASSERT_TRUE(apps[2]->ReceiveBuffer(got, 0));
    ASSERT_TRUE(apps[2]->ReturnReceiveBuffer(got.bufid));
  }
  for (int k = 0; k < 3; ++k) Retire(d, *servers[k]);
}

TEST_F(DispatcherTest, NewClientsBindToTheLeastUsedFreeEngine) {
  UseFakeTime();
  Dispatcher d;
  auto busy = Engine(0), idle = Engine(1);
  ASSERT_TRUE(d.AddEngine(*busy));
  ASSERT_TRUE(d.AddEngine(*idle));
  // 26 of 256 input slots in use: 10 %.
  rig.engines->RefuseInputs(true);
  for (int n = 0; n < 26; ++n) {
    dmadesc_t m{};
    ASSERT_TRUE(busy->Send(m, bufid_t{0xFFFF, 0}));
  }
  auto c0 = Server(0), c1 = Server(1), c2 = Server(2);
  for (auto* c : {c0.get(), c1.get(), c2.get()}) ASSERT_TRUE(d.AddClient(*c));
  EXPECT_EQ(d.SenderSelectEngine(c0.get()), idle.get());
  EXPECT_EQ(d.SenderSelectEngine(c1.get()), busy.get());
  EXPECT_EQ(d.SenderSelectEngine(c2.get()), nullptr);
  EXPECT_EQ(c0->m_txEngine.load(), idle.get());
  EXPECT_EQ(busy->m_txClient.load(), c1.get());
  {
    Verbosity v(10);
    testing::internal::CaptureStdout();
    EXPECT_EQ(d.SenderSelectEngine(c0.get()), idle.get());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("SetTxRoute already establised ("), std::string::npos) << out;
  }
  {
    // No transmit engine: the flush has nothing to ask.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(d.FlushOutputBuffers(c2.get()));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("obuffs flush skipped because client has to target engine"), std::string::npos) << out;
  }
  // The card takes the inputs and drops their answers; the bogus buffer ids
  // are refused on return.
  rig.engines->RefuseInputs(false);
  rig.engines->DropResults(true);
  rig.Step();
  busy->CheckSendReturns();
  for (auto* c : {c0.get(), c1.get(), c2.get()}) Retire(d, *c);
  RetireEngine(d, *busy);
  RetireEngine(d, *idle);
}

TEST_F(DispatcherTest, JobsBecomeDescriptorsAndResultsComeBackToTheirClient) {
  UseFakeTime();
  Dispatcher d;
  auto e = Engine(2);
  ASSERT_TRUE(d.AddEngine(*e));
  auto server = Server(0);
  ASSERT_TRUE(d.AddClient(*server));
  ClientAfuIntf app(AreaName(0));
  ASSERT_EQ(app.Error(), "");
  Queue(app, "first", 9, 0);
  Queue(app, "second", 9, 0);
  Queue(app, "third", 9, kFlagEoj);
  d.SenderPass();
  EXPECT_EQ(d.Mode(), 0);
  const dmadesc_t* iq = rig.Iq(2);
  EXPECT_EQ(unsigned(iq[0].flags), 0xC0u);
  EXPECT_EQ(iq[0].cmdrsp, 0x0005);  // the AFU's command word opens the job
  EXPECT_EQ(unsigned(iq[1].flags), 0x80u);
  EXPECT_EQ(iq[1].cmdrsp, 0);
  EXPECT_EQ(unsigned(iq[2].flags), 0xA0u);
  for (int n = 0; n < 3; ++n) {
    EXPECT_EQ(iq[n].pt0, 6u);  // client 0, AFU 6
    EXPECT_EQ(iq[n].pt1, 9u);
    EXPECT_EQ(iq[n].maddr, 0u);
    EXPECT_EQ(iq[n].saddr, server->TxBuffers()[n].pa);
  }
  EXPECT_EQ(server->GetPendingTxJob() & 0xFFFF, kNoJob);
  Pass(d);  // supplies the output buffers
  rig.Step();
  Pass(d);  // delivers
  bufdesc_t r{};
  EXPECT_EQ(Collect(app, 0, 9, r), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(r.flags, kFlagEoj);
  EXPECT_EQ(e->m_rxClient, nullptr);  // the route ends with the job
  e->CheckSendReturns();
  EXPECT_FALSE(server->TxInUse());

  // A memory-read buffer after data leaves the learned mode alone.
  Queue(app, "r", 10, 0x0040 | kFlagEoj, 0x7000);
  d.SenderPass();
  EXPECT_EQ(unsigned(iq[3].flags), 0x70u);
  EXPECT_EQ(iq[3].maddr, 0x7000u);
  EXPECT_EQ(d.Mode(), 0);
  rig.Step();
  Pass(d);
  ASSERT_TRUE(app.ReceiveBuffer(r, 0));
  EXPECT_EQ(r.flags, 0x0040 | kFlagEoj);
  EXPECT_EQ(r.param, 0x7000u);
  EXPECT_EQ(r.spare, 0x0005);  // the engine's answer to a one-buffer job
  ASSERT_TRUE(app.ReturnReceiveBuffer(r.bufid));
  e->CheckSendReturns();
  e->FlushOutputBuffers([&](bufid_t id) { d.ReturnClientReceiveBuffer(id); });
  Retire(d, *server);
  RetireEngine(d, *e);
}

TEST_F(DispatcherTest, AnEngineServesTheNextClientAfterTheLastJobOfThePreviousOne) {
  UseFakeTime();
  Dispatcher d;
  auto e = Engine(2);
  ASSERT_TRUE(d.AddEngine(*e));
  // Each client receives what it sent, so a result landing in a buffer the
  // card kept from the first client shows up as missing or foreign data.
  auto run = [&](ClientAfuIntf& app, uint16_t owner, const std::vector<std::string>& texts, uint16_t jobid) {
    for (size_t n = 0; n < texts.size(); ++n) {
      const bool end = n + 1 == texts.size();
      Queue(app, texts[n], jobid, end ? uint16_t(kFlagEoj | kFlagLast) : 0);
    }
    d.SenderPass();
    Pass(d);  // supplies the output buffers
    rig.Step();
    Pass(d);  // delivers
    bufdesc_t r{};
    EXPECT_EQ(Collect(app, owner, jobid, r), texts);
    EXPECT_EQ(r.flags, kFlagEoj | kFlagLast);
  };
  auto first = Server(0);
  ASSERT_TRUE(d.AddClient(*first));
  {
    ClientAfuIntf app(AreaName(0));
    ASSERT_EQ(app.Error(), "");
    run(app, 0, {"a1", "a2"}, 3);
  }
  EXPECT_EQ(first->m_jobState.load(), 1);
  // The last job took the client's remaining buffers back from the card.
  EXPECT_EQ(e->GetOutputBuffersCount(), 0u);
  Retire(d, *first);
  EXPECT_EQ(e->m_txClient.load(), nullptr);

  auto second = Server(1);
  ASSERT_TRUE(d.AddClient(*second));
  ClientAfuIntf app(AreaName(1));
  ASSERT_EQ(app.Error(), "");
  run(app, uint16_t(second->GetClientIndex()), {"b1", "b2", "b3"}, 4);
  EXPECT_EQ(second->m_txEngine.load(), e.get());
  Retire(d, *second);
  RetireEngine(d, *e);
}

TEST_F(DispatcherTest, AnEngineLeftBusyIsDrainedAndThenServesTheNextClient) {
  UseFakeTime();
  Dispatcher d;
  auto e = Engine(2);
  ASSERT_TRUE(d.AddEngine(*e));
  auto first = Server(0);
  ASSERT_TRUE(d.AddClient(*first));
  {
    ClientAfuIntf app(AreaName(0));
    ASSERT_EQ(app.Error(), "");
    Queue(app, "a1", 3, 0);
    Queue(app, "a2", 3, kFlagEoj);
    d.SenderPass();
    Pass(d);  // posts the client's output buffers; the card has not run
    ASSERT_EQ(e->GetOutputBuffersCount(), 4u);
    // The client is refused and leaves with its job still on the card.
    QueueOversized(app, AreaName(0));
    testing::internal::CaptureStdout();
    d.SenderPass();
    (void)testing::internal::GetCapturedStdout();
    ASSERT_TRUE(first->m_faulted.load());
  }
  Retire(d, *first);
  EXPECT_NE(e->m_txClient.load(), nullptr);  // held while the card works
  first.reset();

  // The next client takes the same index, the one the late results name.
  auto second = Server(1);
  ASSERT_TRUE(d.AddClient(*second));
  ASSERT_EQ(second->GetClientIndex(), 0u);
  ClientAfuIntf app(AreaName(1));
  ASSERT_EQ(app.Error(), "");
  rig.Step();  // the card finishes the departed client's job
  Pass(d);
  EXPECT_EQ(e->m_txClient.load(), nullptr);
  bufdesc_t r{};
  EXPECT_FALSE(app.ReceiveBuffer(r, 0));  // the late results reached no one

  const std::vector<std::string> texts = {"b1", "b2", "b3"};
  for (size_t n = 0; n < texts.size(); ++n) Queue(app, texts[n], 4, n + 1 == texts.size() ? kFlagEoj : 0);
  d.SenderPass();
  EXPECT_EQ(second->m_txEngine.load(), e.get());
  Pass(d);  // supplies the output buffers
  rig.Step();
  Pass(d);  // delivers
  EXPECT_EQ(Collect(app, 0, 4, r), texts);
  EXPECT_EQ(r.flags, kFlagEoj);
  e->CheckSendReturns();
  // Neither pool received a buffer of the departed client.
  EXPECT_FALSE(second->m_faulted.load());
  EXPECT_FALSE(second->TxInUse());
  Retire(d, *second);
  RetireEngine(d, *e);
}

// The client is refused after the card took the start of a job, before any
// output buffer was posted for it: the job never ends, and the engine is
// still drained and can leave.
TEST_F(DispatcherTest, AnEngineLeftWithAnUnendedJobAndNoBuffersIsDrainedAndCanLeave) {
  UseFakeTime();
  Dispatcher d;
  auto e = Engine(2);
  ASSERT_TRUE(d.AddEngine(*e));
  auto first = Server(0);
  ASSERT_TRUE(d.AddClient(*first));
  {
    ClientAfuIntf app(AreaName(0));
    ASSERT_EQ(app.Error(), "");
    Queue(app, "a1", 3, 0);
    d.SenderPass();
    ASSERT_EQ(e->GetOutputBuffersCount(), 0u);
    QueueOversized(app, AreaName(0));
    testing::internal::CaptureStdout();
    d.SenderPass();
    (void)testing::internal::GetCapturedStdout();
    ASSERT_TRUE(first->m_faulted.load());
  }
  rig.Step();
  Retire(d, *first);
  first.reset();
  rig.Step();
  Pass(d);
  EXPECT_EQ(e->m_txClient.load(), nullptr);
  RetireEngine(d, *e);
}

TEST_F(DispatcherTest, AnEngineWhoseStreamNeverStopsGoesOutOfServiceAndItsJobsFailVisibly) {
  UseFakeTime();
  Dispatcher d;
  auto e0 = Engine(0);
  ASSERT_TRUE(d.AddEngine(*e0));
  auto first = Server(0);
  ASSERT_TRUE(d.AddClient(*first));
  ClientAfuIntf a(AreaName(0));
  ASSERT_EQ(a.Error(), "");
  // After the last job the flush finds two of the client's buffers on the
  // card and cannot stop the stream to take them back.
  Queue(a, "a1", 3, 0);
  Queue(a, "a2", 3, kFlagEoj | kFlagLast);
  d.SenderPass();
  Pass(d);
  rig.Step();
  rig.engines->NeverZeroStatus(true);
  time->OnSleep([](uint64_t) {});
  testing::internal::CaptureStdout();
  Pass(d);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("VEVA error: stream 0 did not stop: status words not cleared"), std::string::npos) << out;
  EXPECT_NE(out.find("out of service: stream 0 did not stop"), std::string::npos) << out;
  EXPECT_TRUE(e0->Faulted());
  bufdesc_t r{};
  EXPECT_EQ(Collect(a, 0, 3, r), (std::vector<std::string>{"a1", "a2"}));
  // The next job has nowhere to go: it fails where the owner sees it
  // instead of waiting on a stopped stream, and nothing reaches the card.
  const uint16_t queued = rig.Host(0, 0);
  Queue(a, "a3", 5, kFlagEoj);
  testing::internal::CaptureStdout();
  // The application already waits for the job's result: the refusal ends
  // that wait with a failure, and no new job begins.
  bool received = true;
  std::thread application([&] {
    bufdesc_t w{};
    received = a.ReceiveBuffer(w, -1);
  });
  d.SenderPass();
  application.join();
  bufdesc_t next{};
  EXPECT_FALSE(a.GetSendBuffer(next, -1));
  out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(received);
  EXPECT_NE(out.find("no longer served: job refused: no engine in service"), std::string::npos) << out;
  EXPECT_NE(out.find("client area withdrawn: the dispatcher no longer serves this client"), std::string::npos);
  // The wait fails in the form of a failed wait; the refused send buffer is
  // a refusal, not a wait.
  const size_t failed = out.find("timedwait: Operation canceled\n");
  EXPECT_NE(failed, std::string::npos) << out;
  EXPECT_EQ(out.find("timedwait", failed + 1), std::string::npos) << out;
  EXPECT_TRUE(first->m_faulted.load());
  EXPECT_EQ(rig.Host(0, 0), queued);
  EXPECT_EQ(first->m_txEngine.load(), nullptr);
  Retire(d, *first);

  // A healthy engine serves the next client; the broken one ranks last.
  auto e1 = Engine(1);
  ASSERT_TRUE(d.AddEngine(*e1));
  auto second = Server(1);
  ASSERT_TRUE(d.AddClient(*second));
  ClientAfuIntf b(AreaName(1));
  ASSERT_EQ(b.Error(), "");
  time->OnSleep([this](uint64_t) { rig.Step(); });
  rig.engines->NeverZeroStatus(false);
  Queue(b, "b1", 6, kFlagEoj);
  d.SenderPass();
  EXPECT_EQ(second->m_txEngine.load(), e1.get());
  Pass(d);
  EXPECT_EQ(e0->m_score, -100);
  rig.Step();
  Pass(d);
  EXPECT_EQ(Collect(b, 0, 6, r), (std::vector<std::string>{"b1"}));
  e1->CheckSendReturns();
  Retire(d, *second);
  RetireEngine(d, *e1);
  rig.engines->NeverZeroStatus(true);
  time->OnSleep([](uint64_t) {});
  RetireEngine(d, *e0);
}

TEST_F(DispatcherTest, MemoryWritesAreAcknowledgedWithoutBuffers) {
  UseFakeTime();
  Dispatcher d;
  auto e = Engine(3, 8);
  ASSERT_TRUE(d.AddEngine(*e));
  auto server = Server(0, 8);
  ASSERT_TRUE(d.AddClient(*server));
  ClientAfuIntf app(AreaName(0));
  Queue(app, "abcd", 4, 0x0080 | kFlagLast, 0x100);
  Queue(app, "ef", 4, 0x0080 | kFlagLast | kFlagEoj, 0x104);
  d.SenderPass();
  EXPECT_EQ(d.Mode(), 0x80);
  EXPECT_EQ(unsigned(rig.Iq(3)[0].flags), 0x40u);
  EXPECT_EQ(unsigned(rig.Iq(3)[1].flags), 0x20u);
  rig.Step();
  Pass(d);
  EXPECT_EQ(e->GetOutputBuffersCount(), 0u);  // none supplied for writes
  bufdesc_t ack{};
  ASSERT_TRUE(app.ReceiveBuffer(ack, 0));
  EXPECT_EQ(ack.va, 0u);
  EXPECT_EQ(ack.pa, 0u);
  EXPECT_EQ(ack.bufid.Value(), 0u);
  EXPECT_EQ(ack.size, 4u);
  EXPECT_EQ(ack.flags, 0x0080 | kFlagLast);
  EXPECT_EQ(ack.param, 0x100u);
  ASSERT_TRUE(app.ReceiveBuffer(ack, 0));
  EXPECT_EQ(ack.flags, 0x0080 | kFlagLast | kFlagEoj);
  EXPECT_EQ(ack.jobid, 4);
  e->CheckSendReturns();
  Retire(d, *server);
  RetireEngine(d, *e);
}

TEST_F(DispatcherTest, TheReceiverRanksEnginesAndMatchesJobsOnlyToKnownClients) {
  UseFakeTime();
  Dispatcher d;
  auto idle = Engine(0), full = Engine(1);
  ASSERT_TRUE(d.AddEngine(*idle));
  ASSERT_TRUE(d.AddEngine(*full));
  // 205 of 256 output slots waiting (80 %), none ending a job.
  dmadesc_t ack{};
  for (int n = 0; n < 205; ++n) ASSERT_TRUE(full->Send(ack, bufid_t{0xFFFF, 0}));
  rig.Step();
  d.ReceiverEngineEval();
  EXPECT_EQ(d.ReceiverEngineRanking(), (std::vector<EngineIntf*>{full.get(), idle.get()}));
  EXPECT_EQ(full->m_score, 150);
  EXPECT_EQ(idle->m_score, 0);
  ASSERT_TRUE(idle->RequestSuspend());
  ASSERT_TRUE(idle->Suspend());
  d.ReceiverEngineEval();
  EXPECT_EQ(idle->m_score, -100);
  ASSERT_TRUE(idle->Resume());
  bufdesc_t b{};
  for (int n = 0; n < 205; ++n) {
    b.flags = 0x0080;
    ASSERT_TRUE(full->Receive(ack, b));
  }
  full->CheckSendReturns();

  // A job of client 5 while the table has three slots finds no client.
  std::vector<std::unique_ptr<ClientAfuIntf>> servers;
  for (int k = 0; k < 3; ++k) {
    servers.push_back(Server(k));
    ASSERT_TRUE(d.AddClient(*servers.back()));
  }
  dmadesc_t job{};
  job.flags = kDescSoj | kDescEoj;
  job.pt0 = 5u << 16 | 6;
  rig.engines->DropResults(true);
  ASSERT_TRUE(idle->Send(job, bufid_t{5, 0}));
  EXPECT_EQ(idle->PeekNextRxDescriptor() & 0xFFFF, 5u);
  testing::internal::CaptureStdout();
  EXPECT_EQ(d.ReceiverSelectClient(idle.get()), nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("WARNING: client 5 not found"), std::string::npos) << out;
  EXPECT_EQ(idle->m_rxClient, nullptr);
  rig.Step();
  idle->CheckSendReturns();
  for (auto& c : servers) Retire(d, *c);
  RetireEngine(d, *idle);
  RetireEngine(d, *full);
}

TEST_F(DispatcherTest, APassVisitsEnginesInTheOrderOfTheLastRanking) {
  UseFakeTime();
  Dispatcher d;
  auto e0 = Engine(0), e1 = Engine(1);
  ASSERT_TRUE(d.AddEngine(*e0));
  ASSERT_TRUE(d.AddEngine(*e1));
  auto serverA = Server(0), serverB = Server(1);
  ASSERT_TRUE(d.AddClient(*serverA));
  ASSERT_TRUE(d.AddClient(*serverB));
  ClientAfuIntf a(AreaName(0)), b(AreaName(1));
  ASSERT_EQ(a.Error(), "");
  ASSERT_EQ(b.Error(), "");
  // Queues one-buffer jobs for both clients, lets the card finish them and
  // runs one pass; returns which client's result each delivery trace names,
  // in order ('A' for client 0, 'B' for client 1). The first jobs need a pass
  // within the ranking interval to post the clients' output buffers; the
  // card then has enough for the rest.
  auto round = [&](int jobsA, int jobsB, bool rank, bool supply = false) {
    for (int n = 0; n < jobsA; ++n) Queue(a, "a", 0, kFlagEoj);
    for (int n = 0; n < jobsB; ++n) Queue(b, "b", 0, kFlagEoj);
    for (int n = 0; n < 3; ++n) d.SenderPass();  // one job per client and pass
    if (supply) d.ReceiverPass();
    rig.Step();
    Verbosity v(10);
    testing::internal::CaptureStdout();
    if (rank) {
      Pass(d);
    } else {
      d.ReceiverPass();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    std::string order;
    for (size_t at = out.find(" pt="); at != std::string::npos; at = out.find(" pt=", at + 1)) {
      const std::string pt0 = out.substr(at + 4, 9);
      order += pt0 == "00000006_" ? 'A' : pt0 == "00010006_" ? 'B' : '?';
    }
    return order;
  };
  EXPECT_EQ(round(0, 0, true), "");  // the first pass ranks: nothing waiting, binds nothing
  // Two finished jobs outrank one: B's engine is visited first, one job per visit.
  EXPECT_EQ(round(1, 2, true, true), "BA");
  ASSERT_NE(serverA->m_txEngine.load(), serverB->m_txEngine.load());
  // Within the interval the pass keeps that order although A now has three
  // finished jobs waiting against B's one left over.
  EXPECT_EQ(round(3, 0, false), "BA");
  // Once the interval is over the engines are ranked again: A's two left
  // over outrank B's new one.
  EXPECT_EQ(round(0, 1, true), "AB");
  EXPECT_EQ(round(0, 0, true), "A");
  bufdesc_t r{};
  EXPECT_EQ(Collect(b, 1, 0, r), (std::vector<std::string>{"b", "b", "b"}));
  EXPECT_EQ(Collect(a, 0, 0, r).size(), 4u);
  e0->CheckSendReturns();
  e1->CheckSendReturns();
  Retire(d, *serverA);
  Retire(d, *serverB);
  RetireEngine(d, *e0);
  RetireEngine(d, *e1);
}

TEST_F(DispatcherTest, RemovingAnEngineDoesNotSkipTheNextInTheSamePass) {
  UseFakeTime();
  Dispatcher d;
  auto a = Engine(0), b = Engine(1);
  ASSERT_TRUE(d.AddEngine(*a));
  ASSERT_TRUE(d.AddEngine(*b));
  ASSERT_TRUE(d.SuspendEngine(*a));
  ASSERT_TRUE(d.SuspendEngine(*b));
  Pass(d);
  Pass(d);  // ranked while both are suspended
  ASSERT_EQ(d.ReceiverEngineRanking().size(), 2u);
  ASSERT_TRUE(d.RemoveEngine(*a));
  ASSERT_TRUE(d.RemoveEngine(*b));
  d.ReceiverPass();  // one pass over that ranking, whichever engine comes first
  EXPECT_TRUE(d.RemoveEngineDone(*a));
  EXPECT_TRUE(d.RemoveEngineDone(*b));
  EXPECT_TRUE(d.ReceiverEngineRanking().empty());
}

}  // namespace
}  // namespace vd
