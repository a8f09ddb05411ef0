/*
 * Drives the slot's management mailbox through a window of 32-bit registers: either the node
 * mapped and pinned in memory, or a window supplied by a test source. A command is a vector of
 * words (API version, op, body length, command id, body) that SendMbox pushes and RecvMbox
 * answers, skipping replies whose id differs. Exchange joins the two and checks the reply header.
 * The status, load, clear and metrics commands build on Exchange, and the load and the clear then
 * poll the status until the slot leaves the busy state. Command ids are shared by every client in
 * the process through g_cmdid.
 */
#include "veva/cloud/veva_aws_fpga.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "infra/linux/memory_info.h"
#include "infra/util/sys_logger.h"
#include "veva/internal/console.h"
#include "veva/public/veva_error.h"
#include "veva/core/veva_time.h"

namespace veva {

// The last command id handed out; 0 means none yet, so the next id restarts from the process id.
std::atomic<uint32_t> g_cmdid{0};

namespace {

// The low 24 bits of an id carry the process id and the high 8 bits a counter stepped by kIdStep,
// e.g. pid 0x12345678 gives 0x00345678, then 0x01345678 and 0x02345678; after 256 steps the
// counter wraps back to the same low bits.
constexpr uint32_t kProcessIdMask = 0x00FFFFFFu;
constexpr uint32_t kIdStep = 0x01000000u;
// The reply buffer's size in words, and the index of the first body word after the header.
constexpr uint32_t kReplyWords = AwsFpga::kMaxReplyBytes / 4;
constexpr uint32_t kBodyWord = AwsFpga::kHeaderBytes / 4;
constexpr uint64_t kUsPerMs = 1000;

// 0 while the real process id is used.
std::atomic<uint32_t> g_testPid{0};

// Serialises replacing the test window source and reading it in Attach.
std::mutex g_sourceMutex;
AwsFpga::WindowSource g_windowSource;  // guarded by g_sourceMutex

// Indexed by the hardware status code, e.g. 2 is busy; GetHwStatusString reports codes beyond the
// table as invalid.
const char* const g_hw_status[] = {"loaded",   "cleared",  "busy",    "blank",
                                   "fpgaerr4", "fpgaerr5", "fpgaerr6", "load failed"};

// Indexed by the command result code.
const char* const g_cmd_status[] = {"OK",       "busy",          "cmd failed",      "PR skipped",     "PR failed",
                                    "PR timed out", "clear failed", "clear timed out", "metrics failed"};

struct ErrorText {
  uint32_t code;
  const char* text;
};
// The error codes that the shell puts in the body of an error reply, with their texts; any other
// code is reported by its number.
constexpr ErrorText kErrorTexts[] = {
    {3, "AWS FPGA busy"},
    {5, "AWS AFI ID invalid"},
    {11, "AWS command API version mismatch"},
    {12, "AWS CL ID mismatch"},
    {13, "AWS DDR calibration failed"},
    {14, "AWS unspecified error"},
    {16, "AWS shell version mismatch"},
    {17, "AWS power violation"},
    {18, "AWS DDR retention not possible"},
};

void Log(const std::string& text) { SysLogger::Instance()->LogInfo(text, false); }

// The flush makes each progress character show at once while polling.
void Progress(char c) {
  std::fputc(c, stdout);
  std::fflush(stdout);
}

// Milliseconds of layer time since startUs, rounded down.
uint64_t ElapsedMs(uint64_t startUs) { return (LayerNowUs() - startUs) / kUsPerMs; }

// The node's mapping as the mailbox window.
class MappedWindow : public MailboxWindow {
 public:
  // Offsets are in bytes and divided by four, so they must be multiples of four; volatile keeps
  // every access a real memory access.
  explicit MappedWindow(void* base) : m_base(static_cast<volatile uint32_t*>(base)) {}
  uint32_t read32(uint32_t offset) override { return m_base[offset / 4]; }
  void write32(uint32_t offset, uint32_t value) override { m_base[offset / 4] = value; }

