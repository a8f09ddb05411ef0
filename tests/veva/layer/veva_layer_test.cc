// The board manager, the layer's entry points and attach / detach with the
// registry bookkeeping, over SimBoards.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "veva/connection/veva_multi_connection.h"
#include "veva/connection/veva_poller.h"
#include "veva/dma/fake_vfio_kernel.h"
#include "veva/dma/vfio/vfio_driver.h"
#include "veva/core/veva_afu.h"
#include "veva_layer_support.h"

namespace {

using veva::Board;
using veva::SimBoard;
using veva_layer_test::LayerTest;
using veva_test::ExpectVevaError;

// Source paths that ExpectVevaError receives with each expected message tail, one per part of the
// layer that raises.
const std::string kBoardFile = "src/host/veva/veva_board";
const std::string kManagerFile = "src/host/veva/veva_boardmanager";
const std::string kConnectionFile = "src/host/veva/veva_connection";

// Linear scan of the registry's client pids.
bool IsClient(int pid) {
  for (const int p : veva::VEVA_GetClients())
    if (p == pid) return true;
  return false;
}

TEST_F(LayerTest, SoftwareInitBuildsOneBoardAndRegistersUntilShutdown) {
  // The mask 0xFFFFFFFF allows every index, but software mode builds only board 0.
  veva::VEVA_Init(veva::kInitSoftwareMode, 0xFFFFFFFF);
  EXPECT_EQ(veva::VEVA_GetBoardsCount(), 1);
  SimBoard* board = Sim(0);
  ASSERT_NE(board, nullptr);
  EXPECT_EQ(board->GetId(), 0x00u);
  EXPECT_EQ(board->GetMode(), static_cast<uint32_t>(veva::kInitSoftwareMode));
  EXPECT_TRUE(veva::g_swMode.load());
  EXPECT_TRUE(IsClient(getpid()));
  std::ostringstream state;
  veva::VEVA_DumpState(state);
  // The state dump lists the registered pid.
  EXPECT_NE(state.str().find(std::to_string(getpid())), std::string::npos) << state.str();
  veva::VEVA_Shutdown();
  EXPECT_FALSE(IsClient(getpid()));
  EXPECT_EQ(veva::VEVA_GetBoard(0), board);  // the boards stay
}

TEST_F(LayerTest, InitFlagsDecideCleaningAndRegistration) {
  // A dead crashing client and a dead ordinary one.
  Register(veva_test::kPidA);
  Register(veva_test::kPidB);
  std::string msg;
  ASSERT_EQ(reg().UpdateBoardsForReset(veva_test::kPidB, {}, 1, msg), 0);   // flags B crashing
  // kInitNoClientRegistration both skips the cleaning of dead clients and leaves this process
  // unregistered.
  veva::VEVA_Init(veva::kInitSoftwareMode | veva::kInitNoClientRegistration, 0xFFFFFFFF);
  EXPECT_TRUE(IsClient(veva_test::kPidA));   // nothing cleaned
  EXPECT_FALSE(IsClient(getpid()));
  // A plain init drops dead clients not flagged as crashing and registers the caller.
  veva::VEVA_Init(veva::kInitSoftwareMode, 0xFFFFFFFF);
  EXPECT_FALSE(IsClient(veva_test::kPidA));   // orphans cleaned
  EXPECT_TRUE(IsClient(veva_test::kPidB));    // crashing ones stay
  EXPECT_TRUE(IsClient(getpid()));
  veva::VEVA_Shutdown();
  // Maintenance mode cleans crashing clients as well and does not register the caller.
  veva::VEVA_Init(veva::kInitSoftwareMode | veva::kInitMaintenance, 0xFFFFFFFF);
  EXPECT_FALSE(IsClient(veva_test::kPidB));   // crashing ones too
  EXPECT_FALSE(IsClient(getpid()));
  // InitAuto cleans even with 0x100 and answers the first board.
  Register(veva_test::kPidA);
  Board* first = veva::VEVA_InitAuto(veva::kInitSoftwareMode | veva::kInitNoClientRegistration);
  EXPECT_EQ(first, veva::VEVA_GetBoard(0));
  EXPECT_FALSE(IsClient(veva_test::kPidA));
  EXPECT_FALSE(IsClient(getpid()));
}

TEST_F(LayerTest, FullRegistryRefusesInit) {
  // Every client record held by a running process (children that wait).
  std::vector<pid_t> children;
  for (int i = 0; i < veva::MAX_CLIENTS; ++i) {
    // Each child blocks in pause(), so its pid stays alive and its client record cannot be cleaned
    // as an orphan.
    const pid_t child = fork();
    if (child == 0) {
      pause();
      _exit(0);
    }
    children.push_back(child);
    Register(child, "p" + std::to_string(i));
  }
  // The destructor runs at scope exit even when an expectation fails, killing and reaping every
  // child so none outlives the test.
  struct Reap {
    std::vector<pid_t>& pids;
    ~Reap() {
      for (const pid_t p : pids) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
      }
    }
  } reap{children};
  ExpectVevaError([] { veva::VEVA_Init(veva::kInitSoftwareMode, 0xFFFFFFFF); }, "src/host/veva/veva_intf",
                  " -- Unable to register application: too many users");
}

