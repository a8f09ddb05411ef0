// The AXI board's stream attach and its card memory: the memory connection,
// the controllers' set-up and calibration, reads and writes in pieces, and
// the self test.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "infra/util/sys_logger.h"
#include "veva/connection/veva_connection.h"
#include "veva/connection/veva_packet.h"
#include "veva/internal/console.h"
#include "veva/public/veva_error.h"
#include "veva/core/veva_afu.h"
#include "veva/axi/connection/veva_connection_axi.h"
#include "veva/axi/veva_memtester.h"
#include "veva/axi/veva_card_memory.h"
#include "veva/axi/veva_multithreaded_data_sender.h"
#include "veva/axi/veva_osprelaxi_board.h"
#include "veva/core/veva_fpga_lock.h"
#include "veva/core/veva_time.h"

namespace veva {

namespace {

// Attaching a stream builds an AXI queue connection on that stream's hardware queue block and then
// sets the engine controls for its AFU. The card-memory calls all work through one such
// connection, held in m_memConn. EmbeddedMemoryInit opens it and runs the controller set-up.
// Reads, writes and the self test come after that; the read and write paths check m_memConn before
// doing any work. EmbeddedMemoryClose detaches the connection. Reads send one request per piece
// and copy each answer out of the send buffer once its acknowledgement arrives. Single-threaded
// reads and writes add to byte and packet counters that EmbeddedMemoryInit sets back to zero.
constexpr unsigned kSmwFlushTimeout = 100;
constexpr unsigned kHmmFlushTimeout = 1000;
constexpr uint32_t kHardwareEnableAll = 0xFFFFFFFFu;
constexpr uint32_t kAttachSettleUs = 1000;
constexpr uint32_t kMaskHighWord = 0xF;
// The controllers' initialisation: (register, value) in order.
constexpr std::pair<uint32_t, uint32_t> kMemcInitWrites[] = {{4, 1}, {0, 0}, {8, 11}, {0, 1}, {4, 0}};
constexpr uint32_t kCalibrationPollMs = 100;
// Flags of memory-stream packets: read request (the send blocks while the
// ring is full), the last piece of a read.
constexpr uint32_t kReadRequest = 0x41;
constexpr uint32_t kReadLast = 0x04;
constexpr uint64_t kReadAckSeconds = 2;
constexpr uint64_t kWriteAckSeconds = 9;
constexpr uint64_t kUsPerMs = 1000;
constexpr uint64_t kSelfTestLargeMemory = 0xFFFFFFFFFull;
constexpr int kSelfTestBitsSmall = 30;
constexpr int kSelfTestBitsLarge = 31;

std::string Hex(uint64_t value) {
  std::ostringstream out;
  out << std::hex << value;
  return out.str();
}


}  // namespace

// ================================================================ attach

Connection* BoardOsprelAxi::DoAttach(int afu, int stream, const rxtx_config_t& config, bool option) {
  // The board instance goes above the low four bits of the stream. For example, instance 2 with
  // stream 5 gives 0x25. Any stream above 15 keeps only its low four bits here, but the queue
  // block below uses the full stream index.
  const int vstream = static_cast<int>(m_instance) << 4 | (stream & 15);
  auto* qcb = reinterpret_cast<axiqueue_t*>(PciBarGetHwQueueBase(static_cast<unsigned>(stream)));
  std::unique_ptr<Connection> conn;
  try {
    // The option flag passes 3 to Create instead of 0; a throw from Create is caught below and
    // turns into a null result.
    conn.reset(ConnectionAxi::Create(afu, vstream, qcb, option ? 3u : 0u, config));
  } catch (const VevaException&) {
    // The queue set-up has reported its cause; the attach answers null.
    std::fputs("Attach failed\n", stdout);
    std::fflush(stdout);
    return nullptr;
  }
  // Until it is handed out, a failing engine control destroys the
  // connection again.
  if (!IsNewImage()) {
    // On an image that is not new, the SMW cluster bits are cleared from the cluster-enable
    // register by a read-modify-write done under the FPGA lock, so no other lock holder can change
    // the register in between.
    FpgaLock lock(static_cast<int>(m_instance), infra::SharedRecursiveLock::WAIT);
    PciBarWrite(kRegClusterEnable, PciBarRead(kRegClusterEnable) & ~m_smwClusterMask);
  }
  // Loopback AFUs turn SMW control off and set both auto-flush timeouts to zero. HMM and SMW turn
  // the SMW cluster mask on with timeouts of 100 and 1000. The memory AFU writes all ones to soft
  // reset, then waits kAttachSettleUs. Any other AFU leaves the controls as they are.
  switch (afu) {
    case kAfuVbamLoopback:
    case kAfuSimpleLoopback:
      WriteSmwControl(0, false);
      WriteSmwAutoFlushControl(0);
      WriteHmmAutoFlushControl(0, config.rxPacketSize);
      break;
    case kAfuHmm:
    case kAfuSmw:
      WriteSmwControl(m_smwClusterMask, false);
      WriteSmwAutoFlushControl(kSmwFlushTimeout);
      WriteHmmAutoFlushControl(kHmmFlushTimeout, config.rxPacketSize);
      break;
    case kAfuMemory: {
      FpgaLock lock(static_cast<int>(m_instance), infra::SharedRecursiveLock::WAIT);
      DirectWrite(kRegSoftReset, kHardwareEnableAll);
      Sleep(kAttachSettleUs);
      break;
    }
    default:
      break;
  }
  // IP detection runs only in hardware mode.
  if (GetMode() == kModeHardware) m_ipDriver.Detect();
  // Ownership passes to the caller here, who must later detach the connection.
  return conn.release();
}

// ============================================================ card memory

uint64_t BoardOsprelAxi::EmbeddedMemoryGetSize() {
  RequireBoardFeature(Site::kOaxMemSizeFeature, kFeatureEmbeddedMemory);
  // The size is the address-mask register plus one. For example, a mask of 0x3FFFFFFFF gives
  // 0x400000000 bytes.
  return PciBarRead64(kRegDramAddressMask, false) + 1;
}

void BoardOsprelAxi::EmbeddedMemoryInit(const rxtx_config_t& config, unsigned flags) {
  RequireBoardFeature(Site::kOaxMemInitFeature, kFeatureEmbeddedMemory);
  // A second init without a close in between fails, so an open connection is never overwritten.
  if (m_memConn != nullptr) veva_fail(Site::kOaxMemInitOpen, "Connection to memory already created");
  m_memBytesWritten = 0;
  m_memBytesRead = 0;
  m_memPackets = 0;
  // Stream information is detected on demand when none has been gathered yet, so the memory stream
  // can be found.
  if (m_streamsInfo.empty()) (void)ConfigDetectAfu(-1);
  std::vector<int> streams;
  (void)ConfigGetStreamsForAfu(kAfuMemory, streams);
  if (streams.empty()) veva_fail(Site::kOaxMemNoStream, "No memory stream found");
  // Only the first stream that serves the memory AFU is used.
  m_memConn = Board::Attach(kAfuMemory, streams.front(), config, false);
  VEVA_CHECK(Site::kOaxMemAttach, m_memConn != NULL, "Opening memory connection on stream ", streams.front(),
             " failed");
  m_memConn->OrOptions(flags);
  // If the controller set-up throws, m_memConn is cleared before the detach and the rethrow. A
  // later init then does not hit the "already created" check.
  try {
    EmbeddedMemoryControllerInit();
  } catch (...) {
    Connection* conn = m_memConn;
    m_memConn = nullptr;
    Board::Detach(conn);
    throw;
  }
}

void BoardOsprelAxi::EmbeddedMemoryControllerInit() {
  RequireBoardFeature(Site::kOaxMemControllerFeature, kFeatureEmbeddedMemory);
  // Only hardware mode with a module size of 16 gets this set-up; in every other case the call
  // does nothing.
  if (GetMode() != kModeHardware || EmbeddedMemoryGetModuleSize() != 16) return;
  const uint32_t maskHigh = kRegDramAddressMask + 4;
  // The high word of the address mask is written and then read back; a mismatch fails before any
  // controller is touched.
  PciBarWrite(maskHigh, kMaskHighWord);
  if (PciBarRead(maskHigh) != kMaskHighWord) veva_fail(Site::kOaxMemMask, "Could not write mask ", Hex(maskHigh));
  const uint32_t n = PciBarRead(kRegNumMemc);
  // Each controller's block, at kMemcBase plus i strides, gets the five writes in table order.
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t base = kMemcBase + i * kMemcStride;
    for (const auto& [reg, value] : kMemcInitWrites) PciIndirectWrite(base + reg, value, true);
  }
}