 private:
  volatile uint32_t* m_base;
};

// Word 3, the command id, is left 0 for Exchange to fill. A body length that is not a multiple of
// four is rounded down to whole words.
std::vector<uint32_t> Command(uint32_t op, uint32_t bodyBytes) {
  std::vector<uint32_t> words(kBodyWord + bodyBytes / 4, 0);
  words[0] = AwsFpga::kApiVersion;
  words[1] = op;
  words[2] = bodyBytes;
  return words;
}

}  // namespace

// One reply, received into a buffer that is zero beyond what the shell sent.
struct AwsFpga::Reply {
  uint32_t words[kReplyWords] = {};
  uint32_t bytes = 0;
  [[nodiscard]] const uint8_t* Body() const { return reinterpret_cast<const uint8_t*>(words + kBodyWord); }
  // The byte offset is divided by four, so this reads the whole aligned word that contains it.
  [[nodiscard]] uint32_t BodyWord(uint32_t byteOffset) const { return words[kBodyWord + byteOffset / 4]; }
};

AwsFpga::AwsFpga() = default;

AwsFpga::~AwsFpga() {
  try {
    Detach();
  } catch (const VevaException&) {
    // The failure has been reported; a destructor cannot pass it on.
  }
}

// Swaps the sources and returns the old one so that a test can restore it.
AwsFpga::WindowSource AwsFpga::SetWindowSourceForTesting(WindowSource source) {
  std::lock_guard<std::mutex> lock(g_sourceMutex);
  std::swap(g_windowSource, source);
  return source;
}

// Resetting g_cmdid makes the next id restart from the new process id.
void AwsFpga::SetProcessIdForTesting(uint32_t pid) {
  g_testPid.store(pid);
  g_cmdid.store(0);
}

uint32_t AwsFpga::GetNextId() {
  const uint32_t pid = g_testPid.load() != 0 ? g_testPid.load() : static_cast<uint32_t>(::getpid());
  uint32_t last = g_cmdid.load();
  uint32_t next = 0;
  // The compare-exchange loop gives concurrent callers distinct successors: on failure last is
  // reloaded and next computed again.
  do {
    next = last == 0 ? (pid & kProcessIdMask) : last + kIdStep;
  } while (!g_cmdid.compare_exchange_weak(last, next));
  return next;
}

// ================================================================ attach

int AwsFpga::Attach(const std::string& path, int board) {
  // A second attach on an attached client returns -1 and leaves the open attachment as it was.
  if (m_fd >= 0) {
    PrintLine(gen_string_("Error: already attached to FPGA for board ", m_board));
    return -1;
  }
  m_board = board;
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    PrintLine(gen_string_("Error: failed to attach to FPGA for board ", board, " at ", path, ": ",
                          std::strerror(errno)));
    return -1;
  }
  WindowSource source;
  {
    std::lock_guard<std::mutex> lock(g_sourceMutex);
    source = g_windowSource;
  }
  std::shared_ptr<MailboxWindow> window;
  void* map = nullptr;
  // At least four kernel pages, and never less than kMinWindowBytes.
  const uint32_t length =
      std::max<uint32_t>(static_cast<uint32_t>(infra::GetKernelPageSize()) * 4, kMinWindowBytes);
  // A test source replaces the mapping. The descriptor is still opened and kept, and m_map stays
  // null, so Detach skips munlock and munmap.
  if (source) {
    window = source(path, board);
    if (window == nullptr) {
      ::close(fd);
      PrintLine(gen_string_("Error: failed to map BAR0 memory for board ", board, ": ", std::strerror(ENODEV)));
      return -1;
    }
  } else {
    map = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      const int err = errno;
      ::close(fd);
      PrintLine(gen_string_("Error: failed to map BAR0 memory for board ", board, ": ", std::strerror(err)));
      return -1;
    }
    // Pins the mapping in memory. On failure the mapping is unmapped and the descriptor closed, so
    // a failed attach leaves nothing open.
    if (::mlock(map, length) != 0) {
      const int err = errno;
      (void)::munmap(map, length);
      ::close(fd);
      PrintLine(gen_string_("Error: failed to lock BAR0 memory for board ", board, ": ", std::strerror(err)));
      return -1;
    }
    window = std::make_shared<MappedWindow>(map);
  }
  // Members are set only after every step has succeeded; ResetMbox then clears reply and ack bits
  // left set by an earlier user.
  m_fd = fd;
  m_map = map;
  m_length = map != nullptr ? length : 0;
  m_window = std::move(window);
  m_path = path;
  ResetMbox();
  return 0;
}

