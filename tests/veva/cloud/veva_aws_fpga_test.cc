// The cloud FPGA mailbox client against the shell model on the software card
// (its window seam standing in for the node's mapping), with the layer's
// fake time, so every wait and time-out runs without real waiting.
#include "veva/cloud/veva_aws_fpga.h"

#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/sanitized_build.h"
#include "veva/sim_board/sim_aws_shell.h"
#include "veva/sim_board/sim_card.h"
#include "veva/veva_registry_support.h"
#include "veva/core/veva_time.h"

namespace {

using testing::HasSubstr;
using veva::AwsFpga;
using veva::SimAwsShell;

// Tests the cloud FPGA mailbox client: command ids, the status, result and metrics tables, reply
// header checks, and the whole message exchange with a simulated shell. Each fixture test attaches
// clients whose window is a SimMailboxWindow onto the SimAwsShell region of one SimCard. Every
// register access therefore reaches the shell, which records messages and can drop, edit, delay or
// fail replies on request. Time is the layer's fake clock, so each poll and time-out is asserted
// in exact milliseconds. The window source and process id are process-wide settings that each test
// sets and restores; a few tests clear the source so the node file itself is mapped and locked.
const std::string kUnit = "src/host/veva/veva_axi/veva_aws_fpga";
const std::string kImage = "agfi-0123456789abcdef0";
// Card address of the shell's window; AddRegion and every SimMailboxWindow must use the same
// value, or the client's reads land outside the shell.
constexpr uint32_t kShellBase = 0xA0000;

// The sanitizers replace mlock and munlock with calls that always succeed,
// so their failures can only be provoked in the plain build.
constexpr bool kKernelLocks = !runfold_test::kSanitizedBuild;

// Open descriptors of this process.
size_t OpenDescriptors() {
  size_t n = 0;
  // The iterator keeps a descriptor of its own open while counting; callers only compare two
  // counts, so that extra entry cancels out.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Where this process maps `path`, 0 when it does not.
uintptr_t MappedAt(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // Takes only lines whose last characters are the path, i.e. the pathname column; the length
    // test comes first so `line.size() - path.size()` cannot wrap around.
    if (line.size() < path.size() || line.compare(line.size() - path.size(), path.size(), path) != 0) continue;
    // The start address is the hex text before the first '-', e.g. "7f12a000-7f12e000 rw-s ..."
    // gives 0x7f12a000; only the first matching mapping is reported.
    return static_cast<uintptr_t>(std::stoull(line.substr(0, line.find('-')), nullptr, 16));
  }
  return 0;
}

// Lets this process lock no memory at all: no locking allowance and, as
// root ignores the allowance, no capability to lock beyond it.
bool ForbidLocking() {
  // Both soft and hard limits go to zero, so the process cannot raise them again without the
  // capability removed below.
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_MEMLOCK, &none) != 0) return false;
  // Version 3 capability data spans two 32-bit words, so CAP_IPC_LOCK sits in word CAP_IPC_LOCK /
  // 32 at bit CAP_IPC_LOCK % 32.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  // Clearing the permitted bit as well as the effective one keeps the process from turning the
  // capability back on.
  data[CAP_IPC_LOCK / 32].effective &= ~(1u << (CAP_IPC_LOCK % 32));
  data[CAP_IPC_LOCK / 32].permitted &= ~(1u << (CAP_IPC_LOCK % 32));
  // Any failing step returns false, and the caller then reports that locking could not be
  // forbidden instead of a misleading Attach result.
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Gives each test a fresh card with the shell at kShellBase, an empty management node file under
// the registry root, and a fixed process id, so ids start at 0x00123456.
class AwsFpgaTest : public veva_test::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    shell = std::make_shared<SimAwsShell>();
    card.AddRegion(kShellBase, SimAwsShell::kWindowBytes, shell);
    // Attach needs the node path to exist; while the seam supplies the window, the file's contents
    // are never read.
    Put("/proc/VARDEX0/mgmt", "");
    node = root() + "/proc/VARDEX0/mgmt";
    (void)AwsFpga::SetWindowSourceForTesting(
        [this](const std::string&, int) { return std::make_shared<veva::SimMailboxWindow>(card, kShellBase); });
    AwsFpga::SetProcessIdForTesting(0x123456);
  }
  void TearDown() override {
    (void)AwsFpga::SetWindowSourceForTesting(nullptr);
    AwsFpga::SetProcessIdForTesting(0);
    RegistryTest::TearDown();
  }
  // An attached client.
  std::unique_ptr<AwsFpga> Client() {
    auto client = std::make_unique<AwsFpga>();
    // EXPECT rather than ASSERT because the helper returns a value; a failed attach still hands
    // back the client, and the test fails at that check.
    EXPECT_EQ(client->Attach(node, 0), 0);
    return client;
  }
  uint64_t NowMs() const { return time.NowUs() / 1000; }

  // Members are built in declaration order, so the fake time exists before the card and shell and
  // is destroyed after them.
  veva::ScopedFakeLayerTime time;
  veva::SimCard card;
  std::shared_ptr<SimAwsShell> shell;
  std::string node;
};

