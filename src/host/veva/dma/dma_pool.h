// veva::DmaPool: the DMA buffer pool of one board: equally sized buffers
// mapped into the process whose card addresses (physical addresses, or IOVAs
// under VFIO) the card reaches. Connections take a buffer with Alloc and give
// it back with Free; it travels as a veva::Memory record.
//
// One pool per pool index 0 to 7 (the board instance), made by the first
// Instance call for the index and kept until Shutdown; a failed construction
// leaves the slot empty for the next call. Making a pool installs ResetAll as
// the board manager's pool-reset hook (SetDmaPoolResetHook), so board resets
// reach the pools. The backing is fixed when the pool
// is made:
//  - runtime buffer objects (a device handle was given): one 2 MiB object per
//    Alloc, private to the process (runtime_buffer_objects.h);
//  - huge pages (VEVA_UseHugePages): 2 MiB pieces of the pool's own run of
//    the pages described in the huge-page pool's info file;
//  - the kernel pool driver otherwise: the buffers described by the driver's
//    files in PlatformPaths::DriverPoolDir(index), each mapped through the
//    board driver's descriptor.
// With the last two every process maps all buffers and the slot registry
// (DmaSlotRegistry) records who holds which; a slot number the registry
// hands out that the pool does not have is given back and Alloc fails.
//
// Deinit releases only what this pool mapped itself: huge pages that this
// process's own huge-page pool mapped beforehand stay with it. A pool with a
// kernel-driver buffer still held refuses Deinit; its destructor then prints
// that refusal's error line and leaves the mappings in place (the holders
// still use them).
//
// Threads: Instance, Shutdown and ResetAll take the table's mutex, and a
// pool's whole set-up runs under it; Alloc and Free take the pool's mutex,
// then the registry's lock. Accessors take none. No thread may use a pool
// while Shutdown runs.
//
// Failures are the layer's errors (veva_error.h). System calls go through
// DmaHost (dma_host.h), VFIO through VfioDriver::Process().
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "infra/public/mutex.h"
#include "veva/connection/veva_memory.h"

namespace veva {

constexpr int kMaxDmaPools = 8;
// Buffers of the runtime and huge-page backings.
constexpr uint32_t kDmaBufferSize = 0x200000;
// Buffers of one huge-page pool, and what a runtime pool answers for its count.
constexpr uint32_t kHugePagePoolBuffers = 400;
constexpr uint64_t kHugePagePoolBytes = uint64_t{kHugePagePoolBuffers} * kDmaBufferSize;
// Name of the huge-page pool whose pages the DMA pools use.
constexpr const char* kHugePagePoolName = "vardexd";

class DmaPool {
 public:
  struct dmabuf_t {
    uint8_t* va = nullptr;
    uint64_t pa = 0;
    bool allocated = false;
  };
  struct hugepage_t {
    uint8_t* va = nullptr;
    uint64_t pa = 0;
    uint64_t iova = 0;
    uint64_t size = 0;
    int32_t node = -1;
    bool mappedHere = false;  // this pool mapped (and locked) it
  };

  [[nodiscard]] static DmaPool* Instance(int index, int fd, void* handle);
  [[nodiscard]] static DmaPool* Instance(int index, int fd) { return Instance(index, fd, nullptr); }
  [[nodiscard]] static DmaPool* Instance(void* handle) { return Instance(-1, -1, handle); }
  static void Shutdown();
  static void ResetAll();

  DmaPool(int instance, int fd, void* handle);
  virtual ~DmaPool();
  DmaPool(const DmaPool&) = delete;
  DmaPool& operator=(const DmaPool&) = delete;

  void Init();
  // Hands out one buffer into `memory`; false (record untouched) when none is free.
  [[nodiscard]] bool Alloc(Memory& memory);
  void Free(const Memory& memory);
  void Deinit();

  [[nodiscard]] std::string GetPath() const;
  [[nodiscard]] uint32_t GetBufferSize() const { return m_bufferSize; }
  [[nodiscard]] int GetInstance() const { return m_instance; }
  [[nodiscard]] uint32_t GetNumBuffers() const;
  void ReservePool() {}
  void ReleasePool() {}
  void ResetPoolOwner() {}

  [[nodiscard]] bool ReadPoolFile(const std::string& name, uint32_t& value) const;
  [[nodiscard]] bool ReadPoolBuffer(uint32_t index, dmabuf_t& buffer) const;
  [[nodiscard]] bool WritePoolFile(const std::string& name, const std::string& text) const;

  // The buffers and pages, for inspection.
  const std::vector<dmabuf_t>& buffers() const { return m_bufs; }
  const std::vector<hugepage_t>& hugePages() const { return m_hugePages; }

 private:
  enum class Backing { kRuntime, kHugePages, kDriver };

  void InitLegacy();
  void InitHugePages();
  void InitXrt() { m_bufferSize = kDmaBufferSize; }
  [[nodiscard]] bool AllocXrt(Memory& memory);
  void FreeXrt(const Memory& memory);
  [[nodiscard]] void* DoMmap(void* address, size_t length, int flags, int fd, unsigned page);
  void ReleaseDriverBuffers();
  void ReleaseHugePages();
  void CheckNotRuntime() const;

  infra::Mutex m_mutex;
  int m_fd;
  int m_instance;
  std::string m_path;
  uint32_t m_bufferSize = 0;
  std::vector<dmabuf_t> m_bufs;
  std::vector<hugepage_t> m_hugePages;
  void* m_xclDeviceHandle;
  Backing m_backing;
  bool m_vfio = false;
};

}  // namespace veva