TEST_F(LayerTest, HardwareDetectionKeepsIndexesWithEmptySlots) {
  AxiCards(3);
  // Mask 0x5 selects indexes 0 and 2. Index 1 becomes an empty slot, yet the count still covers
  // all three detected indexes.
  veva::VEVA_Init(veva::kInitNoClientRegistration, 0x5);
  EXPECT_EQ(veva::VEVA_GetBoardsCount(), 3);
  ASSERT_NE(Sim(0), nullptr);
  EXPECT_EQ(veva::VEVA_GetBoard(1), nullptr);
  ASSERT_NE(Sim(2), nullptr);
  EXPECT_EQ(Sim(2)->GetName(), "board#0032");
  EXPECT_EQ(Sim(2)->GetPciDevicePath(), "/dev/card2");
  EXPECT_EQ(Sim(2)->GetMode(), static_cast<uint32_t>(veva::kInitHardwareMode));
  // Indexes outside 0..count-1 answer null, including negatives.
  EXPECT_EQ(veva::VEVA_GetBoard(-1), nullptr);
  EXPECT_EQ(veva::VEVA_GetBoard(3), nullptr);
  // A second start replaces the boards (the first ones are destroyed).
  veva::BoardManager::Start(veva::kInitHardwareMode | veva::kInitDetectAfu, 0x1);
  EXPECT_EQ(veva::VEVA_GetBoardsCount(), 3);
  ASSERT_NE(Sim(0), nullptr);
  // kInitDetectAfu makes the started board run DetectAfu; mask 0x1 builds only board 0, while the
  // count stays 3.
  EXPECT_EQ(Sim(0)->Calls(), std::vector<std::string>{"DetectAfu"});
  veva::BoardManager::Stop();
  EXPECT_EQ(veva::VEVA_GetBoardsCount(), 0);
}

TEST_F(LayerTest, DetectionStopsAtTheFirstUnreadableIndexAndRefusesUnknownCards) {
  AxiCards(1);
  // Index 1 has no board information, so detection stops there and never reads index 2.
  Put("/proc/VARDEX2/pciid", "ffff:ff01\n");
  veva::BoardManager::Start(veva::kInitHardwareMode, 0xFF);
  EXPECT_EQ(veva::VEVA_GetBoardsCount(), 1);
  // A u200 card: no family of this program drives it.
  Put("/proc/VARDEX1/pciid", "10ee:903f\n");
  const std::string out = ExpectVevaError([] { veva::BoardManager::Start(veva::kInitHardwareMode, 0xFF); },
                                          kManagerFile, "false -- ");
  EXPECT_EQ(out, "HW board #1 u200, PCI ID 10ee:903f is not recognized\n");
  EXPECT_EQ(veva::VEVA_GetBoardsCount(), 1);   // boards before the failure stay
  // Outside the mask the same card only leaves an empty slot.
  veva::BoardManager::Start(veva::kInitHardwareMode, 0x1);
  EXPECT_EQ(veva::VEVA_GetBoardsCount(), 3);
}