void BoardOsprelAxi::EmbeddedMemoryWaitForMemc() {
  const uint32_t mask = MemoryControllerMask(PciBarRead(kRegNumMemc), Site::kOaxMemcCount);
  const uint64_t start = LayerNowUs();
  for (;;) {
    const uint32_t status = PciBarRead(kRegMemcCalibration);
    const uint64_t elapsed = (LayerNowUs() - start) / kUsPerMs;
    // Every controller bit in the mask must be set; a partial calibration keeps the loop polling.
    if ((status & mask) == mask) {
      char line[64];
      std::snprintf(line, sizeof line, "INFO: MEMCs calibrated in %ums", static_cast<unsigned>(elapsed));
      PrintLine(line);
      return;
    }
    // The time limit is checked only after a status read, so the failure reports the last status
    // seen.
    if (elapsed > kMemcCalibrationMs) {
      // Not calibrated means the card memory cannot be trusted: a failure.
      PrintLine("         FPGA hardware may be in a bad state");
      PrintLine("         If the problem persists, please contact Orbrey support");
      char status8[16];
      std::snprintf(status8, sizeof status8, "%08x", status);
      veva_fail(Site::kOaxMemCalibration, "MEMC calibration not complete after ", elapsed, "ms with status ",
                status8);
    }
    // Polls every kCalibrationPollMs (100 ms) until calibration completes or the limit passes.
    LayerSleepMs(kCalibrationPollMs);
  }
}

