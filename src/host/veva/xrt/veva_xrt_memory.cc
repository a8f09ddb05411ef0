// The runtime-driven board's card memory: the memory connection, the
// controllers' set-up, writes and reads one packet at a time, the
// multi-threaded write and the self test.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "infra/util/sys_logger.h"
#include "veva/connection/veva_connection.h"
#include "veva/connection/veva_packet.h"
#include "veva/public/veva_error.h"
#include "veva/core/veva_afu.h"
#include "veva/axi/veva_card_memory.h"
#include "veva/axi/veva_memtester.h"
#include "veva/axi/veva_multithreaded_data_sender.h"
#include "veva/xrt/veva_xrt_board.h"
#include "veva/core/veva_fpga_lock.h"
#include "veva/core/veva_state.h"
#include "veva/core/veva_time.h"

namespace veva {
namespace {

// Each read request moves at most 1 MiB, so a read takes size / kPacketBytes round trips, rounded
// up.
constexpr uint64_t kPacketBytes = 0x100000;
constexpr uint32_t kReadRequest = 0x41;
constexpr uint32_t kReadLast = 0x04;
// Seconds to wait for a write's acknowledgement; kReadAckSeconds applies to each read packet
// instead.
constexpr uint64_t kWriteAckSeconds = 29;
constexpr uint64_t kReadAckSeconds = 2;
constexpr uint32_t kMemcMaskValue = 15;
constexpr uint32_t kMemcBlocks = 0x20000000;
// The controllers' initialisation: (register, value) in order.
constexpr std::pair<uint32_t, uint32_t> kMemcInitWrites[] = {{4, 1}, {0, 0}, {8, 11}, {0, 1}, {4, 0}};
// Memories larger than this get 31 address bits in the self test, and others get 30.
constexpr uint64_t kSelfTestLargeMemory = 0xFFFFFFFFFull;


}  // namespace

uint64_t BoardXrt::EmbeddedMemoryGetSize() {
  RequireBoardFeature(Site::kXrtMemFeature, kFeatureEmbeddedMemory);
  return kCardMemoryBytes;
}

uint64_t BoardXrt::EmbeddedMemoryGetModuleSize() {
  RequireBoardFeature(Site::kXrtMemFeature, kFeatureEmbeddedMemory);
  return kModuleGiB;
}

void BoardXrt::EmbeddedMemoryInit(const rxtx_config_t& config, unsigned flags) {
  RequireBoardFeature(Site::kXrtMemFeature, kFeatureEmbeddedMemory);
  // Only one memory connection may exist at a time; EmbeddedMemoryClose removes it.
  if (m_memConn != nullptr) veva_fail(Site::kXrtMemOpen, "Connection to memory already created");
  // Detection runs first when no stream table exists yet, so that the memory stream can be looked
  // up.
  if (m_streamsInfo.empty()) (void)ConfigDetectAfu(-1);
  std::vector<int> streams;
  (void)ConfigGetStreamsForAfu(kAfuMemory, streams);
  if (streams.empty()) veva_fail(Site::kXrtMemNoStream, "No memory stream found");
  // The first stream carrying the memory AFU is used.
  m_memConn = Board::Attach(kAfuMemory, streams.front(), config, false);
  VEVA_CHECK(Site::kXrtMemAttach, m_memConn != NULL, "Opening memory connection on stream ", streams.front(),
             " failed");
  m_memConn->OrOptions(flags);
  // The controllers are set up only after the connection is attached.
  EmbeddedMemoryControllerInit();
}

void BoardXrt::EmbeddedMemoryClose() {
  RequireBoardFeature(Site::kXrtMemFeature, kFeatureEmbeddedMemory);
  if (m_memConn != nullptr) {
    Connection* conn = m_memConn;
    // The member is cleared before Detach, so no stale pointer remains while the connection is
    // handed back. The corrupted flag is reset afterwards.
    m_memConn = nullptr;
    Board::Detach(conn);
  }
  m_memoryCorrupted = false;
}

void BoardXrt::CheckReferenceOverlap(uint64_t address, uint64_t size) { MarkReferenceIfOverlapped(this, address, size); }

void BoardXrt::WaitForMemoryAck(Site site, uint64_t seconds, const char* text) {
  veva::WaitForMemoryAck(m_memConn, site, seconds, text);
}

void BoardXrt::EmbeddedMemoryWriteData(uint8_t* data, uint64_t address, uint64_t size) {
  RequireBoardFeature(Site::kXrtMemFeature, kFeatureEmbeddedMemory);
  VEVA_CHECK(Site::kXrtMemNotOpen, m_memConn, "Memory Connection is not set");
  // The range is checked against the reference area before the write is issued.
  CheckReferenceOverlap(address, size);
  (void)WriteCardMemory(m_memConn, data, address, size,
                        {Site::kXrtMemWriteCommand, Site::kXrtMemWriteAck, kWriteAckSeconds});
}

void BoardXrt::EmbeddedMemoryReadData(uint8_t* data, uint64_t address, uint64_t size) {
  RequireBoardFeature(Site::kXrtMemFeature, kFeatureEmbeddedMemory);
  VEVA_CHECK(Site::kXrtMemNotOpen, m_memConn, "Memory Connection is not set");
  // End of stream is cleared first, and one job id covers every packet of this read.
  m_memConn->ClearEndOfStream();
  const uint32_t job = m_memConn->NextHwJobId();
  for (uint64_t offset = 0; offset < size;) {
    const uint64_t n = std::min(kPacketBytes, size - offset);
    packet_t txpkt = EmptyPacket(kPacketWait);
    (void)m_memConn->GetSendBuffer(txpkt);
    txpkt.size = static_cast<uint32_t>(n);
    // Only the packet that ends the range carries kReadLast. A 2.5 MiB read sends requests of 1
    // MiB, 1 MiB and a last 0.5 MiB, and a size of 0 sends nothing.
    txpkt.flags = job << 16 | kReadRequest | (offset + n == size ? kReadLast : 0);
    txpkt.memaddr = address + offset;
    VEVA_CHECK(Site::kXrtMemReadSend, m_memConn->SendBuffer(txpkt), "");
    WaitForMemoryAck(Site::kXrtMemReadAck, kReadAckSeconds, "Timeout waiting on read ACK");
    // The answer lands in the same send buffer. It is copied out and the buffer is returned before
    // the next request.
    std::memcpy(data + offset, txpkt.ptr, n);
    m_memConn->ReturnSendBuffer(txpkt.buf);
    offset += n;
  }
}

void BoardXrt::EmbeddedMemoryWriteDataMultiThreaded(uint8_t* data, uint64_t address, uint64_t size) {
  RequireBoardFeature(Site::kXrtMemFeature, kFeatureEmbeddedMemory);
  VEVA_CHECK(Site::kXrtMemNotOpen, m_memConn, "Memory Connection is not set");
  CheckReferenceOverlap(address, size);
  MultiThreadedDataSender::Write(m_memConn, data, address, size);
}

void BoardXrt::EmbeddedMemoryControllerInit() {
  RequireBoardFeature(Site::kXrtMemFeature, kFeatureEmbeddedMemory);
  if (EmbeddedMemoryGetModuleSize() != kModuleGiB) return;
  PciBarWrite(kRegMemcMask, kMemcMaskValue);
  // The mask is read back to confirm the write took effect before the controllers are programmed.
  if (PciBarRead(kRegMemcMask) != kMemcMaskValue) veva_fail(Site::kXrtMemMask, "Could not write mask ", "810c");
  const uint32_t n = PciBarRead(kRegNumMemc);
  for (uint32_t i = 0; i < n; ++i) {
    // Controller i's registers sit at kMemcBlocks | i << 24, so controller 2 starts at 0x22000000.
    // Each controller gets the init writes in table order.
    const uint32_t base = kMemcBlocks | i << 24;
    for (const auto& [reg, value] : kMemcInitWrites) PciIndirectWrite(base + reg, value, true);
  }
}

int BoardXrt::EmbeddedMemorySelfTest(const selftest_params_t& params) {
  RequireBoardFeature(Site::kXrtMemFeature, kFeatureEmbeddedMemory);
  int bits = params.addressBits;
  // A negative addressBits chooses the width from the memory size.
  if (bits < 0) bits = EmbeddedMemoryGetSize() > kSelfTestLargeMemory ? 31 : 30;
  MemTester tester;
  tester.WithAddressBits(bits).WithBank(params.bank).WithAddressPattern(params.addressPattern).WithDataPattern(
      params.dataPattern);
  // The FPGA lock is held for the whole run and waits if another holder has it.
  FpgaLock lock(static_cast<int>(GetInstance()), infra::SharedRecursiveLock::WAIT);
  return tester.Run(this);
}

}  // namespace veva
