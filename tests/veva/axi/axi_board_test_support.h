// The fixtures of the AXI board tests: the board over the software card, the
// layer set-up around it, and the engine-layout image in the card's indirect
// space.
#pragma once

#include "veva/axi/veva_osprelaxi_board.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <csignal>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "veva/axi/card_backed_board.h"
#include "veva/connection/packet_settings.h"
#include "veva/dma/dma_pool.h"
#include "veva/dma/dma_test_support.h"
#include "veva/dma/host_bo/host_buffer_objects.h"
#include "veva/layer/veva_layer_support.h"
#include "infra/debug/vardex_signal_handler.h"
#include "infra/linux/memory_info.h"
#include "veva/registers/mapper_register.h"
#include "veva/public/platform_paths.h"
#include "veva/sim_board/sim_card.h"
#include "veva/sim_board/sim_i2c.h"
#include "veva/sim_board/sim_memc.h"
#include "veva/sim_board/sim_pr.h"
#include "veva/axi/connection/veva_connection_axi.h"
#include "veva/sim_board/sim_nor_flash.h"
#include "veva/core/veva_fpga_lock.h"
#include "veva/core/veva_afu.h"
#include "veva/core/veva_state.h"
#include "veva/core/veva_time.h"
#include "veva/core/veva_version.h"
#include "veva/flash/mcs_image_support.h"

namespace axi_board_test {

using testing::ElementsAre;
using veva::BoardOsprelAxi;

const std::string kUnit = "src/host/veva/veva_axi/veva_osprelaxi_board";
constexpr int kAfuZipId = 6;
constexpr int kHardware = 0x10;

using PrRegion = veva::SimPrBlock;

// The board over the software card (its writes read back); the queue base
// answers 0, as nothing reaches the mapping.
class CardBoard : public veva_axi_test::CardBacked<BoardOsprelAxi> {
 public:
  CardBoard(int instance, int flags, void* id, veva::SimCard& card) : CardBacked(instance, flags, id, card) {
    readBackWrites = true;
  }
  void SetArch(int arch) { m_archVersion = arch; }
  void SetVersionText(const std::string& text) { m_versionText = text; }
  void SetImage(uint32_t image) { m_currentImage = image; }
  void SetLoadedAfus(uint32_t mask) { m_afuMask = mask; }
  std::function<veva::Connection*(int afu, int stream, const veva::rxtx_config_t& config)> attach;
  veva::Connection* DoAttach(int afu, int stream, const veva::rxtx_config_t& config, bool option) override {
    return attach ? attach(afu, stream, config) : BoardOsprelAxi::DoAttach(afu, stream, config, option);
  }
  std::recursive_mutex& ConnectionLock() { return m_connectionLock; }
  std::string HardwareVersionText() const override {
    return m_versionText.empty() ? BoardOsprelAxi::HardwareVersionText() : m_versionText;
  }
  void UseBlockOffset(uint64_t offset) { SetRegisterBlockOffset(offset); }

 private:
  std::string m_versionText;
};

class AxiBoardTest : public veva_layer_test::LayerTest {
 protected:
  void SetUp() override {
    LayerTest::SetUp();
    for (int i = 0; i < 4; ++i) Node(i, 0x100000);
    m_pr = std::make_shared<PrRegion>();
    card.AddRegion(veva::SimPrBlock::kBase, veva::SimPrBlock::kSize, m_pr);
  }
  // The register node of a card: a sparse file standing for BAR 0.
  void Node(int instance, off_t size) {
    const std::string host = "/proc/VARDEX" + std::to_string(instance) + "/driver";
    Put(host, "");
    ASSERT_EQ(::truncate((root() + host).c_str(), size), 0);
  }
  std::unique_ptr<CardBoard> Card(int instance = 0, int flags = kHardware) {
    return std::make_unique<CardBoard>(instance, flags, &id, card);
  }
  std::unique_ptr<BoardOsprelAxi> Mapped(int instance = 0, int flags = kHardware) {
    return std::make_unique<BoardOsprelAxi>(instance, flags, &id);
  }
  std::vector<std::string> LogStartingWith(const std::string& head) {
    std::vector<std::string> out;
    for (const auto& l : Log())
      if (l.rfind(head, 0) == 0) out.push_back(l);
    return out;
  }
  PrRegion& pr() { return *m_pr; }
  // An image whose queue blocks are plain words, so route words keep what
  // is written to them.
  void PlainQueueWords() {
    veva::SimImageLayout layout;
    layout.qcbBase = veva::SimImageLayout::kNoQcb;
    card.SetLayout(layout);
  }

