// The call library over a stand-in of the kernel module: engine lists,
// statuses and their lines, the module check, the device node's opening and
// closing, and the requests as the module receives them.
#include "veva/nwl/dma_driver.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "veva/nwl/fake_module/fake_dma_module.h"
#include "veva/nwl/nwl_packet.h"
#include "veva/veva_test_support.h"

namespace {

using veva::FakeDmaModule;
namespace req = veva::dma_request;
namespace w = veva::nwl_word;

// Capability words.
constexpr uint64_t kSend = 0x11;              // present, packet, send
constexpr uint64_t kSendAddressable = 0x31;   // and addressable
constexpr uint64_t kReceive = 0x13;           // present, packet, receive
constexpr uint64_t kNotPacket = 0x21;         // present, addressable, no packet bit
constexpr uint64_t kOtherDirection = 0x15;    // packet engine, direction 4
constexpr uint64_t kOtherAddressable = 0x37;  // packet engine, direction 6, addressable
// kAbsent has the packet and receive bits of kReceive but not its low present bit, so engine 10
// shows that an engine without that bit is never listed.
constexpr uint64_t kAbsent = 0x12;            // packet receive bits, not present

// Counts every entry of /proc/self/fd, which includes the "." and ".." entries and the descriptor
// opendir itself holds, so only the difference between two calls means anything.
unsigned OpenFds() {
  unsigned n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

// Reads a T at a byte offset of a recorded request through memcpy, so unaligned offsets are fine;
// a record too short fails the expectation and returns a zero T instead of reading past its end.
template <typename T>
T At(const std::vector<uint8_t>& record, std::size_t offset) {
  T v{};
  EXPECT_GE(record.size(), offset + sizeof v);
  if (record.size() >= offset + sizeof v) std::memcpy(&v, record.data() + offset, sizeof v);
  return v;
}

class DmaDriverTest : public veva_test::HardwareLayerTest {
 protected:
  // Each test starts from reset driver state and card 0 with 64 capability words. Engines 0 and 8
  // are send packet engines and 1 and 9 are receive ones, so each list holds two engines. Engines
  // 2, 3, 5 and 10 cover the cases that must be left out, and every other engine is zero.
  void SetUp() override {
    HardwareLayerTest::SetUp();
    veva::ResetDmaDriverForTesting();
    module = std::make_unique<FakeDmaModule>();
    std::vector<uint64_t> caps(64, 0);
    caps[0] = kSendAddressable;
    caps[1] = kReceive;
    caps[2] = kNotPacket;
    caps[3] = kOtherDirection;
    caps[5] = kOtherAddressable;
    caps[8] = kSend;
    caps[9] = kReceive;
    caps[10] = kAbsent;
    module->AddCard(0, caps);
  }
  // The disconnect status is dropped because some tests never connect card 0 and others have
  // already disconnected it; it runs before module.reset() so the close reaches a module that
  // still exists.
  void TearDown() override {
    (void)veva::DisconnectFromBoard(0);
    module.reset();
    veva::ResetDmaDriverForTesting();
    HardwareLayerTest::TearDown();
  }
  // Fails the test unless ConnectToBoard returns 0, and hands back the filled info struct; tests
  // that only need the connection discard it.
  veva::_DMA_INFO_STRUCT Connect(unsigned card = 0) {
    veva::_DMA_INFO_STRUCT info{};
    EXPECT_EQ(veva::ConnectToBoard(card, &info), 0u);
    return info;
  }
  // Runs `f`; returns what it printed.
  static std::string Printed(const std::function<void()>& f) {
    // Only standard output is captured, so text written elsewhere is not part of the returned
    // string.
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
  }
  // The device node path under the test root, as printed in the line for a failed connect.
  std::string Node(unsigned card) const {
    return root() + "/proc/DMAD" + std::to_string(card) + "/dmadriver";
  }

  std::unique_ptr<FakeDmaModule> module;
};

TEST_F(DmaDriverTest, ConnectListsPacketEnginesInEngineOrder) {
  const veva::_DMA_INFO_STRUCT info = Connect();
  EXPECT_EQ(info.PacketSendEngineCount, 2);
  EXPECT_EQ(info.PacketRecvEngineCount, 2);
  EXPECT_EQ(info.PacketSendEngine[0], 0);
  EXPECT_EQ(info.PacketSendEngine[1], 8);
  EXPECT_EQ(info.PacketRecvEngine[0], 1);
  EXPECT_EQ(info.PacketRecvEngine[1], 9);
  // Unused slots of both 64-entry lists read 255, checked at the first free send slot and at the
  // last receive slot.
  EXPECT_EQ(info.PacketSendEngine[2], 255);
  EXPECT_EQ(info.PacketRecvEngine[63], 255);
  EXPECT_EQ(info.AddressablePacketMode, 1);
  EXPECT_EQ(info.DLLMajorVersion, 4);
  EXPECT_EQ(info.DLLMinorVersion, 9);
  EXPECT_EQ(info.DLLSubMinorVersion, 6);
  EXPECT_EQ(info.DLLBuildNumberVersion, 0);
  // Every engine was asked, in order.
  const auto requests = module->Requests(0);
  // One capability request per engine slot, 64 in all, including the zero and absent engines.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), req::kGetDmaEngineCap), 64);
}

TEST_F(DmaDriverTest, EnginesTheModuleCannotDescribeAreLeftOut) {
  // A direction-6 packet engine alone still makes the card addressable.
  std::vector<uint64_t> caps(64, 0);
  // Engine 4 lands in neither list because of its direction, yet it alone sets
  // AddressablePacketMode to 1; engine 6 is the one send engine.
  caps[4] = kOtherAddressable;
  caps[6] = kSend;
  module->AddCard(1, caps);
  veva::_DMA_INFO_STRUCT info{};
  EXPECT_EQ(veva::ConnectToBoard(1, &info), 0u);
  EXPECT_EQ(info.PacketSendEngineCount, 1);
  EXPECT_EQ(info.PacketRecvEngineCount, 0);
  EXPECT_EQ(info.AddressablePacketMode, 1);
  uint64_t token = ~0ULL, length = 0;
  void* data = nullptr;
  // Card 1 has no receive engine, so receive offset 0 is outside an empty list and gives 32.
  EXPECT_EQ(veva::PacketReceiveEx(1, 0, nullptr, &token, &data, &length), 32u);
  (void)veva::DisconnectFromBoard(1);

  // A capability request that fails skips its engine with its line.
  module->FailRequest(req::kGetDmaEngineCap, EIO);
  // Only one line is printed, and engine 8 is then the only send engine, so just the next
  // capability request fails: engine 0's request fails and engine 0 is skipped. Error 0x5 is EIO
  // printed in hex.
  std::string out = Printed([&] { info = Connect(); });
  EXPECT_EQ(out, "GetDMACap IOCTL call failed.  Status=0xffffffff, Error = 0x5\n");
  EXPECT_EQ(info.PacketSendEngineCount, 1);
  EXPECT_EQ(info.PacketSendEngine[0], 8);
}

TEST_F(DmaDriverTest, CardNumberFourIsRefusedByEveryOperation) {
  uint64_t u = 0, token = ~0ULL, size = 64;
  void* data = nullptr;
  uint8_t byte = 0;
  veva::_DMA_INFO_STRUCT info{};
  veva::_DMA_CAP_STRUCT cap{};
  veva::_STAT_STRUCT stat{};
  veva::_DMA_STAT_STRUCT perf{};
  veva::_BOARD_CONFIG_STRUCT cfg{};
  veva::_PACKET_RECVS_STRUCT recvs{};
  // Every entry point that takes a card number, each given card 4; on failure the streamed index
  // names the call.
  const std::vector<std::function<uint32_t()>> calls = {
      [&] { return veva::DisconnectFromBoard(4); },
      [&] { return veva::GetDMAEngineCap(4, 0, &cap); },
      [&] { return veva::SetupPacketMode(4, 0, &byte, &size, &size, 0, 0); },
      [&] { return veva::ShutdownPacketMode(4, 0); },
      [&] { return veva::PacketWriteEx(4, 0, 0, 0, 0, &byte, 1); },
      [&] { return veva::PacketReadEx(4, 0, &u, 0, 0, &byte, &size); },
      [&] { return veva::PacketSendEx(4, 0, 0, 0, &byte, 1); },
      [&] { return veva::PacketReceiveEx(4, 0, &u, &token, &data, &size); },
      [&] { return veva::PacketReturnReceive(4, 0, &token); },
      [&] { return veva::DoMem(4, 1, 0, &byte, 0, 0, 4, &stat); },
      [&] { return veva::ResetDMAEngine(4, 0, 16); },
      [&] { return veva::GetBoardCfg(4, &cfg); },
      [&] { return veva::WritePCIConfig(4, &byte, 0, 1, &stat); },
      [&] { return veva::ReadPCIConfig(4, &byte, 0, 1, &stat); },
      [&] { return veva::GetDmaPerf(4, 0, 16, &perf); },
      [&] { return veva::PacketReceives(4, 0, &recvs); },
      [&] { return veva::setupUserInterruptSignal(4); },
  };
  const std::string out = Printed([&] {
    // All of these return 16 and print nothing, while ConnectToBoard with card 4 returns 16 and
    // prints its own line.
    for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i](), 16u) << i;
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(Printed([&] { EXPECT_EQ(veva::ConnectToBoard(4, &info), 16u); }),
            "4 is an invalid board number\n");
}

TEST_F(DmaDriverTest, EngineOffsetsOutsideTheirListsGive32) {
  (void)Connect();
  uint64_t u = 0, token = ~0ULL, size = 64;
  void* data = nullptr;
  uint8_t byte = 0;
  veva::_PACKET_RECVS_STRUCT recvs{};
  struct Case {
    const char* name;
    std::function<uint32_t()> call;
    std::string line;
  };
  // Card 0 has two send and two receive engines, so offset 2 is the first past either list and -1
  // lies below it; offset 5 is past both. The last case uses a valid offset with mode 1 and is
  // refused the same way.
  const std::vector<Case> cases = {
      {"send", [&] { return veva::PacketSendEx(0, 2, 0, 0, &byte, 1); },
       "DLL: Packet Send failed. No Packet Send Engine\n"},
      {"write", [&] { return veva::PacketWriteEx(0, -1, 0, 0, 0, &byte, 1); },
       "DLL: Packet Write failed. No Packet Write Engine\n"},
      {"setup", [&] { return veva::SetupPacketMode(0, 2, &byte, &size, &size, 0, 0); },
       "No Packet Mode DMA Engines found\n"},
      {"receives", [&] { return veva::PacketReceives(0, 5, &recvs); },
       "Packet Recvs failed, Incorrect DMA Engine (5)\n"},
      {"shutdown", [&] { return veva::ShutdownPacketMode(0, 2); }, ""},
      {"receive", [&] { return veva::PacketReceiveEx(0, 2, &u, &token, &data, &size); }, ""},
      {"return", [&] { return veva::PacketReturnReceive(0, 2, &token); }, ""},
      {"read", [&] { return veva::PacketReadEx(0, 2, &u, 0, 0, &byte, &size); }, ""},
      {"packet mode 1", [&] { return veva::SetupPacketMode(0, 0, &byte, &size, &size, 1, 0); }, ""},
  };
  // The request count taken before and after shows that each refusal happens in the library before
  // any request reaches the module.
  const std::size_t before = module->Requests(0).size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t status = 0;
    EXPECT_EQ(Printed([&] { status = c.call(); }), c.line);
    EXPECT_EQ(status, 32u);
  }
  EXPECT_EQ(module->Requests(0).size(), before);
}

TEST_F(DmaDriverTest, FailedRequestsGiveErrnoAndTheirLine) {
  (void)Connect();
  uint64_t u = 0, size = 64;
  uint8_t buf[64] = {};
  veva::_STAT_STRUCT stat{};
  stat.CompletedByteCount = 99;
  veva::_DMA_STAT_STRUCT perf{};
  veva::_BOARD_CONFIG_STRUCT cfg{};
  veva::_PACKET_RECVS_STRUCT recvs{};
  // Receive offset 0 (engine 1) is put in packet mode before any failure is armed, so this set-up
  // must succeed.
  ASSERT_EQ(veva::SetupPacketMode(0, 0, buf, &size, &size, 0, 0), 0u);
  struct Case {
    unsigned long code;
    int err;
    std::function<uint32_t()> call;
    std::string line;
  };
  const std::vector<Case> cases = {
      {req::kGetBoardCfg, EBUSY, [&] { return veva::GetBoardCfg(0, &cfg); },
       "GetBoardCfg IOCTL call failed.  Status=0xffffffff, Error = 0x10\n"},
      {req::kWritePciConfig, EPIPE, [&] { return veva::WritePCIConfig(0, buf, 0, 4, &stat); },
       "WritePCIConfig IOCTL call failed.  Status=0xffffffff, Error = 0x20\n"},
      {req::kReadPciConfig, EIO, [&] { return veva::ReadPCIConfig(0, buf, 0, 4, &stat); },
       "ReadPCIConfig IOCTL call failed.  Status=0xffffffff, Error = 0x5\n"},
      {req::kMemRead, EFAULT, [&] { return veva::DoMem(0, 1, 0, buf, 0, 0x100, 4, &stat); },
       "DoMem IOCTL call failed.  Status=0xffffffff, Error = 0xe\n"},
      {req::kGetDmaPerf, EBUSY, [&] { return veva::GetDmaPerf(0, 0, 16, &perf); },
       "GetDmaPerf IOCTL call failed.  Status=0xffffffff, Error = 0x10\n"},
      {req::kPacketReceive, EINVAL,
       [&] {
         // The token is printed in decimal in the failure line, as "Token 7".
         uint64_t t = 7;
         return veva::PacketReturnReceive(0, 0, &t);
       },
       "Packet Return Rx failed for Token 7. Status=0xffffffff, Error = 0x16\n"},
      {req::kPacketReceives, EPIPE, [&] { return veva::PacketReceives(0, 0, &recvs); },
       "Packet Recvs failed, Status=0xffffffff, Error = 0x20\n"},
      {req::kPacketSend, EBUSY, [&] { return veva::PacketSendEx(0, 0, 0, 0, buf, 4); },
       "Packet Send failed. Status=0xffffffff, Error = 0x10\n"},
      {req::kPacketRead, EIO, [&] { return veva::PacketReadEx(0, 0, &u, 0, 0, buf, &size); },
       "Packet Read failed. Status = 0xffffffff, Error = 0x5\n"},
      {req::kPacketWrite, EIO, [&] { return veva::PacketWriteEx(0, 0, 0, 0, 0, buf, 4); }, ""},
      {req::kPacketModeSetup, EBUSY, [&] { return veva::SetupPacketMode(0, 1, buf, &size, &size, 64, 0); },
       "FIFO Packet Mode setup failed. Status=0xffffffff, Error = 0x10\n"},
      {req::kPacketModeSetup, EPIPE,
       [&] { return veva::SetupPacketMode(0, 1, nullptr, nullptr, nullptr, 2, 8); },
       "Addressable Packet Mode setup failed. Status=0xffffffff, Error = 0x20\n"},
      {req::kPacketModeShutdown, EIO, [&] { return veva::ShutdownPacketMode(0, 0); },
       "Packet Rx buffer DeAllocate failed.  Status=0xffffffff, Error = 0x5\n"},
      {req::kResetDmaEngine, EBUSY, [&] { return veva::ResetDMAEngine(0, 0, 16); },
       "ResetDMAEngine IOCTL call failed.  Status=0xffffffff, Error = 0x10\n"},
  };
  // Each case makes the next request with its code fail with its errno, and the call must return
  // that errno. The line prints it in hex: EBUSY is 16, so "Error = 0x10". The PacketWriteEx case
  // fails with no line at all.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    module->FailRequest(c.code, c.err);
    uint32_t status = 0;
    EXPECT_EQ(Printed([&] { status = c.call(); }), c.line);
    EXPECT_EQ(status, static_cast<uint32_t>(c.err));
  }
  // The memory and configuration requests report no bytes done.
  EXPECT_EQ(stat.CompletedByteCount, 0u);
  // size was passed to the failed PacketReadEx and to both failed set-ups, and it ends at 0.
  EXPECT_EQ(size, 0u);
  // Failed set-ups and shutdowns leave the packet modes as they were.
  EXPECT_EQ(module->PacketMode(0, 1), 0);
  EXPECT_EQ(module->PacketMode(0, 9), -1);
}

