// Fixture of the hardware registry tests: the layer's test state (fake host
// tree), a registry segment of the test's own (unique per test run, removed
// at the end), and the system-log records of this process.
#pragma once

#include <sys/mman.h>

#include <mutex>
#include <string>
#include <vector>

#include "infra/linux/ipc/ipc_test_util.h"
#include "infra/linux/ipc/shared_recursive_lock.h"
#include "infra/util/sys_logger.h"
#include "veva/core/veva_fpga_lock.h"
#include "veva/core/veva_shmem.h"
#include "veva_test_support.h"

namespace veva_test {

class RegistryTest : public HardwareLayerTest {
 protected:
  void SetUp() override {
    HardwareLayerTest::SetUp();
    SysLogger::SetSinkForTesting([this](int, const std::string& record) {
      std::lock_guard<std::mutex> lock(m_logMutex);
      // Records are "(program|user) message".
      const std::size_t cut = record.find(") ");
      m_log.push_back(cut == std::string::npos ? record : record.substr(cut + 2));
    });
    m_name = ipc_test::UniqueName("veva");
    m_cleanup = std::make_unique<ipc_test::SegmentCleanup>(m_name, veva::kShmemMutexSlots);
    m_scope = std::make_unique<veva::ScopedRegistryForTesting>(m_name);
    reg().Init();
    ClearLog();
  }
  void TearDown() override {
    m_scope.reset();
    m_cleanup.reset();
    SysLogger::SetSinkForTesting(nullptr);
    HardwareLayerTest::TearDown();
  }

  veva::SharedMemory& reg() { return m_scope->registry(); }
  veva::shmem_s& rec() { return *reg().record(); }
  const std::string& segmentName() const { return m_name; }

  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(m_logMutex);
    return m_log;
  }
  void ClearLog() {
    std::lock_guard<std::mutex> lock(m_logMutex);
    m_log.clear();
  }
  bool Logged(const std::string& line) {
    for (const std::string& l : Log())
      if (l == line) return true;
    return false;
  }

  // Registers pid (a made-up one unless it is a real process) as a client.
  void Register(int pid, const std::string& name = "prog", const std::string& user = "alice") {
    ASSERT_TRUE(reg().RegisterClient(name, "1.0", pid, 1, user));
  }

 private:
  std::mutex m_logMutex;
  std::vector<std::string> m_log;
  std::string m_name;
  std::unique_ptr<ipc_test::SegmentCleanup> m_cleanup;
  std::unique_ptr<veva::ScopedRegistryForTesting> m_scope;
};

// While it lives, the FPGA locks of this process have names of their own, so
// test programs that run side by side never hold or probe each other's card
// locks; at the end the lock objects are removed and this process's mappings
// of them dropped. Boards and locks built under it must be gone before it ends.
class ScopedUniqueFpgaLocks {
 public:
  ScopedUniqueFpgaLocks() : m_base(ipc_test::UniqueName("fpga") + "."), m_scope(m_base) {}
  ~ScopedUniqueFpgaLocks() {
    for (int i = 0; i <= veva::FpgaLock::kDumpedInstances; ++i) {
      const std::string name = m_base + std::to_string(i);
      infra::SharedRecursiveLock::ClearCache(name.c_str());
      ::shm_unlink(("/" + name).c_str());
    }
  }
  ScopedUniqueFpgaLocks(const ScopedUniqueFpgaLocks&) = delete;
  ScopedUniqueFpgaLocks& operator=(const ScopedUniqueFpgaLocks&) = delete;

 private:
  const std::string m_base;
  veva::ScopedFpgaLockNameForTesting m_scope;
};

// Pids of no process (above the kernel's limit would be refused as pids;
// these are valid ids that no process of a test host uses).
constexpr int kPidA = 3999001;
constexpr int kPidB = 3999002;
constexpr int kPidC = 3999003;

}  // namespace veva_test
