/*
 * Runs the card's built-in memory test engines, one per memory controller, through indirect PCI
 * registers and prints its progress on stdout. The With* setters and the access-mode setters each
 * return the tester, so they can be chained before Run. Run checks the settings, resets every
 * controller, and sweeps the chosen inversion, address-pattern and data-pattern values. For each
 * combination it runs either one single test per selected bank or one continuous test across all
 * controllers. An error status dumps the controller's error FIFO to stdout and to a file, and the
 * run ends with a board ConfigReset at level 7.
 */
#include "veva/axi/veva_memtester.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "infra/util/vardex_run_log.h"
#include "veva/public/veva_board.h"
#include "veva/public/veva_error.h"
#include "veva/core/veva_time.h"

namespace veva {

namespace {

constexpr uint32_t kRegisterMask = 0xFFFFF;
constexpr unsigned kControllerShift = 24;
constexpr uint32_t kRegHardwareEnable = 0x8160;
constexpr uint32_t kRegMemoryDigest = 0x8164;
constexpr uint32_t kStatusDone = 1u << 0;
constexpr uint32_t kStatusErrors = (1u << 1) | (1u << 2);
constexpr unsigned kApatShift = 4;
constexpr unsigned kInvShift = 3;
constexpr unsigned kDpatShift = 7;
constexpr unsigned kAbitsShift = 12;
constexpr unsigned kWriteOnlyShift = 2;
constexpr unsigned kReadOnlyShift = 1;
constexpr int kDonePolls = 20;
constexpr uint64_t kPollMs = 1000;
constexpr int kDotEvery = 10;
constexpr unsigned kFinalResetLevel = 7;
constexpr int kApatCount = 2;
constexpr int kDpatCount = 6;
constexpr const char* kApatNames[kApatCount] = {"increm", "random"};
constexpr const char* kDpatNames[kDpatCount] = {"increm",       "walking ones",          "random repeat",
                                                "random non-repeat", "alternating 0s and 1s", "alternating As and 5s"};
constexpr unsigned kBoardTypeU200 = 6;
constexpr unsigned kBoardTypeU250 = 10;
constexpr const char* kMarkStart = "\x1b[091m";
constexpr const char* kMarkEnd = "\x1b[0m";

// The format attribute lets the compiler check the arguments against the printf-style format.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char small[256];
  va_list copy;
  // The first vsnprintf consumes its va_list, so it works on a copy and args stays usable for the
  // second pass.
  va_copy(copy, args);
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  std::string text;
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    text.assign(small, static_cast<size_t>(n));
  } else if (n > 0) {
    // A longer result is written into a buffer with room for the terminating NUL, then trimmed. A
    // 300-character result resizes to 301, then back to 300.
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(n));
  }
  va_end(args);
  return text;
}

void Out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushing makes the progress dots and status lines appear at once.
  std::fflush(stdout);
}

std::string Hex32(uint32_t value) { return Format("%08X", value); }

// The read-back row as the file shows it: every byte that differs from the
// expected row is coloured.
std::string MarkDifferences(const std::string& readback, const std::string& expected) {
  std::string out;
  for (size_t j = 0; j < readback.size(); j += 2) {
    const std::string pair = readback.substr(j, 2);
    // The rows are compared two hex characters, or one byte, at a time.
    if (pair == expected.substr(j, 2)) {
      out += pair;
    } else {
      out += kMarkStart + pair + kMarkEnd;
    }
  }
  return out;
}

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};

}  // namespace

MemTester& MemTester::WithAddressBits(int bits) {
  m_abits = bits;
  return *this;
}
MemTester& MemTester::WithBank(int bank) {
  m_bank = bank;
  return *this;
}
MemTester& MemTester::WithInv(int inv) {
  m_inv = inv;
  return *this;
}
MemTester& MemTester::WithAddressPattern(int pattern) {
  m_apat = pattern;
  return *this;
}
MemTester& MemTester::WithDataPattern(int pattern) {
  m_dpat = pattern;
  return *this;
}
MemTester& MemTester::WithRunTime(int seconds) {
  m_runTime = seconds;
  return *this;
}
MemTester& MemTester::Continuous(bool on) {
  m_continuous = on;
  return *this;
}
MemTester& MemTester::ReadOnly() {
  m_readOnly = true;
  m_writeOnly = false;
  return *this;
}
MemTester& MemTester::WriteOnly() {
  m_readOnly = false;
  m_writeOnly = true;
  return *this;
}
MemTester& MemTester::ReadWrite() {
  m_readOnly = false;
  m_writeOnly = false;
  return *this;
}
MemTester& MemTester::WithDumpFolder(const std::string& folder) {
  m_dumpFolder = folder;
  return *this;
}

