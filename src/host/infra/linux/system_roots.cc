/*
 * Keeps the three root paths in one heap object behind a mutex. Each getter returns a copy taken
 * under the lock, the setter replaces only non-empty arguments, and reset restores the real paths.
 */
#include "infra/linux/system_roots.h"

#include "infra/public/mutex.h"

namespace infra {
namespace {

struct Roots {
  Mutex mu;
  std::string proc GUARDED_BY(mu) = "/proc";
  std::string sys GUARDED_BY(mu) = "/sys";
  std::string dev GUARDED_BY(mu) = "/dev";
};

Roots& TheRoots() {
  static Roots* roots = new Roots;  // used by queries that may run during exit
  return *roots;
}

}  // namespace

std::string ProcRoot() {
  Roots& r = TheRoots();
  MutexLock lock(r.mu);
  return r.proc;
}

std::string SysRoot() {
  Roots& r = TheRoots();
  MutexLock lock(r.mu);
  return r.sys;
}

std::string DevRoot() {
  Roots& r = TheRoots();
  MutexLock lock(r.mu);
  return r.dev;
}

void SetSystemRootsForTesting(const std::string& proc, const std::string& sys, const std::string& dev) {
  Roots& r = TheRoots();
  MutexLock lock(r.mu);
  if (!proc.empty()) r.proc = proc;
  if (!sys.empty()) r.sys = sys;
  if (!dev.empty()) r.dev = dev;
}

// Restores all three roots, even when only some of them were changed.
void ResetSystemRootsForTesting() {
  Roots& r = TheRoots();
  MutexLock lock(r.mu);
  r.proc = "/proc";
  r.sys = "/sys";
  r.dev = "/dev";
}

}  // namespace infra