void BoardOsprelAxi::CheckCardRange(uint64_t address, uint64_t size) {
  const uint64_t total = EmbeddedMemoryGetSize();
  // Testing address first keeps total - address from wrapping, and comparing size with the
  // remainder avoids overflow in address + size. For example, with total 0x100, address 0xF0 and
  // size 0x20, 0x20 is more than 0x10, so the check fails. An address equal to total with size 0
  // passes.
  if (address > total || size > total - address) {
    veva_fail(Site::kOaxMemRange, "Card memory range 0x", Hex(address), " + ", size,
              " bytes exceeds the card memory of ", total, " bytes");
  }
}

void BoardOsprelAxi::CheckReferenceOverlap(uint64_t address, uint64_t size) {
  MarkReferenceIfOverlapped(this, address, size);
}

void BoardOsprelAxi::WaitForMemoryAck(Site site, uint64_t seconds, const char* text) {
  veva::WaitForMemoryAck(m_memConn, site, seconds, text);
}

void BoardOsprelAxi::EmbeddedMemoryReadData(uint8_t* data, uint64_t address, uint64_t size) {
  RequireBoardFeature(Site::kOaxMemReadFeature, kFeatureEmbeddedMemory);
  VEVA_CHECK(Site::kOaxMemReadConn, m_memConn, "Memory Connection is not set");
  CheckCardRange(address, size);
  // One job id covers all pieces of this read and sits in flag bits 16 and up.
  const uint32_t job = m_memConn->NextHwJobId();
  uint32_t pieces = 0;
  // A size of zero sends no request and adds nothing to the counters.
  for (uint64_t offset = 0; offset < size; offset += kMemPieceBytes) {
    const uint64_t n = std::min(kMemPieceBytes, size - offset);
    packet_t txpkt = EmptyPacket(kPacketWait);
    VEVA_CHECK(Site::kOaxMemReadSend, m_memConn->GetSendBuffer(txpkt));
    txpkt.size = static_cast<uint32_t>(n);
    // For example, with job 3 the last piece gets 0x30000 | 0x41 | 0x04 = 0x30045. Earlier pieces
    // get 0x30041.
    txpkt.flags = job << 16 | kReadRequest | (offset + n == size ? kReadLast : 0);
    txpkt.memaddr = address + offset;
    VEVA_CHECK(Site::kOaxMemReadSend, m_memConn->SendBuffer(txpkt));
    // Waiting for each piece's acknowledgement before sending the next keeps one request
    // outstanding. The piece's data is then copied from that same send buffer.
    WaitForMemoryAck(Site::kOaxMemReadAck, kReadAckSeconds, "Timeout waiting on read ACK");
    std::memcpy(data + offset, txpkt.ptr, n);
    // The buffer is returned only after its data has been copied out.
    m_memConn->ReturnSendBuffer(txpkt.buf);
    ++pieces;
  }
  m_memBytesRead += size;
  m_memPackets += pieces;
}