const char* MemTester::ApatToString(int pattern) {
  return pattern >= 0 && pattern < kApatCount ? kApatNames[pattern] : "?";
}

const char* MemTester::DpatToString(int pattern) {
  return pattern >= 0 && pattern < kDpatCount ? kDpatNames[pattern] : "?";
}

// ------------------------------------------------------------------ registers

uint32_t MemTester::MemcRead(uint8_t controller, uint32_t reg) {
  VEVA_CHECK(Site::kMemTesterRead, m_board);
  // The controller number goes in bits 24 and up, above the engine base and the register offset.
  // The offset is masked to its low 20 bits.
  return m_board->PciIndirectRead(uint32_t{controller} << kControllerShift | kEngineBase | (reg & kRegisterMask),
                                  false);
}

void MemTester::MemcWrite(uint8_t controller, uint32_t reg, uint32_t value) {
  VEVA_CHECK(Site::kMemTesterWrite, m_board);
  m_board->PciIndirectWrite(uint32_t{controller} << kControllerShift | kEngineBase | (reg & kRegisterMask), value,
                            false);
}

// The controller count is read from a BAR 0 register on every call.
uint32_t MemTester::ControllerCount() { return m_board->PciBarRead(kRegNumMemc, 0); }

uint32_t MemTester::ConfigWord(int inv, int apat, int dpat, bool withAccessBits) const {
  // Example: inv 1, apat 1, dpat 3 and 10 address bits give 0x10 | 0x8 | 0x180 | 0xA000 = 0xA198.
  uint32_t word = static_cast<uint32_t>(apat) << kApatShift | static_cast<uint32_t>(inv) << kInvShift |
                  static_cast<uint32_t>(dpat) << kDpatShift | static_cast<uint32_t>(m_abits) << kAbitsShift;
  // The read-only and write-only bits are added only on request. Continuous tests leave them out
  // and so always read and write.
  if (withAccessBits) {
    word |= static_cast<uint32_t>(m_writeOnly) << kWriteOnlyShift | static_cast<uint32_t>(m_readOnly)
                                                                        << kReadOnlyShift;
  }
  return word;
}

void MemTester::MemcResetCtrl(uint8_t controller) {
  // A controller is reset by stopping its command first and then writing the reset value to its
  // config.
  MemcWrite(controller, kCommand, kCommandStop);
  MemcWrite(controller, kConfig, kConfigReset);
}

void MemTester::MemcDumpCtrl(uint8_t controller, uint32_t& command, uint32_t& config) {
  command = MemcRead(controller, kCommand);
  config = MemcRead(controller, kConfig);
}

void MemTester::MemcDumpStatus(uint8_t controller) {
  Out(Format("  MC %d status from test is %08x", controller, MemcRead(controller, kStatus)));
}

void MemTester::MemcReset() {
  Out("Test: reset control\n");
  // All hardware-enable bits are set and the digest register is cleared before any controller is
  // touched.
  m_board->PciBarWrite(kRegHardwareEnable, 0xFFFFFFFFu, 0);
  m_board->PciBarWrite(kRegMemoryDigest, 0, 0);
  const uint32_t n = ControllerCount();
  for (uint32_t i = 0; i < n; ++i) {
    const auto c = static_cast<uint8_t>(i);
    MemcResetCtrl(c);
    uint32_t c0 = 0;
    uint32_t c1 = 0;
    MemcDumpCtrl(c, c0, c1);
    // After a reset, both control registers must read back 0. If either does not, the run ends
    // with a failure.
    if (c0 != 0 || c1 != 0) {
      Out(Format("Error:   MC %d memory control register 0 is %08x and register 1 is %08x\n", static_cast<int>(i), c0,
                 c1));
      Out(Format("Expected:MC %d memory control register 0 is 0 and register 1 is 0\n", static_cast<int>(i)));
      throw MemTestFailure("MemcReset failed");
    }
  }
  Out("  PASS\n");
}

