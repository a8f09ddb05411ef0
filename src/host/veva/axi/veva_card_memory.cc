/*
 * These helpers carry a card-memory write over a connection, one packet at a time, and wait for
 * each acknowledgement with a time limit. The write loop works in three steps: it sizes pieces to
 * the connection's send buffer, sends each piece with the job's flags, and waits for its
 * acknowledgement before reusing the buffer. Timeouts signal the connection to stop before failing
 * at the caller's site. The controller mask turns a controller count into calibration bits.
 */
#include "veva/axi/veva_card_memory.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "infra/util/sys_logger.h"
#include "veva/connection/veva_connection.h"
#include "veva/connection/veva_packet.h"
#include "veva/public/veva_board.h"
#include "veva/public/veva_error.h"
#include "veva/core/veva_afu.h"
#include "veva/core/veva_state.h"
#include "veva/core/veva_time.h"

namespace veva {
namespace {

// This code is passed to Signal on every timeout here.
constexpr unsigned kSignalStop = 4;
constexpr uint64_t kUsPerSecond = 1000000;
constexpr uint64_t kPieceBytes = 0x100000;
constexpr uint64_t kPacketMinBytes = 8;
constexpr uint32_t kWritePiece = 0x80;
constexpr uint64_t kWriteCommandSeconds = 2;
constexpr uint32_t kMaxMemoryControllers = 31;

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

packet_t EmptyPacket(uint32_t flags) {
  packet_t p;
  p.buf = buffer_t::INVALID;
  p.ptr = nullptr;
  p.size = 0;
  p.flags = flags;
  return p;
}

// Integer division drops the fraction, so 2.9 seconds counts as 2.
uint64_t WholeSecondsSince(uint64_t startUs) { return (LayerNowUs() - startUs) / kUsPerSecond; }

void MarkReferenceIfOverlapped(Board* board, uint64_t address, uint64_t size) {
  // The warning and the mark happen once: a board already marked, or an address outside the
  // reference region, returns at once.
  if (board->EmbeddedMemoryIsCorrupted() || !VEVA_OverlapsReferenceBoardMemory(board, address)) return;
  uint64_t start = 0;
  uint64_t length = 0;
  (void)VEVA_GetBoardMemoryForAfu(board, kAfuDnaMapper, start, length);
  SysLogger::Instance()->LogInfo("VEVA: mark reference corruption because write to address 0x" + Hex(address) +
                                     " for " + std::to_string(size) + " bytes overlaps with reference at 0x" +
                                     Hex(start) + "-" + Hex(start + length),
                                 false);
  board->EmbeddedMemoryMarkCorrupted();
}

void WaitForMemoryAck(Connection* conn, Site site, uint64_t seconds, const char* text) {
  packet_t ack = EmptyPacket(0);
  const uint64_t start = LayerNowUs();
  // The packet is reset to empty before each retry, so every poll starts from a clean packet.
  while (!conn->ReceiveBuffer(ack)) {
    // The test is strictly greater, so with seconds = 2 the failure comes only after 3 whole
    // seconds have passed.
    if (WholeSecondsSince(start) > seconds) {
      conn->Signal(kSignalStop);
      veva_fail(site, text);
    }
    LayerSleepUs(kMemoryAckPollUs);
    ack = EmptyPacket(0);
  }
}

CardWriteTotals WriteCardMemory(Connection* conn, const uint8_t* data, uint64_t address, uint64_t size,
                                const CardWriteLimits& limits) {
  // The piece is copied into the send buffer before the connection could
  // check its length, so it must never be longer than that buffer.
  const uint64_t bufferBytes = conn->GetSendBufferSize();
  if (bufferBytes < kPacketMinBytes) {
    veva_fail(limits.command, "Send buffers of ", bufferBytes, " bytes cannot carry a card-memory packet of ",
              kPacketMinBytes, " bytes");
  }
  // Piece size example: a 64 KiB send buffer and 150000 bytes give pieces of 65536, 65536 and
  // 18928 bytes.
  const uint64_t piece = std::min(kPieceBytes, bufferBytes);
  const uint32_t job = conn->NextHwJobId();
  CardWriteTotals totals;
  for (uint64_t offset = 0; offset < size; offset += piece) {
    const uint64_t n = std::min(piece, size - offset);
    packet_t txpkt = EmptyPacket(kPacketWait);
    VEVA_CHECK(limits.command, conn->GetSendBuffer(txpkt));
    // A piece of 5 bytes is sent as 8 bytes, with the last 3 bytes zero.
    if (n < kPacketMinBytes) std::memset(txpkt.ptr, 0, kPacketMinBytes);
    std::memcpy(txpkt.ptr, data + offset, n);
    txpkt.size = static_cast<uint32_t>(std::max(n, kPacketMinBytes));
    txpkt.flags = job << 16 | kWritePiece;
    txpkt.memaddr = address + offset;
    const uint64_t start = LayerNowUs();
    // A refused send is retried at once, with no pause between tries, until the 2-second limit.
    while (!conn->SendBuffer(txpkt)) {
      if (WholeSecondsSince(start) > kWriteCommandSeconds) {
        conn->Signal(kSignalStop);
        veva_fail(limits.command, "Timeout waiting on write command");
      }
    }
    // The send buffer goes back to the connection only after its piece is acknowledged, so only
    // one packet is ever in flight.
    WaitForMemoryAck(conn, limits.ack, limits.ackSeconds, "Timeout waiting on write ACK");
    conn->ReturnSendBuffer(txpkt.buf);
    totals.bytes += txpkt.size;
    ++totals.packets;
  }
  return totals;
}

uint32_t MemoryControllerMask(uint32_t count, Site site) {
  // No controller, or more than the status word has bits, would make an
  // empty mask that every status matches: calibrated without a look.
  if (count == 0 || count > kMaxMemoryControllers) {
    veva_fail(site, "Memory controller count ", count, " is outside 1-", kMaxMemoryControllers);
  }
  // Mask example: 3 controllers give 0b111 = 7, and 31 controllers give 0x7FFFFFFF.
  return (1u << count) - 1;
}

}  // namespace veva