void AwsFpga::Detach() {
  // Does nothing when not attached, so the destructor and an explicit Detach can both call it.
  if (m_fd < 0) return;
  // A failed unlock is still raised, but only after the mapping and the
  // descriptor are given back: nothing could release them later.
  const int unlockError = m_map != nullptr && ::munlock(m_map, m_length) != 0 ? errno : 0;
  if (m_map != nullptr) (void)::munmap(m_map, m_length);
  ::close(m_fd);
  m_fd = -1;
  m_map = nullptr;
  m_length = 0;
  m_window.reset();
  m_path.clear();
  if (unlockError != 0) veva_fail(Site::kAwsFpgaUnlock, "Unable to unlock FPGA memory: ", std::strerror(unlockError));
}

void AwsFpga::ResetMbox() {
  const uint32_t status = Read(kStatus);
  // Each pending bit is written back on its own to the status register.
  if ((status & kStatusReply) != 0) Write(kStatus, kStatusReply);
  if ((status & kStatusAck) != 0) Write(kStatus, kStatusAck);
}

uint32_t AwsFpga::GetShellVersion() { return Read(kShellVersion); }

// ============================================================ messages

int AwsFpga::SendMbox(const void* message, uint32_t bytes, uint32_t limitMs, std::string& error) {
  // A leftover ack is cleared first, so the wait below only sees the ack for this message. The
  // words are written after the transmit start, and the length in words is written last.
  if ((Read(kStatus) & kStatusAck) != 0) Write(kStatus, kStatusAck);
  Write(kTxStart, 0);
  const auto* words = static_cast<const uint32_t*>(message);
  for (uint32_t i = 0; i < bytes / 4; ++i) Write(kTxData, words[i]);
  Write(kTxLength, bytes / 4);
  const uint64_t start = LayerNowUs();
  for (;;) {
    // Polls every millisecond of layer time until the ack appears or limitMs passes; the ack is
    // then cleared.
    if ((Read(kStatus) & kStatusAck) != 0) break;
    if (ElapsedMs(start) >= limitMs) {
      error = "Timeout waiting for TX ACK";
      return -1;
    }
    LayerSleepMs(1);
  }
  Write(kStatus, kStatusAck);
  return 0;
}

int AwsFpga::RecvMbox(uint32_t expectedId, void* buffer, uint32_t capacity, uint32_t limitMs, std::string& error) {
  const uint64_t start = LayerNowUs();
  auto* words = static_cast<uint32_t*>(buffer);
  for (;;) {
    while ((Read(kStatus) & kStatusReply) == 0) {
      if (ElapsedMs(start) >= limitMs) {
        error = "Timeout waiting for reply";
        return -1;
      }
      LayerSleepMs(1);
    }
    // The length register counts words, e.g. 5 words are 20 bytes. A size of zero, or above
    // kMaxReplyBytes or the capacity, fails before any data is read and leaves the reply bit set.
    const uint64_t size = uint64_t{Read(kRxLength)} * 4;
    if (size < 4 || size > kMaxReplyBytes || size > capacity) {
      error = gen_string_("Invalid response size ", size);
      return -1;
    }
    // What a longer earlier reply left behind must not be read as this one.
    std::memset(words, 0, capacity);
    Write(kRxStart, 0);
    for (uint32_t i = 0; i < size / 4; ++i) words[i] = Read(kRxData);
    Write(kStatus, kStatusReply);
    // Word 2 must carry the reply mark; an unmarked message ends the receive with -1.
    if ((words[2] & kReplyMark) == 0) {
      error = "Reply not marked as response";
      return -1;
    }
    // A matching id returns the size in bytes; any other id is skipped and the loop waits for the
    // next reply.
    if (words[3] == expectedId) return static_cast<int>(size);
    char line[64];
    std::snprintf(line, sizeof line, "Skip reply ID %08x, was expecting %08x", words[3], expectedId);
    PrintLine(line);
    std::snprintf(line, sizeof line, "Skip reply ID %08x, was expecting %x\n", words[3], expectedId);
    Log(line);
    // A shell that keeps offering other replies must not hold the caller
    // past its limit.
    if (ElapsedMs(start) >= limitMs) {
      error = "Timeout waiting for reply";
      return -1;
    }
  }
}