  veva::ScopedFakeLayerTime time;
  veva::SimCard card;
  veva::pci_id_t id{0xFFFF, 0xFF01, "/sys/bus/pci/devices/0000:03:00.0"};

 private:
  std::shared_ptr<PrRegion> m_pr;
};

inline int OpenDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

inline std::string Query(veva::Board& board, const std::string& key) {
  testing::internal::CaptureStdout();
  board.ConfigQuery(key);
  std::string value = testing::internal::GetCapturedStdout();
  if (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

// An engine of the engine-layout image in the card's indirect space.
struct EngineSpec {
  unsigned cluster;
  unsigned engine;
  uint32_t type;
  uint32_t subType;
  uint32_t caps;
};

class AxiEngineImageTest : public AxiBoardTest {
 protected:
  // Clusters without engines answer 0xDEADBEEF at their probe word; every
  // stream starts unrouted.
  void EngineImage(unsigned clusters, unsigned streams, const std::vector<EngineSpec>& engines) {
    PlainQueueWords();
    veva::SimChipInfo info;
    info.clusters = clusters;
    info.streams = streams;
    card.SetChipInfo(info);
    for (unsigned s = 0; s < streams; ++s) card.SetWord(0x2000 + s * 0x100 + 0xD8, 0xFFFFFFFF);
    std::vector<uint32_t> counts(clusters, 0);
    for (const auto& e : engines) ++counts[e.cluster];
    for (unsigned c = 0; c < clusters; ++c) {
      card.IndirectWrite(BoardOsprelAxi::ClusterBase(c) + 0xFF040, counts[c] == 0 ? 0xDEADBEEF : counts[c]);
    }
    for (const auto& e : engines) {
      const uint32_t base = BoardOsprelAxi::EngineBase(e.cluster, e.engine);
      card.IndirectWrite(base + 0xFF000, e.type);
      card.IndirectWrite(base + 0xFF004, e.subType);
      card.IndirectWrite(base + 0xFF044, e.caps);
      card.IndirectWrite(base + 0xFF010, 0x0A000000 | e.cluster << 4 | e.engine);
      card.IndirectWrite(base + 0xFF014, 0x0B000000 | e.cluster << 4 | e.engine);
    }
    card.ClearIndirectWrites();
  }
  uint32_t Route(unsigned stream) { return card.Read(0x2000 + stream * 0x100 + 0xD8); }
  // Two DNA mapper engines (the first reaches card memory), then an unzip
  // and a zip engine, in two of four clusters.
  void MapperImage() {
    EngineImage(4, 8,
                {{0, 0, 0, 0, 3}, {0, 1, 0, 0, 2}, {2, 0, 9, 0, 2}, {2, 1, 10, 0, 2}});
  }
  // A registered software-mode board whose largest send packet is 1 KiB,
  // for mapper configuration uploads; null when it cannot be registered.
  CardBoard* UploadBoard() {
    card.SetWord(0x8044, 4);
    card.SetWord(0x81A0, 1024);
    Register(::getpid());
    auto* board = new CardBoard(0, 0x20, &id, card);
    if (!veva::BoardManager::Instance()->AddBoard(board)) return nullptr;
    (void)board->ConfigDetectAfu(-1);
    return board;
  }
  std::unique_ptr<CardBoard> EngineLayoutBoard(int flags = kHardware) {
    auto board = Card(0, flags);
    board->SetVersionText("05.021.624");
    return board;
  }
};

}  // namespace axi_board_test
