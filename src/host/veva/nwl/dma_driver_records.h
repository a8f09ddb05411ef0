// The records exchanged with the NWL card's packet-DMA kernel module
// "dmadriver": the request codes and the byte layout of every request, as
// the module reads and fills them (little-endian, fixed offsets; fields named
// `unset` are never written by the library). Shared by the call library and
// by anything that stands in for the module.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veva {

constexpr unsigned kDmaMaxBoards = 4;
constexpr unsigned kDmaMaxEngines = 64;
// Entries past an engine list's count.
constexpr uint8_t kDmaNoEngine = 255;
constexpr uint32_t kDmaNoToken = 0xFFFFFFFFu;
// Statuses of the call library besides 0 and errno values.
constexpr uint32_t kDmaStatusFailed = 1;
constexpr uint32_t kDmaStatusInvalidBoard = 16;
constexpr uint32_t kDmaStatusInvalidEngine = 32;

// Bits of an engine's capability word and of TypeDirection.
namespace dma_cap {
constexpr uint64_t kPresent = 1u << 0;
constexpr uint64_t kDirectionMask = 6;
constexpr uint64_t kDirectionSend = 0;
constexpr uint64_t kDirectionReceive = 2;
constexpr uint64_t kPacket = 1u << 4;
constexpr uint64_t kAddressable = 1u << 5;
constexpr uint64_t kTypeMask = 0x30;
}  // namespace dma_cap

// Packet modes of SetupPacketMode.
constexpr int32_t kPacketModeFifo = 0;
constexpr int32_t kPacketModeAddressable = 2;
constexpr int32_t kPacketModeFifoAlt = 64;

namespace dma_request {
constexpr unsigned long kGetBoardCfg = 0x800;
constexpr unsigned long kMemRead = 0x802;
constexpr unsigned long kMemWrite = 0x803;
constexpr unsigned long kGetDmaEngineCap = 0x806;
constexpr unsigned long kGetDmaPerf = 0x808;
constexpr unsigned long kWritePciConfig = 0x809;
constexpr unsigned long kReadPciConfig = 0x80A;
constexpr unsigned long kPacketModeSetup = 0x820;
constexpr unsigned long kPacketModeShutdown = 0x821;
constexpr unsigned long kPacketReceive = 0x822;
constexpr unsigned long kPacketSend = 0x824;
constexpr unsigned long kPacketReceives = 0x826;
constexpr unsigned long kPacketRead = 0x830;
constexpr unsigned long kPacketWrite = 0x831;
constexpr unsigned long kResetDmaEngine = 0x858;
}  // namespace dma_request

// The card's engine summary that ConnectToBoard fills.
struct _DMA_INFO_STRUCT {
  uint8_t PacketSendEngineCount;
  uint8_t PacketRecvEngineCount;
  uint8_t PacketSendEngine[kDmaMaxEngines];
  uint8_t PacketRecvEngine[kDmaMaxEngines];
  uint8_t DLLMajorVersion;
  uint8_t DLLMinorVersion;
  uint8_t DLLSubMinorVersion;
  uint8_t DLLBuildNumberVersion;
  uint8_t AddressablePacketMode;
};

struct _DMA_CAP_STRUCT {
  uint32_t EngineNum;
  uint32_t unset;
  uint64_t Capabilities;
};
static_assert(sizeof(_DMA_CAP_STRUCT) == 16);

// Byte count of a memory or configuration access.
struct _STAT_STRUCT {
  uint64_t CompletedByteCount;
};

// Three counters of one engine, as the module keeps them.
struct _DMA_STAT_STRUCT {
  uint32_t EngineNum;
  uint32_t unset;
  uint64_t Counters[3];
};
static_assert(sizeof(_DMA_STAT_STRUCT) == 32);

// Several received packets in one request; the module fills up to
// NumEntries entries and says how many in FilledEntries.
struct _PACKET_RECVS_STRUCT {
  struct Entry {
    uint64_t Address;
    uint64_t UserStatus;
    uint32_t Length;
    uint32_t Token;
  };
  static constexpr unsigned kMaxEntries = 64;
  int32_t EngineNum;
  uint32_t NumEntries;
  uint32_t FilledEntries;
  uint32_t unset;
  Entry Packets[kMaxEntries];
};

// What the module says about the card as a whole.
struct _BOARD_CONFIG_STRUCT {
  uint32_t SendEngineCount;
  uint32_t ReceiveEngineCount;
  uint32_t DriverVersion;
  uint32_t CardStatus;
};

struct PacketSendRequest {
  int32_t EngineNum;
  uint32_t unset0;
  uint64_t CardOffset;
  uint64_t UserControl;
  uint32_t Length;
  uint32_t unset1;
  uint64_t Buffer;
};
static_assert(sizeof(PacketSendRequest) == 40 && offsetof(PacketSendRequest, Buffer) == 32);

struct PacketReceiveRequest {
  int32_t EngineNum;
  uint32_t Token;
  uint64_t UserStatus;
  uint64_t Address;
  uint32_t Length;
  uint32_t unset;
};
static_assert(sizeof(PacketReceiveRequest) == 32 && offsetof(PacketReceiveRequest, Length) == 24);
// Length of a request that only hands a token back.
constexpr uint32_t kReturnTokenOnly = 0xFFFFFFFFu;

struct AddressedPacketRequest {
  int32_t EngineNum;
  uint32_t unset0;
  uint64_t CardOffset;
  uint64_t unset1;
  uint64_t UserInfo;  // write: control word; read: status word
  uint32_t Length;
  uint32_t unset2;
  uint64_t Buffer;
};
static_assert(sizeof(AddressedPacketRequest) == 48 && offsetof(AddressedPacketRequest, Buffer) == 40);

struct PacketModeRequest {
  int32_t EngineNum;
  int32_t PacketMode;
  uint32_t MaxPacketSize;
  uint32_t BufferSize;
  uint32_t NumberDescriptors;
  uint32_t unset;
  uint64_t Buffer;
};
static_assert(sizeof(PacketModeRequest) == 32 && offsetof(PacketModeRequest, Buffer) == 24);

struct PacketModeShutdownRequest {
  int32_t EngineNum;
  int32_t Zero;
  uint64_t Zero64;
  uint64_t unset;
};
static_assert(sizeof(PacketModeShutdownRequest) == 24);

struct MemAccessRequest {
  uint64_t BarNum;
  uint64_t Offset;
  uint64_t CardOffset;
  uint64_t Length;
  uint64_t Buffer;
};
static_assert(sizeof(MemAccessRequest) == 40);

struct PciConfigRequest {
  uint64_t First;
  uint64_t Second;
  uint64_t Buffer;
};
static_assert(sizeof(PciConfigRequest) == 24);

}  // namespace veva