TEST_F(DmaDriverTest, ReceiveFailuresLeaveNoTokenAndNoLength) {
  (void)Connect();
  uint8_t ring[64];
  uint64_t size = sizeof ring;
  ASSERT_EQ(veva::SetupPacketMode(0, 0, ring, &size, &size, 0, 0), 0u);
  uint64_t status = 5, token = ~0ULL, length = 9;
  void* data = nullptr;
  module->FailRequest(req::kPacketReceive, EBUSY);
  std::string out =
      Printed([&] { EXPECT_EQ(veva::PacketReceiveEx(0, 0, &status, &token, &data, &length), 16u); });
  // Unlike the other failure lines, this one prints strerror's text for the errno instead of its
  // hex value.
  EXPECT_EQ(out, std::string("Packet Rx failed.  Status=0xffffffff, Error = ") + std::strerror(EBUSY) + "\n");
  EXPECT_EQ(token, ~0ULL);
  EXPECT_EQ(length, 0u);
  // The next receive delivers a bad token. The call then returns 1, clears length again and leaves
  // token at ~0, but status keeps the 5 it held before.
  module->ReturnBadTokenOnce(0);
  length = 9;
  out = Printed([&] { EXPECT_EQ(veva::PacketReceiveEx(0, 0, &status, &token, &data, &length), 1u); });
  EXPECT_EQ(out, "Received Packet FAILED, Bad Token!\n");
  EXPECT_EQ(token, ~0ULL);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(status, 5u);
}

