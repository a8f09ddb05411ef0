// A card behind a scripted packet-DMA driver table, for the tests of the
// DMA wrapper and the register manager: every call is recorded, BAR
// registers are a map (with per-register read scripts and read-only
// registers), receives come from a queue. One card at a time (g_card).
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "veva/nwl/dma_driver.h"

namespace veva_test {

using veva::_DMA_CAP_STRUCT;
using veva::_DMA_INFO_STRUCT;
using veva::_STAT_STRUCT;

// One recorded driver call. Ops fill only some members, and the rest stay zero. setup puts mode in
// control and the descriptor count in cardOffset; receive and return put the incoming status or
// token in control; rd and wr put the 32-bit word in control.
struct Call {
  std::string op;
  int32_t offset = 0;
  uint64_t control = 0;
  uint64_t cardOffset = 0;
  uint64_t length = 0;
  const uint8_t* buffer = nullptr;
};

// One queued receive result; SReceive copies it into the caller's status, token, length and buffer
// outputs.
struct Received {
  uint64_t status;
  uint64_t token;
  uint64_t bytes;
  uint8_t* buffer;
};

// The card behind the scripted table.
struct ScriptedCard {
  // Every call, in the order it was made, including register reads and writes.
  std::vector<Call> calls;
  uint32_t connectStatus = 0;
  uint32_t disconnectStatus = 0;
  // The values returned by connect, disconnect and send; cap, setup and the rest return 0.
  uint32_t sendStatus = 0;
  // SConnect copies this into the caller's structure.
  _DMA_INFO_STRUCT info{};
  std::deque<Received> receives;
  // The token each receive call was handed on entry, recorded even when no receive is queued.
  std::vector<uint64_t> tokensBack;
  // Register values by card offset. operator[] inserts 0, so a register that was never written
  // reads as 0.
  std::map<uint64_t, uint32_t> registers;
  // Registers whose writes the card ignores.
  std::map<uint64_t, bool> readOnly;
  // When set, a read with no script leaves the caller's buffer as it was.
  bool leaveReadUntouched = false;
  // Values the next reads of a register return, before its stored value.
  std::map<uint64_t, std::deque<uint32_t>> readScript;
};
// Every scripted function dereferences this, so a test must set it before the table is used.
inline ScriptedCard* g_card = nullptr;

inline uint32_t SConnect(uint32_t, _DMA_INFO_STRUCT* info) {
  g_card->calls.push_back({"connect"});
  *info = g_card->info;
  return g_card->connectStatus;
}
inline uint32_t SDisconnect(uint32_t) {
  g_card->calls.push_back({"disconnect"});
  return g_card->disconnectStatus;
}
inline uint32_t SCap(uint32_t, uint64_t, _DMA_CAP_STRUCT*) {
  g_card->calls.push_back({"cap"});
  return 0;
}
inline uint32_t SSetup(uint32_t, int32_t offset, uint8_t*, uint64_t*, uint64_t*, int32_t mode,
                       int32_t descriptors) {
  g_card->calls.push_back({"setup", offset, static_cast<uint64_t>(mode), static_cast<uint64_t>(descriptors)});
  return 0;
}
inline uint32_t SShutdown(uint32_t, int32_t offset) {
  g_card->calls.push_back({"shutdown", offset});
  return 0;
}
inline uint32_t SWrite(uint32_t, int32_t offset, uint64_t control, uint64_t cardOffset, uint64_t,
                       uint8_t* buffer, uint64_t length) {
  g_card->calls.push_back({"write", offset, control, cardOffset, length, buffer});
  return 0;
}
inline uint32_t SRead(uint32_t, int32_t offset, uint64_t*, uint64_t cardOffset, uint64_t, uint8_t* buffer,
                      uint64_t* length) {
  // Records the caller's *length on entry; the length is never changed.
  g_card->calls.push_back({"read", offset, 0, cardOffset, *length, buffer});
  return 0;
}
inline uint32_t SSend(uint32_t, int32_t offset, uint64_t control, uint64_t, uint8_t* buffer,
                      uint64_t length) {
  g_card->calls.push_back({"send", offset, control, 0, length, buffer});
  return g_card->sendStatus;
}
inline uint32_t SReceive(uint32_t, int32_t offset, uint64_t* status, uint64_t* token, void** buffer,
                         uint64_t* length) {
  g_card->calls.push_back({"receive", offset, *status});
  g_card->tokensBack.push_back(*token);
  if (g_card->receives.empty()) return 0;  // leaves everything as it was
  const Received r = g_card->receives.front();
  g_card->receives.pop_front();
  *status = r.status;
  *token = r.token;
  *length = r.bytes;
  *buffer = r.buffer;
  return 0;
}
inline uint32_t SReturn(uint32_t, int32_t offset, uint64_t* token) {
  g_card->calls.push_back({"return", offset, *token});
  return 0;
}
inline uint32_t SDoMem(uint32_t, uint32_t rdWrN, uint32_t, uint8_t* buffer, uint64_t, uint64_t cardOffset,
                       uint64_t length, _STAT_STRUCT*) {
  // The first four bytes of the buffer are recorded in both directions, so a read records what the
  // caller's buffer held before it. The buffer must hold at least 4 bytes.
  uint32_t word = 0;
  std::memcpy(&word, buffer, 4);
  g_card->calls.push_back({rdWrN ? "rd" : "wr", 0, word, cardOffset, length});
  if (rdWrN) {
    // operator[] creates an empty script for a register that has none, which then falls through to
    // the stored value.
    auto& script = g_card->readScript[cardOffset];
    if (!script.empty()) {
      word = script.front();
      script.pop_front();
      std::memcpy(buffer, &word, 4);
    } else if (!g_card->leaveReadUntouched) {
      word = g_card->registers[cardOffset];
      std::memcpy(buffer, &word, 4);
    }
  } else if (!g_card->readOnly[cardOffset]) {
    g_card->registers[cardOffset] = word;
  }
  return 0;
}
inline uint32_t SReset(uint32_t, int32_t offset, uint32_t typeDirection) {
  g_card->calls.push_back({"reset", offset, typeDirection});
  return 0;
}

// The initializer is positional, so the order must match the members of DmaDriverTable.
inline const veva::DmaDriverTable kScripted = {&SConnect,  &SDisconnect, &SCap,   &SSetup,
                                               &SShutdown, &SWrite,      &SRead,  &SSend,
                                               &SReceive,  &SReturn,     &SDoMem, &SReset};

}  // namespace veva_test