// An id is the command counter in the top byte over the low 24 bits of the process id.
TEST(AwsFpgaIds, CommandIdsCarryThePidAndCountCommandsModulo256) {
  AwsFpga::SetProcessIdForTesting(0x123456);
  EXPECT_EQ(AwsFpga::GetNextId(), 0x00123456u);
  EXPECT_EQ(AwsFpga::GetNextId(), 0x01123456u);
  EXPECT_EQ(AwsFpga::GetNextId(), 0x02123456u);
  // Takes ids 3 through 255, completing one full cycle, so the next id wraps back to counter 0.
  for (int i = 3; i < 256; ++i) (void)AwsFpga::GetNextId();
  EXPECT_EQ(AwsFpga::GetNextId(), 0x00123456u);
  // g_cmdid holds the last id handed out.
  EXPECT_EQ(veva::g_cmdid.load(), 0x00123456u);
  AwsFpga::SetProcessIdForTesting(0xAB123456);
  // The top byte 0xAB of the process id is dropped, and setting the id restarts the counter, so
  // this yields counter 0 rather than 1.
  EXPECT_EQ(AwsFpga::GetNextId(), 0x00123456u);
  AwsFpga::SetProcessIdForTesting(0);
}

// 8 threads taking 32 ids each use exactly one 256-id cycle; all 256 are distinct only if no two
// threads read the same counter value.
TEST(AwsFpgaIds, IdsTakenOnSeveralThreadsAtOnceAreAllDifferent) {
  AwsFpga::SetProcessIdForTesting(0x42);
  std::vector<std::vector<uint32_t>> taken(8);
  std::vector<std::thread> threads;
  for (auto& ids : taken) {
    threads.emplace_back([&ids] {
      for (int i = 0; i < 32; ++i) ids.push_back(AwsFpga::GetNextId());
    });
  }
  for (auto& t : threads) t.join();
  std::set<uint32_t> all;
  for (const auto& ids : taken) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), 256u);
  AwsFpga::SetProcessIdForTesting(0);
}

TEST(AwsFpgaTables, StatusAndResultTexts) {
  const std::vector<std::string> hw = {"loaded",   "cleared",  "busy",        "blank",  "fpgaerr4",
                                       "fpgaerr5", "fpgaerr6", "load failed", "invalid"};
  // Status codes 0 to 8 index the table; any value beyond it, such as 0xFFFFFFFF, reads "invalid".
  for (uint32_t s = 0; s < hw.size(); ++s) EXPECT_EQ(AwsFpga::GetHwStatusString(s), hw[s]);
  EXPECT_STREQ(AwsFpga::GetHwStatusString(0xFFFFFFFFu), "invalid");
  const std::vector<std::string> cmd = {"OK",           "busy",         "cmd failed",      "PR skipped",     "PR failed",
                                        "PR timed out", "clear failed", "clear timed out", "metrics failed", "invalid"};
  for (int r = 0; r < static_cast<int>(cmd.size()); ++r) EXPECT_EQ(AwsFpga::GetCmdStatusString(r), cmd[r]);
  // Negative result codes fall outside the table as well.
  EXPECT_STREQ(AwsFpga::GetCmdStatusString(-1), "invalid");
}