TEST_F(DmaDriverTest, RefusedOpenGivesStatusOneAndItsLines) {
  veva::_DMA_INFO_STRUCT info{};
  // EACCES gives the extra privilege line before the general one, and the call returns 1 instead
  // of an errno.
  module->FailOpen(EACCES);
  EXPECT_EQ(Printed([&] { EXPECT_EQ(veva::ConnectToBoard(0, &info), 1u); }),
            "Failed to connect to driver, insufficient priviledge\nFailed to connect to device driver: " +
                Node(0) + "\n");
  // A card without a node: only the second line.
  EXPECT_EQ(Printed([&] { EXPECT_EQ(veva::ConnectToBoard(2, &info), 1u); }),
            "Failed to connect to device driver: " + Node(2) + "\n");
  // Neither failed connect leaves a descriptor open in the module.
  EXPECT_EQ(module->OpenDescriptors(), 0u);
}

TEST_F(DmaDriverTest, ConnectingTwiceKeepsOneDescriptorAndDisconnectClosesIt) {
  // Disconnecting a card that was never connected returns 0.
  EXPECT_EQ(veva::DisconnectFromBoard(1), 0u);  // never connected: nothing to close
  const unsigned before = OpenFds();
  (void)Connect();
  (void)Connect();
  EXPECT_EQ(module->OpenDescriptors(), 1u);
  // The second connect reuses the open node: the process gains exactly one descriptor.
  EXPECT_EQ(OpenFds(), before + 1);
  // Disconnect shuts down the receive offsets still in packet mode.
  uint8_t ring[64];
  uint64_t size = sizeof ring;
  ASSERT_EQ(veva::SetupPacketMode(0, 1, ring, &size, &size, 0, 0), 0u);
  EXPECT_EQ(module->PacketMode(0, 9), 0);
  EXPECT_EQ(veva::DisconnectFromBoard(0), 0u);
  // Engine 9 leaves packet mode (-1) during the disconnect, without a separate shutdown call.
  EXPECT_EQ(module->PacketMode(0, 9), -1);
  EXPECT_EQ(module->OpenDescriptors(), 0u);
  EXPECT_EQ(OpenFds(), before);
  uint8_t byte = 0;
  // After the disconnect, a send on offset 0 gives 32, the same status as an offset outside the
  // send list.
  EXPECT_EQ(veva::PacketSendEx(0, 0, 0, 0, &byte, 1), 32u);
}

