/*
 * Names and builds the cross-process FPGA locks: one named shared recursive lock per board
 * instance, named by the base name followed by the decimal instance. The constructor, Destroy and
 * DumpState all derive names through GetName, which reads the base name under g_baseMutex.
 */
#include "veva/core/veva_fpga_lock.h"

#include "infra/public/mutex.h"
#include "veva/public/veva_error.h"

namespace veva {

namespace {

infra::Mutex g_baseMutex;
std::string* g_testingBase GUARDED_BY(g_baseMutex) = nullptr;

std::string BaseName() {
  infra::MutexLock lock(g_baseMutex);
  if (g_testingBase != nullptr) return *g_testingBase;
  // Built once on first use and never freed, so it stays readable in every later call.
  static const std::string* const base = new std::string(FpgaLock::kBaseName);
  return *base;
}

// A negative instance and an empty name both fail the layer's check.
std::string CheckedName(int boardInstance) {
  VEVA_CHECK(Site::kFpgaLockInstance, boardInstance >= 0);
  std::string name;
  FpgaLock::GetName(boardInstance, name);
  VEVA_CHECK(Site::kFpgaLockName, !name.empty());
  return name;
}

}  // namespace

FpgaLock::FpgaLock(int boardInstance, infra::SharedRecursiveLock::WaitForLock wait)
    : m_lock(std::make_shared<infra::SharedRecursiveLock>(CheckedName(boardInstance), wait)) {}

FpgaLock::~FpgaLock() = default;

bool FpgaLock::Lock(infra::SharedRecursiveLock::WaitForLock wait) { return m_lock->Lock(wait); }

void FpgaLock::Unlock() { m_lock->Unlock(); }

bool FpgaLock::IsLocked() { return m_lock->IsLocked(); }

void FpgaLock::GetName(int boardInstance, std::string& name) {
  // Instance 3 gives the base name followed by "3"; while a test scope is open, that base is the
  // test's own.
  name = boardInstance < 0 ? std::string() : BaseName() + std::to_string(boardInstance);
}

void FpgaLock::DumpState(std::ostream& out) {
  out << "-- FpgaLock" << std::endl;
  for (int i = 0; i < kDumpedInstances; ++i) {
    std::string name;
    GetName(i, name);
    infra::SharedRecursiveLock::DumpState(name, out);
  }
}

infra::SharedRecursiveLock::Status FpgaLock::Destroy(int boardInstance, infra::SharedRecursiveLock::Force force) {
  return infra::SharedRecursiveLock::Destroy(CheckedName(boardInstance), force);
}

ScopedFpgaLockNameForTesting::ScopedFpgaLockNameForTesting(const std::string& baseName) {
  infra::MutexLock lock(g_baseMutex);
  // Frees any name left by an earlier scope before replacing it.
  delete g_testingBase;
  g_testingBase = new std::string(baseName);
}

ScopedFpgaLockNameForTesting::~ScopedFpgaLockNameForTesting() {
  infra::MutexLock lock(g_baseMutex);
  delete g_testingBase;
  g_testingBase = nullptr;
}

}  // namespace veva
