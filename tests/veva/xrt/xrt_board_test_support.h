// The fixtures of the runtime-driven board tests: the board over the software
// card through the runtime-device calls, the board with a routed stream
// table, and the engine-layout image that detection reads.
#pragma once

#include "veva/xrt/veva_xrt_board.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <cstdio>
#include <cstring>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "veva/connection/packet_settings.h"
#include "veva/connection/veva_packet.h"
#include "veva/dma/dma_pool.h"
#include "veva/dma/host_bo/host_buffer_objects.h"
#include "veva/dma/runtime_buffer_objects.h"
#include "veva/internal/system_bridge.h"
#include "veva/layer/veva_boardmanager.h"
#include "veva/connection/veva_connection.h"
#include "veva/core/veva_afu.h"
#include "veva/layer/veva_layer_support.h"
#include "veva/public/platform_paths.h"
#include "veva/sim_board/sim_board.h"
#include "veva/sim_board/sim_card.h"
#include "veva/sim_board/sim_memc.h"
#include "veva/xrt/card/runtime_device_card.h"
#include "veva/core/veva_time.h"

namespace xrt_board_test {

using testing::HasSubstr;
using veva::BoardXrt;
using veva_test::CaptureVevaError;
using veva_test::ExpectVevaError;

const std::string kUnit = "src/host/veva/veva_axi/veva_xrt_board";
const std::string kUuid = "0123abcd-4567-89ef-0123-456789abcdef";
constexpr int kHardware = 0x10;
constexpr int kResetCall = 0x50;

inline unsigned g_devices = 1;
inline unsigned Devices() { return g_devices; }

class XrtBoardTest : public veva_layer_test::LayerTest {
 protected:
  void SetUp() override {
    LayerTest::SetUp();
    g_devices = 1;
    m_previousProbe = veva::system_bridge::SetXrtProbeForTesting(&Devices);
    runtime = std::make_unique<veva::RuntimeCard>(card);
    Query("Xclbin UUID\n" + kUuid + "\n");
  }
  void TearDown() override {
    // Boards the manager holds close their device before the card goes.
    veva::BoardManager::Stop();
    veva::DmaPool::Shutdown();
    runtime.reset();
    (void)veva::system_bridge::SetXrtProbeForTesting(m_previousProbe);
    LayerTest::TearDown();
  }
  // The query tool: a script that prints `output`.
  void Query(const std::string& output) {
    const std::string tool = veva::PlatformPaths::Instance().XrtQueryTool();
    const std::string data = tool + ".out";
    Put(tool.substr(root().size()), "#!/bin/sh\nexec cat '" + data + "'\n");
    Put(data.substr(root().size()), output);
    ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  }
  std::unique_ptr<BoardXrt> Make(int flags = kHardware) { return std::make_unique<BoardXrt>(0, flags, nullptr); }
  bool LoggedStarting(const std::string& head) {
    for (const auto& l : Log())
      if (l.rfind(head, 0) == 0) return true;
    return false;
  }

  veva::SimCard card;
  std::unique_ptr<veva::RuntimeCard> runtime;

 private:
  veva::system_bridge::XrtProbe m_previousProbe = nullptr;
};

// The board with a stream table and architecture as routing would leave them.
class RoutedXrt : public BoardXrt {
 public:
  using BoardXrt::BoardXrt;
  void Streams(size_t n) {
    m_streamsInfo.assign(n, veva::IpDriver::stream_desc_t{});
    m_archVersion = 21;
    m_afuMask = 1u << veva::kAfuRnaMapper | 1u << veva::kAfuSimpleLoopback;
  }
  std::string Key(const std::string& key) { return m_queryMap[key]; }
  void AddAfus(uint32_t mask) { m_afuMask |= mask; }
  void Arch(int version) { m_archVersion = version; }
  uint32_t Image() const { return m_currentImage; }
};

class XrtConfigTest : public XrtBoardTest {
 protected:
  std::unique_ptr<RoutedXrt> Routed(int flags = kHardware) {
    auto b = std::make_unique<RoutedXrt>(0, flags, nullptr);
    b->Streams(4);
    return b;
  }
  // Four 4 KiB buffers each way.
  static veva::rxtx_config_t SmallBuffers() {
    veva::rxtx_config_t config;
    config.txBufferSize = 4096;
    config.txNumBuffers = 4;
    config.rxBufferSize = 4096;
    config.rxNumBuffers = 4;
    return config;
  }
};

class XrtDetectTest : public XrtConfigTest {
 protected:
  // An engine: its variant, type, capability, version and (engine 0) the
  // cluster's engine count.
  void Engine(uint32_t c, uint32_t e, uint32_t type, uint32_t variant, uint32_t capability, uint32_t version = 0) {
    const uint32_t base = 0x10000000u | c << 24 | e << 20;
    card.IndirectWrite(base | BoardXrt::kEngineType, type);
    card.IndirectWrite(base | BoardXrt::kEngineVariant, variant);
    card.IndirectWrite(base | BoardXrt::kEngineCapability, capability);
    card.IndirectWrite(base | BoardXrt::kEngineVersion, version);
    const uint32_t countAt = 0x10000000u | c << 24 | BoardXrt::kEngineCount;
    card.IndirectWrite(countAt, std::max(card.IndirectRead(countAt), e + 1));
  }
  uint32_t Route(unsigned s) { return card.Read(BoardXrt::kQueueBase + BoardXrt::kQueueStride * s + BoardXrt::kQueueRoute); }
  // A DNA mapper image: cluster 0 a memory-capable mapper, an unzip and a zip
  // engine; cluster 1 a mapper.
  void DnaImage() {
    veva::SimChipInfo chip;
    chip.clusters = 2;
    chip.streams = 4;
    card.SetChipInfo(chip);
    Engine(0, 0, 0, 0, 3, 0x1234abcd);
    Engine(0, 1, 9, 0, 2);
    Engine(0, 2, 10, 0, 2);
    Engine(1, 0, 0, 0, 2);
  }
};

}  // namespace xrt_board_test