TEST_F(DmaDriverTest, ModuleCheckLooksForDmadriverInTheModuleList) {
  EXPECT_TRUE(veva::DmaDriverModuleLoaded());
  // Put replaces the module list under the test root; a list without a dmadriver line counts as
  // not loaded.
  Put("/proc/modules", "nvme 45056 3 - Live 0x0000000000000000\nxfs 1 0 - Live 0x0\n");
  EXPECT_FALSE(veva::DmaDriverModuleLoaded());
  // The dmadriver line is found even with the trailing "(O)" field.
  Put("/proc/modules", "nvme 45056 3 - Live 0x0\ndmadriver 1 0 - Live 0x0 (O)\n");
  EXPECT_TRUE(veva::DmaDriverModuleLoaded());
  ASSERT_EQ(::unlink((root() + "/proc/modules").c_str()), 0);
  // A missing module list counts as not loaded.
  EXPECT_FALSE(veva::DmaDriverModuleLoaded());
}

TEST_F(DmaDriverTest, PacketModeRequestsCarryTheirFields) {
  (void)Connect();
  uint8_t ring[256];
  // Both sizes have bits above 32. The record keeps only the low 32 bits (0x100000100 becomes
  // 0x100 and 0x200000040 becomes 0x40), while the caller's bufferSize keeps its 64-bit value.
  uint64_t bufferSize = 0x100000100ULL, maxPacket = 0x200000040ULL;
  ASSERT_EQ(veva::SetupPacketMode(0, 1, ring, &bufferSize, &maxPacket, 64, 99), 0u);
  auto r = module->LastRecord(0, req::kPacketModeSetup);
  // Receive offset 1 is recorded as engine 9, followed by the mode 64. Field 16 reads 0 although
  // 99 was passed, and field 24 holds the ring address.
  EXPECT_EQ(At<int32_t>(r, 0), 9);
  EXPECT_EQ(At<int32_t>(r, 4), 64);
  EXPECT_EQ(At<uint32_t>(r, 8), 0x40u);
  EXPECT_EQ(At<uint32_t>(r, 12), 0x100u);
  EXPECT_EQ(At<uint32_t>(r, 16), 0u);
  EXPECT_EQ(At<uint64_t>(r, 24), reinterpret_cast<uint64_t>(ring));
  EXPECT_EQ(bufferSize, 0x100000100ULL);
  ASSERT_EQ(veva::SetupPacketMode(0, 0, nullptr, nullptr, nullptr, 2, 12), 0u);
  r = module->LastRecord(0, req::kPacketModeSetup);
  // With no ring and mode 2, offset 0 is recorded as engine 1, field 16 carries the 12 that was
  // passed, and the address is 0.
  EXPECT_EQ(At<int32_t>(r, 0), 1);
  EXPECT_EQ(At<int32_t>(r, 4), 2);
  EXPECT_EQ(At<uint32_t>(r, 8), 0u);
  EXPECT_EQ(At<uint32_t>(r, 16), 12u);
  EXPECT_EQ(At<uint64_t>(r, 24), 0u);
  ASSERT_EQ(veva::ShutdownPacketMode(0, 0), 0u);
  r = module->LastRecord(0, req::kPacketModeShutdown);
  EXPECT_EQ(At<int32_t>(r, 0), 1);
  EXPECT_EQ(At<int32_t>(r, 4), 0);
  EXPECT_EQ(At<uint64_t>(r, 8), 0u);
}

