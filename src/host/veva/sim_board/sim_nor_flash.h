// veva::SimNorFlash: a parallel-NOR configuration flash behind the card's
// flash controller, a region of the software card over BAR 0 0xC000-0xC00F
// (AddRegion(SimNorFlash::kBase, SimNorFlash::kSize, ...)).
//
// Controller registers (offsets in the region):
//  - 0x0 data: a write gives the next 32-bit data word (two flash words, low
//    half at the loaded address) for the loaded address; a read returns what
//    the last read operation fetched;
//  - 0x8 operation: a write starts one bus operation, bits 26-31 the kind and
//    bits 0-25 the word address: 0x44 writes the flash command in the low
//    byte at the address, 0x48 reads one flash word (the status register
//    after a read-status command, else the array), 0x58 reads the 32-bit
//    word at the address, 0x60 loads the address for the data writes. A
//    read returns the controller status, busy while bits 31 and 30 are set;
//  - 0xC: writes one word to the flash at the loaded address (the buffered
//    program command 0xE9, then the word count minus 1).
// Flash commands: 0x70 read status, 0x50 clear status, 0x20 + 0xD0 block
// erase, 0x60 + 0xD0 unlock, 0x60 + 0x01 lock, 0x60 + 0x03 read
// configuration (the loaded address is the value), 0xFF read array, 0xE9 + count +
// data + 0xD0 buffered program (programming only clears bits). Blocks are
// 0x20000 words (256 KiB) and start locked; erasing or programming a locked
// block sets status bit 1 and the erase (0x20) or program (0x10) error bit.
// Status bit 7 (0x80) is ready.
//
// Faults: the next n erases or programs ending with chosen error bits, a
// flash that never becomes ready, a controller that stays busy.
//
// Thread-safety: none of its own; the card's lock serialises every use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "veva/sim_board/sim_card.h"

namespace veva {

class SimNorFlash : public SimRegion {
 public:
  static constexpr uint32_t kBase = 0xC000;
  static constexpr uint32_t kSize = 0x10;
  static constexpr uint32_t kBlockWords = 0x20000;
  static constexpr uint16_t kReady = 0x80;
  static constexpr uint16_t kLockedError = 0x02;
  static constexpr uint16_t kEraseError = 0x20;
  static constexpr uint16_t kProgramError = 0x10;

  explicit SimNorFlash(uint32_t blocks = 8);

  [[nodiscard]] uint32_t Read(uint32_t offset) override;
  void Write(uint32_t offset, uint32_t value) override;

  // The flash's contents from byte `address`, `length` bytes.
  [[nodiscard]] std::vector<uint8_t> Contents(uint64_t address, size_t length) const;
  void SetWord(uint32_t wordAddress, uint16_t value) { m_words.at(wordAddress) = value; }
  [[nodiscard]] bool Locked(uint32_t block) const { return m_locked.at(block); }
  // Block operations in order: "unlock 1", "erase 1", "lock 1".
  [[nodiscard]] const std::vector<std::string>& Events() const { return m_events; }
  [[nodiscard]] uint32_t ReadConfiguration() const { return m_configuration; }

  // Faults.
  void FailErases(int count, uint16_t statusBits) {
    m_failErases = count;
    m_eraseFailure = statusBits;
  }
  void FailPrograms(int count, uint16_t statusBits) {
    m_failPrograms = count;
    m_programFailure = statusBits;
  }
  void FailNeverReady() { m_neverReady = true; }
  void FailControllerBusy() { m_controllerBusy = true; }

 private:
  void Command(uint32_t address, uint8_t command);
  void Erase(uint32_t block);
  void Program();
  [[nodiscard]] uint16_t Status() const { return static_cast<uint16_t>((m_neverReady ? 0 : kReady) | m_status); }

  std::vector<uint16_t> m_words;
  std::vector<bool> m_locked;
  std::vector<std::string> m_events;
  uint16_t m_status = 0;
  bool m_readStatus = false;
  uint8_t m_pending = 0;          // set-up command waiting for its confirmation
  uint32_t m_loaded = 0;
  uint32_t m_data = 0;
  uint32_t m_configuration = 0;
  // Buffered program.
  bool m_bufferOpen = false;
  bool m_countNext = false;
  uint32_t m_bufferAddress = 0;
  std::vector<std::pair<uint32_t, uint16_t>> m_buffer;
  int m_failErases = 0;
  uint16_t m_eraseFailure = 0;
  int m_failPrograms = 0;
  uint16_t m_programFailure = 0;
  bool m_neverReady = false;
  bool m_controllerBusy = false;
};

}  // namespace veva
