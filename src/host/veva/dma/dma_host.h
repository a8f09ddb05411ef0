// The DMA pools' calls into the host and into the inter-process registry,
// each behind a small interface so that tests can play a kernel pool driver,
// huge pages and the registry without cards.
//
// DmaHost: reading and writing the kernel pool driver's files, mapping,
// locking, unlocking and unmapping memory (as mmap, mlock, munlock and
// munmap do, errno as they leave it), the machine's huge page size and the
// bytes of huge pages this process's own huge-page pools hold. The default
// forwards to the system. Paths come from PlatformPaths.
//
// DmaSlotRegistry: which process holds which buffer slot of a board. The
// default is the inter-process registry of boards (SHMEM_RequestBuffer and
// SHMEM_ReturnBuffer), so processes sharing a board coordinate; tests put a
// table of their own in its place.
//
// Both are process-wide and replaceable while no pool exists; the default
// objects are thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace veva {

class DmaHost {
 public:
  virtual ~DmaHost() = default;
  // The whole text of a file; false when it cannot be opened.
  [[nodiscard]] virtual bool ReadTextFile(const std::string& path, std::string& text);
  // Replaces a file's text; false when it cannot be opened for writing.
  [[nodiscard]] virtual bool WriteTextFile(const std::string& path, const std::string& text);
  // Read-write mapping; MAP_FAILED with errno on failure.
  [[nodiscard]] virtual void* Map(void* hint, size_t length, int flags, int fd, off_t offset);
  virtual int Unmap(void* address, size_t length);
  [[nodiscard]] virtual int Lock(const void* address, size_t length);
  virtual int Unlock(const void* address, size_t length);
  // Bytes of one huge page, 0 when unknown.
  [[nodiscard]] virtual uint64_t HugePageSize();
  // Bytes of huge pages held by this process's own huge-page pools.
  [[nodiscard]] virtual uint64_t PremappedBytes();
};

DmaHost& CurrentDmaHost();
// Null restores the system's.
void SetDmaHostForTesting(DmaHost* host);

class DmaSlotRegistry {
 public:
  virtual ~DmaSlotRegistry() = default;
  // Claims the first free slot of the board for this process: its number,
  // or -1 when every slot is held.
  [[nodiscard]] virtual int RequestBuffer(int board) = 0;
  // Gives a slot this process holds back.
  virtual void ReturnBuffer(int board, int slot) = 0;
};

DmaSlotRegistry& CurrentDmaSlotRegistry();
// Null restores the inter-process registry.
void SetDmaSlotRegistry(DmaSlotRegistry* registry);

}  // namespace veva