void MemTester::MemcWaitForDone(uint8_t controller) {
  // The wait is at most 20 polls, 1 second apart, so about 20 seconds in all.
  for (int r = 0; r < kDonePolls; ++r) {
    const uint32_t s = MemcRead(controller, kStatus);
    if ((s & kStatusDone) != 0) {
      // A done status with either error bit set dumps the FIFO and throws. A done status without
      // them returns.
      if ((s & kStatusErrors) == 0) return;
      Out(Format("Error detected in status register 0x60 - status: 0x%08X\n\n", s));
      MemcDumpFifo(controller);
      throw MemTestFailure("memc test failed");
    }
    Out(Format("  mc %d: status in iter %d is 0x%08X - sleeping for 1 second\n", controller, r, s));
    LayerSleepMs(kPollMs);
  }
  Out("ERROR: Last test timed out\n");
  throw MemTestFailure("memc test timeout");
}

void MemTester::MemcCheckStatus(uint8_t controller, int iteration) {
  const uint32_t s = MemcRead(controller, kStatus);
  // The status line is printed only once the done bit is set. The error bits are checked whether
  // or not it is.
  if ((s & kStatusDone) != 0) Out(Format("\n  mc %d: status in iter %d is 0x%08X \n", controller, iteration, s));
  if ((s & kStatusErrors) == 0) return;
  Out(Format("\nError detected in MC %d status register 0x60 - status: 0x%08X\n\n", controller, s));
  MemcDumpFifo(controller);
  throw MemTestFailure("MC check status failed");
}

void MemTester::MemcOneTest(int inv, int apat, int dpat, int controller) {
  const auto c = static_cast<uint8_t>(controller);
  Out(Format("bank=%d, inv=%d, apat=%d(%s), dpat=%d(%s), read_only=%d, write_only=%d\n", controller, inv, apat,
             ApatToString(apat), dpat, DpatToString(dpat), m_readOnly ? 1 : 0, m_writeOnly ? 1 : 0));
  MemcResetCtrl(c);
  MemcWrite(c, kConfig, ConfigWord(inv, apat, dpat, true));
  MemcWrite(c, kCommand, kCommandSingle);
  MemcWaitForDone(c);
  const uint32_t errors = MemcRead(c, kErrorCount);
  // Errors counted by the engine mark the test as failed but do not stop the sweep. Only status
  // errors and timeouts throw.
  if (errors == 0) {
    Out("  PASS\n");
  } else {
    Out(Format("  %d ERRORS\n", static_cast<int>(errors)));
    ++m_failedTests;
  }
}

void MemTester::MemcTestCont(int inv, int apat, int dpat) {
  const uint32_t n = ControllerCount();
  const std::string banks =
      m_bank < 0 ? "0.." + std::to_string(static_cast<int>(n) - 1) : std::to_string(m_bank);
  Out("Running Continuous Test with\nbank=" + banks + ", inv=" + std::to_string(inv) + ", apat=" +
      std::to_string(apat) + "(" + ApatToString(apat) + "), dpat=" + std::to_string(dpat) + "(" +
      DpatToString(dpat) + ")\n");
  for (uint32_t i = 0; i < n; ++i) {
    const auto c = static_cast<uint8_t>(i);
    MemcResetCtrl(c);
    MemcWrite(c, kConfig, ConfigWord(inv, apat, dpat, false));
    MemcWrite(c, kCommand, kCommandContinuous);
  }
  // The loop makes one pass per second of m_runTime, checking every controller's status. A dot is
  // printed on passes 0, 10, 20 and so on.
  for (int r = 0; r < m_runTime; ++r) {
    for (uint32_t i = 0; i < n; ++i) MemcCheckStatus(static_cast<uint8_t>(i), r);
    LayerSleepMs(kPollMs);
    if (r % kDotEvery == 0) Out(".");
  }
  for (uint32_t i = 0; i < n; ++i) {
    // Each controller is stopped and must report done before the test counts as passed.
    MemcWrite(static_cast<uint8_t>(i), kCommand, kCommandStop);
    MemcWaitForDone(static_cast<uint8_t>(i));
  }
  Out("\n  PASS\n");
}

// ------------------------------------------------------------------ error FIFO

std::string MemTester::DumpPath() const {
  // Without a folder setting, the dump goes to the run log directory. A slash is added when the
  // folder lacks one.
  std::string folder = m_dumpFolder.empty() ? VardexRunLog::getLogDir() : m_dumpFolder;
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder + kDumpFileName;
}