TEST_F(DmaDriverTest, SentPacketsComeBackWithTheirStatusAndTokensReturn) {
  (void)Connect();
  // Packets sent on engine 8 (send offset 1) arrive at engine 9 (receive offset 1).
  module->Route(0, 8, 9);
  uint8_t ring[64];
  uint64_t size = sizeof ring;
  ASSERT_EQ(veva::SetupPacketMode(0, 1, ring, &size, &size, 0, 0), 0u);
  std::vector<uint8_t> a = {1, 2, 3}, b = {4, 5};
  // Job ID 12 is placed from bit 16 upward next to the loopback stream word for stream 2, and the
  // receive status gives both back.
  const uint64_t control = w::StreamControlWord(veva::DmaConstants::SIMPLE_LOOPBACK, 2) | (12ULL << 16);
  ASSERT_EQ(veva::PacketSendEx(0, 1, control | w::kStartOfJob, 0x40, a.data(), 3), 0u);
  const auto r = module->LastRecord(0, req::kPacketSend);
  // The send record holds the engine (8) at 0, the address 0x40 at 8, the control word at 16, the
  // length at 24 and the buffer pointer at 32.
  EXPECT_EQ(At<int32_t>(r, 0), 8);
  EXPECT_EQ(At<uint64_t>(r, 8), 0x40u);
  EXPECT_EQ(At<uint64_t>(r, 16), control | w::kStartOfJob);
  EXPECT_EQ(At<uint32_t>(r, 24), 3u);
  EXPECT_EQ(At<uint64_t>(r, 32), reinterpret_cast<uint64_t>(a.data()));
  ASSERT_EQ(veva::PacketSend(0, 1, 0, b.data(), 2), 0u);
  // PacketSend sends a user control word of 0.
  EXPECT_EQ(module->Sent(0).back().userControl, 0u);
  ASSERT_EQ(veva::PacketSendEx(0, 1, control | w::kEndOfJob | w::kLastJob, 0, b.data(), 2), 0u);

  uint64_t status = 0, token = ~0ULL, length = 0;
  void* data = nullptr;
  ASSERT_EQ(veva::PacketReceiveEx(0, 1, &status, &token, &data, &length), 0u);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + length), a);
  EXPECT_EQ(w::JobIdOf(status), 12);
  EXPECT_EQ(w::StreamOf(status), 2u);
  const uint64_t first = token;
  // PacketReceive passes no status word.
  ASSERT_EQ(veva::PacketReceive(0, 1, &token, &data, &length), 0u);
  EXPECT_EQ(length, 2u);
  // The second receive passes in the first packet's token and returns it, so each receive gives
  // back the token of the previous packet.
  EXPECT_EQ(module->ReturnedTokens(0), std::vector<uint32_t>({static_cast<uint32_t>(first)}));
  ASSERT_EQ(veva::PacketReceiveEx(0, 1, &status, &token, &data, &length), 0u);
  EXPECT_TRUE(w::IsFinalPacketOfStream(status));
  ASSERT_EQ(veva::PacketReturnReceive(0, 1, &token), 0u);
  // The third receive returned the second token and PacketReturnReceive the last, making three.
  EXPECT_EQ(module->ReturnedTokens(0).size(), 3u);
  const auto ret = module->LastRecord(0, req::kPacketReceive);
  // The return record carries the token at 4, 0 at 16 and 0xFFFFFFFF at 24.
  EXPECT_EQ(At<uint32_t>(ret, 4), static_cast<uint32_t>(token));
  EXPECT_EQ(At<uint64_t>(ret, 16), 0u);
  EXPECT_EQ(At<uint32_t>(ret, 24), 0xFFFFFFFFu);
}

