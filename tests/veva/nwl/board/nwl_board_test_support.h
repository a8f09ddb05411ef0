// The fixture of the NWL board tests: the board and connection in software
// mode through the layer, a sender that counts its packets, the thread
// counts that show every thread joined, and the connection set-up.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "veva/connection/refcounted_token.h"
#include "veva/layer/veva_layer_support.h"
#include "veva/nwl/fake_module/fake_dma_module.h"
#include "veva/nwl/mock_dma_driver.h"
#include "veva/nwl/nwl_test_data.h"
#include "veva/sim_board/sim_nor_flash.h"
#include "veva/nwl/board/veva_osprelnwl_board.h"
#include "veva/nwl/board/veva_osprelnwl_connection.h"
#include "veva/core/veva_time.h"
#include "veva/flash/mcs_image_support.h"
#include "veva/veva_test_support.h"

namespace nwl_board_test {


using veva::Board;
using veva::BoardOsprelNwl;
using veva::Connection;
using veva_test::ExpectVevaError;

const std::string kBoardUnit = "src/host/veva/veva_osprelnwl/veva_osprelnwl_board";
const std::string kConnUnit = "src/host/veva/veva_osprelnwl/veva_osprelnwl_connection";
constexpr int kSoftware = 0x20;
constexpr int kHardware = 0x10;
constexpr uint32_t kPacket = 64 * 1024;
constexpr uint32_t kSendBuffer = 1024 * 1024;

// Threads of this process now.
inline int ThreadCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// The count before a test's own threads start: a thread started and joined
// first, so that helpers a runtime starts with the first thread of a
// process (the thread sanitizer's) are already counted.
inline int BaselineThreadCount() {
  std::thread([] {}).join();
  return ThreadCount();
}

// A joined thread may linger in the task list for a moment: waits (bounded)
// until the count is `n`.
inline bool ThreadCountBecomes(int n) {
  for (int i = 0; i < 5000; ++i) {
    if (ThreadCount() == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ThreadCount() == n;
}

inline veva::rxtx_config_t Config() {
  veva::rxtx_config_t c;
  c.rxBufferSize = kPacket;
  c.rxNumBuffers = 32;
  c.txPacketSize = kPacket;
  c.txBufferSize = kSendBuffer;
  c.txNumBuffers = 2;
  c.txHwBuffers = 16;
  return c;
}

// A sender that counts its destruction.
class CountingSender : public veva::DmaSender {
 public:
  CountingSender(veva::RegisterMgr* mgr, veva::Dma* dma, std::atomic<int>* deleted)
      : DmaSender(mgr, dma, kPacket, false), m_deleted(deleted) {}
  ~CountingSender() override { ++*m_deleted; }

 private:
  std::atomic<int>* m_deleted;
};

class NwlBoardTest : public veva_layer_test::LayerTest {
 protected:
  void SetUp() override {
    LayerTest::SetUp();
    veva::Dma::ResetGlobals();
    veva::ResetMockDriverForTesting();
  }
  void TearDown() override {
    veva::BoardManager::Stop();
    veva::ResetMockDriverForTesting();
    veva::Dma::ResetGlobals();
    LayerTest::TearDown();
  }  // The software-mode board of VEVA_Init(0x20), connected, with streaming on
  // and `streams` enabled, as the configuration of a run leaves it.
  BoardOsprelNwl* SoftwareBoard(std::initializer_list<int> streams) {
    (void)veva::RegisterNwlBoardFamily();
    veva::VEVA_Init(veva::kInitSoftwareMode, 0xFFFFFFFF);
    auto* board = dynamic_cast<BoardOsprelNwl*>(veva::VEVA_GetBoard(0));
    if (board == nullptr) return nullptr;
    board->Connect();
    board->GetRegisterMgr()->EnableStreaming(0x10);
    for (int stream : streams) board->GetRegisterMgr()->StartStream(stream);
    return board;
  }
};

// Runs `detach` on a thread of its own and waits for it at most `limit`: a
// detach that hangs fails the test program at once instead of holding it
// (the thread could not be joined).
inline void ExpectReturnsWithin(const std::function<void()>& detach, std::chrono::seconds limit,
                                const std::string& what) {
  std::promise<void> returned;
  std::future<void> done = returned.get_future();
  std::thread t([&] {
    detach();
    returned.set_value();
  });
  if (done.wait_for(limit) != std::future_status::ready) {
    // Standard output may be captured by the test: say it on standard error.
    std::fprintf(stderr, "%s: detach has not returned after %lld s\n", what.c_str(),
                 static_cast<long long>(limit.count()));
    std::_Exit(1);
  }
  t.join();
}

}  // namespace nwl_board_test
