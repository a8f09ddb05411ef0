// veva::AwsFpga: the client of the management mailbox of one cloud FPGA slot.
// Through it a host asks the slot's shell for the FPGA status, loads a
// design image (named by its cloud image id) into the reconfigurable region,
// clears it, and reads or resets the shell's metrics.
//
// Messages are 32-bit little-endian words: a 16-byte header (version
// 0x00010002, op, body length, command id) and a body; they travel through
// the mailbox window (MailboxWindow) of the slot's management node:
//   0x00 shell version; 0x0C status (bit 0 a reply waits, bit 1 the last
//   message was acknowledged; writing a bit clears it); 0x20 written 0
//   before a message; 0x24 transmit FIFO; 0x28 transmit length in words
//   (writing it sends); 0x30 written 0 before a reply is read; 0x34 receive
//   FIFO; 0x38 receive length in words.
//
// Life cycle: detached -> Attach -> attached -> any number of commands ->
// Detach (the destructor detaches). Attach maps the node's first pages
// shared and locks them in memory; tests install a window source instead
// (SetWindowSourceForTesting), which then stands in for the mapping.
//
// Every command runs on the caller's thread and waits for its acknowledge
// and reply (20 s each, polled every millisecond), and load and clear also
// for their outcome (polled every 500 ms). Every pause and every time-out
// goes through the layer's time (veva_time.h). Failures of the exchange are
// results and error texts, never exceptions; only an image id longer than 62
// characters and a failed unlock at Detach (raised once the node is
// released and the client detached) raise the layer's failure. Log
// lines go to the system log.
//
// Threads: an object is used by one thread at a time. Command ids come from
// one process-wide atomic sequence (low 24 bits the process id, top 8 bits
// counting commands), so clients on several threads never share an id;
// replies with another id are skipped, not consumed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "veva/public/veva_mailbox_window.h"

namespace veva {

// The last command id handed out; 0 before the first. Atomic, so clients on
// different threads never get the same id.
extern std::atomic<uint32_t> g_cmdid;

class AwsFpga {
 public:
  // Window registers.
  static constexpr uint32_t kShellVersion = 0x00;
  static constexpr uint32_t kStatus = 0x0C;
  static constexpr uint32_t kTxStart = 0x20;
  static constexpr uint32_t kTxData = 0x24;
  static constexpr uint32_t kTxLength = 0x28;
  static constexpr uint32_t kRxStart = 0x30;
  static constexpr uint32_t kRxData = 0x34;
  static constexpr uint32_t kRxLength = 0x38;
  static constexpr uint32_t kStatusReply = 1u << 0;
  static constexpr uint32_t kStatusAck = 1u << 1;
  // The mapped window: four kernel pages, at least this many bytes.
  static constexpr uint32_t kMinWindowBytes = 0x4000;
  // Messages.
  static constexpr uint32_t kApiVersion = 0x00010002;
  static constexpr uint32_t kOpError = 0;
  static constexpr uint32_t kOpLoad = 1;
  static constexpr uint32_t kOpMetrics = 2;
  static constexpr uint32_t kOpClear = 3;
  static constexpr uint32_t kReplyMark = 1u << 24;
  static constexpr uint32_t kHeaderBytes = 16;
  static constexpr uint32_t kLoadBodyBytes = 248;
  static constexpr uint32_t kSmallBodyBytes = 4;
  static constexpr uint32_t kMaxReplyBytes = 4096;
  // Metrics request flags.
  static constexpr uint32_t kMetricsStatus = 0;
  static constexpr uint32_t kMetricsRead = 2;
  static constexpr uint32_t kMetricsReset = 4;
  // Body layout: image id text (load and status), flags / FPGA status word,
  // metrics block (status replies).
  static constexpr uint32_t kImageIdBytes = 64;
  static constexpr uint32_t kMaxImageIdLength = 62;
  static constexpr uint32_t kBodyWordOffset = 72;
  static constexpr uint32_t kMetricsOffset = 80;
  static constexpr uint32_t kMetricsBytes = 504;
  static constexpr unsigned kMetricsFields = 26;
  // Load flags the shell acts on: reload the shell (8), keep the card memory (16).
  static constexpr uint32_t kLoadFlagsMask = 0x18;
  // Limits.
  static constexpr uint32_t kCommandLimitMs = 20000;
  static constexpr uint32_t kSettleMs = 500;
  static constexpr uint32_t kPollMs = 500;
  static constexpr uint64_t kLoadLimitMs = 299999;
  static constexpr uint64_t kClearLimitMs = 19999;
  static constexpr uint64_t kIdleLimitMs = 300000;
  // FPGA status words.
  enum HwStatus : uint32_t {
    kLoaded = 0,
    kCleared = 1,
    kBusy = 2,
    kBlank = 3,
    kLoadFailed = 7,
    kNoStatus = 8,
  };
  // Command results.
  enum CmdStatus : int {
    kOk = 0,
    kCmdBusy = 1,
    kCmdFailed = 2,
    kPrSkipped = 3,
    kPrFailed = 4,
    kPrTimedOut = 5,
    kClearFailed = 6,
    kClearTimedOut = 7,
    kMetricsFailed = 8,
  };
  // Byte offset, size and name of one field of the metrics block.
  struct StatsField {
    uint32_t offset;
    uint32_t size;
    const char* name;
  };