void MemTester::MemcDumpFifo(uint8_t controller) {
  const std::string path = DumpPath();
  // Never through a link someone planted where the dump goes, and never a
  // bare name that would land in the current directory.
  const int fd = path.front() == '/' || path.find('/') != std::string::npos
                     ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644)
                     : (errno = ENOENT, -1);
  // A path with no slash never reaches open. errno is set to ENOENT, so the failure message still
  // names a reason.
  if (fd < 0) veva_fail(Site::kMemTesterDumpFile, "Unable to create file ", path, ": ", std::strerror(errno));
  std::unique_ptr<std::FILE, FileCloser> file(::fdopen(fd, "w"));
  if (!file) {
    const int error = errno;
    ::close(fd);
    veva_fail(Site::kMemTesterDumpFile, "Unable to create file ", path, ": ", std::strerror(error));
  }
  auto both = [&](const std::string& text) {
    Out(text);
    std::fputs(text.c_str(), file.get());
  };
  both(Format("FIFO DUMP will also be available at %s\n", path.c_str()));
  const uint32_t type = m_board->GetType();
  // Board types 6 and 10 use the wide layout of 16 words shown as 8 rows of 16 hex characters (128
  // characters). Other boards use 9 words shown as 4 rows of 18 characters (72 characters).
  const bool wide = type == kBoardTypeU200 || type == kBoardTypeU250;
  const unsigned words = wide ? 16 : 9;
  const size_t rowChars = wide ? 16 : 18;
  const unsigned rows = wide ? 8 : 4;
  const char* name = type == kBoardTypeU200 ? "U200" : type == kBoardTypeU250 ? "U250" : "generic";
  both(Format("ERROR COUNT FOR MC %d: %d\n\n", controller, static_cast<int>(MemcRead(controller, kErrorCount))));
  both(Format("DUMPING FIFO FOR MC %d (%s)\n", controller, name));
  both(std::string(23, '=') + "\n");
  const uint32_t entries = MemcRead(controller, kFifoLevel);
  for (uint32_t e = 0; e < entries; ++e) {
    // Writing the step value to config moves the FIFO to its next entry before that entry's
    // registers are read.
    MemcWrite(controller, kConfig, kConfigFifoStep);
    const uint32_t high = MemcRead(controller, kFifoAddressHigh);
    const uint32_t low = MemcRead(controller, kFifoAddressLow);
    std::string readback;
    std::string expected;
    for (unsigned i = 0; i < words; ++i) {
      const std::string rb = Hex32(MemcRead(controller, FifoReadbackReg(i)));
      const std::string ex = Hex32(MemcRead(controller, FifoExpectedReg(i)));
      // Words 0 to 8 are appended and words 9 and above are prepended. For 16 words the string
      // reads w15 to w9, then w0 to w8.
      if (i <= 8) {
        readback += rb;
        expected += ex;
      } else {
        readback = rb + readback;
        expected = ex + expected;
      }
    }
    if (wide) {
      both("                             Readback          Expected\n");
      both("         Byte Lane>   7 6 5 4 3 2 1 0   7 6 5 4 3 2 1 0\n");
    } else {
      both("                       Readback            Expected\n");
      both(" Byte Lane>   8 7 6 5 4 3 2 1 0   8 7 6 5 4 3 2 1 0\n");
    }
    // Rows are printed from k = rows - 1 down to 0. On the wide layout k = 7 is the first 16
    // characters, labelled low + 56, and k = 0 is the last 16, labelled low.
    for (unsigned k = rows; k-- > 0;) {
      const size_t start = readback.size() - (k + 1) * rowChars;
      const std::string rbRow = readback.substr(start, rowChars);
      const std::string exRow = expected.substr(start, rowChars);
      const std::string marked = MarkDifferences(rbRow, exRow);
      if (wide) {
        Out(Format(" 0x%08X%08X  %s  %s\n", high, low + 8 * k, rbRow.c_str(), exRow.c_str()));
        // Only the file gets the marked read-back row. The terminal line shows it plain.
        std::fputs(Format(" 0x%08X%08X  %s  %s\n", high, low + 8 * k, marked.c_str(), exRow.c_str()).c_str(),
                   file.get());
      } else {
        Out(Format(" 0x%08X  %s  %s\n", low + k, rbRow.c_str(), exRow.c_str()));
        std::fputs(Format(" 0x%08X  %s  %s\n", low + k, marked.c_str(), exRow.c_str()).c_str(), file.get());
      }
    }
    both("\n");
  }
}