TEST(AwsFpgaTables, TwentySixMetricsWithTheirOffsetsAndSizes) {
  const auto& fields = AwsFpga::StatsFields();
  // Only 8 of the 26 rows are spot-checked below.
  ASSERT_EQ(fields.size(), 26u);
  const struct {
    unsigned index;
    uint32_t offset;
    uint32_t size;
    const char* name;
  } kRows[] = {{0, 0x00, 4, "int_status"},           {2, 0x08, 8, "dma_pcis_timeout_addr"},
               {7, 0x28, 4, "pcim_axi_protocol_error_count"},
               {8, 0x38, 8, "ocl_slave_timeout_addr"}, {12, 0x50, 4, "sdacl_slave_timeout_addr"},
               {15, 0x5C, 4, "virtual_jtag_slave_timeout_count"}, {18, 0x70, 8, "ddr_ifs[0].write_count"},
               {25, 0xA8, 8, "ddr_ifs[3].read_count"}};
  for (const auto& r : kRows) {
    EXPECT_EQ(fields[r.index].offset, r.offset) << r.name;
    EXPECT_EQ(fields[r.index].size, r.size) << r.name;
    EXPECT_STREQ(fields[r.index].name, r.name);
  }
  // Fields never overlap and stay inside the kept block.
  for (size_t i = 1; i < fields.size(); ++i) EXPECT_GE(fields[i].offset, fields[i - 1].offset + fields[i - 1].size);
  // The last field, 0xA8 plus 8, ends at 0xB0, which must fit in the stored metrics block.
  EXPECT_LE(fields.back().offset + fields.back().size, AwsFpga::kMetricsBytes);
}

TEST(AwsFpgaValidation, EachReplyCheckHasItsText) {
  // Header words: version, op, body length, id, then one body word.
  const uint32_t command[] = {0x00010002, 2, 4, 7, 0};
  struct Case {
    std::vector<uint32_t> reply;
    uint32_t bytes;
    std::string text;
  };
  // Each case alters one word of an accepted reply, and an empty text means accepted. Only the low
  // 16 bits of the version are compared: 0xFFFF0002 passes but 0x00010003 fails. Bit 24 of word 2
  // marks a reply. A reply of op 0 stands for an error: its body word is the code, a code missing
  // from the table gives "AWS error code N", and with no body (16 bytes) it fails as "AWS response
  // OP 0".
  const std::vector<Case> cases = {
      {{0x00010003, 2, 0x1000004, 7, 0}, 20, "API version mismatch"},
      {{0xFFFF0002, 2, 0x1000004, 7, 0}, 20, ""},  // only the low half must match
      {{0x00010002, 1, 0x1000004, 7, 0}, 20, "AWS command/reply OP mismatch 2/1"},
      {{0x00010002, 0, 0x1000000, 7, 0}, 16, "AWS response OP 0"},
      {{0x00010002, 0, 0x1000004, 7, 3}, 20, "AWS FPGA busy"},
      {{0x00010002, 0, 0x1000004, 7, 5}, 20, "AWS AFI ID invalid"},
      {{0x00010002, 0, 0x1000004, 7, 11}, 20, "AWS command API version mismatch"},
      {{0x00010002, 0, 0x1000004, 7, 12}, 20, "AWS CL ID mismatch"},
      {{0x00010002, 0, 0x1000004, 7, 13}, 20, "AWS DDR calibration failed"},
      {{0x00010002, 0, 0x1000004, 7, 14}, 20, "AWS unspecified error"},
      {{0x00010002, 0, 0x1000004, 7, 16}, 20, "AWS shell version mismatch"},
      {{0x00010002, 0, 0x1000004, 7, 17}, 20, "AWS power violation"},
      {{0x00010002, 0, 0x1000004, 7, 18}, 20, "AWS DDR retention not possible"},
      {{0x00010002, 0, 0x1000004, 7, 99}, 20, "AWS error code 99"},
  };
  for (const auto& c : cases) EXPECT_EQ(veva::afi_validate_header(command, c.reply.data(), c.bytes), c.text);
}