TEST_F(LayerTest, ACardWithoutARegisteredFamilyIsNotRecognized) {
  (void)veva::RegisterBoardFamily(veva::kBoardOsprelNwl, nullptr);
  // Software mode builds the type-0 family's board: none is registered.
  std::string out = ExpectVevaError([] { veva::VEVA_Init(veva::kInitSoftwareMode, 0xFFFFFFFF); }, kManagerFile,
                                    "false -- ");
  EXPECT_EQ(out, "HW board #0 software, PCI ID 0000:0000 is not recognized\n");
  EXPECT_EQ(veva::VEVA_GetBoardsCount(), 0);
  // A detected card of that type likewise.
  Put("/proc/VARDEX0/pciid", "ffff:ff00\n/dev/card0\n");
  out = ExpectVevaError([] { veva::BoardManager::Start(veva::kInitHardwareMode, 0xFF); }, kManagerFile,
                        "false -- ");
  EXPECT_EQ(out, "HW board #0 osprelnwl, PCI ID ffff:ff00 is not recognized\n");
  // The stand-in is only ever chosen through the family registration.
  (void)veva::RegisterSimBoardForTesting(veva::kBoardOsprelNwl);
  veva::VEVA_Init(veva::kInitSoftwareMode, 0xFFFFFFFF);
  ASSERT_NE(Sim(0), nullptr);
  EXPECT_EQ(Sim(0)->GetType(), static_cast<uint32_t>(veva::kBoardOsprelNwl));
  veva::VEVA_Shutdown();
}

TEST_F(LayerTest, SoftwareBoardFamilyRefusesRealDevices) {
  veva::pci_id_t id{0xffff, 0xff00, "/dev/card0"};
  // BoardFamilyFor answers the registered factory; the SimBoard factory raises when it is handed a
  // PCI identity in hardware mode.
  ExpectVevaError([&] { (void)veva::BoardFamilyFor(veva::kBoardOsprelNwl)(0, veva::kInitHardwareMode, &id); },
                  kBoardFile, "SimBoard drives no device");
}

