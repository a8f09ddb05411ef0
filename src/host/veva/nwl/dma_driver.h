// The call library over the NWL card's packet-DMA kernel module
// "dmadriver". Each operation checks the card number (0 to 3) and, where it
// takes one, the engine offset (a position in the card's list of send or of
// receive packet engines), fills one request record, issues one ioctl on the
// card's device node PlatformPaths::DmaDeviceProcDir(card) + "/dmadriver",
// and returns a 32-bit status: 0, 1 (the node did not open; a bad token came
// back), 16 (card number), 32 (engine offset or packet mode), the errno of a
// failed request, or -1 (setupUserInterruptSignal). Failures print their one
// line on standard output; nothing throws and nothing ends the process.
//
// The library keeps, per card, the engine lists found by ConnectToBoard, the
// open descriptor and the packet mode of each receive offset. It takes no
// lock: packet operations of one card may run from several threads at once
// (each builds its request on its own stack), while ConnectToBoard,
// DisconnectFromBoard, SetupPacketMode and ShutdownPacketMode of a card must
// not overlap other operations on it. ConnectToBoard on a connected card
// closes the descriptor it held before opening the node again.
//
// The twelve operations the DMA layer uses are gathered in real_driver
// (type DmaDriverTable); the software driver supplies mock_driver of the
// same shape.
#pragma once

#include <cstdint>

#include "veva/nwl/dma_driver_records.h"

namespace veva {

uint32_t ConnectToBoard(uint32_t board, _DMA_INFO_STRUCT* info);
uint32_t DisconnectFromBoard(uint32_t board);
uint32_t GetDMAEngineCap(uint32_t board, uint64_t engineNum, _DMA_CAP_STRUCT* cap);
uint32_t SetupPacketMode(uint32_t board, int32_t engineOffset, uint8_t* buffer, uint64_t* bufferSize,
                         uint64_t* maxPacketSize, int32_t packetMode, int32_t numberDescriptors);
uint32_t ShutdownPacketMode(uint32_t board, int32_t engineOffset);
uint32_t PacketWriteEx(uint32_t board, int32_t engineOffset, uint64_t userControl, uint64_t cardOffset,
                       uint64_t mode, uint8_t* buffer, uint64_t length);
uint32_t PacketReadEx(uint32_t board, int32_t engineOffset, uint64_t* userStatus, uint64_t cardOffset,
                      uint64_t mode, uint8_t* buffer, uint64_t* length);
uint32_t PacketSendEx(uint32_t board, int32_t engineOffset, uint64_t userControl, uint64_t cardOffset,
                      uint8_t* buffer, uint64_t length);
uint32_t PacketReceiveEx(uint32_t board, int32_t engineOffset, uint64_t* userStatus, uint64_t* bufferToken,
                         void** buffer, uint64_t* length);
uint32_t PacketReturnReceive(uint32_t board, int32_t engineOffset, uint64_t* bufferToken);
uint32_t DoMem(uint32_t board, uint32_t rdWrN, uint32_t barNum, uint8_t* buffer, uint64_t offset,
               uint64_t cardOffset, uint64_t length, _STAT_STRUCT* stat);
uint32_t ResetDMAEngine(uint32_t board, int32_t engineOffset, uint32_t typeDirection);

uint32_t GetBoardCfg(uint32_t board, _BOARD_CONFIG_STRUCT* config);
uint32_t WritePCIConfig(uint32_t board, uint8_t* buffer, uint64_t first, uint64_t second, _STAT_STRUCT* stat);
uint32_t ReadPCIConfig(uint32_t board, uint8_t* buffer, uint64_t first, uint64_t second, _STAT_STRUCT* stat);
uint32_t GetDmaPerf(uint32_t board, int32_t engineOffset, uint32_t typeDirection, _DMA_STAT_STRUCT* stat);
uint32_t PacketReceive(uint32_t board, int32_t engineOffset, uint64_t* bufferToken, void** buffer,
                       uint64_t* length);
uint32_t PacketReceives(uint32_t board, int32_t engineOffset, _PACKET_RECVS_STRUCT* recvs);
uint32_t PacketSend(uint32_t board, int32_t engineOffset, uint64_t cardOffset, uint8_t* buffer,
                    uint64_t length);
uint32_t PacketRead(uint32_t board, int32_t engineOffset, uint64_t* userStatus, uint64_t cardOffset,
                    uint8_t* buffer, uint64_t* length);
uint32_t PacketWrite(uint32_t board, int32_t engineOffset, uint64_t userControl, uint64_t cardOffset,
                     uint8_t* buffer, uint64_t length);
uint32_t setupUserInterruptSignal(uint32_t board);

// True when a line of PlatformPaths::KernelModules() names "dmadriver".
[[nodiscard]] bool DmaDriverModuleLoaded();

// The twelve operations, in this slot order.
struct DmaDriverTable {
  uint32_t (*ConnectToBoard)(uint32_t, _DMA_INFO_STRUCT*);
  uint32_t (*DisconnectFromBoard)(uint32_t);
  uint32_t (*GetDMAEngineCap)(uint32_t, uint64_t, _DMA_CAP_STRUCT*);
  uint32_t (*SetupPacketMode)(uint32_t, int32_t, uint8_t*, uint64_t*, uint64_t*, int32_t, int32_t);
  uint32_t (*ShutdownPacketMode)(uint32_t, int32_t);
  uint32_t (*PacketWriteEx)(uint32_t, int32_t, uint64_t, uint64_t, uint64_t, uint8_t*, uint64_t);
  uint32_t (*PacketReadEx)(uint32_t, int32_t, uint64_t*, uint64_t, uint64_t, uint8_t*, uint64_t*);
  uint32_t (*PacketSendEx)(uint32_t, int32_t, uint64_t, uint64_t, uint8_t*, uint64_t);
  uint32_t (*PacketReceiveEx)(uint32_t, int32_t, uint64_t*, uint64_t*, void**, uint64_t*);
  uint32_t (*PacketReturnReceive)(uint32_t, int32_t, uint64_t*);
  uint32_t (*DoMem)(uint32_t, uint32_t, uint32_t, uint8_t*, uint64_t, uint64_t, uint64_t, _STAT_STRUCT*);
  uint32_t (*ResetDMAEngine)(uint32_t, int32_t, uint32_t);
};

extern const DmaDriverTable real_driver;

// The library's three system calls. In programs they are open(2), ioctl(2)
// and close(2); only a test replaces them.
struct DmaDriverSyscalls {
  int (*open)(const char* path, int flags);
  int (*ioctl)(int fd, unsigned long request, void* arg);
  int (*close)(int fd);
};

// Replaces the system calls (null: the real ones); returns the previous
// replacement (null when the real ones were in use).
const DmaDriverSyscalls* SetDmaDriverSyscallsForTesting(const DmaDriverSyscalls* calls);
// Forgets every card's connection (descriptors are not closed).
void ResetDmaDriverForTesting();

}  // namespace veva