TEST_F(AwsFpgaTest, MessagesCarryTheVersionOpBodyLengthAndId) {
  auto client = Client();
  std::string image, error;
  EXPECT_EQ(client->GetHwStatus(image, error), SimAwsShell::kCleared);
  EXPECT_EQ(client->ResetStats(error), 0);
  // With no busy time the load is already complete at its first status poll.
  shell->SetBusyTime(0);
  EXPECT_EQ(client->PartialReconfig(kImage, error, 0xFF), 0);
  const auto messages = shell->Messages();
  ASSERT_GE(messages.size(), 4u);
  // The status request has op 2, body length 4, counter 0 and body word 0.
  EXPECT_EQ(messages[0], (std::vector<uint32_t>{0x00010002, 2, 4, 0x00123456, 0}));
  // ResetStats uses the same op, with body word 4 and the next counter, 1.
  EXPECT_EQ(messages[1], (std::vector<uint32_t>{0x00010002, 2, 4, 0x01123456, 4}));
  // The load: its status check first, then 16 + 248 bytes with the id
  // zero-padded and only flag bits 3 and 4.
  const auto& load = messages[3];
  // Message 2 is the load's status check with counter 2, so the load itself is message 3 with
  // counter 3: 4 header words plus 62 body words, i.e. 16 + 248 bytes.
  ASSERT_EQ(load.size(), 66u);
  EXPECT_EQ(load[1], 1u);
  EXPECT_EQ(load[2], 248u);
  EXPECT_EQ(load[3], 0x03123456u);
  // Reading the id as a C string works only because the bytes after it are zero.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&load[4])), kImage);
  // Body word 18 holds the flags; 0xFF was passed but only 0x18 arrives.
  EXPECT_EQ(load[4 + 18], 0x18u);
  EXPECT_EQ(shell->SlotImage(), kImage);
  client->Detach();
  // The clear runs on a freshly attached client after the load client detaches.
  auto clear = Client();
  EXPECT_EQ(clear->Clear(error), 0);
  // The clear is sent once as op 3, and its outcome is then read through op 2 status requests.
  EXPECT_EQ(shell->Messages().back()[1], 2u);  // the outcome is polled by status requests
  EXPECT_EQ(shell->CommandsOfOp(3), 1u);
  EXPECT_EQ(shell->SlotStatus(), SimAwsShell::kCleared);
}

TEST_F(AwsFpgaTest, ReceiveChecksSizeMarkAndSkipsForeignIds) {
  struct Case {
    std::function<void(std::vector<uint32_t>&)> edit;
    std::string error;
  };
  // 1025 words give 4100 bytes, which is rejected, and so is an empty reply; clearing bit 24
  // removes the reply mark.
  const std::vector<Case> cases = {
      {[](std::vector<uint32_t>& w) { w.resize(1025); }, "Invalid response size 4100"},
      {[](std::vector<uint32_t>& w) { w.clear(); }, "Invalid response size 0"},
      {[](std::vector<uint32_t>& w) { w[2] &= ~(1u << 24); }, "Reply not marked as response"},
  };
  for (const auto& c : cases) {
    auto client = Client();
    shell->EditNextReply(c.edit);
    std::string image, error;
    // A failed exchange makes GetHwStatus return 8, the "invalid" row of the status table.
    EXPECT_EQ(client->GetHwStatus(image, error), 8u);
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(Logged("AWS GetHwStatus, cmdid=" + gen_string_(std::hex, veva::g_cmdid.load()) +
                       ", recv failed: " + c.error));
    // A new client comes each round, and ResetMbox clears what the failed exchange left behind.
    client->ResetMbox();
  }
  // A reply larger than the caller's buffer.
  auto client = Client();
  uint32_t header[] = {0x00010002, 2, 4, AwsFpga::GetNextId(), 0};
  std::string error;
  // The header is sent directly with a 100 ms limit, so the test controls the receive buffer.
  ASSERT_EQ(client->SendMbox(header, sizeof header, 100, error), 0);
  uint32_t small[8];
  // The shell's 96-byte status reply does not fit in 32 bytes, so RecvMbox fails and reports the
  // reply's size.
  EXPECT_EQ(client->RecvMbox(header[3], small, sizeof small, 100, error), -1);
  EXPECT_EQ(error, "Invalid response size 96");
  client->ResetMbox();
  // A foreign id is skipped and the right reply is still taken.
  shell->ForeignReplies(1);
  shell->SetSlot(SimAwsShell::kLoaded, kImage);
  testing::internal::CaptureStdout();
  std::string image;
  EXPECT_EQ(client->GetHwStatus(image, error), 0u);
  const std::string out = testing::internal::GetCapturedStdout();
  const uint32_t id = veva::g_cmdid.load();
  char line[80];
  std::snprintf(line, sizeof line, "Skip reply ID %08x, was expecting %08x\n", id ^ 0x80000000u, id);
  // A skipped reply is both printed and logged, and the matching reply that follows is still used.
  EXPECT_EQ(out, line);
  EXPECT_TRUE(Logged(gen_string_("Skip reply ID ", std::hex, id ^ 0x80000000u, ", was expecting ", id, "\n")));
  EXPECT_EQ(image, kImage);
  EXPECT_EQ(error, "");
}

