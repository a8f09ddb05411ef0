/*
 * Supplies the default DmaHost, which forwards each call to the C library, and the default slot
 * registry, which forwards to the inter-process shared-memory registry. CurrentDmaHost and
 * CurrentDmaSlotRegistry check on every call for a stored override and return it, or the default
 * when none is set.
 */
#include "veva/dma/dma_host.h"

#include <sys/mman.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "infra/linux/memory_info.h"
#include "infra/memory/infra_hugepage_pool.h"
#include "veva/core/veva_shmem.h"

namespace veva {

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

// The inter-process registry of boards: which process holds which slot.
class SharedRegistrySlots : public DmaSlotRegistry {
 public:
  int RequestBuffer(int board) override { return SHMEM_RequestBuffer(board); }
  // The registry's status is discarded because the interface gives callers none.
  void ReturnBuffer(int board, int slot) override { (void)SHMEM_ReturnBuffer(board, slot); }
};

std::atomic<DmaHost*> g_hostOverride{nullptr};
std::atomic<DmaSlotRegistry*> g_registryOverride{nullptr};

}  // namespace

bool DmaHost::ReadTextFile(const std::string& path, std::string& text) {
  std::ifstream in(path);
  if (!in) return false;
  std::ostringstream all;
  // Reads the whole stream in one pass, so text of any length, with or without a final newline,
  // comes back unchanged.
  all << in.rdbuf();
  text = all.str();
  return true;
}

bool DmaHost::WriteTextFile(const std::string& path, const std::string& text) {
  // Truncation replaces an existing file's text rather than appending to it.
  std::ofstream out(path, std::ios::trunc);
  if (!out) return false;
  out << text;
  return true;
}

void* DmaHost::Map(void* hint, size_t length, int flags, int fd, off_t offset) {
  return ::mmap(hint, length, PROT_READ | PROT_WRITE, flags, fd, offset);
}

int DmaHost::Unmap(void* address, size_t length) { return ::munmap(address, length); }

int DmaHost::Lock(const void* address, size_t length) { return ::mlock(address, length); }

int DmaHost::Unlock(const void* address, size_t length) { return ::munlock(address, length); }

uint64_t DmaHost::HugePageSize() { return infra::GetHugePageSize(); }

// The pools report whole MiB: 3 MiB gives 3 * 1048576 = 3145728 bytes.
uint64_t DmaHost::PremappedBytes() { return uint64_t{infra::HugePagePool::GetAllocatedMemMB()} * kMiB; }

DmaHost& CurrentDmaHost() {
  // Created on first use and never deleted, so the default lasts for the life of the process.
  static DmaHost* const host = new DmaHost();
  DmaHost* override = g_hostOverride.load();
  return override != nullptr ? *override : *host;
}

void SetDmaHostForTesting(DmaHost* host) { g_hostOverride.store(host); }

DmaSlotRegistry& CurrentDmaSlotRegistry() {
  static DmaSlotRegistry* const shared = new SharedRegistrySlots();
  DmaSlotRegistry* override = g_registryOverride.load();
  return override != nullptr ? *override : *shared;
}

void SetDmaSlotRegistry(DmaSlotRegistry* registry) { g_registryOverride.store(registry); }

}  // namespace veva
