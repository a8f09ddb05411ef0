/*
 * Keeps the one process-wide map from manager id to manager behind a mutex. Registration picks the
 * lowest free automatic id or takes a forced one, unregistration removes the entry, and lookup by
 * id is how a buffer's last Release finds its manager. Each failure path drops the lock before
 * failing.
 */
#include "infra/pipeline/buffer_registry.h"

#include <limits>
#include <map>

#include "infra/pipeline/internal/checks.h"

namespace infra {

using pipeline_internal::kBufferUnit;

namespace {

struct Registry {
  Mutex mutex;
  std::map<uint32_t, ByteDataBufferManager*> managers GUARDED_BY(mutex);
};

// Created on first use and never destroyed, so managers that live in static
// storage can still unregister at exit.
Registry& TheRegistry() {
  static auto* registry = new Registry;
  return *registry;
}

}  // namespace

uint32_t DataBufferManagerRegister(ByteDataBufferManager* mgr) {
  Registry& r = TheRegistry();
  MutexLock lock(r.mutex);
  // Example: with 16384 and 16385 taken and 16384 later unregistered, the scan stops at 16384 at
  // once and reuses it.
  uint32_t candidate = MGRID_AUTO_START;
  while (r.managers.count(candidate) != 0) {
    ++candidate;
    // The scan fails on reaching the largest uint32_t value, so that value is never handed out.
    if (candidate == std::numeric_limits<uint32_t>::max()) {
      lock.Unlock();
      PIPE_FAIL(kBufferUnit, 40, "BufferManager IDs exhausted");
    }
  }
  r.managers[candidate] = mgr;
  return candidate;
}

uint32_t DataBufferManagerRegisterForcedId(ByteDataBufferManager* mgr, uint32_t forcedid) {
  PIPE_ASSERT(kBufferUnit, 52, forcedid < MGRID_AUTO_START, "forcedid < MGRID_AUTO_START",
              "Invalid BufferManager forced ID");
  Registry& r = TheRegistry();
  MutexLock lock(r.mutex);
  // A forced id already in use is a hard failure, not a reuse.
  if (r.managers.count(forcedid) != 0) {
    lock.Unlock();
    PIPE_FAIL(kBufferUnit, 56, "BufferManager forced IDs ", forcedid, " already allocated");
  }
  r.managers[forcedid] = mgr;
  return forcedid;
}

void DataBufferManagerUnregister(uint32_t id) {
  Registry& r = TheRegistry();
  MutexLock lock(r.mutex);
  auto it = r.managers.find(id);
  if (it == r.managers.end()) {
    lock.Unlock();
    PIPE_FAIL(kBufferUnit, 68, "Internal error, BufferManager not found");
  }
  r.managers.erase(it);
}

ByteDataBufferManager* DataBufferManagerForId(uint32_t id) {
  Registry& r = TheRegistry();
  MutexLock lock(r.mutex);
  // The pointer is returned after the lock drops; it stays valid only while its manager keeps its
  // entry.
  auto it = r.managers.find(id);
  if (it == r.managers.end()) {
    lock.Unlock();
    PIPE_FAIL(kBufferUnit, 80, "Internal error, BufferManager not found");
  }
  return it->second;
}

}  // namespace infra