TEST_F(AwsFpgaTest, AMessageNeverAnsweredOrAcknowledgedEndsAtItsLimit) {
  auto client = Client();
  std::string image, error;
  shell->DropReplies(1);
  uint64_t start = NowMs();
  EXPECT_EQ(client->GetHwStatus(image, error), 8u);
  EXPECT_EQ(error, "Timeout waiting for reply");
  // The reply wait ends at 20000 ms of fake time.
  EXPECT_EQ(NowMs() - start, 20000u);
  shell->DropAcks(1);
  start = NowMs();
  EXPECT_EQ(client->ResetStats(error), 8);
  EXPECT_EQ(error, "Timeout waiting for TX ACK");
  // The ACK wait has the same 20000 ms limit.
  EXPECT_EQ(NowMs() - start, 20000u);
  EXPECT_TRUE(Logged(gen_string_("AWS ResetStats, cmdid=", std::hex, veva::g_cmdid.load(),
                                 ", send failed: Timeout waiting for TX ACK")));
  // A foreign reply while waiting does not restart the limit.
  shell->ForeignReplies(1);
  shell->DropReplies(1);
  start = NowMs();
  testing::internal::CaptureStdout();
  EXPECT_EQ(client->GetHwStatus(image, error), 8u);
  (void)testing::internal::GetCapturedStdout();
  // Still 20000 ms with a foreign reply in between, so the limit runs from the start of the
  // receive, not from the last reply seen.
  EXPECT_EQ(NowMs() - start, 20000u);
}

// A shell that keeps offering replies to another command, each 100 ms of
// layer time after the one before; the one asked for comes only after
// `foreign` of them.
class ForeignReplyWindow : public veva::MailboxWindow {
 public:
  ForeignReplyWindow(veva::ScopedFakeLayerTime& time, uint32_t id, unsigned foreign)
      : m_time(time), m_id(id), m_foreign(foreign) {}
  // A reply is always pending with a length of 5 words; reading RxData steps through the five
  // header words.
  uint32_t read32(uint32_t offset) override {
    switch (offset) {
      case AwsFpga::kStatus:
        return AwsFpga::kStatusReply;
      case AwsFpga::kRxLength:
        return 5;
      case AwsFpga::kRxData: {
        const uint32_t words[5] = {AwsFpga::kApiVersion, AwsFpga::kOpMetrics, 4 | AwsFpga::kReplyMark,
                                   offered < m_foreign ? m_id ^ 1u : m_id, 0};
        // After the fifth word reads return 0 until RxStart is written again.
        return m_word < 5 ? words[m_word++] : 0;
      }
      default:
        return 0;
    }
  }
  void write32(uint32_t offset, uint32_t value) override {
    if (offset == AwsFpga::kRxStart) m_word = 0;
    // Writing status with the reply bit set counts as one consumed reply and moves the fake time
    // on by 100 ms, so time advances only as replies are taken.
    if (offset == AwsFpga::kStatus && (value & AwsFpga::kStatusReply) != 0) {
      ++offered;
      m_time.Advance(100000);
    }
  }
  // Public so the test can reset and read it.
  unsigned offered = 0;

 private:
  veva::ScopedFakeLayerTime& m_time;
  uint32_t m_id;
  unsigned m_foreign;
  unsigned m_word = 0;
};

TEST_F(AwsFpgaTest, RepliesToOtherCommandsDoNotHoldTheReceivePastItsLimit) {
  // 300 foreign replies at 100 ms each would take 30 s, well past the 20000 ms limit.
  auto window = std::make_shared<ForeignReplyWindow>(time, 0x42, 300);
  (void)AwsFpga::SetWindowSourceForTesting([&](const std::string&, int) { return window; });
  AwsFpga client;
  ASSERT_EQ(client.Attach(node, 0), 0);
  // Attach may write the status register and bump the count, so it is zeroed only once attached.
  window->offered = 0;
  const uint64_t start = NowMs();
  uint32_t reply[16];
  std::string error;
  testing::internal::CaptureStdout();
  const int size = client.RecvMbox(0x42, reply, sizeof reply, 20000, error);
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(size, -1);
  EXPECT_EQ(error, "Timeout waiting for reply");
  EXPECT_EQ(NowMs() - start, 20000u) << "ended by the first skipped reply past the limit";
  // At 200 replies the fake time reaches 20000 ms, and the receive stops there instead of waiting
  // for reply 301.
  EXPECT_EQ(window->offered, 200u);
}

TEST_F(AwsFpgaTest, ErrorRepliesBecomeTheValidationText) {
  auto client = Client();
  // The next reply carries error code 5.
  shell->ErrorReplies(1, 5);
  std::string error;
  EXPECT_EQ(client->ReadStats(error), 8);
  EXPECT_EQ(error, "AWS AFI ID invalid");
  EXPECT_TRUE(Logged(gen_string_("AWS ReadStats, cmdid=", std::hex, veva::g_cmdid.load(),
                                 ", validate failed: AWS AFI ID invalid")));
  std::string name, value;
  // A failed read leaves no metrics, so indexed reads report nothing.
  EXPECT_FALSE(client->ReadStats(0, name, value));
}

