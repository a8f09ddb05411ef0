/*
 * Keeps up to kMaxDmaPools DMA buffer pools in one process-wide table and hands out fixed-size
 * buffers from them. A pool's backing is chosen at construction: runtime buffer objects when a
 * device handle is given, huge pages when the driver check chose them, and the kernel pool driver
 * otherwise. For the two non-runtime backings, Alloc and Free pair each local buffer with a slot
 * held in the DmaSlotRegistry. Shutdown destroys every pool, and destruction releases the mappings
 * unless a buffer is still held.
 */
#include "veva/dma/dma_pool.h"

#include <array>
#include <memory>

#include "infra/util/vardex_run_log.h"
#include "veva/dma/dma_host.h"
#include "veva/dma/runtime_buffer_objects.h"
#include "veva/layer/veva_boardmanager.h"
#include "veva/internal/console.h"
#include "veva/public/veva_error.h"
#include "veva/core/veva_state.h"

namespace veva {

namespace {

infra::Mutex g_poolsMutex;
std::array<std::unique_ptr<DmaPool>, kMaxDmaPools> g_dmapools GUARDED_BY(g_poolsMutex);

}  // namespace

DmaPool* DmaPool::Instance(int index, int fd, void* handle) {
  if (handle != nullptr) {
    // A runtime pool is always kept in table entry 0; an index or fd passed alongside the handle
    // is refused.
    if (index >= 0 || fd >= 0) veva_fail(Site::kDmaInstanceHandle, "DmaPool index not compatible with DmaPool handle");
    index = 0;
  } else if (static_cast<unsigned>(index) >= kMaxDmaPools) {
    veva_fail(Site::kDmaInstanceIndex, "Invalid pool index ", index, ", max is ", kMaxDmaPools);
  }
  infra::MutexLock lock(g_poolsMutex);
  auto& slot = g_dmapools[static_cast<size_t>(index)];
  // Each entry is created once under the table lock; later calls return the same pool whatever fd
  // or handle they pass.
  if (!slot) {
    slot = std::make_unique<DmaPool>(handle != nullptr ? 0 : index, fd, handle);
    // From now on a board reset also reaches the pools.
    (void)SetDmaPoolResetHook(&DmaPool::ResetAll);
  }
  return slot.get();
}

void DmaPool::Shutdown() {
  infra::MutexLock lock(g_poolsMutex);
  // Each reset runs the pool's destructor, which releases its memory unless a buffer is still in
  // use.
  for (auto& pool : g_dmapools) pool.reset();
}

void DmaPool::ResetAll() { infra::MutexLock lock(g_poolsMutex); }

DmaPool::DmaPool(int instance, int fd, void* handle)
    : m_fd(handle != nullptr ? -1 : fd),
      m_instance(instance),
      m_xclDeviceHandle(handle),
      m_backing(handle != nullptr ? Backing::kRuntime : VEVA_UseHugePages() ? Backing::kHugePages : Backing::kDriver) {
  // A failure part way leaves the members describing what was mapped; the
  // destructor does not run for a throwing constructor, so release here.
  try {
    Init();
  } catch (...) {
    if (m_backing == Backing::kDriver) {
      for (dmabuf_t& buffer : m_bufs) buffer.allocated = false;
      ReleaseDriverBuffers();
    } else if (m_backing == Backing::kHugePages) {
      ReleaseHugePages();
    }
    // The original exception reaches the caller after the release.
    throw;
  }
}

DmaPool::~DmaPool() {
  try {
    Deinit();
  } catch (const VevaException&) {
    // A buffer is still held: its holder keeps using the mapping, so the
    // mappings stay; the message has been printed.
  }
}

void DmaPool::Init() {
  switch (m_backing) {
    case Backing::kRuntime:
      InitXrt();
      break;
    case Backing::kHugePages:
      InitHugePages();
      break;
    case Backing::kDriver:
      InitLegacy();
      break;
  }
}

uint32_t DmaPool::GetNumBuffers() const {
  // Runtime pools allocate buffer objects on demand and fill no m_bufs, so they report a fixed
  // count.
  return m_backing == Backing::kRuntime ? kHugePagePoolBuffers : static_cast<uint32_t>(m_bufs.size());
}

void DmaPool::CheckNotRuntime() const {
  if (m_xclDeviceHandle != nullptr)
    veva_check_failed_(Site::kDmaNotXrt, "m_xclDeviceHandle == XRT_NULL_HANDLE", "Not compatible with XRT");
}

std::string DmaPool::GetPath() const {
  CheckNotRuntime();
  return m_path;
}

bool DmaPool::Alloc(Memory& memory) {
  infra::MutexLock lock(m_mutex);
  if (m_backing == Backing::kRuntime) return AllocXrt(memory);
  DmaSlotRegistry& registry = CurrentDmaSlotRegistry();
  // The registry, not this pool's flags, decides which buffer is free, so processes sharing the
  // board are given different slots.
  const int slot = registry.RequestBuffer(m_instance);
  if (slot < 0) return false;
  // The registry counts slots of its own; one this pool does not have must
  // not index its buffers.
  if (static_cast<size_t>(slot) >= m_bufs.size()) {
    registry.ReturnBuffer(m_instance, slot);
    return false;
  }
  dmabuf_t& buffer = m_bufs[static_cast<size_t>(slot)];
  buffer.allocated = true;
  // Driver and huge-page memory carries its slot and no buffer object; runtime memory carries slot
  // -1 and a buffer object.
  memory = Memory(buffer.va, buffer.pa, m_bufferSize, slot, runtime_bo::kInvalidBo);
  return true;
}

void DmaPool::Free(const Memory& memory) {
  infra::MutexLock lock(m_mutex);
  if (m_backing == Backing::kRuntime) {
    FreeXrt(memory);
    return;
  }
  for (size_t i = 0; i < m_bufs.size(); ++i) {
    // Buffers are matched by physical address, and memory that matches none is ignored. A second
    // free of the same buffer fails the check because its flag is already false.
    if (m_bufs[i].pa != memory.m_pa) continue;
    VEVA_CHECK(Site::kDmaFreeNotAllocated, m_bufs[i].allocated, "Buffer ", i, " not previously allocated");
    m_bufs[i].allocated = false;
    CurrentDmaSlotRegistry().ReturnBuffer(m_instance, static_cast<int>(i));
    return;
  }
}

bool DmaPool::AllocXrt(Memory& memory) {
  const uint32_t bo = runtime_bo::AllocBO(m_xclDeviceHandle, m_bufferSize, runtime_bo::kHostOnlyBankFlags);
  if (bo == runtime_bo::kInvalidBo) return false;
  uint64_t paddr = 0;
  if (runtime_bo::GetBOPaddr(m_xclDeviceHandle, bo, paddr) != 0) {
    // Each failure after AllocBO frees the buffer object before failing, so none stays held.
    runtime_bo::FreeBO(m_xclDeviceHandle, bo);
    veva_fail(Site::kDmaBoProperties, "Unable to get buffer object properties");
  }
  void* va = runtime_bo::MapBO(m_xclDeviceHandle, bo, true);
  if (va == nullptr) {
    runtime_bo::FreeBO(m_xclDeviceHandle, bo);
    veva_fail(Site::kDmaBoMap, "Unable to map buffer object");
  }
  memory = Memory(static_cast<uint8_t*>(va), paddr, m_bufferSize, -1, bo);
  return true;
}

void DmaPool::FreeXrt(const Memory& memory) {
  (void)runtime_bo::UnmapBO(m_xclDeviceHandle, memory.m_bo, memory.m_va);
  runtime_bo::FreeBO(m_xclDeviceHandle, memory.m_bo);
}

void DmaPool::Deinit() {
  switch (m_backing) {
    case Backing::kRuntime:
      // Runtime buffer objects are freed one by one through Free, so the pool has nothing of its
      // own to release.
      break;
    case Backing::kHugePages:
      ReleaseHugePages();
      break;
    case Backing::kDriver:
      for (const dmabuf_t& buffer : m_bufs) {
        // The check runs before any release, so a pool in use keeps its mappings and m_bufferSize.
        if (buffer.allocated) veva_fail(Site::kDmaDeinitInUse, "Delete DMA buffer pool ", m_path, " while in use");
      }
      ReleaseDriverBuffers();
      break;
  }
  m_bufferSize = 0;
}

}  // namespace veva
