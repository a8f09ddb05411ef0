// Steps the boards' card-memory transfers share: the reference-region guard
// of a write and the wait for a memory stream's acknowledgement.
#pragma once

#include <cstdint>

#include "veva/connection/veva_packet.h"
#include "veva/internal/error_sites.h"

namespace veva {

class Board;
class Connection;

// A packet with no buffer, data or length and these flags.
[[nodiscard]] packet_t EmptyPacket(uint32_t flags);
// Whole seconds of layer time since `startUs` (LayerNowUs).
[[nodiscard]] uint64_t WholeSecondsSince(uint64_t startUs);

// When the board's reference is not already marked corrupted and `address`
// lies in the mapper reference region, logs "VEVA: mark reference corruption
// because write to address 0x<a> for <n> bytes overlaps with reference at
// 0x<start>-<end>" and marks it corrupted.
void MarkReferenceIfOverlapped(Board* board, uint64_t address, uint64_t size);

// Receives one acknowledgement on `conn`; when more than `seconds` whole
// seconds of layer time pass, signals the connection to stop (code 4) and
// fails at `site` with `text`.
void WaitForMemoryAck(Connection* conn, Site site, uint64_t seconds, const char* text);

}  // namespace veva
