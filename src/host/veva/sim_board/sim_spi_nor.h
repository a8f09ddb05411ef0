// veva::SimSpiNor: one SPI-NOR configuration-flash device of the software
// card, driven a byte at a time by the card's Quad SPI core (sim_qspi.h).
//
// A command is the bytes clocked between a select and the following
// deselect; the first is the opcode. The device answers:
//  - 0x9F identification: manufacturer (0x20 by default, or 0xC2), memory
//    type, capacity code (0x21: 128 MiB), one more byte;
//  - 0x05 status register (bit 0 write in progress, bit 1 write enabled),
//    0x70 flag status (bit 7 ready, bit 5 erase failed, bit 4 program
//    failed; reading it clears bits 5 and 4), each repeated while clocked;
//  - 0x06 / 0x04 write enable / disable;
//  - 0xC5 write (needs write enable) and 0xC8 read of the extended address
//    register, the bank that forms address bits 24-31;
//  - 0xB5, 0x85, 0x65 the non-volatile, volatile and enhanced volatile
//    configuration registers (fixed values), 0xE9 accepted without effect;
//  - 0x20 erase of the 4 KiB subsector at the 3-byte address, 0xC7 bulk
//    erase: erased bytes read 0xFF;
//  - 0x02 and 0x32 page program: the data bytes clear bits of the page
//    (programming only turns ones into zeros), wrapping within its 256
//    bytes;
//  - 0x03 read, 0x0B fast read (one dummy byte), 0x6B quad output read (four
//    dummy bytes): data from the address on, as long as it is clocked.
// Program, erase and register writes need write enable, take effect at the
// deselect, clear write enable and keep the write-in-progress bit set for
// the next BusyPolls status bytes. While it is set only the status reads are
// answered. Addresses past the device wrap.
//
// The device is 128 MiB, stored sparsely: only 4 KiB blocks that were
// programmed take memory.
//
// Faults: a write in progress that never clears, the next erase or program
// failing (flag status bit, contents unchanged), and a chosen id.
//
// Not thread-safe: the card's lock serialises every use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace veva {

class SimSpiNor {
 public:
  static constexpr uint64_t kBytes = 128ull << 20;
  static constexpr uint32_t kBlockBytes = 4096;
  static constexpr uint32_t kPageBytes = 256;
  static constexpr uint8_t kMicron = 0x20;
  static constexpr uint8_t kMacronix = 0xC2;
  static constexpr uint8_t kCapacity128MiB = 0x21;
  // Status and flag status bits.
  static constexpr uint8_t kWriteInProgress = 0x01;
  static constexpr uint8_t kWriteEnabled = 0x02;
  static constexpr uint8_t kFlagReady = 0x80;
  static constexpr uint8_t kFlagEraseFailed = 0x20;
  static constexpr uint8_t kFlagProgramFailed = 0x10;

  SimSpiNor();

  // ---- The bus ------------------------------------------------------------------
  void Select();
  [[nodiscard]] uint8_t Transfer(uint8_t in);
  void Deselect();

  // ---- Set-up and faults ------------------------------------------------------------
  void SetId(uint8_t manufacturer, uint8_t memoryType, uint8_t capacity);
  // Status bytes that show write in progress after each program or erase.
  void SetBusyPolls(unsigned polls) { m_busyPolls = polls; }
  void FailStuckBusy() { m_stuckBusy = true; }
  void FailNextErase() { m_failErase = true; }
  void FailNextProgram() { m_failProgram = true; }
  // Stores bytes directly (an image already in the flash).
  void Load(uint64_t address, const std::vector<uint8_t>& bytes);

  // ---- What happened ------------------------------------------------------------
  [[nodiscard]] std::vector<uint8_t> Contents(uint64_t address, size_t length) const;
  [[nodiscard]] uint8_t ExtendedAddress() const { return m_bank; }
  [[nodiscard]] bool WriteEnabled() const { return m_writeEnabled; }
  // Opcodes of every command, in order.
  [[nodiscard]] const std::vector<uint8_t>& Opcodes() const { return m_opcodes; }
  // 4 KiB blocks holding data.
  [[nodiscard]] size_t BlocksStored() const { return m_blocks.size(); }

 private:
  using Block = std::array<uint8_t, kBlockBytes>;
  [[nodiscard]] uint8_t Status();
  [[nodiscard]] uint8_t ByteAt(uint64_t address) const;
  [[nodiscard]] uint64_t CommandAddress() const;
  [[nodiscard]] bool Busy() const { return m_stuckBusy || m_busyLeft > 0; }
  void StartBusy() { m_busyLeft = m_busyPolls; }
  void Execute();
  void Program(uint64_t address, const std::vector<uint8_t>& data);
  void EraseRange(uint64_t address, uint64_t length);
  // The stored block holding `address`, made (erased) when there is none.
  [[nodiscard]] Block& StoredBlock(uint64_t address);

  std::map<uint64_t, std::unique_ptr<Block>> m_blocks;  // block index -> bytes
  std::array<uint8_t, 4> m_id;
  uint8_t m_bank = 0;
  bool m_writeEnabled = false;
  uint8_t m_flags = 0;
  unsigned m_busyPolls = 1;
  unsigned m_busyLeft = 0;
  bool m_stuckBusy = false;
  bool m_failErase = false;
  bool m_failProgram = false;
  // The command being clocked.
  bool m_selected = false;
  std::vector<uint8_t> m_command;
  std::vector<uint8_t> m_opcodes;
};

}  // namespace veva