void BoardOsprelAxi::EmbeddedMemoryWriteData(uint8_t* data, uint64_t address, uint64_t size) {
  RequireBoardFeature(Site::kOaxMemWriteFeature, kFeatureEmbeddedMemory);
  VEVA_CHECK(Site::kOaxMemWriteConn, m_memConn, "Memory Connection is not set");
  CheckCardRange(address, size);
  // Unlike a read, a write also checks whether it overlaps the reference.
  CheckReferenceOverlap(address, size);
  const CardWriteTotals sent = WriteCardMemory(
      m_memConn, data, address, size, {Site::kOaxMemWriteCommand, Site::kOaxMemWriteAck, kWriteAckSeconds});
  // The counters take the totals that WriteCardMemory reports, not the requested size.
  m_memBytesWritten += sent.bytes;
  m_memPackets += sent.packets;
}

void BoardOsprelAxi::EmbeddedMemoryWriteDataMultiThreaded(uint8_t* data, uint64_t address, uint64_t size) {
  RequireBoardFeature(Site::kOaxMemMtFeature, kFeatureEmbeddedMemory);
  VEVA_CHECK(Site::kOaxMemMtConn, m_memConn, "Memory Connection is not set");
  CheckCardRange(address, size);
  CheckReferenceOverlap(address, size);
  // This path does not update the byte or packet counters.
  MultiThreadedDataSender::Write(m_memConn, data, address, size);
}

int BoardOsprelAxi::EmbeddedMemorySelfTest(const selftest_params_t& params) {
  RequireBoardFeature(Site::kOaxMemSelfTestFeature, kFeatureEmbeddedMemory);
  int bits = params.addressBits;
  // A negative address-bit count picks a default: 31 bits when the memory is larger than
  // 0xFFFFFFFFF bytes (0x1000000000 or more), otherwise 30.
  if (bits < 0) bits = EmbeddedMemoryGetSize() > kSelfTestLargeMemory ? kSelfTestBitsLarge : kSelfTestBitsSmall;
  MemTester tester;
  tester.WithAddressBits(bits).WithBank(params.bank).WithAddressPattern(params.addressPattern).WithDataPattern(
      params.dataPattern);
  // The FPGA lock is held for the whole test run.
  FpgaLock lock(static_cast<int>(m_instance), infra::SharedRecursiveLock::WAIT);
  return tester.Run(this);
}

void BoardOsprelAxi::EmbeddedMemoryClose() {
  RequireBoardFeature(Site::kOaxMemCloseFeature, kFeatureEmbeddedMemory);
  // With no connection open, only the corruption flag is cleared.
  if (m_memConn != nullptr) {
    Connection* conn = m_memConn;
    m_memConn = nullptr;
    Board::Detach(conn);
  }
  m_memoryCorrupted = false;
}

}  // namespace veva