  AwsFpga();
  virtual ~AwsFpga();
  AwsFpga(const AwsFpga&) = delete;
  AwsFpga& operator=(const AwsFpga&) = delete;

  // Opens and maps the node; 0, or -1 with one "Error: ..." line printed.
  // Pending reply and acknowledge flags of earlier users are cleared.
  [[nodiscard]] int Attach(const std::string& path, int board);
  // Nothing when detached. The board number stays.
  void Detach();
  [[nodiscard]] bool IsAttached() const { return m_fd >= 0; }
  [[nodiscard]] const std::string& Path() const { return m_path; }

  // 0, or -1 with `error` set.
  [[nodiscard]] int SendMbox(const void* message, uint32_t bytes, uint32_t limitMs, std::string& error);
  // The reply's size in bytes, or -1 with `error` set. Replies with another
  // id are skipped within the same limit.
  [[nodiscard]] int RecvMbox(uint32_t expectedId, void* buffer, uint32_t capacity, uint32_t limitMs,
                             std::string& error);
  // Clears whichever of the status bits is set.
  void ResetMbox();
  [[nodiscard]] static uint32_t GetNextId();
  [[nodiscard]] uint32_t GetShellVersion();

  // The FPGA status word, or kNoStatus (8) when the exchange fails.
  [[nodiscard]] uint32_t GetHwStatus(std::string& imageId, std::string& error);
  // 0, 1, 2, 4 or 5 (CmdStatus).
  [[nodiscard]] int PartialReconfig(const std::string& imageId, std::string& error, uint32_t flags);
  // 0, 6, 7 or 8.
  [[nodiscard]] int Clear(std::string& error);
  // 0 or 8.
  [[nodiscard]] int ResetStats(std::string& error);
  // 0 or 8; keeps the metrics block for the indexed form.
  [[nodiscard]] int ReadStats(std::string& error);
  // One field of the metrics read last ("0x" + 8 or 16 hexadecimal digits);
  // false without metrics or for an index above 25. Works detached.
  [[nodiscard]] bool ReadStats(uint32_t index, std::string& name, std::string& value) const;
  // True once the FPGA is no longer busy (or its status cannot be read);
  // false after `seconds` (300 when 0 or less).
  [[nodiscard]] bool WaitUntilIdle(int seconds, char progress, std::string& error);

  [[nodiscard]] static const char* GetHwStatusString(uint32_t status);
  [[nodiscard]] static const char* GetCmdStatusString(int result);
  [[nodiscard]] static const std::vector<StatsField>& StatsFields();

  // Tests: the window an attach uses instead of mapping the node it opened
  // (null: the window cannot be mapped). An empty source restores the
  // mapping. Returns the source installed before.
  using WindowSource = std::function<std::shared_ptr<MailboxWindow>(const std::string& path, int board)>;
  static WindowSource SetWindowSourceForTesting(WindowSource source);
  // Tests: restarts the command ids as if the process id were `pid`.
  static void SetProcessIdForTesting(uint32_t pid);

 private:
  struct Reply;
  // One exchange: the command's id is set, the command sent, its reply
  // received (and, with `settle`, given 500 ms) and validated. False with
  // `error` set and the failure logged.
  [[nodiscard]] bool Exchange(const char* name, std::vector<uint32_t>& command, bool settle, Reply& reply,
                              std::string& error);
  [[nodiscard]] bool Metrics(const char* name, uint32_t flags, Reply& reply, std::string& error);
  [[nodiscard]] uint32_t Read(uint32_t offset) { return m_window->read32(offset); }
  void Write(uint32_t offset, uint32_t value) { m_window->write32(offset, value); }

  std::string m_path;
  int m_board = -1;
  int m_fd = -1;
  void* m_map = nullptr;
  uint32_t m_length = 0;
  std::shared_ptr<MailboxWindow> m_window;
  std::unique_ptr<uint8_t[]> m_metrics;
};

// The validation text of a reply to `command` (both as words, the reply
// `replyBytes` long); empty when the reply is acceptable.
[[nodiscard]] std::string afi_validate_header(const uint32_t* command, const uint32_t* reply, uint32_t replyBytes);

}  // namespace veva
