// A dispatcher test bench: the huge-page root with one transmit and one
// receive page per client, server-side clients named after the fixture, and
// the card rig whose engine reads and writes those pages by their synthetic
// physical addresses.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "tests/vardexd/stream_rig.h"
#include "tests/vardexd/hugepage_root.h"
#include "vardexd/vardexd_dispatcher.h"
#include "veva/core/veva_time.h"

namespace vd::test {

constexpr int kRigPages = 14;

class DispatcherBench : public HugePageRootTest<kRigPages> {
 protected:
  void SetUp() override {
    HugePageRootTest<kRigPages>::SetUp();
    rig.engines->SetHostMemory([this](uint64_t pa) -> void* {
      const uint64_t page = (pa - kPagePa) / kPage;
      return pages[page] + (pa - kPagePa) % kPage;
    });
  }
  void TearDown() override {
    time.reset();
    HugePageRootTest<kRigPages>::TearDown();
  }
  // Tests that drive the passes themselves run on a fake layer clock: the
  // card steps whenever the host waits, and each pass is a full ranking
  // interval after the one before.
  void UseFakeTime() {
    time = std::make_unique<veva::ScopedFakeLayerTime>();
    time->OnSleep([this](uint64_t) { rig.Step(); });
  }
  void Pass(Dispatcher& d) {
    if (time) time->Advance(Dispatcher::kEvalIntervalNs / 1000 + 1);
    d.ReceiverPass();
  }
  [[nodiscard]] std::string AreaName(int k) const { return name + "_" + std::to_string(k); }
  // Client k: transmit buffers in page 2k, receive buffers in page 2k+1.
  std::unique_ptr<ClientAfuIntf> Server(int k, int afu = 6, uint32_t ntx = 4, uint32_t nrx = 4) {
    auto s = std::make_unique<ClientAfuIntf>(AreaName(k), Buffers(2 * k, ntx), Buffers(2 * k + 1, nrx), afu);
    EXPECT_EQ(s->Error(), "");
    return s;
  }
  std::unique_ptr<EngineIntf> Engine(unsigned stream, int afu = 6) {
    rig.streams[stream].active = true;
    return std::make_unique<EngineIntf>(afu, 1, 4096, &rig.streams[stream], rig.queue);
  }
  // Engine 2 with clients 0 (index 0) and 1 (index 1) registered.
  struct TwoClients {
    std::unique_ptr<EngineIntf> engine;
    std::unique_ptr<ClientAfuIntf> first, second;
  };
  TwoClients TwoClientsOneEngine(Dispatcher& d) {
    TwoClients t{Engine(2), Server(0), Server(1)};
    EXPECT_TRUE(d.AddEngine(*t.engine));
    EXPECT_TRUE(d.AddClient(*t.first));
    EXPECT_TRUE(d.AddClient(*t.second));
    return t;
  }
  // Takes a client out of the registry the way the owner does, the receiver
  // pass finishing each step and a sender pass ranking anew; queued
  // transmit buffers are given back first.
  void Retire(Dispatcher& d, ClientAfuIntf& c) {
    bufdesc_t b{};
    // A faulted client's area is not touched again.
    while (!c.m_faulted.load() && c.ReceiveBuffer(b, 0)) (void)c.ReturnReceiveBuffer(b.bufid);
    d.CancelClient(c);
    (void)d.SuspendClient(c);
    Pass(d);
    ASSERT_TRUE(d.SuspendClientDone(c));
    ASSERT_TRUE(d.RemoveClient(c));
    Pass(d);
    d.SenderPass();  // the sender lets go of its ranking
    ASSERT_TRUE(d.RemoveClientDone(c));
  }
  // The engine's finished send buffers go home, then the clients and the
  // engine leave.
  void RetireAll(Dispatcher& d, EngineIntf& e, std::initializer_list<ClientAfuIntf*> clients) {
    e.CheckSendReturns();
    for (ClientAfuIntf* c : clients) Retire(d, *c);
    RetireEngine(d, e);
  }
  void RetireEngine(Dispatcher& d, EngineIntf& e) {
    ASSERT_TRUE(d.SuspendEngine(e));
    Pass(d);
    ASSERT_TRUE(d.SuspendEngineDone(e));
    ASSERT_TRUE(d.RemoveEngine(e));
    Pass(d);
    ASSERT_TRUE(d.RemoveEngineDone(e));
  }

  Rig rig;
  std::unique_ptr<veva::ScopedFakeLayerTime> time;
};

}  // namespace vd::test
