/*
 * Simulates a SPI NOR flash one clocked byte at a time. Select starts a command, each Transfer
 * appends the incoming byte and returns the reply for that position, and Deselect logs the opcode
 * and runs Execute, which applies register writes, erases and programs. Contents live in a sparse
 * map of 4 KiB blocks, shared by ByteAt, StoredBlock and EraseRange; an absent block reads as
 * 0xFF. A program or erase starts a busy count that each status byte uses up, and until it reaches
 * zero only status reads answer. Load and Contents reach the storage directly, without the bus.
 */
#include "veva/sim_board/sim_spi_nor.h"

#include <algorithm>

namespace veva {

namespace {

constexpr uint8_t kErased = 0xFF;
constexpr uint8_t kIdle = 0xFF;
// Opcodes.
constexpr uint8_t kReadStatus = 0x05;
constexpr uint8_t kReadFlagStatus = 0x70;
constexpr uint8_t kWriteEnable = 0x06;
constexpr uint8_t kWriteDisable = 0x04;
constexpr uint8_t kReadId = 0x9F;
constexpr uint8_t kWriteExtendedAddress = 0xC5;
constexpr uint8_t kReadExtendedAddress = 0xC8;
constexpr uint8_t kReadNonVolatileConfig = 0xB5;
constexpr uint8_t kReadVolatileConfig = 0x85;
constexpr uint8_t kReadEnhancedVolatileConfig = 0x65;
constexpr uint8_t kSubsectorErase = 0x20;
constexpr uint8_t kBulkErase = 0xC7;
constexpr uint8_t kPageProgram = 0x02;
constexpr uint8_t kQuadPageProgram = 0x32;
constexpr uint8_t kRead = 0x03;
constexpr uint8_t kFastRead = 0x0B;
constexpr uint8_t kQuadOutputRead = 0x6B;
// Factory values of the configuration registers (all defaults).
constexpr uint16_t kNonVolatileConfig = 0xFFFF;
constexpr uint8_t kVolatileConfig = 0xFB;
constexpr uint8_t kEnhancedVolatileConfig = 0xDF;
// Opcode plus three address bytes.
constexpr size_t kAddressEnd = 4;
constexpr uint8_t kMicronMemoryType = 0xBA;
constexpr uint8_t kExtendedIdLength = 0x10;

}  // namespace

SimSpiNor::SimSpiNor() : m_id{kMicron, kMicronMemoryType, kCapacity128MiB, kExtendedIdLength} {}

void SimSpiNor::SetId(uint8_t manufacturer, uint8_t memoryType, uint8_t capacity) {
  m_id = {manufacturer, memoryType, capacity, kExtendedIdLength};
}

void SimSpiNor::Select() {
  // A second Select while already selected keeps the partly clocked command instead of restarting
  // it.
  if (m_selected) return;
  m_selected = true;
  m_command.clear();
}

uint8_t SimSpiNor::Status() {
  // Each status byte sent while busy uses up one busy poll. With the default of one poll, the
  // first status byte after a program shows write in progress and the second shows it clear. A
  // stuck-busy fault keeps Busy true even once the count is zero.
  uint8_t value = m_writeEnabled ? kWriteEnabled : 0;
  if (Busy()) {
    value |= kWriteInProgress;
    if (m_busyLeft > 0) --m_busyLeft;
  }
  return value;
}

uint64_t SimSpiNor::CommandAddress() const {
  // The caller must have checked that the command holds the opcode and three address bytes. The
  // bank supplies bits 24-31 and the modulo wraps, so bank 8 with address 0 lands on byte 0.
  const uint64_t low = (uint64_t{m_command[1]} << 16) | (uint64_t{m_command[2]} << 8) | m_command[3];
  return ((uint64_t{m_bank} << 24) | low) % kBytes;
}

uint8_t SimSpiNor::ByteAt(uint64_t address) const {
  address %= kBytes;
  const auto it = m_blocks.find(address / kBlockBytes);
  return it == m_blocks.end() ? kErased : (*it->second)[address % kBlockBytes];
}

uint8_t SimSpiNor::Transfer(uint8_t in) {
  if (!m_selected) return kIdle;
  m_command.push_back(in);
  // Index 0 is the opcode byte itself, and the device drives idle while it is clocked in.
  const size_t index = m_command.size() - 1;  // of the byte just clocked
  if (index == 0) return kIdle;
  const uint8_t opcode = m_command[0];
  // While a write is in progress only the status reads answer.
  if (opcode == kReadStatus) return Status();
  if (opcode == kReadFlagStatus) {
    // The ready bit is taken before Status runs, and Status is called only so that this poll also
    // uses up a busy poll.
    const uint8_t value = static_cast<uint8_t>((Busy() ? 0 : kFlagReady) | m_flags);
    (void)Status();
    return value;
  }
  if (Busy()) return kIdle;
  switch (opcode) {
    case kReadId:
      // Indices 1 to 4 return the four id bytes; any later byte reads as zero.
      return index <= m_id.size() ? m_id[index - 1] : 0;
    case kReadExtendedAddress:
      return m_bank;
    case kReadNonVolatileConfig:
      // The 16-bit register is sent low byte first, and every byte after the first repeats the
      // high byte.
      return static_cast<uint8_t>(index == 1 ? kNonVolatileConfig & 0xFF : kNonVolatileConfig >> 8);
    case kReadVolatileConfig:
      return kVolatileConfig;
    case kReadEnhancedVolatileConfig:
      return kEnhancedVolatileConfig;
    case kRead:
    case kFastRead:
    case kQuadOutputRead: {
      // Fast read: opcode at index 0, address at 1-3, dummy byte at 4, so the first data byte is
      // at index 5. ByteAt wraps reads that run past the end.
      const size_t dummy = opcode == kRead ? 0 : opcode == kFastRead ? 1 : 4;
      if (index < kAddressEnd + dummy) return kIdle;
      return ByteAt(CommandAddress() + (index - kAddressEnd - dummy));
    }
    default:
      return kIdle;
  }
}

void SimSpiNor::Deselect() {
  if (!m_selected) return;
  m_selected = false;
  // A select and deselect with no bytes in between logs nothing and executes nothing.
  if (!m_command.empty()) {
    m_opcodes.push_back(m_command[0]);
    Execute();
  }
  m_command.clear();
}

void SimSpiNor::Execute() {
  const uint8_t opcode = m_command[0];
  // This comes before the Busy check so that the error bits clear even during a write.
  if (opcode == kReadFlagStatus) {
    // Reading the flag status clears its error bits.
    m_flags = 0;
    return;
  }
  // While busy, every other command is dropped, write enable included.
  if (Busy()) return;
  switch (opcode) {
    case kWriteEnable:
      m_writeEnabled = true;
      return;
    case kWriteDisable:
      m_writeEnabled = false;
      return;
    case kWriteExtendedAddress:
      if (!m_writeEnabled || m_command.size() < 2) return;
      m_bank = m_command[1];
      m_writeEnabled = false;
      return;
    case kSubsectorErase:
    case kBulkErase: {
      // Bulk erase needs only its opcode; subsector erase also needs its three address bytes.
      if (!m_writeEnabled || (opcode == kSubsectorErase && m_command.size() < kAddressEnd)) return;
      m_writeEnabled = false;
      StartBusy();
      // An injected failure still clears write enable and starts busy, but leaves the contents
      // untouched.
      if (m_failErase) {
        m_failErase = false;
        m_flags |= kFlagEraseFailed;
        return;
      }
      if (opcode == kBulkErase) {
        m_blocks.clear();
      } else {
        // Rounds down to the 4 KiB boundary: address 0x1234 drops block 1, which covers
        // 0x1000-0x1FFF.
        EraseRange(CommandAddress() / kBlockBytes * kBlockBytes, kBlockBytes);
      }
      return;
    }
    case kPageProgram:
    case kQuadPageProgram: {
      if (!m_writeEnabled || m_command.size() < kAddressEnd) return;
      m_writeEnabled = false;
      StartBusy();
      if (m_failProgram) {
        m_failProgram = false;
        m_flags |= kFlagProgramFailed;
        return;
      }
      Program(CommandAddress(), std::vector<uint8_t>(m_command.begin() + kAddressEnd, m_command.end()));
      return;
    }
    default:
      return;
  }
}

void SimSpiNor::Program(uint64_t address, const std::vector<uint8_t>& data) {
  const uint64_t page = address / kPageBytes * kPageBytes;
  // Only the last page's worth of bytes lands, wrapping within the page.
  const size_t skip = data.size() > kPageBytes ? data.size() - kPageBytes : 0;
  for (size_t i = skip; i < data.size(); ++i) {
    const uint64_t at = page + (address - page + (i - skip)) % kPageBytes;
    // Skipping 0xFF changes nothing under the AND, and it avoids allocating a block for it.
    if (data[i] == kErased) continue;
    StoredBlock(at)[at % kBlockBytes] &= data[i];
  }
}

SimSpiNor::Block& SimSpiNor::StoredBlock(uint64_t address) {
  // operator[] inserts an empty pointer for a new index, which is then filled with an erased
  // block.
  std::unique_ptr<Block>& block = m_blocks[address / kBlockBytes];
  if (!block) {
    block = std::make_unique<Block>();
    block->fill(kErased);
  }
  return *block;
}

void SimSpiNor::EraseRange(uint64_t address, uint64_t length) {
  // Drops whole blocks, from the one holding the address up to, but not including, the block
  // holding address + length.
  for (uint64_t b = address / kBlockBytes; b < (address + length) / kBlockBytes; ++b) m_blocks.erase(b);
}

void SimSpiNor::Load(uint64_t address, const std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint64_t at = (address + i) % kBytes;
    // Unlike Program, this overwrites each byte and allocates blocks even for 0xFF data.
    StoredBlock(at)[at % kBlockBytes] = bytes[i];
  }
}

std::vector<uint8_t> SimSpiNor::Contents(uint64_t address, size_t length) const {
  std::vector<uint8_t> out(length);
  // Reading through ByteAt wraps addresses and allocates nothing.
  for (size_t i = 0; i < length; ++i) out[i] = ByteAt(address + i);
  return out;
}

}  // namespace veva