TEST_F(DmaDriverTest, MemoryConfigurationPerfAndResetRequests) {
  (void)Connect();
  veva::_STAT_STRUCT stat{};
  uint32_t word = 0xCAFEF00D;
  // Mode 2 issues a memory write and mode 1 a read, both to BAR 0 at 0x81A0; the read returns the
  // word just written.
  ASSERT_EQ(veva::DoMem(0, 2, 0, reinterpret_cast<uint8_t*>(&word), 0, 0x81A0, 4, &stat), 0u);
  EXPECT_EQ(module->Requests(0).back(), req::kMemWrite);
  EXPECT_EQ(stat.CompletedByteCount, 4u);
  word = 0;
  ASSERT_EQ(veva::DoMem(0, 1, 0, reinterpret_cast<uint8_t*>(&word), 0, 0x81A0, 4, &stat), 0u);
  EXPECT_EQ(module->Requests(0).back(), req::kMemRead);
  EXPECT_EQ(word, 0xCAFEF00Du);
  const auto mem = module->LastRecord(0, req::kMemRead);
  EXPECT_EQ(At<uint64_t>(mem, 16), 0x81A0u);
  EXPECT_EQ(At<uint64_t>(mem, 24), 4u);

  uint8_t config[4] = {0xEE, 0x10, 0x34, 0x12};
  stat.CompletedByteCount = 9;
  ASSERT_EQ(veva::WritePCIConfig(0, config, 0x40, 4, &stat), 0u);
  // A successful configuration write still reports 0 bytes done, replacing the 9 set before it.
  EXPECT_EQ(stat.CompletedByteCount, 0u);
  uint8_t back[4] = {};
  ASSERT_EQ(veva::ReadPCIConfig(0, back, 0x40, 4, &stat), 0u);
  EXPECT_EQ(std::memcmp(back, config, 4), 0);
  const auto pci = module->LastRecord(0, req::kReadPciConfig);
  EXPECT_EQ(At<uint64_t>(pci, 0), 0x40u);
  EXPECT_EQ(At<uint64_t>(pci, 8), 4u);

  module->SetPerfCounters(0, 9, 0x1234, 0xFF, 0x10);
  module->SetPerfCounters(0, 0, 0x1234, 0xFF, 0x10);
  veva::_DMA_STAT_STRUCT perf{};
  ASSERT_EQ(veva::GetDmaPerf(0, 1, 18, &perf), 0u);
  EXPECT_EQ(perf.EngineNum, 9u);
  // Flag 18 with offset 1 reaches engine 9. Its first two counters lose their low four bits
  // (0x1234 gives 0x1230 and 0xFF gives 0xF0), while 0x10 has none to lose.
  EXPECT_EQ(perf.Counters[0], 0x1230u);
  EXPECT_EQ(perf.Counters[1], 0xF0u);
  EXPECT_EQ(perf.Counters[2], 0x10u);
  // Bit 5 set: not a packet engine, engine 0, counters as they are.
  ASSERT_EQ(veva::GetDmaPerf(0, 1, 0x30, &perf), 0u);
  EXPECT_EQ(perf.EngineNum, 0u);
  EXPECT_EQ(perf.Counters[1], 0xFFu);

  EXPECT_EQ(veva::ResetDMAEngine(0, 1, 18), 0u);
  EXPECT_EQ(veva::ResetDMAEngine(0, 1, 16), 0u);
  EXPECT_EQ(veva::ResetDMAEngine(0, 1, 0x30), 0u);
  EXPECT_EQ(veva::ResetDMAEngine(0, 5, 18), 0u);
  // Flag 18 with offset 1 resets engine 9, 16 resets engine 8 and 0x30 resets engine 0. Offset 5
  // with 18 resets engine 0 and still returns 0.
  EXPECT_EQ(module->ResetEngines(0), std::vector<uint8_t>({9, 8, 0, 0}));

  veva::_BOARD_CONFIG_STRUCT cfg{};
  ASSERT_EQ(veva::GetBoardCfg(0, &cfg), 0u);
  EXPECT_EQ(cfg.SendEngineCount, 3u);  // every present send-direction engine
}

