// Shared pieces of the hardware-layer tests: a board whose identity, card
// memory and image description a test sets, the error expectation of the
// layer ("VEVA error: " line, then veva::VevaException), and a fixture that
// starts every test from the layer's state at program start inside a fake
// host tree.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "veva/internal/system_bridge.h"
#include "veva/public/platform_paths.h"
#include "veva/public/veva_board.h"
#include "veva/public/veva_error.h"
#include "veva/sim_board/sim_ip_driver.h"
#include "veva/core/veva_afu.h"
#include "veva/core/veva_fpga_lock.h"
#include "veva/core/veva_image_info.h"
#include "veva/core/veva_state.h"

namespace veva_test {

// An image driver with a stream count the test sets and no records.
using FakeIpDriver = veva::SimIpDriver;

inline FakeIpDriver* SharedFakeDriver() {
  static FakeIpDriver driver;
  return &driver;
}

class FakeBoard : public veva::Board {
 public:
  FakeBoard(uint32_t type, uint32_t instance, uint64_t memory = 0)
      : Board(MakeId(type, instance), kFeatureEmbeddedMemory, SharedFakeDriver(), veva::kInitHardwareMode),
        m_memory(memory) {}
  uint64_t EmbeddedMemoryGetSize() override { return m_memory; }
  void SetImage(int arch, std::vector<veva::IpDriver::stream_desc_t> streams,
                std::vector<veva::IpDriver::cluster_desc_t> clusters) {
    m_archVersion = arch;
    m_streamsInfo = std::move(streams);
    m_clustersInfo = std::move(clusters);
  }
  int GetSerialNumber(std::string& serial) override {
    serial = "fake";
    return 0;
  }
  int SetSerialNumber(const std::string&) override { return 0; }
  int ConfigRead(unsigned, uint32_t& value, void*) override {
    value = 0;
    return 0;
  }
  int ConfigRead64(unsigned, uint64_t& value, void*) override {
    value = 0;
    return 0;
  }
  int ConfigWrite(unsigned, uint32_t, void*) override { return 0; }
  int ConfigWrite64(unsigned, uint64_t, void*) override { return 0; }
  int StatusRead(unsigned, uint32_t& value, void*) override {
    value = 0;
    return 0;
  }
  int StatusRead64(unsigned, uint64_t& value, void*) override {
    value = 0;
    return 0;
  }
  uint32_t StatusReadClusterReg(unsigned) override { return 0; }
  int DoConnect() override { return 0; }
  int DoDisconnect() override { return 0; }
  veva::Connection* DoAttach(int, int, const veva::rxtx_config_t&, bool) override { return nullptr; }
  std::string syspath;   // the construction record's path, when built by a scan
  uint16_t vendor = 0;
  uint16_t device = 0;
  int index = -1;

 private:
  uint64_t m_memory;
};

// Runs `f` with standard output captured into *out; returns the message of
// the veva::VevaException it raised, or an empty text when it raised none.
template <typename F>
std::string CaptureVevaError(F f, std::string* out) {
  testing::internal::CaptureStdout();
  std::string what;
  try {
    f();
  } catch (const veva::VevaException& e) {
    what = e.what();
  }
  *out = testing::internal::GetCapturedStdout();
  return what;
}

// `f` must fail the layer's way: the message starts with the location prefix
// of `file` and ends with `tail`, and the last line on standard output is
// "VEVA error: " + message. Returns what went to standard output before it.
template <typename F>
std::string ExpectVevaError(F f, const std::string& file, const std::string& tail) {
  std::string out;
  const std::string what = CaptureVevaError(f, &out);
  EXPECT_FALSE(what.empty()) << "no VevaException; expected: " << tail;
  EXPECT_THAT(what, testing::StartsWith("Assertion failed in " + file + " line "));
  EXPECT_THAT(what, testing::EndsWith(tail));
  const std::string errorLine = "VEVA error: " + what + "\n";
  EXPECT_THAT(out, testing::EndsWith(errorLine));
  return out.size() >= errorLine.size() ? out.substr(0, out.size() - errorLine.size()) : out;
}

// Whether another thread could take the FpgaLock of instance 0 and of
// instance 1 at this moment (each is let go at once): which card's lock a
// bus transaction in progress holds.
inline std::pair<bool, bool> FpgaLocksFreeToOthers() {
  bool free0 = false;
  bool free1 = false;
  std::thread probe([&] {
    veva::FpgaLock zero(0, infra::SharedRecursiveLock::NO_WAIT);
    free0 = zero.IsLocked();
    veva::FpgaLock one(1, infra::SharedRecursiveLock::NO_WAIT);
    free1 = one.IsLocked();
  });
  probe.join();
  return {free0, free1};
}

inline const std::string kIntfFile = "src/host/veva/veva_intf";

// Every test starts from the layer's state at program start, with the
// environment variables of the layer unset, the Xilinx runtime answering no
// devices, and the platform root in a fresh temporary folder.
class HardwareLayerTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"VARDEX_MP", "USE_VFIO", "USE_HP"}) ::unsetenv(v);
    veva::ResetLayerStateForTesting();
    veva::ResetAfuTablesForTesting();
    (void)veva::system_bridge::SetXrtProbeForTesting(&NoDevices);
    (void)veva::SetStreamReservationQuery(nullptr);
    m_root = std::make_unique<veva::ScopedPlatformRootForTesting>(m_tmp.path());
  }
  void TearDown() override {
    m_root.reset();
    (void)veva::system_bridge::SetXrtProbeForTesting(nullptr);
    (void)veva::SetStreamReservationQuery(nullptr);
    veva::ResetLayerStateForTesting();
    veva::ResetAfuTablesForTesting();
    for (const char* v : {"VARDEX_MP", "USE_VFIO", "USE_HP"}) ::unsetenv(v);
  }

  // Writes a file of the fake host tree (an absolute host path), making its
  // folders.
  void Put(const std::string& hostPath, const std::string& content) {
    MakeDirs(hostPath.substr(0, hostPath.rfind('/')));
    runfold_test::WriteFile(m_tmp.path() + hostPath, content);
  }
  void MakeDirs(const std::string& hostDir) {
    std::string path = m_tmp.path();
    std::size_t from = 1;
    while (from <= hostDir.size()) {
      const std::size_t slash = hostDir.find('/', from);
      const std::size_t end = slash == std::string::npos ? hostDir.size() : slash;
      path += "/" + hostDir.substr(from, end - from);
      ::mkdir(path.c_str(), 0755);
      from = end + 1;
    }
  }
  // A driver whose pool 0 reports this version line.
  void InstallDriver(const std::string& versionLine) {
    Put("/sys/kernel/VARDEX/pool0/version", versionLine + "\n");
  }
  const std::string& root() const { return m_tmp.path(); }

  static unsigned NoDevices() { return 0; }
  static unsigned OneDevice() { return 1; }

 private:
  runfold_test::TempDir m_tmp;
  std::unique_ptr<veva::ScopedPlatformRootForTesting> m_root;
};

}  // namespace veva_test