// Only the low 16 bits of word 0 must match. A matching op gives an empty string. An error op with
// a body word gives the shell's error text, e.g. code 5 gives "AWS AFI ID invalid", and an error
// reply with only a header gives "AWS response OP 0".
std::string afi_validate_header(const uint32_t* command, const uint32_t* reply, uint32_t replyBytes) {
  if ((command[0] & 0xFFFFu) != (reply[0] & 0xFFFFu)) return "API version mismatch";
  if (command[1] == reply[1]) return "";
  if (reply[1] != AwsFpga::kOpError) return gen_string_("AWS command/reply OP mismatch ", command[1], "/", reply[1]);
  if (replyBytes < AwsFpga::kHeaderBytes + 4) return "AWS response OP 0";
  const uint32_t code = reply[kBodyWord];
  for (const ErrorText& e : kErrorTexts) {
    if (e.code == code) return e.text;
  }
  return gen_string_("AWS error code ", code);
}

bool AwsFpga::Exchange(const char* name, std::vector<uint32_t>& command, bool settle, Reply& reply,
                       std::string& error) {
  // A fresh id goes into word 3 before each send, so the reply can be matched to it and the same
  // vector can be sent again.
  const uint32_t id = GetNextId();
  command[3] = id;
  const std::string first = gen_string_("AWS ", name, ", cmdid=", std::hex, id);
  Log(first);
  if (SendMbox(command.data(), static_cast<uint32_t>(command.size() * 4), kCommandLimitMs, error) != 0) {
    Log(first + ", send failed: " + error);
    return false;
  }
  const int size = RecvMbox(id, reply.words, sizeof reply.words, kCommandLimitMs, error);
  if (size < 0) {
    Log(first + ", recv failed: " + error);
    return false;
  }
  reply.bytes = static_cast<uint32_t>(size);
  // With settle, the wait of kSettleMs comes after the reply arrives and before the header is
  // checked.
  if (settle) LayerSleepMs(kSettleMs);
  error = afi_validate_header(command.data(), reply.words, reply.bytes);
  if (!error.empty()) {
    Log(first + ", validate failed: " + error);
    return false;
  }
  return true;
}

bool AwsFpga::Metrics(const char* name, uint32_t flags, Reply& reply, std::string& error) {
  std::vector<uint32_t> command = Command(kOpMetrics, kSmallBodyBytes);
  // The metrics flags go in the first body word and select status, read or reset.
  command[kBodyWord] = flags;
  return Exchange(name, command, false, reply, error);
}

// ============================================================ commands

uint32_t AwsFpga::GetHwStatus(std::string& imageId, std::string& error) {
  // A failed exchange returns kNoStatus and leaves imageId unchanged. Otherwise the id is the
  // leading text of the body, cut at the first zero byte or at kImageIdBytes, and the status is
  // the body word at kBodyWordOffset.
  Reply reply;
  if (!Metrics("GetHwStatus", kMetricsStatus, reply, error)) return kNoStatus;
  const char* text = reinterpret_cast<const char*>(reply.Body());
  imageId.assign(text, strnlen(text, kImageIdBytes));
  return reply.BodyWord(kBodyWordOffset);
}