// A BAR block of the card that records the accesses reaching it.
class RecordingRegion : public veva::SimRegion {
 public:
  // Each read returns 0xA0000000 ORed with the region-relative offset, so the value read shows
  // which offset was hit.
  uint32_t Read(uint32_t offset) override {
    reads.push_back(offset);
    return 0xA0000000u | offset;
  }
  void Write(uint32_t offset, uint32_t value) override { writes.emplace_back(offset, value); }
  std::vector<uint32_t> reads;
  std::vector<std::pair<uint32_t, uint32_t>> writes;
};

TEST_F(DmaDriverTest, MemoryAndConfigurationRequestsReachTheCardDecoder) {
  (void)Connect();
  auto region = std::make_shared<RecordingRegion>();
  module->Decoder(0).AddRegion(0xC000, 0x100, region);
  veva::_STAT_STRUCT stat{};
  uint32_t words[2] = {0x11111111, 0x22222222};
  // An 8-byte write at 0xC008 into the region based at 0xC000 becomes two 32-bit writes, at region
  // offsets 8 and 12.
  ASSERT_EQ(veva::DoMem(0, 0, 0, reinterpret_cast<uint8_t*>(words), 0, 0xC008, 8, &stat), 0u);
  EXPECT_EQ(stat.CompletedByteCount, 8u);
  EXPECT_EQ(region->writes, (std::vector<std::pair<uint32_t, uint32_t>>{{8, 0x11111111}, {12, 0x22222222}}));
  ASSERT_EQ(veva::DoMem(0, 1, 0, reinterpret_cast<uint8_t*>(words), 0, 0xC004, 4, &stat), 0u);
  EXPECT_EQ(words[0], 0xA0000004u);
  EXPECT_EQ(region->reads, std::vector<uint32_t>({4}));
  // A BAR the card does not decode is refused by the module.
  uint32_t word = 0;
  EXPECT_EQ(Printed([&] {
              // BAR 2 is refused with EINVAL (0x16), and no bytes are reported done.
              EXPECT_EQ(veva::DoMem(0, 1, 2, reinterpret_cast<uint8_t*>(&word), 0, 0xC004, 4, &stat),
                        static_cast<uint32_t>(EINVAL));
            }),
            "DoMem IOCTL call failed.  Status=0xffffffff, Error = 0x16\n");
  EXPECT_EQ(stat.CompletedByteCount, 0u);

  // Configuration words keep their read-only bits.
  module->Decoder(0).SetPciConfigWord(0x10, 0x0000000C, 0x0000000F);
  uint32_t bar = 0xFFFFFFFF;
  ASSERT_EQ(veva::WritePCIConfig(0, reinterpret_cast<uint8_t*>(&bar), 0x10, 4, &stat), 0u);
  uint32_t back = 0;
  ASSERT_EQ(veva::ReadPCIConfig(0, reinterpret_cast<uint8_t*>(&back), 0x10, 4, &stat), 0u);
  // Writing 0xFFFFFFFF gives (0xFFFFFFFF & ~0xF) | 0xC = 0xFFFFFFFC.
  EXPECT_EQ(back, 0xFFFFFFFCu);
  // A configuration offset of 0x2000 is refused with EINVAL.
  EXPECT_EQ(veva::ReadPCIConfig(0, reinterpret_cast<uint8_t*>(&back), 0x2000, 4, &stat),
            static_cast<uint32_t>(EINVAL));
}

