// The software packet-DMA driver: mock_driver has the twelve slots of
// real_driver and serves them with no card, so the NWL data path runs on any
// host. It presents one card with one send and one receive engine:
//  - sends go to the software engine model (DmaPacketConsumer) registered
//    for the packet's stream (bits 52-55 of the control word) and are counted
//    per stream in the 8-bit counters read at register 0x81B0; a stream with
//    no model drops its packets;
//  - receives wait for the stream's model (bits 52-55 of the status word
//    passed in) and then for its next packet; shutting the stream's packet
//    mode down (receive engine offset = stream) ends such a wait, and every
//    receive until the stream is set up again, with kDmaStatusFailed;
//  - four-byte register accesses (DoMem) go to an in-memory register map: a
//    register read twice in a row reads with bit 31 clear the second time,
//    0x8000 reads 0xDEADBEEF, 0x81A4 reads 0x20000;
//  - card-memory reads return the reference buffer's bytes in order.
// Every other entry returns 0.
//
// Models are registered with RegisterDmaPacketConsumer and leave with
// DeregisterDmaPacketConsumer; connecting again keeps the models that are
// still registered. Registering a second model on a stream is an assertion
// failure. Failures throw veva::VevaException (the layer's error path); the
// driver never ends the process.
//
// State is process-wide. Threads: the send thread, the receive threads and
// board operations may call at once. One lock guards the register map, the
// last register read and the packet counters; each registry slot has its
// own lock and condition variable; the send path reads a slot without
// waiting. Buffers and their loaders are set up before traffic starts.
#pragma once

#include <cstdint>
#include <string>

#include "veva/nwl/dma_driver.h"
#include "veva/nwl/dma_packet_consumer.h"

namespace veva {

extern const DmaDriverTable mock_driver;

uint32_t MOCK_ConnectToBoard(uint32_t board, _DMA_INFO_STRUCT* info);
uint32_t MOCK_DisconnectFromBoard(uint32_t board);
uint32_t MOCK_GetDMAEngineCap(uint32_t board, uint64_t engineNum, _DMA_CAP_STRUCT* cap);
uint32_t MOCK_SetupPacketMode(uint32_t board, int32_t engineOffset, uint8_t* buffer, uint64_t* bufferSize,
                              uint64_t* maxPacketSize, int32_t packetMode, int32_t numberDescriptors);
uint32_t MOCK_ShutdownPacketMode(uint32_t board, int32_t engineOffset);
uint32_t MOCK_PacketWriteEx(uint32_t board, int32_t engineOffset, uint64_t userControl, uint64_t cardOffset,
                            uint64_t mode, uint8_t* buffer, uint64_t length);
uint32_t MOCK_PacketReadEx(uint32_t board, int32_t engineOffset, uint64_t* userStatus, uint64_t cardOffset,
                           uint64_t mode, uint8_t* buffer, uint64_t* length);
uint32_t MOCK_PacketSendEx(uint32_t board, int32_t engineOffset, uint64_t userControl, uint64_t cardOffset,
                           uint8_t* buffer, uint64_t length);
uint32_t MOCK_PacketReceiveEx(uint32_t board, int32_t engineOffset, uint64_t* userStatus,
                              uint64_t* bufferToken, void** buffer, uint64_t* length);
uint32_t MOCK_PacketReturnReceive(uint32_t board, int32_t engineOffset, uint64_t* bufferToken);
uint32_t MOCK_DoMem(uint32_t board, uint32_t rdWrN, uint32_t barNum, uint8_t* buffer, uint64_t offset,
                    uint64_t cardOffset, uint64_t length, _STAT_STRUCT* stat);
uint32_t MOCK_ResetDMAEngine(uint32_t board, int32_t engineOffset, uint32_t typeDirection);

// Buffer types of CopyMockDriverBuffer.
enum MockBufferType : int {
  kMockHashTable = 0,
  kMockReference = 1,
  kMockRefIndex = 2,
  kMockAnnotatedSpliceJunction = 3,
};

// Sets the trace and model flags, allocates the buffers at their default
// sizes and puts the read cursor back to the reference buffer's start on the
// next card-memory read. Registered models stay.
void InitializeMockDriver(bool unused, bool debug, bool model);
// Reallocates the four buffers, zero-filled (reference, reference index,
// hash table, annotated splice junction). A failed allocation throws; the
// buffers allocated before it stay.
void SetMockDriverReferenceBufferSizes(uint64_t reference, uint64_t hashTable, uint64_t refIndex,
                                       uint64_t annotatedSpliceJunction);
[[nodiscard]] uint8_t* GetMockDriverReferenceBuffer();
[[nodiscard]] uint8_t* GetMockDriverRefIndexBuffer();
[[nodiscard]] uint8_t* GetMockDriverHashTableBuffer();
[[nodiscard]] uint8_t* GetMockDriverAnnotatedSpliceJunctionBuffer();
[[nodiscard]] uint64_t GetMockDriverReferenceBufferSize();
[[nodiscard]] uint64_t GetMockDriverRefIndexBufferSize();
[[nodiscard]] uint64_t GetMockDriverHashTableBufferSize();
[[nodiscard]] uint64_t GetMockDriverAnnotatedSpliceJunctionBufferSize();
// Model mode only: fills the type's buffer from the start of the file, up to
// its capacity or the file's end, whichever comes first.
void CopyMockDriverBuffer(int type, const std::string& path);
// Model mode only: copies `length` bytes (at most the buffer's capacity) to
// the start of the type's buffer.
void CopyMockDriverBuffer(int type, const uint8_t* data, uint64_t length);

// Streams 0 to 3; others are an assertion failure.
void RegisterDmaPacketConsumer(DmaPacketConsumer* consumer, int streamID);
// Frees the stream's slot; the consumer must be the one registered there.
void DeregisterDmaPacketConsumer(DmaPacketConsumer* consumer, int streamID);
// The stream's consumer; waits until one is registered. Null when the
// stream's packet mode is shut down first.
[[nodiscard]] DmaPacketConsumer* GetPacketConsumer(int streamID);
void IncrementPacketsConsumed(int stream);

// Back to the state at program start (register map, counters, registry,
// buffers, flags).
void ResetMockDriverForTesting();

}  // namespace veva