TEST_F(AwsFpgaTest, MetricsAreFormattedByFieldSizeAndResetClearsThem) {
  shell->SetMetric(0x00, 0x1234, 4);
  shell->SetMetric(0x08, 0x1122334455667788ull, 8);
  shell->SetMetric(0xA8, 7, 8);
  AwsFpga client;
  std::string name, value, error;
  // Before any successful read there is nothing to index.
  EXPECT_FALSE(client.ReadStats(0, name, value));  // nothing read yet
  ASSERT_EQ(client.Attach(node, 0), 0);
  EXPECT_EQ(client.ReadStats(error), 0);
  client.Detach();  // the metrics read stay with the detached client
  ASSERT_TRUE(client.ReadStats(0, name, value));
  EXPECT_EQ(name, "int_status");
  // 4-byte fields print as 8 zero-padded hex digits and 8-byte fields as 16.
  EXPECT_EQ(value, "0x00001234");
  ASSERT_TRUE(client.ReadStats(2, name, value));
  EXPECT_EQ(name, "dma_pcis_timeout_addr");
  EXPECT_EQ(value, "0x1122334455667788");
  ASSERT_TRUE(client.ReadStats(25, name, value));
  EXPECT_EQ(value, "0x0000000000000007");
  name = "kept";
  // Index 26 is one past the last field: false, and the name is left unchanged.
  EXPECT_FALSE(client.ReadStats(26, name, value));
  EXPECT_EQ(name, "kept");
  ASSERT_EQ(client.Attach(node, 0), 0);
  EXPECT_EQ(client.ResetStats(error), 0);
  // The reset zeros the shell's whole metrics block.
  EXPECT_EQ(shell->MetricsBlock(), std::vector<uint8_t>(SimAwsShell::kMetricsBytes, 0));
}

TEST_F(AwsFpgaTest, LoadOutcomes) {
  std::string error;
  {
    // A busy slot: 1 and no load sent.
    auto client = Client();
    // The shell stays busy for 60 s, so the load is refused with 1 before any op 1 message goes
    // out.
    shell->SetBusy(60000, SimAwsShell::kLoaded, "agfi-other");
    EXPECT_EQ(client->PartialReconfig(kImage, error, 0), 1);
    EXPECT_EQ(error, "PR attempted while FPGA busy");
    EXPECT_EQ(shell->CommandsOfOp(1), 0u);
    EXPECT_TRUE(Logged("AWS PartialReconfig: PR attempted while FPGA busy"));
  }
  shell->SetSlot(SimAwsShell::kCleared, "");
  {
    // Loaded after two seconds of polling, a dot for every busy poll.
    auto client = Client();
    testing::internal::CaptureStdout();
    EXPECT_EQ(client->PartialReconfig(kImage, error, 0), 0);
    // One dot for each of the four busy polls within the 2000 ms the load takes.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "....");
    EXPECT_EQ(error, "");
    EXPECT_TRUE(Logged("PR successful for board 0, duration 2000ms"));
  }
  {
    // Another image ends up loaded: 4, no error text.
    auto client = Client();
    // The load ends with another image in the slot.
    shell->FailLoads(1, SimAwsShell::kLoaded, "agfi-other");
    testing::internal::CaptureStdout();
    EXPECT_EQ(client->PartialReconfig(kImage, error, 0), 4);
    (void)testing::internal::GetCapturedStdout();
    EXPECT_EQ(error, "");
    EXPECT_TRUE(Logged("PR complete for board 0 but AGFI now agfi-other instead of expected " + kImage +
                       ", duration 2000ms"));
  }
  {
    auto client = Client();
    // The load ends in status 7, which returns 2 with the status text in the error.
    shell->FailLoads(1, SimAwsShell::kLoadFailed, "");
    testing::internal::CaptureStdout();
    EXPECT_EQ(client->PartialReconfig(kImage, error, 0), 2);
    (void)testing::internal::GetCapturedStdout();
    EXPECT_EQ(error, "PR failed for board 0 with FPGA status 7 (load failed)");
  }
  {
    // Still busy after 300 s of polling.
    auto client = Client();
    shell->SetSlot(SimAwsShell::kCleared, "");
    // A busy time of 400 s outlasts the 300 s polling limit, which returns 5.
    shell->SetBusyTime(400000);
    const uint64_t start = NowMs();
    testing::internal::CaptureStdout();
    EXPECT_EQ(client->PartialReconfig(kImage, error, 0), 5);
    (void)testing::internal::GetCapturedStdout();
    EXPECT_EQ(error, "PR failed for board 0");
    // The whole call takes the 300 s limit plus 500 ms.
    EXPECT_EQ(NowMs() - start, 300000u + 500u);
  }
}

