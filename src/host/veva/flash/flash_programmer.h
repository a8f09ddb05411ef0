// veva::FlashProgrammer: writes an FPGA configuration image, read from an
// MCS file, into a card's parallel-NOR configuration flash through the flash
// controller's registers in BAR 0 (0xC000 data, 0xC008 operation and status,
// 0xC00C flash word), and reads it back for comparison. It uses only the
// board's PciBarRead / PciBarWrite, so any board family with that
// controller can use it.
//
// Geometry: the flash is addressed in 16-bit words; a region is 1 KiB of
// image (512 flash words), a block 256 regions (256 KiB). Each block is
// unlocked and erased before its first region is programmed and locked
// after its last. Erase and program failures are retried ten times in all.
//
// Optionally every register access is also written, as a line of a C-shell
// script for the register tool, to a transcript (OpenTranscript), so the
// same sequence can be replayed. Progress bars, INFO and ERROR lines go to
// standard output, erase warnings to standard error.
//
// Every wait has a time budget: the controller's busy state 1 s, the
// flash's ready bit 10 s (a block erase); running out fails the layer's way
// (VevaException). Waits pause and measure through the layer's time
// (veva_time.h).
//
// Calling order: construct, then Program and Validate, and Reset before the
// programmer is discarded. The stop flag, set by a fatal failure, a
// mismatch or the block limit, is never cleared. One thread at a time; the
// caller holds the board's FPGA lock.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

namespace boost {
namespace timer {
class progress_display;
}  // namespace timer
}  // namespace boost

namespace veva {

class Board;
class McsReader;

class FlashProgrammer {
 public:
  static constexpr int kUnlimitedBlocks = -1;
  static constexpr uint32_t kRegionWords = 256;    // 32-bit image words per region
  static constexpr uint64_t kRegionsPerBlock = 256;

  // blockCount: blocks of 256 KiB to program and validate, or -1 for as
  // many as the image needs.
  FlashProgrammer(Board* board, int blockCount, bool verbose);
  ~FlashProgrammer();
  FlashProgrammer(const FlashProgrammer&) = delete;
  FlashProgrammer& operator=(const FlashProgrammer&) = delete;

  // Starts the transcript in a new or truncated file; false when it cannot
  // be opened.
  [[nodiscard]] bool OpenTranscript(const std::string& path);

  // Sets the region and block counts of the image. Fails on an image that
  // is not whole regions and on a block count past the image's end.
  void Init(const McsReader& image);
  // True when done (also at the block limit), false after a fatal failure.
  [[nodiscard]] bool Program(const std::string& mcsPath);
  // True when every word read back equals the image, false at the first
  // mismatch (reported with its region, word and both values).
  [[nodiscard]] bool Validate(const std::string& mcsPath);
  // Puts the flash back into synchronous reads.
  void Reset();

  [[nodiscard]] uint64_t NumBlocks() const { return m_numBlocks; }
  [[nodiscard]] uint64_t NumRegions() const { return m_numRegions; }

  // Register access and flash steps (word addresses).
  [[nodiscard]] uint32_t ReadRegister(uint64_t offset);
  void WriteRegister(uint64_t offset, uint32_t value);
  void WaitForReady();
  [[nodiscard]] uint32_t CheckStatus(uint64_t address, uint16_t errorMask);
  [[nodiscard]] uint32_t EraseBlock();
  [[nodiscard]] bool EraseAndUnlockBlock(uint64_t address);
  [[nodiscard]] uint32_t WriteProgramRegion(uint64_t address, const uint32_t* words);

 private:
  void Script(const std::string& line);
  void ScriptLoopStart();
  void ReadConfiguration(uint32_t configuration);
  void NewProgressBar();
  void RedrawProgressBar();

  Board* m_board;
  int m_blockCount;
  uint64_t m_numBlocks = 0;
  uint64_t m_numRegions = 0;
  uint32_t m_blockAddress = 0;
  int64_t m_blockIndex = -1;
  uint64_t m_regionsWritten = 0;
  bool m_scriptEnabled = false;
  std::ofstream m_script;
  std::unique_ptr<boost::timer::progress_display> m_progress;
  bool m_unlimitedBlocks;
  bool m_stop = false;
  bool m_verbose;
};

}  // namespace veva