// ------------------------------------------------------------------ the run

int MemTester::Run(Board* board) {
  m_board = board;
  VEVA_CHECK(Site::kMemTesterNoBoard, m_board, "Invalid null pointer");
  VEVA_CHECK(Site::kMemTesterNoMemory, m_board->HasFeatureEmbeddedMemory(), "Board doesn't have embedded memory");
  const int n = static_cast<int>(ControllerCount());
  // A bank outside 0 to n - 1, including the default negative value, selects every controller.
  const bool oneBank = m_bank >= 0 && m_bank < n;
  const int bank_min = oneBank ? m_bank : 0;
  const int bank_max = oneBank ? m_bank : n - 1;
  // By default a single-test sweep covers inv 0-1, apat 0-1 and dpat 0-5. With 4 controllers that
  // is 2 * 2 * 6 * 4 = 96 tests.
  int invMin = 0, invMax = 1, apatMin = 0, apatMax = 1, dpatMin = 0, dpatMax = kDpatCount - 1;
  const bool invSet = m_inv == 0 || m_inv == 1;
  const bool apatSet = m_apat == 0 || m_apat == 1;
  const bool dpatSet = m_dpat >= 0 && m_dpat < kDpatCount;
  if (m_continuous) {
    // A continuous run tests one combination: the given values, or else inv 0, apat 1 and dpat 3.
    invMin = invMax = invSet ? m_inv : 0;
    apatMin = apatMax = apatSet ? m_apat : 1;
    dpatMin = dpatMax = dpatSet ? m_dpat : 3;
  } else {
    if (invSet) invMin = invMax = m_inv;
    if (apatSet) apatMin = apatMax = m_apat;
    if (dpatSet) dpatMin = dpatMax = m_dpat;
  }
  VEVA_CHECK(Site::kMemTesterAddressBits, m_abits >= MIN_ADDR_BITS and m_abits <= MAX_ADDR_BITS,
             "Invalid address bit count ", m_abits, ", valid range is ", MIN_ADDR_BITS, "..", MAX_ADDR_BITS);
  VEVA_CHECK(Site::kMemTesterBankMin, bank_min >= 0 and bank_min < MAX_MEMC, "Invalid bank selection ", bank_min,
             " valid range is 0..", MAX_MEMC - 1);
  // With no controllers and no bank chosen, bank_max is -1 and the run fails here, before anything
  // is printed.
  VEVA_CHECK(Site::kMemTesterBankMax, bank_max >= 0 and bank_max < MAX_MEMC, "Invalid bank selection ", bank_max,
             " valid range is 0..", MAX_MEMC - 1);
  try {
    const std::string rule(77, '#');
    Out(rule + "\n");
    Out(Format("Memory Core Test with %u DIMMS and %d address bits\n", static_cast<unsigned>(n), m_abits));
    Out(rule + "\n");
    MemcReset();
    for (int inv = invMin; inv <= invMax; ++inv) {
      for (int apat = apatMin; apat <= apatMax; ++apat) {
        for (int dpat = dpatMin; dpat <= dpatMax; ++dpat) {
          if (m_continuous) {
            MemcTestCont(inv, apat, dpat);
            // The continuous ranges hold a single value each, so MemcTestCont runs exactly once.
            continue;
          }
          for (int b = bank_min; b <= bank_max; ++b) MemcOneTest(inv, apat, dpat, b);
        }
      }
    }
  } catch (const std::exception&) {
    // What went wrong has been printed where it happened; it counts as one
    // failed test and ends the tests.
    ++m_failedTests;
  }
  if (m_failedTests != 0) {
    Out(Format("  %d Tests with ERRORS\n", m_failedTests));
  } else {
    Out("  Overall PASS\n");
  }
  // The engines go back to normal work whatever the tests left behind.
  Out("Running vardex_reset\n");
  m_board->ConfigReset(kFinalResetLevel);
  // The result is -1 after any failure and 0 after an overall pass.
  return m_failedTests != 0 ? -1 : 0;
}

}  // namespace veva