TEST_F(AwsFpgaTest, ImageIdsUpToSixtyTwoCharactersAreSent) {
  auto client = Client();
  shell->SetBusyTime(0);
  std::string error;
  const std::string longest(62, 'a');
  EXPECT_EQ(client->PartialReconfig(longest, error, 0), 0);
  // The last command is a status poll after the load.
  EXPECT_EQ(shell->Commands().back().op, 2u);
  EXPECT_EQ(shell->SlotImage(), longest);
  // One character more raises a veva error naming the id instead of sending it.
  veva_test::ExpectVevaError([&] { (void)client->PartialReconfig(longest + "a", error, 0); }, kUnit,
                             "AGFI " + longest + "a too long");
}

TEST_F(AwsFpgaTest, ClearOutcomes) {
  std::string error;
  auto client = Client();
  shell->SetSlot(SimAwsShell::kLoaded, kImage);
  shell->SetBusyTime(30000);
  testing::internal::CaptureStdout();
  // The slot stays busy for 30 s, past the 20 s clear limit, so the result is 7, "clear timed
  // out".
  EXPECT_EQ(client->Clear(error), 7);  // still busy after 20 s
  (void)testing::internal::GetCapturedStdout();
  shell->SetSlot(SimAwsShell::kBlank, "");
  shell->SetBusyTime(0);
  // Clearing a blank slot that is not busy succeeds.
  EXPECT_EQ(client->Clear(error), 0);
  shell->SetSlot(SimAwsShell::kCleared, "");
  shell->ErrorReplies(1, SimAwsShell::kErrorBusy);
  // A busy error reply returns 8 with its validation text.
  EXPECT_EQ(client->Clear(error), 8);
  EXPECT_EQ(error, "AWS FPGA busy");
}

TEST_F(AwsFpgaTest, WaitUntilIdleLimits) {
  auto client = Client();
  std::string error;
  shell->SetBusy(1000000, SimAwsShell::kLoaded, kImage);
  uint64_t start = NowMs();
  testing::internal::CaptureStdout();
  EXPECT_FALSE(client->WaitUntilIdle(5, '*', error));
  // Ten marks in 5 s, one for every 500 ms poll.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(10, '*'));
  EXPECT_EQ(error, "Timeout waiting for FPGA to be idle after 5000ms");
  EXPECT_EQ(NowMs() - start, 5000u);
  // A progress line was logged at 4000 ms of waiting.
  EXPECT_TRUE(Logged("Waited 4000ms for FPGA to be idle, now 2 (busy)"));
  start = NowMs();
  EXPECT_FALSE(client->WaitUntilIdle(0, 0, error));
  // A limit of 0 waits for 300 s.
  EXPECT_EQ(NowMs() - start, 300000u);
  shell->SetBusy(1200, SimAwsShell::kLoaded, kImage);
  // The slot is busy for 1200 ms, and the first poll to see it idle comes at 1500 ms.
  EXPECT_TRUE(client->WaitUntilIdle(5, 0, error));
  EXPECT_TRUE(Logged("Waited for AWS FPGA to be idle for 1500ms"));
}