int AwsFpga::PartialReconfig(const std::string& imageId, std::string& error, uint32_t flags) {
  std::string loaded;
  // A busy slot refuses the load before any command is sent.
  if (GetHwStatus(loaded, error) == kBusy) {
    error = "PR attempted while FPGA busy";
    Log("AWS PartialReconfig: " + error);
    return kCmdBusy;
  }
  if (imageId.size() > kMaxImageIdLength) veva_fail(Site::kAwsFpgaImageTooLong, "AGFI ", imageId, " too long");
  std::vector<uint32_t> command = Command(kOpLoad, kLoadBodyBytes);
  // The id is copied without a terminator; the zero-filled body marks its end.
  std::memcpy(&command[kBodyWord], imageId.data(), imageId.size());
  command[kBodyWord + kBodyWordOffset / 4] = flags & kLoadFlagsMask;
  Reply reply;
  if (!Exchange("PartialReconfig", command, true, reply, error)) return kCmdFailed;
  // After the load command the status is polled. Busy continues until kLoadLimitMs has passed.
  // Loaded with the requested id gives kOk, loaded with another id gives kPrFailed, and any other
  // status, including kNoStatus from a failed query, gives kCmdFailed.
  const uint64_t start = LayerNowUs();
  for (;;) {
    const uint32_t status = GetHwStatus(loaded, error);
    const uint64_t elapsed = ElapsedMs(start);
    if (status == kBusy) {
      Log(gen_string_("PR ongoing for board ", m_board, " elapsed ", elapsed, "ms"));
      if (elapsed > kLoadLimitMs) {
        error = gen_string_("PR failed for board ", m_board);
        Log(error);
        return kPrTimedOut;
      }
      LayerSleepMs(kPollMs);
      Progress('.');
      continue;
    }
    if (status == kLoaded) {
      if (loaded == imageId) {
        Log(gen_string_("PR successful for board ", m_board, ", duration ", elapsed, "ms"));
        return kOk;
      }
      Log(gen_string_("PR complete for board ", m_board, " but AGFI now ", loaded, " instead of expected ", imageId,
                      ", duration ", elapsed, "ms"));
      return kPrFailed;
    }
    error = gen_string_("PR failed for board ", m_board, " with FPGA status ", status, " (", GetHwStatusString(status),
                        ")");
    Log(error);
    return kCmdFailed;
  }
}

int AwsFpga::Clear(std::string& error) {
  std::vector<uint32_t> command = Command(kOpClear, kSmallBodyBytes);
  Reply reply;
  if (!Exchange("Clear", command, true, reply, error)) return kMetricsFailed;
  // Busy continues until kClearLimitMs. Cleared with no image id gives kOk, cleared still naming
  // an image gives kClearFailed, and any other status gives kMetricsFailed.
  const uint64_t start = LayerNowUs();
  std::string loaded;
  for (;;) {
    const uint32_t status = GetHwStatus(loaded, error);
    if (status == kBusy) {
      if (ElapsedMs(start) > kClearLimitMs) return kClearTimedOut;
      LayerSleepMs(kPollMs);
      Progress('.');
      continue;
    }
    if (status == kCleared) return loaded.empty() ? kOk : kClearFailed;
    error = gen_string_("Clear failed with FPGA status ", status, " (", GetHwStatusString(status), ")");
    return kMetricsFailed;
  }
}

int AwsFpga::ResetStats(std::string& error) {
  Reply reply;
  return Metrics("ResetStats", kMetricsReset, reply, error) ? kOk : kMetricsFailed;
}

int AwsFpga::ReadStats(std::string& error) {
  // The earlier copy is dropped first, so a failed read leaves no stale fields for the indexed
  // ReadStats. A failed allocation still returns kOk, and the indexed reader then reports no
  // fields.
  m_metrics.reset();
  Reply reply;
  if (!Metrics("ReadStats", kMetricsRead, reply, error)) return kMetricsFailed;
  m_metrics.reset(new (std::nothrow) uint8_t[kMetricsBytes]);
  if (m_metrics) std::memcpy(m_metrics.get(), reply.Body() + kMetricsOffset, kMetricsBytes);
  return kOk;
}

