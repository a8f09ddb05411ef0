// The fixture of the Xilinx card's tests: the board over the software card
// with the card's shell in front, through a BAR port that remembers the
// offsets read, and recorders of messages and dumps.
#pragma once

#include "veva/xilinx/veva_xilinx_board.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "veva/connection/veva_poller.h"
#include "veva/dma/dma_pool.h"
#include "veva/dma/host_bo/host_buffer_objects.h"
#include "veva/layer/veva_layer_support.h"
#include "veva/flash/mcs_image_support.h"
#include "veva/public/platform_paths.h"
#include "veva/sim_board/sim_card.h"
#include "veva/sim_board/sim_memc.h"
#include "veva/sim_board/sim_spi_nor.h"
#include "veva/sim_board/sim_xilinx.h"
#include "veva/axi/connection/veva_connection_axi.h"
#include "veva/xilinx/veva_xiic.h"
#include "veva/xilinx/veva_xilinx_cms.h"
#include "veva/core/veva_platform.h"
#include "veva/core/veva_afu.h"
#include "veva/core/veva_time.h"
#include "veva/core/veva_version.h"

namespace veva_xilinx_test {

using testing::ElementsAre;
using testing::HasSubstr;
using veva::BoardXilinxDefault;
using veva::CmsSubsystem;

// The unit name that the tests expect errors raised by the board to carry.
const std::string kUnit = "src/host/veva/veva_axi/veva_xilinx_board";
// Flags Make passes when a test gives none.
constexpr int kHardware = 0x10;
// Base added to register offsets in the tests, as in kAxi + 0x804C.
constexpr uint32_t kAxi = 0x100000;

// The software card in place of BAR 0; it remembers the offsets read.
class CardPort : public veva::BarPort {
 public:
  explicit CardPort(veva::SimCard& card) : m_card(card) {}
  // Every read is appended to reads before it reaches the card; offsets are cut to 32 bits.
  uint32_t Read(uint64_t offset) override {
    reads.push_back(offset);
    return m_card.Read(static_cast<uint32_t>(offset));
  }
  void Write(uint64_t offset, uint32_t value) override { m_card.Write(static_cast<uint32_t>(offset), value); }
  // The queue blocks are memory at the block's queue base (0x102000): the
  // card's own mapped blocks once `mapCard` is set, else a plain array.
  uint8_t* Map(uint64_t offset) override {
    maps.push_back(offset);
    // Only offsets inside the 4096-byte window from 0x102000 map; anything else gives nullptr. For
    // example, 0x102100 returns the blocks at byte 0x100.
    if (offset < 0x102000 || offset >= 0x102000 + sizeof(queueBlocks)) return nullptr;
    uint8_t* blocks = mapCard ? reinterpret_cast<uint8_t*>(m_card.MapQcb()) : queueBlocks;
    return blocks + (offset - 0x102000);
  }
  std::vector<uint64_t> reads;
  std::vector<uint64_t> maps;
  // 16 blocks of 0x100 bytes, zero-initialised.
  uint8_t queueBlocks[16 * 0x100] = {};
  bool mapCard = false;

 private:
  veva::SimCard& m_card;
};

// Collects each logged message as one line, in order.
class Messages : public veva::Board::MessageLogger {
 public:
  void Message(const std::string& text) override { lines.push_back(text); }
  std::vector<std::string> lines;
};

class RecordingDumper : public veva::Board::RegDumper {
 public:
  // Section titles are stored under the name "#", so they sit in entries beside the named values;
  // registers are dropped.
  void BeginSection(const std::string& title) override { entries.push_back({"#", title}); }
  void NamedValue(const std::string& name, const std::string& value) override { entries.push_back({name, value}); }
  void Register(uint32_t, uint32_t, const std::string&) override {}
  std::vector<std::pair<std::string, std::string>> entries;
};

class XilinxTest : public veva_layer_test::LayerTest {
 protected:
  void SetUp() override {
    LayerTest::SetUp();
    // Each of the eight driver nodes is created empty, then grown to 0x400000 bytes.
    for (int i = 0; i < 8; ++i) Node(i);
    // The shell is built on the same card before any test calls Make, so tests can prime it
    // beforehand.
    shell = std::make_unique<veva::SimXilinxShell>(card);
  }
  void Node(int instance) {
    const std::string host = "/proc/VARDEX" + std::to_string(instance) + "/driver";
    Put(host, "");
    ASSERT_EQ(::truncate((root() + host).c_str(), 0x400000), 0);
  }
  // A negative type picks the constructor without a type argument. Every board shares the
  // fixture's id and port.
  std::unique_ptr<BoardXilinxDefault> Make(int type = -1, int instance = 0, int flags = kHardware) {
    if (type < 0) return std::make_unique<BoardXilinxDefault>(instance, flags, &id, &port);
    return std::make_unique<BoardXilinxDefault>(type, instance, flags, &id, &port);
  }
  // Returns everything f printed to stdout.
  std::string Stdout(const std::function<void()>& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
  }
  std::string File(const std::string& name, const std::string& content) {
    Put("/img/" + name, content);
    // The image file gets mode 0644 and its directory 0755.
    const std::string path = root() + "/img/" + name;
    ::chmod(path.c_str(), 0644);
    ::chmod((root() + "/img").c_str(), 0755);
    return path;
  }
  // Packs words big-endian: 0x01020304 becomes the bytes 01 02 03 04.
  static std::string Words(std::initializer_list<uint32_t> words) {
    std::string out;
    for (uint32_t w : words) {
      for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((w >> s) & 0xFF);
    }
    return out;
  }

  veva::ScopedFakeLayerTime time;
  veva::SimCard card;
  // Declared after card, because it holds a reference to it and so must be constructed after it.
  CardPort port{card};
  std::unique_ptr<veva::SimXilinxShell> shell;
  veva::pci_id_t id{0xFFFF, 0x0101, "/sys/bus/pci/devices/0000:03:00.0"};
};

}  // namespace veva_xilinx_test
