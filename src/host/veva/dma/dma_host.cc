#include "veva/dma/dma_host.h"

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <fstream>
#include <sstream>

#include "infra/linux/memory_info.h"
#include "infra/memory/infra_hugepage_pool.h"
#include "infra/public/mutex.h"

namespace veva {

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
// The shared registry's limits: 8 boards, 1024 buffer slots each.
constexpr int kRegistryBoards = 8;
constexpr int kRegistrySlots = 1024;

class LocalSlotRegistry : public DmaSlotRegistry {
 public:
  int RequestBuffer(int board) override {
    if (board < 0 || board >= kRegistryBoards) return -1;
    infra::MutexLock lock(m_mutex);
    auto& slots = m_held[static_cast<size_t>(board)];
    for (int i = 0; i < kRegistrySlots; ++i) {
      if (!slots[static_cast<size_t>(i)]) {
        slots[static_cast<size_t>(i)] = true;
        return i;
      }
    }
    return -1;
  }
  void ReturnBuffer(int board, int slot) override {
    if (board < 0 || board >= kRegistryBoards || slot < 0 || slot >= kRegistrySlots) return;
    infra::MutexLock lock(m_mutex);
    m_held[static_cast<size_t>(board)][static_cast<size_t>(slot)] = false;
  }

 private:
  infra::Mutex m_mutex;
  std::array<std::array<bool, kRegistrySlots>, kRegistryBoards> m_held GUARDED_BY(m_mutex){};
};

std::atomic<DmaHost*> g_hostOverride{nullptr};
std::atomic<DmaSlotRegistry*> g_registryOverride{nullptr};

}  // namespace

bool DmaHost::ReadTextFile(const std::string& path, std::string& text) {
  std::ifstream in(path);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  text = all.str();
  return true;
}

bool DmaHost::WriteTextFile(const std::string& path, const std::string& text) {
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

uint64_t DmaHost::PremappedBytes() { return uint64_t{infra::HugePagePool::GetAllocatedMemMB()} * kMiB; }

DmaHost& CurrentDmaHost() {
  static DmaHost* const host = new DmaHost();
  DmaHost* override = g_hostOverride.load();
  return override != nullptr ? *override : *host;
}

void SetDmaHostForTesting(DmaHost* host) { g_hostOverride.store(host); }

DmaSlotRegistry& CurrentDmaSlotRegistry() {
  static DmaSlotRegistry* const local = new LocalSlotRegistry();
  DmaSlotRegistry* override = g_registryOverride.load();
  return override != nullptr ? *override : *local;
}

void SetDmaSlotRegistry(DmaSlotRegistry* registry) { g_registryOverride.store(registry); }

}  // namespace veva
