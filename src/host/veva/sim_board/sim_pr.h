// veva::SimPrBlock: the AXI card's partial-reconfiguration block as the
// software card answers it, registered at BAR 0 0x9000 (size 0x20).
//
// Word 0x00 is the control word (PR mode, clamp and resets in the bits the
// board sets); word 0x04 is the configuration port: every word written to
// it is kept in order (the ICAP log), and reading it gives a status whose
// bits 4-7 read 9 while no configuration error is flagged. A test flags
// one (CFGERR) until a given number of sync words (0x5599AA66, the sync word
// as the port receives it) has been written. Other words read 0xC0DE0000 |
// offset and ignore writes.
//
// Threads: runs under the card's lock; tests read it between operations.
#pragma once

#include <cstdint>
#include <vector>

#include "veva/sim_board/sim_card.h"

namespace veva {

class SimPrBlock : public SimRegion {
 public:
  static constexpr uint32_t kBase = 0x9000;
  static constexpr uint32_t kSize = 0x20;
  static constexpr uint32_t kSyncWord = 0x5599AA66u;
  uint32_t Read(uint32_t offset) override {
    if (offset == 0) return control;
    if (offset == 4) return syncs >= errorUntilSync ? 0x90u : 0x10u;
    return 0xC0DE0000u | offset;
  }
  void Write(uint32_t offset, uint32_t value) override {
    if (offset == 0) control = value;
    if (offset != 4) return;
    icap.push_back(value);
    if (value == kSyncWord) ++syncs;
  }

  uint32_t control = 0;
  std::vector<uint32_t> icap;
  unsigned syncs = 0;
  // The configuration error stays flagged until this many sync words came.
  unsigned errorUntilSync = 0;
};

}  // namespace veva
