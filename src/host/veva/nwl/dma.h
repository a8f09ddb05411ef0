// Dma: the one object through which the NWL card family talks to a card's
// packet-DMA driver. The board makes one per card (board index 0 to 3) and
// hands it to its register manager, its sender thread and its receive
// threads. Every call goes through one driver table, chosen at construction:
// mock_driver in software mode (flag 0x20), real_driver otherwise. A nonzero
// driver status never comes back to the caller: it is printed as
// "VEVA error: ..." and thrown as VevaException.
//
// Order of use: construct, Connect, put receive engines into packet mode
// (SetupC2SStreamingPacketMode per stream, or SetupC2SAddrPacketMode for
// card-memory access), traffic (Send, Receive, card memory, BAR registers),
// ShutdownC2SPacketMode per stream (or Reset), Disconnect, destroy. Connect
// leaves the object connected even when a later check of it fails, so the
// destructor disconnects such an object.
//
// Receive hands exactly one token back per call and takes the next packet's
// token. A packet of 0 bytes from the software driver comes back as a record
// of its own (0 bytes, its own token), never as the previous packet again.
//
// The first 262144 bytes sent to the decompressor on streams 1 and 2 are
// covered by a CRC-32C, written once to the run log ("CRC Decomp ...").
//
// Thread-safety: no lock. The board connects, resets and sets up modes
// while no data path runs; the card's one sender thread is the only caller
// of Send; each receive thread calls Receive and the packet-mode operations
// for its own offset only, so each history ring has one writer. BAR and
// card-memory operations are single driver calls and may overlap traffic.
// DumpHangInfo reads without a lock (a best-effort snapshot).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>

#include "infra/debug/dumpable.h"
#include "veva/nwl/dma_driver.h"
#include "veva/nwl/nwl_packet.h"

namespace veva {

class Dma : public Dumpable {
 public:
  static constexpr int MAX_BOARDS = 4;
  static constexpr int kHistoryLength = 25;
  static constexpr uint64_t DMA_VARDEX_4KB = 4096;
  // Bytes of decompressor input covered by the extra checksum.
  static constexpr int32_t kCrcBytes = 262144;
  // Constructor flags.
  static constexpr int32_t kFlagAnnounceMock = 0x01;
  static constexpr int32_t kFlagVerbose = 0x02;
  static constexpr int32_t kFlagModel = 0x04;
  static constexpr int32_t kFlagSoftwareMode = 0x20;

  // Fails (line 86/87) for an index outside 0..3 or one already taken.
  Dma(int32_t board, int32_t flags);
  ~Dma() override;
  Dma(const Dma&) = delete;
  Dma& operator=(const Dma&) = delete;

  // Forgets the four instance-table entries (the objects stay).
  static void ResetGlobals();
  // The object of a board index (null when none).
  [[nodiscard]] static Dma* Instance(int board);

  // Fails with "dmadriver is not loaded" unless the module is listed.
  void VerifyDriver();
  void Connect();
  void Disconnect();
  // Shuts down the packet mode of offsets 0..n-1 (n in 1..4).
  void Reset(int32_t numStreams);
  void ShutdownC2SPacketMode(uint32_t engineOffset);
  void SetupC2SAddrPacketMode(uint32_t engineOffset);
  void SetupC2SStreamingPacketMode(uint32_t engineOffset, uint8_t* buffer, uint64_t bufferPoolSize,
                                   uint64_t bufferSize);
  void Send(S2CPacketInfo& packet);
  // Hands `token` back and fills `info` with the next packet of the offset
  // (0..3). False when the packet ends the stream.
  [[nodiscard]] bool Receive(uint32_t engineOffset, uint64_t token, C2SPacketInfo& info);
  void ReturnToken(uint32_t engineOffset, uint64_t token);

  // Card memory in addressable packet mode; host buffers 4 KiB aligned.
  void Write(uint8_t* buffer, uint64_t cardOffset, uint64_t length);
  bool Read(uint8_t* buffer, uint64_t cardOffset, uint64_t length);
  [[nodiscard]] uint32_t ReadBarRegister(uint64_t address, uint32_t barNum);
  // Reads the register back; only 0x8110 must read back what was written.
  void WriteBarRegister(uint64_t address, uint32_t value, uint32_t barNum);
  void ResetEngine(int32_t engineOffset, uint32_t typeDirection) const;
  void ResetAllEngines() const;
  void SendMapperConfig(uint8_t* image, uint64_t length, uint32_t streamFieldFlag, bool rnaMapper);

  void DumpHangInfo(std::ostream& os) override;
  std::string GetDumpableClass() const override { return "Dma"; }

  // Arms the decompressor checksum of stream 1 or 2 (the board does it when
  // it attaches "unzip" there).
  void ArmDecompressorCrc(int stream);
  [[nodiscard]] bool IsMockDriver() const { return m_mockDriver; }
  [[nodiscard]] bool IsConnected() const { return m_dmaConnected; }
  [[nodiscard]] bool IsVerbose() const { return m_verbose; }
  [[nodiscard]] int32_t NumPacketWrites() const { return m_numPacketWrites; }
  [[nodiscard]] uint32_t Board() const { return m_board; }

  // Tests: serve the calls from another table (the mode stays as built).
  void SetDriverForTesting(const DmaDriverTable* driver) { m_driver = driver; }
  // Tests: the next Receive counts as the first of the process again.
  static void ResetReceiveCountForTesting();

 private:
  struct History {
    std::array<C2SPacketInfo, kHistoryLength> packets{};
    std::array<uint64_t, kHistoryLength> status{};
    int next = 0;   // slot of the next entry
    int count = 0;  // entries held (at most kHistoryLength)
  };

  void Record(uint32_t engineOffset, const C2SPacketInfo& info, uint64_t status);

  uint32_t m_board = 0;
  _DMA_INFO_STRUCT m_dmaInfo{};
  _DMA_CAP_STRUCT m_dmaCap{};
  bool m_dmaConnected = false;
  std::array<History, NWL_MAX_STREAMS> m_history{};
  int32_t m_numPacketWrites = 0;
  bool m_verbose = false;
  bool m_mockDriver = false;
  const DmaDriverTable* m_driver = nullptr;
  // Armed by the board while the sender may run other streams.
  std::array<std::atomic<bool>, 2> m_crcCheck{};
  std::array<int32_t, 2> m_crcTotalBytes{};
  std::array<uint32_t, 2> m_crc{};
};

}  // namespace veva