TEST_F(LayerTest, AddBoardRefusesDuplicates) {
  veva::BoardManager* mgr = veva::BoardManager::Instance();
  auto* a = new SimBoard(3, 0, 0);
  ASSERT_TRUE(mgr->AddBoard(a));
  // The same pointer twice is refused silently.
  EXPECT_FALSE(mgr->AddBoard(a));
  // The refused twin stays in a unique_ptr, so the test frees it.
  auto twin = std::make_unique<SimBoard>(3, 0, 0);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(mgr->AddBoard(twin.get()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "WARNING: board #0 already added\n");
  // A null board is accepted as an empty slot and counted, which makes two entries.
  EXPECT_TRUE(mgr->AddBoard(nullptr));
  EXPECT_EQ(mgr->GetNumBoards(), 2);
}

TEST_F(LayerTest, AddedBoardsJoinTheVfioContainerWhenVfioIsUsed) {
  MakeDirs("/sys/module/vfio/parameters");
  veva_test::FakeVfioKernel kernel;
  const std::string good = root() + "/sys/bus/pci/devices/0000:03:00.0";
  const std::string lost = root() + "/sys/bus/pci/devices/0000:04:00.0";
  // Only `good` has a fake device with a group; `lost` has no device entry, which gives the "No
  // iommu_group" warning below.
  kernel.devices[good] = veva_test::FakeVfioDevice::WithExpressCapability("17");
  kernel.groups["17"] = true;
  {
    veva::VfioDriver vfio(kernel);
    veva::SetProcessVfioDriverForTesting(&vfio);
    veva::BoardManager* mgr = veva::BoardManager::Instance();
    auto added = [&](int index, const std::string& path) {
      auto* board = new SimBoard(veva::kBoardOsprelAxi, index, 0);
      board->SetPciIdentity(path, 0x10ee, 0x1234);
      testing::internal::CaptureStdout();
      EXPECT_TRUE(mgr->AddBoard(board));
      return testing::internal::GetCapturedStdout();
    };
    // Without VFIO nothing is added to the container.
    (void)added(0, good);
    EXPECT_EQ(vfio.NumDevices(), 0u);
    veva::BoardManager::Stop();

    ::setenv("USE_VFIO", "1", 1);
    testing::internal::CaptureStdout();
    (void)veva::VEVA_CheckDriverVersion();
    (void)testing::internal::GetCapturedStdout();
    ASSERT_TRUE(veva::VEVA_UseVfioDriver());
    (void)added(0, good);
    EXPECT_EQ(vfio.NumDevices(), 1u);
    // A device VFIO cannot take is reported; the board stays in the list.
    EXPECT_EQ(added(1, lost), "WARNING: board #1 not added to VFIO container: No iommu_group for device\n");
    EXPECT_EQ(vfio.NumDevices(), 1u);
    EXPECT_EQ(mgr->GetNumBoards(), 2);
    EXPECT_NE(mgr->GetBoard(1), nullptr);
    // An empty slot is no device.
    EXPECT_TRUE(mgr->AddBoard(nullptr));
    EXPECT_EQ(vfio.NumDevices(), 1u);
    veva::BoardManager::Stop();
    veva::SetProcessVfioDriverForTesting(nullptr);
  }
  // Once the VfioDriver is destroyed, every descriptor opened on the fake kernel must be closed.
  EXPECT_EQ(kernel.OpenDescriptors(), 0u);
}

TEST_F(LayerTest, SelectedBoards) {
  veva::BoardManager::Stop();
  veva::BoardManager* mgr = veva::BoardManager::Instance();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(mgr->AddBoard(i == 1 ? nullptr : new SimBoard(3, i, 0)));
  // Selecting from 2 to the end makes selected position 0 board 2 and position 1 board 3; past the
  // end answers null, and a negative position answers the first selected board.
  veva::VEVA_SelectBoards(2, -1);
  EXPECT_EQ(veva::VEVA_GetSelectedBoard(0), mgr->GetBoard(2));
  EXPECT_EQ(veva::VEVA_GetSelectedBoard(1), mgr->GetBoard(3));
  EXPECT_EQ(veva::VEVA_GetSelectedBoard(2), nullptr);
  EXPECT_EQ(veva::VEVA_GetSelectedBoard(-5), mgr->GetBoard(2));
  veva::VEVA_SelectBoards(0, -1);
  EXPECT_EQ(veva::VEVA_GetAllSelectedBoards().size(), 1u);   // stops at the empty slot
  veva::VEVA_SelectBoards(-1, 2);
  EXPECT_EQ(veva::VEVA_GetSelectedBoard(0), nullptr);
  EXPECT_TRUE(veva::VEVA_GetAllSelectedBoards().empty());
  veva::VEVA_SelectBoards(-1, -1);
  ExpectVevaError([] { (void)veva::VEVA_GetSelectedBoard(0); }, "src/host/veva/veva_intf", " -- No board selected");
  // The instance list is 0..7 whatever the number of boards added.
  EXPECT_EQ(veva::VEVA_GetAllBoardInstances(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(LayerTest, MemoryLayoutOfTheFirstSelectedBoard) {
  veva::BoardManager::Stop();
  veva::BoardManager* mgr = veva::BoardManager::Instance();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(mgr->AddBoard(i == 1 ? nullptr : new SimBoard(3, i, 0)));
  testing::internal::CaptureStdout();
  // Printing for board 2 directly gives the reference output that the no-argument form must match
  // once board 2 is selected first.
  veva::VEVA_PrintBoardMemoryInfo(mgr->GetBoard(2));
  const std::string expected = testing::internal::GetCapturedStdout();
  ASSERT_NE(expected.find("Board memory mapping:\n  reference: "), std::string::npos) << expected;
  veva::VEVA_SelectBoards(2, -1);
  testing::internal::CaptureStdout();
  veva::VEVA_PrintBoardMemoryInfo();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
  // No selection, and a selection that starts at an empty slot.
  for (const auto& selection : {std::make_pair(-1, -1), std::make_pair(1, -1)}) {
    veva::VEVA_SelectBoards(selection.first, selection.second);
    ExpectVevaError([] { veva::VEVA_PrintBoardMemoryInfo(); }, "src/host/veva/veva_intf", " -- No board selected");
  }
  veva::VEVA_SelectBoards(-1, -1);
}

class AttachTest : public LayerTest {
 protected:
  void SetUp() override {
    LayerTest::SetUp();
    veva::VEVA_Init(veva::kInitSoftwareMode, 0xFFFFFFFF);
    board = Sim(0);
    // SetImage on the software board, with the values as written; the attach tests below rely on
    // this image.
    board->SetImage({0x1, 0x1, 0x1, 0x1}, {});
  }
  void TearDown() override {
    veva::VEVA_Shutdown();
    LayerTest::TearDown();
  }
  // Answers the pid the registry records as holding the stream, or 0 when it is free.
  int Holder(int vstream) { return veva::SHMEM_StreamIsReserved(vstream); }
  SimBoard* board = nullptr;
};

TEST_F(AttachTest, SingleStreamBookkeepingIsVisibleInTheRegistry) {
  veva::rxtx_config_t config;
  veva::Connection* conn = Board::Attach(0, 2, config, false);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->GetVstreamId(), 2);
  EXPECT_EQ(board->GetAttachedCount(), 1);
  EXPECT_EQ(Holder(2), getpid());
  Board::Detach(conn);
  EXPECT_EQ(board->GetAttachedCount(), 0);
  EXPECT_EQ(Holder(2), 0);
  // Argument and image checks.
  ExpectVevaError([&] { (void)Board::Attach(32, 0, config, false); }, kBoardFile, " -- Invalid AFU id 32");
  ExpectVevaError([&] { (void)Board::Attach(-1, 0, config, false); }, kBoardFile, " -- Invalid AFU id -1");
  ExpectVevaError([&] { (void)Board::Attach(0, 16, config, false); }, kBoardFile, "board -- ");
  ExpectVevaError([] { Board::Detach(nullptr); }, kBoardFile, "conn -- ");
  // Closing a connection when none is open raises, whereas a null connection is ignored.
  ExpectVevaError([&] { board->UpdateAfuDataForClose(reinterpret_cast<veva::Connection*>(board)); }, kBoardFile,
                  " -- More closed than opened connections");
  board->UpdateAfuDataForClose(nullptr);
  // A scripted refusal of the family comes back as null, nothing counted.
  board->FailAttachOnStream(1);
  EXPECT_EQ(Board::Attach(0, 1, config, false), nullptr);
  EXPECT_EQ(board->GetAttachedCount(), 0);
  EXPECT_EQ(Holder(1), 0);
}

TEST_F(AttachTest, HardwareModeChecksTheLoadedAfus) {
  veva::BoardManager::Stop();
  auto* hw = new SimBoard(3, 0, veva::kInitHardwareMode);
  ASSERT_TRUE(veva::BoardManager::Instance()->AddBoard(hw));
  veva::rxtx_config_t config;
  veva::Connection* conn = Board::Attach(9, 0, config, false);   // configuration AFU: always allowed
  ASSERT_NE(conn, nullptr);
  Board::Detach(conn);
  // In hardware mode a non-configuration AFU must be loaded on the board, and the SimBoard here
  // has none.
  ExpectVevaError([&] { (void)Board::Attach(0, 0, config, false); }, kBoardFile, " -- AFU DNA mapper not loaded");
}

TEST_F(AttachTest, BoardsAreNotRebuiltUnderALiveConnection) {
  veva::rxtx_config_t config;
  veva::Connection* conn = Board::Attach(0, 1, config, false);
  ASSERT_NE(conn, nullptr);
  const std::string refusal = " boards: board #0 has 1 attached connection(s)";
  // Init, Start and Stop all refuse while a connection is attached, instead of destroying the
  // board under it.
  ExpectVevaError([] { veva::VEVA_Init(veva::kInitSoftwareMode, 0xFFFFFFFF); }, kManagerFile,
                  " -- Cannot start" + refusal);
  ExpectVevaError([] { veva::BoardManager::Start(veva::kInitSoftwareMode, 0xFFFFFFFF); }, kManagerFile,
                  " -- Cannot start" + refusal);
  ExpectVevaError([] { veva::BoardManager::Stop(); }, kManagerFile, " -- Cannot stop" + refusal);
  // The board and its connection are untouched.
  EXPECT_EQ(Sim(0), board);
  EXPECT_EQ(Holder(1), getpid());
  Board::Detach(conn);
  EXPECT_EQ(Holder(1), 0);
  EXPECT_EQ(board->GetAttachedCount(), 0);
  // Once the last connection is detached, Start succeeds again.
  veva::BoardManager::Start(veva::kInitSoftwareMode, 0xFFFFFFFF);
  ASSERT_NE(Sim(0), nullptr);
}

TEST_F(AttachTest, StreamHeldByAnotherLiveProcessIsRefused) {
  // The parent pid is a live process, so its reservation is not cleaned as an orphan.
  const int other = getppid();
  Register(other, "other");
  ASSERT_GE(reg().ReserveStream(other, 3, 0), 0);
  veva::rxtx_config_t config;
  ExpectVevaError([&] { (void)Board::Attach(0, 3, config, false); }, kBoardFile,
                  " -- Stream 3 is in use by another process");
  EXPECT_EQ(board->GetAttachedCount(), 0);
  // The registry check runs before the family's attach, so the SimBoard records no call.
  EXPECT_EQ(board->Calls(), std::vector<std::string>{}) << "the family never saw the attach";
  EXPECT_EQ(Holder(3), other);
}

TEST_F(AttachTest, AFailedSecondAttachLeavesTheFirstConnectionsReservation) {
  veva::rxtx_config_t config;
  veva::Connection* first1 = Board::Attach(0, 1, config, false);
  veva::Connection* first2 = Board::Attach(0, 2, config, false);
  ASSERT_NE(first1, nullptr);
  ASSERT_NE(first2, nullptr);
  // A second attach of each stream fails: refused by the family (null) on
  // stream 1, thrown on stream 2 for another AFU.
  board->FailAttachOnStream(1);
  EXPECT_EQ(Board::Attach(0, 1, config, false), nullptr);
  // From here on every attach throws, on any stream, until the test ends.
  board->SetAttachFactory([](SimBoard&, int, int, const veva::rxtx_config_t&, bool) -> veva::Connection* {
    throw std::runtime_error("stream busy");
  });
  EXPECT_THROW((void)Board::Attach(1, 2, config, false), std::runtime_error);
  // The failed attaches must not release the reservations that the live connections hold.
  EXPECT_EQ(Holder(1), getpid()) << "the live connection's stream is free for any process";
  EXPECT_EQ(Holder(2), getpid()) << "the live connection's stream is free for any process";
  EXPECT_EQ(veva::SHMEM_GetAfusForBoard(0)[2], 0) << "the registry names the failed attach's AFU";
  EXPECT_EQ(board->GetAttachedCount(), 2);
  Board::Detach(first1);
  Board::Detach(first2);
  EXPECT_EQ(Holder(1), 0);
  EXPECT_EQ(Holder(2), 0);
  // What a failing attach reserved itself it releases.
  EXPECT_THROW((void)Board::Attach(0, 2, config, false), std::runtime_error);
  EXPECT_EQ(Board::Attach(0, 1, config, false), nullptr);
  EXPECT_EQ(Holder(1), 0);
  EXPECT_EQ(Holder(2), 0);
}

TEST_F(AttachTest, BoardsAreNotRebuiltWhileThePollerHasStreams) {
  // A stream connection the poller serves although no board counts it.
  struct Idle : veva::SimConnection {
    using SimConnection::SimConnection;
    void PollHw() override {}
  };
  Idle idle(0, 5, veva::rxtx_config_t());
  // The poller holds this stream without any board counting it, and Start and Stop still refuse.
  veva::Poller::Instance()->RegisterStream(&idle);
  const std::string refusal = " boards: 1 stream(s) still registered with the poller";
  ExpectVevaError([] { veva::BoardManager::Start(veva::kInitSoftwareMode, 0xFFFFFFFF); }, kManagerFile,
                  " -- Cannot start" + refusal);
  ExpectVevaError([] { veva::BoardManager::Stop(); }, kManagerFile, " -- Cannot stop" + refusal);
  EXPECT_EQ(Sim(0), board);
  // It must be deregistered before Stop, or TearDown's Stop would raise.
  veva::Poller::Instance()->DeregisterStream(&idle);
  veva::BoardManager::Stop();
  EXPECT_EQ(veva::VEVA_GetBoardsCount(), 0);
}

TEST_F(AttachTest, MultiStreamSplitsBuffersAndCleansUpAFailure) {
  veva::rxtx_config_t config;
  config.rxNumBuffers = 10;
  config.txNumBuffers = 3;
  config.txBufferSize = config.rxBufferSize = 4096;
  veva::Connection* multi = Board::Attach(0, std::vector<int>{0, 1, 2, 3}, config, false);
  ASSERT_NE(multi, nullptr);
  EXPECT_EQ(board->GetAttachedCount(), 4);
  std::vector<int> streams;
  static_cast<veva::MultiConnection*>(multi)->GetStreamsList(streams);
  EXPECT_EQ(streams, (std::vector<int>{0, 1, 2, 3}));
  // Every member stream is reserved for this process.
  for (int s = 0; s < 4; ++s) EXPECT_EQ(Holder(s), getpid());
  Board::Detach(multi);
  EXPECT_EQ(board->GetAttachedCount(), 0);
  for (int s = 0; s < 4; ++s) EXPECT_EQ(Holder(s), 0);
  // The multi connection is deleted by the test after Detach.
  delete multi;

  // The third stream fails: the first two are detached and released again.
  board->FailAttachOnStream(2);
  // Stream 2 fails inside the multi connection's setup; streams 0 and 1, already attached, are
  // detached and released before the error surfaces.
  ExpectVevaError([&] { (void)Board::Attach(0, std::vector<int>{0, 1, 2, 3}, config, false); }, kConnectionFile,
                  "conn -- ");
  EXPECT_EQ(board->GetAttachedCount(), 0);
  for (int s = 0; s < 4; ++s) EXPECT_EQ(Holder(s), 0);
}

TEST_F(AttachTest, MultiStreamMembersGetTheirShare) {
  const struct {
    uint32_t rx, tx;
    size_t streams;
    std::string share;
  } cases[] = {{10, 3, 4, "rx=2 tx=1"}, {1, 8, 2, "rx=1 tx=4"}, {7, 7, 1, "rx=7 tx=7"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.share);
    veva::BoardManager::Stop();
    auto* fresh = new SimBoard(0, 0, veva::kInitSoftwareMode);
    ASSERT_TRUE(veva::BoardManager::Instance()->AddBoard(fresh));
    veva::rxtx_config_t config;
    config.rxNumBuffers = c.rx;
    config.txNumBuffers = c.tx;
    config.txBufferSize = config.rxBufferSize = 4096;
    std::vector<int> vstreams;
    for (size_t s = 0; s < c.streams; ++s) vstreams.push_back(static_cast<int>(s));
    veva::Connection* multi = Board::Attach(0, vstreams, config, false);
    // Every family call, one per member stream, must end with that share.
    for (const std::string& call : fresh->Calls()) EXPECT_THAT(call, testing::EndsWith(c.share));
    EXPECT_EQ(fresh->Calls().size(), c.streams);
    Board::Detach(multi);
    delete multi;
  }
}

TEST_F(AttachTest, MarkForResetMarksTheSelectedBoards) {
  veva::VEVA_SelectBoards(0, 1);
  // Selecting positions 0..1 yields only board 0, the single board of software mode.
  EXPECT_EQ(veva::VEVA_GetAllSelectedBoardInstances(), (std::vector<int32_t>{0}));
  std::string reason;
  EXPECT_EQ(veva::VEVA_MarkForReset(0, reason), 0);
  // Bit 0 of the registry's reset mask marks board 0.
  EXPECT_EQ(rec().reset_mask & 1u, 1u);
  EXPECT_TRUE(Logged("Mark boards 0x1 for reset -> 0x1;"));
}

}  // namespace

namespace {

// Counts calls of the DMA pool reset hook installed below.
int g_poolResets = 0;
void CountPoolReset() { ++g_poolResets; }

TEST_F(LayerTest, ResetBoardsRebuildsAndResetsTheMaskedOnes) {
  AxiCards(3);
  g_poolResets = 0;
  const veva::DmaPoolResetHook before = veva::SetDmaPoolResetHook(&CountPoolReset);
  const struct {
    unsigned mask;
    std::vector<bool> reset;
  } cases[] = {{0x2, {false, true, false}}, {255, {true, true, true}}, {0, {false, false, false}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    // Each call rebuilds all three detected boards in hardware mode, and only those in the mask
    // run "ConfigReset 3"; the fresh boards show no calls from earlier rounds.
    veva::BoardManager::ResetBoards(c.mask, 3);
    for (int i = 0; i < 3; ++i) {
      ASSERT_NE(Sim(i), nullptr);
      EXPECT_EQ(Sim(i)->Calls(), c.reset[i] ? std::vector<std::string>{"ConfigReset 3"} : std::vector<std::string>{});
      EXPECT_EQ(Sim(i)->GetMode(), static_cast<uint32_t>(veva::kInitHardwareMode));
    }
  }
  // The hook runs once per ResetBoards call, three calls here, mask 0 included.
  EXPECT_EQ(g_poolResets, 3);   // even when no board was reset
  (void)veva::SetDmaPoolResetHook(before);
}

}  // namespace
