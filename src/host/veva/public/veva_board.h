// veva::Board: the abstract accelerator board, as far as the layer's public
// functions read it: identity (type and instance packed in the board id),
// features, card memory size, and the description of the loaded FPGA image
// (its architecture number, stream and engine-cluster records).
//
// Board families derive from it and fill the image description when they
// detect the loaded image. The board manager owns the objects.
//
// Board families are made known to detection through RegisterBoardFamily:
// detection builds a board of a type only through the factory registered for
// that type (a family that is not linked into the program has none).
//
// Thread-safety: the identity is constant; the image description is written
// by the board's own detection and read afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace veva {

constexpr uint32_t kBoardTypes = 11;
// Board type names, indexed by board type 0 to 10.
extern const char* const g_board_type_name[kBoardTypes];

class IpDriver {
 public:
  // One DMA stream of the loaded image.
  struct stream_desc_t {
    uint32_t afumask = 0;     // AFUs the stream accepts
    uint32_t regaddr = 0;     // engine register address of the routed engine, 0 when none
    uint16_t cluster = 0;     // routed cluster
    uint16_t engine = 0;      // routed engine, kNotRouted when none
    uint32_t index = 0;       // stream index; kNoAfuNames: the stream's AFU names are not shown
  };
  static constexpr uint16_t kNotRouted = 0xFFFF;
  static constexpr uint32_t kNoAfuNames = 0xFFFFFFFFu;

  // One engine cluster of the loaded image.
  struct cluster_desc_t {
    uint32_t capabilities = 0;   // AFU mask of the cluster
    uint32_t version = 0;
    uint32_t word2 = 0;
    uint32_t numengines = 0;
    std::vector<uint32_t> engine_afus;       // per engine: AFU mask
    std::vector<uint32_t> engine_versions;   // per engine: version word
  };

  virtual ~IpDriver();
};

class Board {
 public:
  // Bits of the feature mask.
  enum Feature : uint32_t {
    kFeatureEmbeddedMemory = 1u << 0,
    kFeatureBufferMemory = 1u << 1,
    kFeaturePartialReconfig = 1u << 2,
    kFeatureEEProm = 1u << 3,
    kFeatureSensor = 1u << 4,
    kFeatureHwMonitor = 1u << 5,
    kFeatureI2c = 1u << 6,
    kFeatureCpld = 1u << 7,
    kFeaturePci = 1u << 8,
    kFeatureBoot = 1u << 9,
    kFeatureFlash = 1u << 10,
  };
  // Image architecture numbers above this one describe per-engine clusters
  // and routed streams.
  static constexpr int kLastClassicArchitecture = 20;

  Board(uint32_t boardId, uint32_t features, IpDriver* driver, int flags);
  virtual ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // (type << 4 & 0xFF0) | (instance & 15).
  [[nodiscard]] static uint32_t MakeId(uint32_t type, uint32_t instance);
  [[nodiscard]] static bool ValidType(uint32_t type);

  // Slot of the inter-process registry's mutex table that holds system lock
  // n (0 to 3) of board instance `board` (0 to 7): 16 + 4 x board + n. Slots
  // 0 to 15 are the registry's own (slot 0 is its lock), so negative boards
  // are refused like boards past the table: "Invalid syslock <n>" or
  // "Invalid VEVA mutex <slot>, board <board>, n=<n>".
  static constexpr int kFirstBoardMutexSlot = 16;
  static constexpr int kSystemMutexesPerBoard = 4;
  static constexpr int kMutexSlots = 48;
  [[nodiscard]] static int GetSystemMutexForBoard(int board, int n);

  [[nodiscard]] uint32_t GetId() const { return m_id; }
  [[nodiscard]] uint32_t GetType() const { return (m_id >> 4) & 0xFFu; }
  [[nodiscard]] uint32_t GetInstance() const { return m_id & 15u; }
  // The type's name from g_board_type_name, "?" past the table.
  [[nodiscard]] std::string GetTypeName() const;
  [[nodiscard]] bool HasFeatureEmbeddedMemory() const { return (m_features & kFeatureEmbeddedMemory) != 0; }
  [[nodiscard]] bool HasFeaturePartialReconfig() const { return (m_features & kFeaturePartialReconfig) != 0; }

  // Size in bytes of the card's own memory.
  [[nodiscard]] virtual uint64_t EmbeddedMemoryGetSize() = 0;

  // -1 until the board has detected its loaded image.
  [[nodiscard]] int GetArchVersion() const { return m_archVersion; }
  [[nodiscard]] const std::vector<IpDriver::stream_desc_t>& ConfigGetStreamsInfo() const { return m_streamsInfo; }
  [[nodiscard]] const std::vector<IpDriver::cluster_desc_t>& ConfigGetClustersInfo() const {
    return m_clustersInfo;
  }

  // The IP driver given at construction, kept for the board's life.
  [[nodiscard]] IpDriver* GetIpDriver() const { return m_driver; }
  // Factor by which a connection stretches its AFU waits: 1 unless the board
  // family's initialisation slows the card down (emulation).
  [[nodiscard]] uint32_t GetAfuWaitScale() const { return m_afuWaitScale; }
  void SetAfuWaitScale(uint32_t scale) { m_afuWaitScale = scale; }
  // Disables every DMA stream of the board; the base board only says that
  // it cannot.
  virtual void ConfigDisableAllStreams();

 protected:
  uint32_t m_mode;
  int m_archVersion = -1;
  uint32_t m_id;
  uint32_t m_features;
  std::vector<IpDriver::stream_desc_t> m_streamsInfo;
  std::vector<IpDriver::cluster_desc_t> m_clustersInfo;
  IpDriver* m_driver;
  uint32_t m_afuWaitScale = 1;
};

// Board construction record handed (as an untyped pointer) to a board
// constructor; valid during that call only.
struct pci_id_t {
  uint16_t vendor;
  uint16_t device;
  const char* syspath;
};

// Builds one board of a family: (board index, initialisation flags, id record
// or null). Returns the new board (the caller owns it) or throws.
using BoardFactory = Board* (*)(int boardIndex, int flags, void* id);

// Makes a family's factory known for a board type (0 to 10); a null factory
// removes it. Returns the factory registered before. Families register before
// detection runs.
BoardFactory RegisterBoardFamily(uint32_t boardType, BoardFactory factory);
// The factory registered for the type, or null.
[[nodiscard]] BoardFactory BoardFamilyFor(uint32_t boardType);

}  // namespace veva