TEST_F(DmaDriverTest, AddressedWritesAndReadsReachCardMemory) {
  (void)Connect();
  std::vector<uint8_t> data = {9, 8, 7, 6, 5};
  ASSERT_EQ(veva::PacketWriteEx(0, 0, 0x8000000000000005ULL, 0x1000, 3, data.data(), 5), 0u);
  const auto wr = module->LastRecord(0, req::kPacketWrite);
  // The 64-bit control value reaches the record unchanged, high bit included.
  EXPECT_EQ(At<uint64_t>(wr, 24), 0x8000000000000005ULL);
  EXPECT_EQ(module->CardMemory(0, 0x1000, 5), data);
  std::vector<uint8_t> back(16, 0);
  uint64_t status = 0, length = 5;
  ASSERT_EQ(veva::PacketRead(0, 0, &status, 0x1000, back.data(), &length), 0u);
  EXPECT_EQ(length, 5u);
  // Reading back the five bytes reports exactly kEndOfJob as the status.
  EXPECT_EQ(status, w::kEndOfJob);
  EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 5), data);
}

TEST_F(DmaDriverTest, InterruptSignalGoesToThisProcess) {
  (void)Connect();
  EXPECT_EQ(veva::setupUserInterruptSignal(0), 0u);
  // A card with no open node: the first fcntl step fails.
  uint32_t status = 0;
  // Card 1 has no open node, so F_SETOWN fails with EBADF (9), and the status is -1 seen as
  // uint32_t.
  EXPECT_EQ(Printed([&] { status = veva::setupUserInterruptSignal(1); }),
            "fcntl-F_SETOWN failed. Error = 0x9\n");
  EXPECT_EQ(status, static_cast<uint32_t>(-1));
}

// A send thread and a receive thread on one card at once.
TEST_F(DmaDriverTest, SendAndReceiveThreadsShareACard) {
  (void)Connect();
  module->Route(0, 0, 1);
  uint8_t ring[64];
  uint64_t size = sizeof ring;
  ASSERT_EQ(veva::SetupPacketMode(0, 0, ring, &size, &size, 0, 0), 0u);
  constexpr int kPackets = 200;
  std::thread sender([&] {
    for (int i = 0; i < kPackets; ++i) {
      uint8_t byte = static_cast<uint8_t>(i);
      // Packet i carries job ID i from bit 16 upward, and only the 200th is marked end of job and
      // last job. The byte i stays below 256, so each value is unique.
      const uint64_t control =
          (static_cast<uint64_t>(i) << 16) | (i + 1 == kPackets ? w::kEndOfJob | w::kLastJob : 0);
      EXPECT_EQ(veva::PacketSendEx(0, 0, control, 0, &byte, 1), 0u);
    }
  });
  int received = 0;
  uint64_t token = ~0ULL;
  for (;;) {
    uint64_t status = 0, length = 0;
    void* data = nullptr;
    // token carries the previous packet's token into each receive, which returns it; the last one
    // is returned after the loop.
    ASSERT_EQ(veva::PacketReceiveEx(0, 0, &status, &token, &data, &length), 0u);
    EXPECT_EQ(*static_cast<uint8_t*>(data), static_cast<uint8_t>(received));
    ++received;
    if (w::IsFinalPacketOfStream(status)) break;
  }
  sender.join();
  EXPECT_EQ(received, kPackets);
  EXPECT_EQ(veva::PacketReturnReceive(0, 0, &token), 0u);
}

}  // namespace
