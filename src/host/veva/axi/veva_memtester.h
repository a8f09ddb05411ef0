// veva::MemTester: the card-memory test of any board with embedded memory,
// run by the test engines of the card's memory controllers.
//
// Typical use: construct, chain the settings (WithAddressBits is the one
// that must be given: 29 to 32), then Run(board) while holding the board's
// FPGA lock. Run resets the engines, makes the single runs (or the
// continuous test) over the selected controllers and patterns, prints a
// summary and ends with the board's engine reset (ConfigReset(7)), also
// when tests failed. It answers 0 when every test passed, -1 otherwise;
// failed tests add up over the runs of one tester.
//
// Registers: test-engine register R of controller b is the indirect address
// (b << 24) | 0x20200000 | (R & 0xFFFFF), read and written with the board's
// indirect access without the FPGA lock; the controller count is BAR 0
// register 0x800C.
//
// Failures:
//  - wrong settings (address bits, controller range), no board or a board
//    without embedded memory: the layer's assertion failures (VevaException,
//    unit "src/host/veva/veva_axi/veva_memtester"), raised before anything
//    is printed or written;
//  - a test that goes wrong (engine reset that does not clear, an error in
//    the status register, a run that never ends): MemTestFailure. Run
//    catches it, like every std::exception raised once the tests started,
//    counts it as one failed test and ends the tests there.
// An error in the status register dumps the controller's error FIFO first,
// on standard output and into "fifo_dump.txt" in the dump folder (given by
// WithDumpFolder, else the run log's folder; never the current directory).
// The file is opened without following a link planted in its place.
//
// Output goes to standard output. Every pause is the layer's sleep (one
// second per poll of a run, at most 20 polls). One tester serves one
// thread; it takes no lock.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace veva {

class Board;

// A memory test that went wrong; what() is the reason.
class MemTestFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class MemTester {
 public:
  static constexpr int MIN_ADDR_BITS = 29;
  static constexpr int MAX_ADDR_BITS = 32;
  static constexpr int MAX_MEMC = 4;
  static constexpr uint32_t kEngineBase = 0x20200000;
  static constexpr uint32_t kRegNumMemc = 0x800C;
  static constexpr const char* kDumpFileName = "fifo_dump.txt";
  // Test-engine registers.
  static constexpr uint32_t kCommand = 0x00;
  static constexpr uint32_t kConfig = 0x04;
  static constexpr uint32_t kStatus = 0x60;
  static constexpr uint32_t kErrorCount = 0x64;
  static constexpr uint32_t kFifoAddressHigh = 0x6C;
  static constexpr uint32_t kFifoAddressLow = 0x70;
  static constexpr uint32_t kFifoLevel = 0xBC;
  static constexpr uint32_t kConfigReset = 0x800;
  static constexpr uint32_t kConfigFifoStep = 0x40000;
  static constexpr uint32_t kCommandStop = 0;
  static constexpr uint32_t kCommandContinuous = 1;
  static constexpr uint32_t kCommandSingle = 2;
  // Register of read-back (expected) data word i of the error FIFO entry.
  [[nodiscard]] static uint32_t FifoReadbackReg(unsigned i) { return i < 9 ? 0x74 + 4 * i : 0x7C + 8 * i; }
  [[nodiscard]] static uint32_t FifoExpectedReg(unsigned i) { return i < 9 ? 0x98 + 4 * i : 0x78 + 8 * i; }

  MemTester& WithAddressBits(int bits);
  MemTester& WithBank(int bank);
  MemTester& WithInv(int inv);
  MemTester& WithAddressPattern(int pattern);
  MemTester& WithDataPattern(int pattern);
  MemTester& WithRunTime(int seconds);
  MemTester& Continuous(bool on);
  MemTester& ReadOnly();
  MemTester& WriteOnly();
  MemTester& ReadWrite();
  // Where the error-FIFO dump goes; empty: the run log's folder.
  MemTester& WithDumpFolder(const std::string& folder);

  [[nodiscard]] static const char* ApatToString(int pattern);
  [[nodiscard]] static const char* DpatToString(int pattern);

  [[nodiscard]] uint32_t MemcRead(uint8_t controller, uint32_t reg);
  void MemcWrite(uint8_t controller, uint32_t reg, uint32_t value);
  void MemcReset();
  void MemcResetCtrl(uint8_t controller);
  void MemcDumpCtrl(uint8_t controller, uint32_t& command, uint32_t& config);
  void MemcDumpStatus(uint8_t controller);
  void MemcCheckStatus(uint8_t controller, int iteration);
  void MemcWaitForDone(uint8_t controller);
  void MemcOneTest(int inv, int apat, int dpat, int controller);
  void MemcTestCont(int inv, int apat, int dpat);
  void MemcDumpFifo(uint8_t controller);
  [[nodiscard]] int Run(Board* board);

  [[nodiscard]] int FailedTests() const { return m_failedTests; }
  // The dump file's path for the current settings.
  [[nodiscard]] std::string DumpPath() const;

 private:
  [[nodiscard]] uint32_t ConfigWord(int inv, int apat, int dpat, bool withAccessBits) const;
  [[nodiscard]] uint32_t ControllerCount();

  Board* m_board = nullptr;
  int m_abits = -1;
  int m_bank = -1;
  int m_inv = -1;
  int m_apat = -1;
  int m_dpat = -1;
  // A continuous test without WithRunTime polls once.
  int m_runTime = 1;
  bool m_continuous = false;
  bool m_readOnly = false;
  bool m_writeOnly = false;
  int m_failedTests = 0;
  std::string m_dumpFolder;
};

}  // namespace veva