const std::vector<AwsFpga::StatsField>& AwsFpga::StatsFields() {
  // Each field gives its byte offset in the copied block, its width in bytes and its name.
  static const std::vector<StatsField> kFields = {
      {0x00, 4, "int_status"},
      {0x04, 4, "pcim_axi_protocol_error_status"},
      {0x08, 8, "dma_pcis_timeout_addr"},
      {0x10, 4, "dma_pcis_timeout_count"},
      {0x14, 8, "pcim_range_error_addr"},
      {0x1C, 4, "pcim_range_error_count"},
      {0x20, 8, "pcim_axi_protocol_error_addr"},
      {0x28, 4, "pcim_axi_protocol_error_count"},
      {0x38, 8, "ocl_slave_timeout_addr"},
      {0x40, 4, "ocl_slave_timeout_count"},
      {0x44, 8, "bar1_slave_timeout_addr"},
      {0x4C, 4, "bar1_slave_timeout_count"},
      {0x50, 4, "sdacl_slave_timeout_addr"},
      {0x54, 4, "sdacl_slave_timeout_count"},
      {0x58, 4, "virtual_jtag_slave_timeout_addr"},
      {0x5C, 4, "virtual_jtag_slave_timeout_count"},
      {0x60, 8, "pcim_write_count"},
      {0x68, 8, "pcim_read_count"},
      {0x70, 8, "ddr_ifs[0].write_count"},
      {0x78, 8, "ddr_ifs[0].read_count"},
      {0x80, 8, "ddr_ifs[1].write_count"},
      {0x88, 8, "ddr_ifs[1].read_count"},
      {0x90, 8, "ddr_ifs[2].write_count"},
      {0x98, 8, "ddr_ifs[2].read_count"},
      {0xA0, 8, "ddr_ifs[3].write_count"},
      {0xA8, 8, "ddr_ifs[3].read_count"},
  };
  return kFields;
}

bool AwsFpga::ReadStats(uint32_t index, std::string& name, std::string& value) const {
  if (!m_metrics || index >= kMetricsFields) return false;
  const StatsField& field = StatsFields()[index];
  uint64_t v = 0;
  // Copies the field's bytes into a zeroed 64-bit value, printed with 16 digits for 8-byte fields
  // and 8 for 4-byte ones, e.g. 0x2a as 0x0000002a.
  std::memcpy(&v, m_metrics.get() + field.offset, field.size);
  char text[24];
  std::snprintf(text, sizeof text, field.size == 8 ? "0x%016llx" : "0x%08llx", static_cast<unsigned long long>(v));
  name = field.name;
  value = text;
  return true;
}

bool AwsFpga::WaitUntilIdle(int seconds, char progress, std::string& error) {
  // A positive seconds count sets the limit, e.g. 3 gives 3000 ms; zero or negative uses
  // kIdleLimitMs. A failed status query counts as not busy and ends the wait with true.
  const uint64_t limit = seconds > 0 ? static_cast<uint64_t>(seconds) * 1000 : kIdleLimitMs;
  const uint64_t start = LayerNowUs();
  uint64_t waited = 0;
  std::string loaded;
  for (;;) {
    if (ElapsedMs(start) >= limit) {
      error = gen_string_("Timeout waiting for FPGA to be idle after ", limit, "ms");
      Log(error);
      return false;
    }
    const uint32_t status = GetHwStatus(loaded, error);
    if (status != kBusy) break;
    if (progress != 0) Progress(progress);
    // waited grows in kPollMs steps from 0, so the message is logged on the first busy pass and
    // whenever waited is a whole number of seconds.
    if (waited % 1000 == 0) {
      error = gen_string_("Waited ", waited, "ms for FPGA to be idle", ", now ", status, " (", GetHwStatusString(status),
                          ")");
      Log(error);
    }
    LayerSleepMs(kPollMs);
    waited += kPollMs;
  }
  if (waited != 0) Log(gen_string_("Waited for AWS FPGA to be idle for ", waited, "ms"));
  return true;
}

const char* AwsFpga::GetHwStatusString(uint32_t status) {
  return status < sizeof(g_hw_status) / sizeof(g_hw_status[0]) ? g_hw_status[status] : "invalid";
}

const char* AwsFpga::GetCmdStatusString(int result) {
  // Negative results such as -1 and -99, and codes past the table, give "invalid".
  return result >= 0 && result < static_cast<int>(sizeof(g_cmd_status) / sizeof(g_cmd_status[0])) ? g_cmd_status[result]
                                                                                                   : "invalid";
}

}  // namespace veva
