/*
 * Programs and checks a board's flash through three BAR 0 registers, and can mirror every register
 * access as a csh line in a transcript. Every access goes through WriteRegister or ReadRegister,
 * and both first wait for the controller. Program and Validate each load an MCS image and call
 * Init, which sizes the job in 1 KiB regions grouped into blocks. They then walk the regions in
 * order. Program opens each block (unlock and erase), writes each region with retries and closes
 * the block after its last region. Validate reads every word back. Both share m_stop, the block
 * counter and address, m_regionsWritten and the progress bar. Reset sets synchronous reads again
 * for the running card.
 */
#include "veva/flash/flash_programmer.h"

#include <boost/timer/progress_display.hpp>
#include <cstdio>
#include <iostream>

#include "veva/public/veva_board.h"
#include "veva/public/veva_error.h"
#include "veva/flash/veva_mcs_reader.h"
#include "veva/core/veva_time.h"

namespace veva {

namespace {

// kData carries data words in and out, kOperation takes operation words and reports the
// controller's busy bits, and kFlashWord takes command words for the flash.
constexpr unsigned kData = 0xC000;
constexpr unsigned kOperation = 0xC008;
constexpr unsigned kFlashWord = 0xC00C;
// WaitForReady counts the controller as busy only while both of these bits are set.
constexpr uint32_t kControllerBusy = 0xC0000000u;

// Operation words (the word address is OR-ed in; commands in the low byte).
constexpr uint32_t kOpCommand = 0x44000000u;
constexpr uint32_t kOpReadWord = 0x48000000u;
constexpr uint32_t kOpReadImageWord = 0x58000000u;
constexpr uint32_t kOpLoadAddress = 0x60000000u;
constexpr uint32_t kCmdReadStatus = 0x70;
constexpr uint32_t kCmdClearStatus = 0x50;
constexpr uint32_t kCmdErase = 0x20;
constexpr uint32_t kCmdSetup = 0x60;
constexpr uint32_t kCmdConfirm = 0xD0;
constexpr uint32_t kCmdLock = 0x01;
constexpr uint32_t kCmdReadConfiguration = 0x03;
constexpr uint32_t kCmdReadArray = 0xFF;
constexpr uint32_t kCmdBufferedProgram = 0xE9;
// Written as the count word right after kCmdBufferedProgram in WriteProgramRegion.
constexpr uint32_t kBufferWordsMinusOne = 0x1FF;
// Read configuration values: asynchronous reads while programming,
// synchronous ones for the running card.
constexpr uint32_t kAsynchronousReads = 0xBFCF;
constexpr uint32_t kSynchronousReads = 0x3FCF;

// CheckStatus polls for this status bit; the two error masks choose which other bits make it
// report a failure.
constexpr uint32_t kReady = 0x80;
constexpr uint16_t kEraseErrors = 0x3A;
constexpr uint16_t kProgramErrors = 0x33A;
// Number of erase attempts per block and write attempts per region before the run aborts.
constexpr int kAttempts = 10;
// Region i starts at flash word address i * 512, and its data word k goes to that address + 2k.
// Validate starts a new block at each multiple of kBlockFlashWords.
constexpr uint32_t kRegionFlashWords = 512;
constexpr uint32_t kBlockFlashWords = 0x20000;
constexpr uint32_t kBlockAddressMask = 0x3FF0000;
// One region is 1 KiB of image, so the image length must be a multiple of 1024.
constexpr uint64_t DMA_VARDEX_1KB = 1024;

// A block erase takes seconds at worst; the controller's own busy state
// only a bus cycle. The flash is asked again every millisecond.
constexpr uint64_t kControllerBudgetMs = 1000;
constexpr uint64_t kFlashBudgetMs = 10000;
constexpr uint64_t kControllerPauseUs = 10;
constexpr uint64_t kFlashPauseUs = 1000;

// Uppercase hex, zero-padded to at least `digits` digits; with 1 there is no padding.
std::string Hex(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

}  // namespace

// Passing kUnlimitedBlocks as the block count programs the whole image.
FlashProgrammer::FlashProgrammer(Board* board, int blockCount, bool verbose)
    : m_board(board), m_blockCount(blockCount), m_unlimitedBlocks(blockCount == kUnlimitedBlocks), m_verbose(verbose) {}

FlashProgrammer::~FlashProgrammer() = default;

// Truncates an existing file; Script writes nothing unless this open succeeded.
bool FlashProgrammer::OpenTranscript(const std::string& path) {
  m_script.open(path, std::ios::out | std::ios::trunc);
  m_scriptEnabled = m_script.is_open();
  return m_scriptEnabled;
}

void FlashProgrammer::Script(const std::string& line) {
  if (m_scriptEnabled) m_script << line << '\n';
}

// Opens a csh loop that a later "end" closes. CheckStatus sets x from the data register on each
// pass, so the loop repeats until x reads 00000080.
void FlashProgrammer::ScriptLoopStart() {
  Script("set x = \"00000000\"");
  Script("while ($x != \"00000080\")");
}

void FlashProgrammer::Init(const McsReader& image) {
  const uint64_t length = image.Length();
  // Clearing the low ten bits must leave the length unchanged: 3072 passes as 3 regions, 3000
  // fails.
  VEVA_CHECK(Site::kFlashNotAligned, (length & ~(DMA_VARDEX_1KB - 1)) == length,
             "MCS buffer not aligned on 1K boundary");
  const uint64_t imageRegions = length / DMA_VARDEX_1KB;
  // The block count rounds up, so a final partial block still counts as one block.
  if (m_unlimitedBlocks) {
    m_numRegions = imageRegions;
    m_numBlocks = (m_numRegions + kRegionsPerBlock - 1) / kRegionsPerBlock;
    return;
  }
  // Regions past the image's end have no data to program or compare.
  if (m_blockCount < 0 || static_cast<uint64_t>(m_blockCount) * kRegionsPerBlock > imageRegions) {
    veva_fail(Site::kFlashBlockCount, "Block count ", m_blockCount, " goes past the image's ", imageRegions,
              " region(s)");
  }
  m_numBlocks = static_cast<uint64_t>(m_blockCount);
  m_numRegions = m_numBlocks * kRegionsPerBlock;
}

void FlashProgrammer::WaitForReady() {
  // Deadline in microseconds; the register is polled every 10 µs and the wait fails with
  // kFlashBusy after 1000 ms.
  const uint64_t deadline = LayerNowUs() + kControllerBudgetMs * 1000;
  while ((m_board->PciBarRead(kOperation, 0) & kControllerBusy) == kControllerBusy) {
    if (LayerNowUs() > deadline) {
      veva_fail(Site::kFlashBusy, "Flash controller still busy after ", kControllerBudgetMs, " ms");
    }
    LayerSleepUs(kControllerPauseUs);
  }
}

uint32_t FlashProgrammer::ReadRegister(uint64_t offset) {
  WaitForReady();
  const uint32_t value = m_board->PciBarRead(static_cast<unsigned>(offset), 0);
  Script("vardex_info -r 0x" + Hex(static_cast<uint32_t>(offset), 4));
  return value;
}

void FlashProgrammer::WriteRegister(uint64_t offset, uint32_t value) {
  WaitForReady();
  m_board->PciBarWrite(static_cast<unsigned>(offset), value, 0);
  Script("vardex_info -w 0x" + Hex(value, 8) + " -r 0x" + Hex(static_cast<uint32_t>(offset), 1));
}

// Loads the configuration value through the load-address operation, then sends the setup and
// read-configuration commands on the flash word register.
void FlashProgrammer::ReadConfiguration(uint32_t configuration) {
  WriteRegister(kOperation, kOpLoadAddress | configuration);
  WriteRegister(kFlashWord, kOpCommand | kCmdSetup);
  WriteRegister(kFlashWord, kOpCommand | kCmdReadConfiguration);
}

// Each pass sends read-status, reads the word and fetches it from kData, stopping on the ready bit
// or failing after 10 s. After the status is cleared, the whole status is returned only if a
// masked bit is set, so 0 means success. For example, 0xA0 with kEraseErrors gives 0xA0 & 0x3A =
// 0x20, which is non-zero, so 0xA0 is returned.
uint32_t FlashProgrammer::CheckStatus(uint64_t address, uint16_t errorMask) {
  const auto a = static_cast<uint32_t>(address);
  const uint64_t deadline = LayerNowUs() + kFlashBudgetMs * 1000;
  uint32_t status = 0;
  for (;;) {
    WriteRegister(kOperation, kOpCommand | a | kCmdReadStatus);
    WriteRegister(kOperation, kOpReadWord | a);
    status = ReadRegister(kData);
    Script("set x = `vardex_info -r 0xC000 | sed -e \"s/.* //\" `");
    if ((status & kReady) != 0) break;
    if (LayerNowUs() > deadline) {
      veva_fail(Site::kFlashStatusTimeout, "Flash at word address 0x", Hex(a, 8), " not ready after ", kFlashBudgetMs,
                " ms");
    }
    LayerSleepUs(kFlashPauseUs);
  }
  WriteRegister(kOperation, kOpCommand | a | kCmdClearStatus);
  return (status & errorMask) != 0 ? status : 0;
}

// Acts on m_blockAddress, which EraseAndUnlockBlock sets.
uint32_t FlashProgrammer::EraseBlock() {
  WriteRegister(kOperation, kOpCommand | m_blockAddress | kCmdErase);
  WriteRegister(kOperation, kOpCommand | m_blockAddress | kCmdConfirm);
  Script("sleep 0.1");
  return CheckStatus(m_blockAddress, kEraseErrors);
}

bool FlashProgrammer::EraseAndUnlockBlock(uint64_t address) {
  m_blockAddress = static_cast<uint32_t>(address);
  // In limited mode, once the count passes m_numBlocks this sets m_stop and reports success, so
  // Program ends without an error.
  m_blockIndex += 1;
  if (!m_unlimitedBlocks && m_blockIndex > static_cast<int64_t>(m_numBlocks)) {
    m_stop = true;
    return true;
  }
  Script("echo Open Block " + std::to_string(m_blockIndex));
  ScriptLoopStart();
  Script("echo Unlock, Erase, check status and clear status, re-unlock");
  // The setup/confirm pair is sent before the erase and again after a successful erase; the
  // transcript calls this unlock and re-unlock.
  WriteRegister(kOperation, kOpCommand | m_blockAddress | kCmdSetup);
  WriteRegister(kOperation, kOpCommand | m_blockAddress | kCmdConfirm);
  bool erased = false;
  // A non-zero status means erase error bits were set. The warning goes to standard error and the
  // bar is redrawn because the warning broke its line.
  for (int attempt = 0; attempt < kAttempts && !erased; ++attempt) {
    const uint32_t status = EraseBlock();
    if (status == 0) {
      erased = true;
      break;
    }
    std::cerr << "\nWARNING: A problem occurred while erasing block 0x" << Hex(m_blockAddress, 8)
              << "  status register is 0x" << Hex(status, 4) << "\n"
              << "         Retrying erase\n"
              << std::flush;
    RedrawProgressBar();
  }
  if (!erased) {
    std::cout << "\nFATAL: Could not erase block - aborting\n" << std::flush;
    return false;
  }
  WriteRegister(kOperation, kOpCommand | m_blockAddress | kCmdSetup);
  WriteRegister(kOperation, kOpCommand | m_blockAddress | kCmdConfirm);
  Script("end");
  Script("");
  return true;
}

// Buffered program sequence: load the region address, send the command and the count word, then
// each data word at a + 2k. After that comes confirm, and the status is checked against
// kProgramErrors.
uint32_t FlashProgrammer::WriteProgramRegion(uint64_t address, const uint32_t* words) {
  const auto a = static_cast<uint32_t>(address);
  ScriptLoopStart();
  Script("echo Open Programming Region " + std::to_string(m_regionsWritten));
  WriteRegister(kOperation, kOpLoadAddress | a);
  WriteRegister(kFlashWord, kCmdBufferedProgram);
  WriteRegister(kFlashWord, kBufferWordsMinusOne);
  Script("");
  for (uint32_t k = 0; k < kRegionWords; ++k) {
    WriteRegister(kOperation, kOpLoadAddress | (a + 2 * k));
    WriteRegister(kData, words[k]);
  }
  Script("echo Close Programming Region " + std::to_string(m_regionsWritten));
  WriteRegister(kOperation, kOpCommand | a | kCmdConfirm);
  Script("sleep 0.1");
  const uint32_t status = CheckStatus(a, kProgramErrors);
  Script("end");
  m_regionsWritten += 1;
  return status;
}

void FlashProgrammer::NewProgressBar() {
  m_progress = std::make_unique<boost::timer::progress_display>(m_numRegions, std::cout);
}

// Restarts the bar at zero and advances it by m_regionsWritten to restore the position after
// warning text.
void FlashProgrammer::RedrawProgressBar() {
  if (!m_progress) return;
  m_progress->restart(m_numRegions);
  *m_progress += m_regionsWritten;
}

bool FlashProgrammer::Program(const std::string& mcsPath) {
  const McsReader image(mcsPath);
  Init(image);
  if (m_verbose) {
    std::cout << "Programming " << m_numBlocks << " block(s) (" << m_numRegions << " regions) in flash memory\n"
              << std::flush;
  }
  NewProgressBar();
  Script("#!/bin/csh -f");
  Script("echo Allow Asynchronous read of partition");
  ReadConfiguration(kAsynchronousReads);
  for (uint64_t i = 0; i < m_numRegions; ++i) {
    if (m_stop) return true;
    const uint64_t address = i * kRegionFlashWords;
    // The first region of each block opens that block before any data is written to it.
    if (i % kRegionsPerBlock == 0 && !EraseAndUnlockBlock(address)) {
      std::cout << "FATAL: Could not erase block - aborting\n" << std::flush;
      m_stop = true;
      return false;
    }
    // EraseAndUnlockBlock may have set m_stop when the block limit was passed.
    if (m_stop) return true;
    // The image's words for region i start at i * kRegionWords.
    const uint32_t* words = image.Data() + i * kRegionWords;
    bool written = false;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      const uint32_t status = WriteProgramRegion(address, words);
      if (status == 0) {
        written = true;
        break;
      }
      std::cout << "\nWARNING: A problem occurred while programming region 0x" << Hex(static_cast<uint32_t>(address), 8)
                << " status register is 0x" << Hex(status, 4) << "\n"
                << "         Retrying write program region\n"
                << std::flush;
      RedrawProgressBar();
    }
    if (!written) {
      std::cout << "FATAL: Could not write program region - aborting\n" << std::flush;
      m_stop = true;
      return false;
    }
    // A block closes after its last region, or after the image's final region when the last block
    // is partial.
    if (i % kRegionsPerBlock == kRegionsPerBlock - 1 || i == m_numRegions - 1) {
      Script("echo Close Block " + std::to_string(m_blockIndex));
      WriteRegister(kOperation, kOpCommand | m_blockAddress | kCmdSetup);
      WriteRegister(kOperation, kOpCommand | m_blockAddress | kCmdLock);
    }
    ++*m_progress;
  }
  return true;
}

bool FlashProgrammer::Validate(const std::string& mcsPath) {
  const McsReader image(mcsPath);
  Init(image);
  Script("");
  Script("");
  Script("# Validating flash");
  Script("echo Allow Asynchronous read of partition");
  ReadConfiguration(kAsynchronousReads);
  // Restarts the block count from zero, since Program may already have advanced it.
  m_blockIndex = 0;
  if (m_verbose) std::cout << "Number of regions to validate: " << m_numRegions << "\n" << std::flush;
  NewProgressBar();
  bool same = true;
  for (uint64_t i = 0; i < m_numRegions; ++i) {
    const auto address = static_cast<uint32_t>(i * kRegionFlashWords);
    if (!m_stop) {
      // At each block start, read-array is sent with the block's address bits.
      if (address % kBlockFlashWords == 0) {
        m_blockIndex += 1;
        m_blockAddress = address;
        Script("echo Setup read for block " + std::to_string(m_blockIndex));
        WriteRegister(kOperation, kOpCommand | kCmdReadArray | (address & kBlockAddressMask));
      }
      Script("echo Read Data for Programming Region " + std::to_string(i));
      const uint32_t* words = image.Data() + i * kRegionWords;
      // After a mismatch, m_stop ends this loop and skips the remaining regions, but the bar still
      // advances to its end.
      for (uint32_t k = 0; k < kRegionWords && !m_stop; ++k) {
        WriteRegister(kOperation, kOpReadImageWord | (address + 2 * k));
        const uint32_t value = ReadRegister(kData);
        if (value == words[k]) continue;
        std::cout << "ERROR: Validation failed in programming region " << i << ", word " << k << "\n"
                  << "       Expected: " << Hex(words[k], 1) << "\n"
                  << "       Got     : " << Hex(value, 1) << "\n"
                  << "\n"
                  << "Reexecute this program and try again\n"
                  << std::flush;
        m_stop = true;
        same = false;
      }
    }
    ++*m_progress;
  }
  // Also false when m_stop was already set, for example by an earlier failed Program on this
  // object.
  return same && !m_stop;
}

// Sets synchronous reads again so the card can run from flash after programming or validation.
void FlashProgrammer::Reset() {
  Script("");
  Script("echo Allow synchronous read of partition");
  ReadConfiguration(kSynchronousReads);
}

}  // namespace veva
