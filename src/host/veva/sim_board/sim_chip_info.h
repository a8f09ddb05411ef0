// veva::SimChipInfo: the chip information block of the AXI register block
// (0x8000-0x804C) as a card reports it, field by field. SimCard::SetChipInfo
// puts it on a card; the words then read as encoded here.
//
// Words (offsets from the block's 0x8000):
//   0x00 version: the image's version word; bits 16-19 and 12-15 are the
//        two decimal digits of its IP number (21 reads 0x00021000)
//   0x04 build date (YYYYMMDD)        0x08 engine clusters
//   0x0C memory controllers           0x10 changelist
//   0x14, 0x18 capabilities (low word first; bit 0: software queues)
//   0x1C build and platform type
//   0x20-0x3C clocks: PCIe, main engine, alternative engine, crossbar,
//        memory 0 to 3
//   0x40 no field (reads 0)           0x44 DMA streams
//   0x48, 0x4C device DNA (low word first)
#pragma once

#include <array>
#include <cstdint>

namespace veva {

struct SimChipInfo {
  static constexpr uint32_t kBase = 0x8000;
  static constexpr uint32_t kSize = 0x50;
  static constexpr unsigned kClocks = 8;

  uint32_t version = 0;
  uint32_t buildDate = 0;
  uint32_t clusters = 0;
  uint32_t memoryControllers = 0;
  uint32_t changelist = 0;
  uint64_t capabilities = 0;
  uint32_t platform = 0;
  std::array<uint32_t, kClocks> clocks{};
  uint32_t streams = 0;
  uint64_t dna = 0;

  // A version word whose IP digits give `ip` (0 to 99); the other bits come
  // from `rest`.
  [[nodiscard]] static uint32_t VersionWithIp(unsigned ip, uint32_t rest = 0);
  // The IP number the version word's digits give.
  [[nodiscard]] unsigned Ip() const;
  // The word at `offset` from the block's base (0 for one past the block).
  [[nodiscard]] uint32_t Word(uint32_t offset) const;
  // Sets the field, or half of it, that the word at `offset` holds.
  void SetWord(uint32_t offset, uint32_t value);

 private:
  // The 32-bit field that the word at `offset` is, or null.
  [[nodiscard]] uint32_t* Field(uint32_t offset);
};

}  // namespace veva
