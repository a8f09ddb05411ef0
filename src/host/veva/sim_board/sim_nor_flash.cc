/*
 * Models the parallel-NOR flash behind the controller. Writes to the operation register decode a
 * kind and a word address, and flash commands pass through a set-up/confirm state kept in
 * m_pending. Reads fetch either the status register or array words into the data register. A
 * buffered program collects data words between the 0xE9 command and the confirm. Erase and program
 * happen only on confirm, after injected faults and the block's lock are checked, and Contents
 * lets tests read the array as bytes, low byte first.
 */
#include "veva/sim_board/sim_nor_flash.h"

namespace veva {

namespace {

constexpr uint32_t kDataRegister = 0x0;
constexpr uint32_t kOperationRegister = 0x8;
constexpr uint32_t kWordRegister = 0xC;
constexpr uint32_t kAddressMask = 0x03FFFFFF;
constexpr uint32_t kControllerBusy = 0xC0000000u;
// Operation kinds, bits 26-31 of an operation word.
constexpr uint32_t kOpCommand = 0x44000000u >> 26;
constexpr uint32_t kOpReadWord = 0x48000000u >> 26;
constexpr uint32_t kOpReadImageWord = 0x58000000u >> 26;
constexpr uint32_t kOpLoadAddress = 0x60000000u >> 26;

constexpr uint8_t kCmdReadStatus = 0x70;
constexpr uint8_t kCmdClearStatus = 0x50;
constexpr uint8_t kCmdErase = 0x20;
constexpr uint8_t kCmdSetup = 0x60;
constexpr uint8_t kCmdConfirm = 0xD0;
constexpr uint8_t kCmdLock = 0x01;
constexpr uint8_t kCmdReadConfiguration = 0x03;
constexpr uint8_t kCmdReadArray = 0xFF;
constexpr uint8_t kCmdBufferedProgram = 0xE9;

}  // namespace

// The flash starts erased (every word 0xFFFF) with every block locked; the default 8 blocks give
// 0x100000 words.
SimNorFlash::SimNorFlash(uint32_t blocks) : m_words(size_t{blocks} * kBlockWords, 0xFFFF), m_locked(blocks, true) {}

uint32_t SimNorFlash::Read(uint32_t offset) {
  // Once FailControllerBusy is set, every operation-register read reports busy, and nothing clears
  // it.
  if (offset == kOperationRegister) return m_controllerBusy ? kControllerBusy : 0;
  if (offset == kDataRegister) return m_data;
  return 0;
}

void SimNorFlash::Write(uint32_t offset, uint32_t value) {
  if (offset == kDataRegister) {
    if (!m_bufferOpen) return;
    // Each data write fills the loaded address and the one after it; m_loaded is not advanced
    // here, so consecutive data writes without a new load-address operation record the same two
    // words again.
    m_buffer.emplace_back(m_loaded, static_cast<uint16_t>(value));
    m_buffer.emplace_back(m_loaded + 1, static_cast<uint16_t>(value >> 16));
    return;
  }
  if (offset == kWordRegister) {
    // The first word-register write after 0xE9 is taken as the count and ignored; the buffer's
    // length comes from the data writes alone.
    if (m_countNext) {
      m_countNext = false;   // the word count; the data writes say how many there are
      return;
    }
    if (static_cast<uint8_t>(value) == kCmdBufferedProgram) {
      m_bufferOpen = true;
      m_countNext = true;
      m_bufferAddress = m_loaded;
      m_buffer.clear();
      m_readStatus = true;
      return;
    }
    // Any other value is a flash command at the loaded address, whereas the operation register
    // takes its address from the operation word itself.
    Command(m_loaded, static_cast<uint8_t>(value));
    return;
  }
  if (offset != kOperationRegister) return;
  const uint32_t kind = value >> 26;
  const uint32_t address = value & kAddressMask;
  if (kind == kOpCommand) {
    // The low 8 bits of the operation word carry the command byte, so they are cleared from the
    // address.
    Command(address & ~0xFFu, static_cast<uint8_t>(value));
  } else if (kind == kOpReadWord) {
    m_data = m_readStatus ? Status() : (address < m_words.size() ? m_words[address] : 0xFFFF);
  } else if (kind == kOpReadImageWord) {
    const uint32_t lo = address < m_words.size() ? m_words[address] : 0xFFFF;
    const uint32_t hi = address + 1 < m_words.size() ? m_words[address + 1] : 0xFFFF;
    // The word at the address fills the low half and the next word the high half, e.g. 0x1234 then
    // 0xABCD read as 0xABCD1234; past the array, halves read 0xFFFF.
    m_data = m_readStatus ? Status() : (hi << 16 | lo);
  } else if (kind == kOpLoadAddress) {
    m_loaded = address;
  }
}

void SimNorFlash::Command(uint32_t address, uint8_t command) {
  const uint32_t block = address / kBlockWords;
  // Whatever command comes next consumes the pending set-up, so 0x60, then 0x70, then 0xD0 unlocks
  // nothing.
  const uint8_t pending = m_pending;
  m_pending = 0;
  switch (command) {
    case kCmdReadStatus:
      m_readStatus = true;
      return;
    case kCmdClearStatus:
      m_status = 0;
      return;
    case kCmdReadArray:
      m_readStatus = false;
      return;
    case kCmdErase:
    case kCmdSetup:
      m_pending = command;
      m_readStatus = true;
      return;
    case kCmdConfirm:
      // An open buffer takes precedence: a confirm after 0xE9 programs even when a set-up is
      // pending.
      if (m_bufferOpen) {
        Program();
      } else if (pending == kCmdErase) {
        Erase(block);
      } else if (pending == kCmdSetup && block < m_locked.size()) {
        m_locked[block] = false;
        m_events.push_back("unlock " + std::to_string(block));
      }
      m_readStatus = true;
      return;
    case kCmdLock:
      if (pending == kCmdSetup && block < m_locked.size()) {
        m_locked[block] = true;
        m_events.push_back("lock " + std::to_string(block));
      }
      return;
    case kCmdReadConfiguration:
      // The configuration value travels as the address loaded before.
      if (pending == kCmdSetup) m_configuration = m_loaded;
      return;
    default:
      return;
  }
}

void SimNorFlash::Erase(uint32_t block) {
  m_events.push_back("erase " + std::to_string(block));
  // Injected failures count down first and set the chosen bits even on an unlocked block; the
  // erase event is logged either way.
  if (m_failErases > 0) {
    --m_failErases;
    m_status |= m_eraseFailure;
    return;
  }
  // A block number past the end is treated like a locked block.
  if (block >= m_locked.size() || m_locked[block]) {
    m_status |= kLockedError | kEraseError;
    return;
  }
  // Block 1, for example, covers words 0x20000-0x3FFFF.
  std::fill(m_words.begin() + static_cast<long>(size_t{block} * kBlockWords),
            m_words.begin() + static_cast<long>(size_t{block + 1} * kBlockWords), 0xFFFF);
}

void SimNorFlash::Program() {
  // The buffer closes before any check, so even a failed program needs a new 0xE9 before more data
  // is taken.
  m_bufferOpen = false;
  if (m_failPrograms > 0) {
    --m_failPrograms;
    m_status |= m_programFailure;
    return;
  }
  // Only the block of the start address is checked for its lock; buffered words that run into the
  // next block are written without checking that block.
  const uint32_t block = m_bufferAddress / kBlockWords;
  if (block >= m_locked.size() || m_locked[block]) {
    m_status |= kLockedError | kProgramError;
    return;
  }
  for (const auto& [address, value] : m_buffer) {
    // Programming ANDs, so it only clears bits: 0xFF0F over 0x00FF leaves 0x000F.
    if (address < m_words.size()) m_words[address] &= value;
  }
}

std::vector<uint8_t> SimNorFlash::Contents(uint64_t address, size_t length) const {
  std::vector<uint8_t> out(length, 0xFF);
  for (size_t i = 0; i < length; ++i) {
    const uint64_t byte = address + i;
    const uint64_t word = byte / 2;
    if (word >= m_words.size()) break;
    // Byte address / 2 picks the word and byte % 2 its half, low byte first, so byte 3 is the high
    // byte of word 1; bytes past the end stay 0xFF.
    out[i] = static_cast<uint8_t>(m_words[word] >> (8 * (byte % 2)));
  }
  return out;
}

}  // namespace veva
