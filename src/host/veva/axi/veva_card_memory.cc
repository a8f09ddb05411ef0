#include "veva/axi/veva_card_memory.h"

#include <cstdio>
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

constexpr unsigned kSignalStop = 4;
constexpr uint64_t kUsPerSecond = 1000000;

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

uint64_t WholeSecondsSince(uint64_t startUs) { return (LayerNowUs() - startUs) / kUsPerSecond; }

void MarkReferenceIfOverlapped(Board* board, uint64_t address, uint64_t size) {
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
  while (!conn->ReceiveBuffer(ack)) {
    if (WholeSecondsSince(start) > seconds) {
      conn->Signal(kSignalStop);
      veva_fail(site, text);
    }
    ack = EmptyPacket(0);
  }
}

}  // namespace veva
