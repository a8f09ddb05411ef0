/*
 * Tests the layer's process-wide state: board selection and the VARDEX_MP variable, the
 * slave-application switch, the one-time driver version check on pool0/version, the runtime probe,
 * the VFIO and huge-page decisions, board masks and the register database builder. Most decisions
 * settle once per process, so table-driven tests call ResetLayerStateForTesting before each case.
 * The fixture routes SysLogger records into m_syslog, so tests can tell what went to syslog from
 * what went to stdout. Several tests set or unset environment variables first, because the check
 * reads them when it runs.
 */
#include "veva/core/veva_state.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infra/util/sys_logger.h"
#include "veva/veva_test_support.h"

namespace {

using testing::HasSubstr;
using veva_test::ExpectVevaError;
using veva_test::kIntfFile;

class LayerStateTest : public veva_test::HardwareLayerTest {
 protected:
  void SetUp() override {
    HardwareLayerTest::SetUp();
    // Replaces the syslog sink so records are collected instead of sent out. TearDown clears it
    // before the base fixture tears down.
    SysLogger::SetSinkForTesting([this](int, const std::string& record) { m_syslog.push_back(record); });
  }
  void TearDown() override {
    SysLogger::SetSinkForTesting(nullptr);
    HardwareLayerTest::TearDown();
  }
  std::vector<std::string> m_syslog;
};

TEST_F(LayerStateTest, SelectBoardsReadsTheMultiApplicationVariable) {
  const struct {
    const char* value;  // null: unset
    bool singleApp;
    std::string out;
  } cases[] = {
      {nullptr, true, ""},
      {"0", true, ""},
      {"1", false, "INFO: VARDEX multiapp mode enabled\n"},
      {"yes", true,
       "WARNING: Invalid value for environment variable VARDEX_MP, expected 0 or 1, got yes. Assuming single app "
       "mode\n"},
      {"10", true,
       "WARNING: Invalid value for environment variable VARDEX_MP, expected 0 or 1, got 10. Assuming single app "
       "mode\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    veva::ResetLayerStateForTesting();
    veva::g_singleAppMode = false;  // an unset variable leaves the mode as it was
    if (c.value) ::setenv("VARDEX_MP", c.value, 1); else ::unsetenv("VARDEX_MP");
    testing::internal::CaptureStdout();
    // Only the mode depends on the variable; the selected index and count come straight from the
    // arguments.
    veva::VEVA_SelectBoards(0, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(veva::VEVA_SingleAppMode(), c.value ? c.singleApp : false);
    int index = -9, count = -9;
    veva::VEVA_GetSelectedBoards(index, count);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(count, 1);
  }
}

TEST_F(LayerStateTest, SlaveApplicationLeavesSingleAppModeWhateverTheVariableSays) {
  ::setenv("VARDEX_MP", "0", 1);
  testing::internal::CaptureStdout();
  // A count of -1 is kept as given; the slave call clears single-app mode even though VARDEX_MP
  // says 0.
  veva::VEVA_SelectBoardsSlaveApp(2, -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "INFO: application will run as slave, disabling single app mode\n");
  EXPECT_FALSE(veva::VEVA_SingleAppMode());
  EXPECT_EQ(veva::VEVA_GetSelectedBoardsCount(), -1);
  ASSERT_EQ(m_syslog.size(), 1u);
  EXPECT_THAT(m_syslog[0], HasSubstr("application will run as slave, disabling single app mode"));
}

TEST_F(LayerStateTest, DriverVersionLines) {
  const struct {
    const char* line;
    // Packed as major << 16 | minor << 8 | patch, for example 1.4.5 gives 0x10405.
    int packed;       // 0: the check fails
    bool legacy;
  } cases[] = {
      {"1.4.5", 0x10405, false},
      {"1.4.9", 0x10409, false},   // the patch level is not compared
      {"1.3.2", 0x10302, true},    // the legacy driver passes although 1.3 is not 1.4
      {"1.3.3", 0, false},
      {"1.5.0", 0, false},
      {"2.4.5", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    veva::ResetLayerStateForTesting();
    InstallDriver(c.line);
    if (c.packed != 0) {
      testing::internal::CaptureStdout();
      EXPECT_EQ(veva::VEVA_CheckDriverVersion(), c.packed);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
      EXPECT_EQ(veva::g_legacyDriver.load(), c.legacy);
    } else {
      // The thrown error carries the installation message, and the detail printed before it says
      // what was found. substr(0, 3) turns "1.3.3" into "1.3".
      const std::string before = ExpectVevaError(
          [] { (void)veva::VEVA_CheckDriverVersion(); }, kIntfFile,
          "VEVA driver version check failed, please check that driver 1.4.x is installed");
      const std::string found = std::string(c.line).substr(0, 3);
      EXPECT_EQ(before, "Incorrect DMA driver installed, expected 1.4.x, found " + std::string(c.line) + " (" +
                            found + ".x)\n");
    }
  }
}

TEST_F(LayerStateTest, MissingOrUnreadableDriverFilesFailWithTheInstallationMessage) {
  const std::string install = "VEVA driver version check failed, please check that driver 1.4.x is installed";
  const std::string pool = root() + "/sys/kernel/VARDEX/pool0";
  // No driver at all.
  EXPECT_EQ(ExpectVevaError([] { (void)veva::VEVA_CheckDriverVersion(); }, kIntfFile, install),
            "Directory " + pool + " doesn't exist\n");
  // The pool without its version file.
  MakeDirs("/sys/kernel/VARDEX/pool0");
  EXPECT_EQ(ExpectVevaError([] { (void)veva::VEVA_CheckDriverVersion(); }, kIntfFile, install),
            "File " + pool + "/version doesn't exist or is not accessible\n");
  // Lines that do not decode: two parts, text, an empty file.
  for (const std::string content : {"1.4\n", "driver 1.4.5\n", "", "1.4.99999999999\n"}) {
    Put("/sys/kernel/VARDEX/pool0/version", content);
    // The message quotes the line without its trailing newline.
    const std::string line = content.empty() ? "" : content.substr(0, content.size() - 1);
    EXPECT_EQ(ExpectVevaError([] { (void)veva::VEVA_CheckDriverVersion(); }, kIntfFile, install),
              "Unable to decode DMA driver version from " + pool + "/version (" + line + ")\n");
  }
  // A failed check is tried again; once passed, the file is not read again.
  InstallDriver("1.4.7");
  EXPECT_EQ(veva::VEVA_CheckDriverVersion(), 0x10407);
  // After a passing check the result is settled, so the new version file is never read and 0x10407
  // stays.
  InstallDriver("9.9.9");
  EXPECT_EQ(veva::VEVA_CheckDriverVersion(), 0x10407);
}

TEST_F(LayerStateTest, SoftwareModeNeedsNoDriver) {
  veva::g_swMode = true;
  // In software mode the check returns 0x10405 with no driver files present.
  EXPECT_EQ(veva::VEVA_CheckDriverVersion(), 0x10405);
}

TEST_F(LayerStateTest, XilinxRuntimeDevicesSkipTheVersionFile) {
  (void)veva::system_bridge::SetXrtProbeForTesting(&OneDevice);
  EXPECT_TRUE(veva::VEVA_DetectXrt());
  EXPECT_FALSE(veva::VEVA_UseXrt());  // the probe alone changes no state
  // With a runtime device present the check returns 0 without the pool tree, and only this call
  // sets the runtime flag.
  EXPECT_EQ(veva::VEVA_CheckDriverVersion(), 0);  // no driver tree here, and no failure
  EXPECT_TRUE(veva::VEVA_UseXrt());
}

TEST_F(LayerStateTest, VfioForcesHugePagesWithoutReadingThePidFile) {
  ::setenv("USE_VFIO", "1", 1);
  // The pid file names a running process, which would otherwise mean huge pages from the
  // dispatcher. The empty syslog shows VFIO decided without reading it.
  Put("/var/run/vardex/vardexd.pid", std::to_string(::getpid()));
  InstallDriver("1.4.5");
  testing::internal::CaptureStdout();
  (void)veva::VEVA_CheckDriverVersion();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "INFO: will be using VFIO driver + force huge pages\n");
  EXPECT_TRUE(veva::VEVA_UseVfioDriver());
  EXPECT_TRUE(veva::VEVA_UseHugePages());
  EXPECT_TRUE(m_syslog.empty());
}

TEST_F(LayerStateTest, HugePageDecision) {
  InstallDriver("1.4.5");
  const struct {
    const char* pidFile;   // null: no pid file
    const char* useHp;     // null: unset
    bool hugePages;
    bool fromDaemon;
    bool printed;
  } cases[] = {
      {nullptr, nullptr, false, false, false},
      {"self", nullptr, true, true, false},         // a running dispatcher serves huge pages
      {"2147483000", nullptr, false, false, false},  // a dead dispatcher does not
      {"0", nullptr, false, false, false},
      {"2147483000", "1", true, false, true},
      {nullptr, "yes", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pidFile ? c.pidFile : "-") + "/" + (c.useHp ? c.useHp : "-"));
    veva::ResetLayerStateForTesting();
    m_syslog.clear();
    ::unlink((root() + "/var/run/vardex/vardexd.pid").c_str());
    if (c.pidFile) {
      Put("/var/run/vardex/vardexd.pid", std::string(c.pidFile) == "self" ? std::to_string(::getpid()) : c.pidFile);
    }
    if (c.useHp) ::setenv("USE_HP", c.useHp, 1); else ::unsetenv("USE_HP");
    testing::internal::CaptureStdout();
    (void)veva::VEVA_CheckDriverVersion();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(veva::VEVA_UseHugePages(), c.hugePages);
    EXPECT_FALSE(veva::VEVA_UseVfioDriver());
    EXPECT_EQ(m_syslog.size(), c.fromDaemon ? 1u : 0u);
    if (c.fromDaemon) {
      EXPECT_THAT(m_syslog[0], HasSubstr("INFO: will be using huge pages from vardexd"));
    }
    if (c.printed) {
      EXPECT_THAT(out, testing::MatchesRegex("INFO: will be using huge pages: size=[0-9]+kB, free=[0-9]+, "
                                             "total=[0-9]+\n"));
    } else {
      EXPECT_EQ(out, "");
    }
  }
  // Once decided, the decision stays although the variable changes.
  ::setenv("USE_HP", "1", 1);
  // One reset followed by two checks: the second check ignores the now unset USE_HP because the
  // first settled the decision.
  veva::ResetLayerStateForTesting();
  testing::internal::CaptureStdout();
  (void)veva::VEVA_CheckDriverVersion();
  ::unsetenv("USE_HP");
  (void)veva::VEVA_CheckDriverVersion();
  (void)testing::internal::GetCapturedStdout();
  EXPECT_TRUE(veva::VEVA_UseHugePages());
}

TEST_F(LayerStateTest, UndecidedFlagsAnswerFalse) {
  // Before any check runs, every flag reads false.
  EXPECT_FALSE(veva::VEVA_UseHugePages());
  EXPECT_FALSE(veva::VEVA_UseVfioDriver());
  EXPECT_FALSE(veva::VEVA_UseXrt());
}

TEST_F(LayerStateTest, BoardInstanceMask) {
  // Each id sets bit id, so {0, 3} gives 1 + 8 = 9. The valid range is 0 to 31.
  EXPECT_EQ(veva::vints2mask({0, 3}), 9u);
  EXPECT_EQ(veva::vints2mask({}), 0u);
  EXPECT_EQ(veva::vints2mask({31}), 0x80000000u);
  for (const int bad : {32, -1}) {
    ExpectVevaError([&] { (void)veva::vints2mask({1, bad}); }, kIntfFile,
                    "Invalid board instance ID " + std::to_string(bad));
  }
}

TEST_F(LayerStateTest, TheRealRuntimeProbeFindsNoDeviceOnThisMachine) {
  (void)veva::system_bridge::SetXrtProbeForTesting(nullptr);
  EXPECT_EQ(veva::system_bridge::XrtDeviceCount(), 0u);
  EXPECT_FALSE(veva::VEVA_DetectXrt());
}

}  // namespace

namespace {

int g_builds = 0;

// Counts its calls in g_builds, so the test can see how many times the builder ran.
void BuildTwoEntries() {
  ++g_builds;
  veva::VardexRegister r;
  r.m_name = "Mapper.example";
  r.m_address = 0x80200;
  r.m_numWords = 1;
  veva::VEVA_GetRegistersList()->push_back(r);
  veva::VEVA_GetParameterList()->Add("example", "an example parameter");
}

TEST_F(LayerStateTest, RegisterDatabaseIsFilledOnceAndOnlyByItsBuilder) {
  // With no builder installed, the database stays empty and the initialised flag stays 0, so a
  // later builder can still run.
  veva::VEVA_InitDatabase();   // no builder linked: nothing filled, nothing settled
  EXPECT_TRUE(veva::VEVA_GetRegistersList()->empty());
  EXPECT_EQ(veva::g_databaseInitialized.load(), 0);
  // The previous builder is kept and put back right after the two calls, so later tests see the
  // builder they had.
  const veva::RegisterDatabaseBuilder previous = veva::SetRegisterDatabaseBuilder(&BuildTwoEntries);
  g_builds = 0;
  veva::VEVA_InitDatabase();
  veva::VEVA_InitDatabase();
  (void)veva::SetRegisterDatabaseBuilder(previous);
  // The second VEVA_InitDatabase finds the database settled and does not call the builder again.
  EXPECT_EQ(g_builds, 1);
  ASSERT_EQ(veva::VEVA_GetRegistersList()->size(), 1u);
  EXPECT_EQ(veva::VEVA_GetRegistersList()->front().m_name, "Mapper.example");
  ASSERT_EQ(veva::VEVA_GetParameterList()->m_parameters.size(), 1u);
  EXPECT_EQ(veva::VEVA_GetParameterList()->m_parameters[0].second, "an example parameter");
  EXPECT_EQ(veva::g_databaseInitialized.load(), 1);
}

}  // namespace

namespace {

TEST_F(LayerStateTest, ConcurrentFirstChecksAgreeAndSettleOnce) {
  InstallDriver("1.4.6");
  constexpr int kThreads = 8;
  std::vector<int> results(kThreads, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Eight threads race on the first check. All must get the same packed version, and the state
    // must settle once.
    threads.emplace_back([&results, t] { results[t] = veva::VEVA_CheckDriverVersion(); });
  }
  for (std::thread& t : threads) t.join();
  for (const int r : results) EXPECT_EQ(r, 0x10406);
  // Settled: a changed file is not read again.
  InstallDriver("1.5.0");
  EXPECT_EQ(veva::VEVA_CheckDriverVersion(), 0x10406);
}

}  // namespace