TEST_F(AwsFpgaTest, AttachFailuresAndStaleFlags) {
  AwsFpga client;
  // The shell leaves status bits set, which Attach must clear (checked below).
  shell->LeaveStaleFlags();
  testing::internal::CaptureStdout();
  EXPECT_EQ(client.Attach(node, 3), 0);
  EXPECT_EQ(client.Attach(node, 3), -1);
  // A second Attach on an attached client fails with a printed message and leaves the first attach
  // in place.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: already attached to FPGA for board 3\n");
  EXPECT_EQ(shell->StatusBits(), 0u);
  // The shell version is read during Attach and kept after it.
  EXPECT_EQ(client.GetShellVersion(), 0x04261818u);
  client.Detach();
  EXPECT_FALSE(client.IsAttached());
  // Detach clears the path.
  EXPECT_EQ(client.Path(), "");
  const std::string missing = root() + "/proc/VARDEX5/mgmt";
  testing::internal::CaptureStdout();
  // A missing node fails with the system's error text.
  EXPECT_EQ(client.Attach(missing, 5), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error: failed to attach to FPGA for board 5 at " + missing + ": No such file or directory\n");
  // Without the seam the node itself is mapped: a FIFO cannot be.
  (void)AwsFpga::SetWindowSourceForTesting(nullptr);
  const std::string fifo = root() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(client.Attach(fifo, 1), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: failed to map BAR0 memory for board 1: No such device\n");
  EXPECT_FALSE(client.IsAttached());
}

TEST_F(AwsFpgaTest, WithoutTheSeamTheNodesPagesAreTheWindow) {
  (void)AwsFpga::SetWindowSourceForTesting(nullptr);
  // The file is large enough for the window the client maps; word 0 is read back as the shell
  // version.
  std::string words(0x4000, '\0');
  const uint32_t version = 0x11223344;
  words.replace(0, 4, reinterpret_cast<const char*>(&version), 4);
  const uint32_t stale = 3;
  words.replace(0x0C, 4, reinterpret_cast<const char*>(&stale), 4);
  Put("/proc/VARDEX2/mgmt", words);
  AwsFpga client;
  ASSERT_EQ(client.Attach(root() + "/proc/VARDEX2/mgmt", 2), 0);
  EXPECT_EQ(client.GetShellVersion(), version);
  client.Detach();
  EXPECT_EQ(client.Path(), "");
}

// Run in a child, whose locking rights can be taken away: the mapping and
// the descriptor are given back and the message carries the cause.
TEST_F(AwsFpgaTest, ANodeThatCannotBeLockedIsNotAttached) {
  if (!kKernelLocks) GTEST_SKIP() << "the sanitizer's mlock and munlock always succeed";
  (void)AwsFpga::SetWindowSourceForTesting(nullptr);
  Put("/proc/VARDEX2/mgmt", std::string(0x4000, '\0'));
  const std::string path = root() + "/proc/VARDEX2/mgmt";
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // Flushing before fork keeps buffered output from being written twice, once by each process.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    std::string report = "cannot forbid locking";
    // If locking cannot be forbidden, the report says so and the comparison fails instead of
    // passing by chance.
    if (ForbidLocking()) {
      const size_t before = OpenDescriptors();
      testing::internal::CaptureStdout();
      AwsFpga client;
      const int rc = client.Attach(path, 2);
      report = testing::internal::GetCapturedStdout();
      // The descriptor count and mapping check show that the failed Attach gave back both.
      report += "rc=" + std::to_string(rc) + " attached=" + std::to_string(client.IsAttached()) +
                " fds=" + std::to_string(OpenDescriptors() - before) + " mapped=" + std::to_string(MappedAt(path) != 0);
    }
    (void)!::write(pipeFds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string report;
  char buffer[512];
  ssize_t got = 0;
  while ((got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) report.append(buffer, static_cast<size_t>(got));
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(report,
            "Error: failed to lock BAR0 memory for board 2: Operation not permitted\n"
            "rc=-1 attached=0 fds=0 mapped=0");
}

// The lock of the window is only lost with the window itself; taking the
// pages away behind the client's back is how the unlock comes to fail.
TEST_F(AwsFpgaTest, AFailedUnlockIsRaisedAfterTheNodeIsReleased) {
  if (!kKernelLocks) GTEST_SKIP() << "the sanitizer's mlock and munlock always succeed";
  (void)AwsFpga::SetWindowSourceForTesting(nullptr);
  Put("/proc/VARDEX3/mgmt", std::string(0x4000, '\0'));
  const std::string path = root() + "/proc/VARDEX3/mgmt";
  const size_t before = OpenDescriptors();
  AwsFpga client;
  ASSERT_EQ(client.Attach(path, 3), 0);
  const uintptr_t at = MappedAt(path);
  ASSERT_NE(at, 0u);
  // Unmapping behind the client makes its munlock fail with ENOMEM.
  ASSERT_EQ(::munmap(reinterpret_cast<void*>(at), 0x4000), 0);
  // Detach releases the node before raising the unlock error.
  veva_test::ExpectVevaError([&] { client.Detach(); }, kUnit, "Unable to unlock FPGA memory: Cannot allocate memory");
  EXPECT_FALSE(client.IsAttached());
  EXPECT_EQ(client.Path(), "");
  EXPECT_EQ(OpenDescriptors(), before);
  // A second Detach on the released client must pass quietly.
  client.Detach();
}

}  // namespace
