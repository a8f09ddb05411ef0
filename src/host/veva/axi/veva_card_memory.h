// Steps the boards' card-memory transfers share: the reference-region guard
// of a write, the wait for a memory stream's acknowledgement, the
// single-threaded write loop and the check of the memory-controller count.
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

// Empty polls of an acknowledgement are this far apart (layer time), so a
// wait of several seconds does not keep a core busy.
inline constexpr uint64_t kMemoryAckPollUs = 50;

// Receives one acknowledgement on `conn`, pausing kMemoryAckPollUs between
// empty polls; when more than `seconds` whole seconds of layer time pass,
// signals the connection to stop (code 4) and fails at `site` with `text`.
void WaitForMemoryAck(Connection* conn, Site site, uint64_t seconds, const char* text);

// Where and when the single-threaded write fails: a send buffer that cannot
// be had or a packet the connection does not take within 2 s (`command`), an
// acknowledgement that does not come within `ackSeconds` (`ack`).
struct CardWriteLimits {
  Site command;
  Site ack;
  uint64_t ackSeconds;
};
struct CardWriteTotals {
  uint64_t bytes = 0;  // packet lengths, padding included
  uint32_t packets = 0;
};
// Writes `size` bytes from `data` to card address `address` under a new job
// id of `conn`, one packet in flight: pieces of at most 1 MiB and never more
// than the connection's send buffer, each at least 8 bytes (a shorter last
// piece is zero-padded), flags (job << 16) | 0x80. A send buffer smaller than
// 8 bytes cannot carry a packet and is refused at `limits.command` before
// anything is sent. Returns what was sent.
CardWriteTotals WriteCardMemory(Connection* conn, const uint8_t* data, uint64_t address, uint64_t size,
                                const CardWriteLimits& limits);

// The calibration mask of `count` memory controllers (bit i for controller
// i); a count outside 1-31 cannot be waited for and fails at `site`.
[[nodiscard]] uint32_t MemoryControllerMask(uint32_t count, Site site);

}  // namespace veva
