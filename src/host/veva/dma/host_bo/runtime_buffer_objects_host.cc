// Buffer objects in ordinary host memory, for programs that run without the
// runtime (tests). Each object is page-aligned memory of the asked size with
// a card address of its own, far from any process address, so a mix-up of
// the two shows. The device handle is not looked at.
#include <cstdlib>
#include <map>

#include "veva/dma/host_bo/host_buffer_objects.h"
#include "infra/public/mutex.h"
#include "veva/dma/runtime_buffer_objects.h"

namespace veva {
namespace runtime_bo {

namespace {

constexpr size_t kAlignment = 4096;
// Card addresses of host buffer objects start here and grow per object.
constexpr uint64_t kFirstCardAddress = uint64_t{0x3} << 40;

struct HostBo {
  void* memory;
  size_t size;
  uint64_t paddr;
  bool mapped;
};

struct HostBoTable {
  infra::Mutex mutex;
  std::map<uint32_t, HostBo> objects GUARDED_BY(mutex);
  uint32_t next GUARDED_BY(mutex) = 1;
  uint64_t nextCardAddress GUARDED_BY(mutex) = kFirstCardAddress;
  HostBoFaults faults GUARDED_BY(mutex);
};

HostBoTable& Table() {
  static HostBoTable* const table = new HostBoTable();
  return *table;
}

}  // namespace

uint32_t AllocBO(void*, size_t size, unsigned) {
  HostBoTable& t = Table();
  infra::MutexLock lock(t.mutex);
  if (t.faults.failAlloc) return kInvalidBo;
  void* memory = std::aligned_alloc(kAlignment, (size + kAlignment - 1) / kAlignment * kAlignment);
  if (memory == nullptr) return kInvalidBo;
  const uint32_t bo = t.next++;
  t.objects[bo] = HostBo{memory, size, t.nextCardAddress, false};
  t.nextCardAddress += (size + kAlignment - 1) / kAlignment * kAlignment;
  return bo;
}

int GetBOPaddr(void*, uint32_t bo, uint64_t& paddr) {
  HostBoTable& t = Table();
  infra::MutexLock lock(t.mutex);
  auto it = t.objects.find(bo);
  if (it == t.objects.end() || t.faults.failProperties) return -1;
  paddr = it->second.paddr;
  return 0;
}

void* MapBO(void*, uint32_t bo, bool) {
  HostBoTable& t = Table();
  infra::MutexLock lock(t.mutex);
  auto it = t.objects.find(bo);
  if (it == t.objects.end() || t.faults.failMap) return nullptr;
  it->second.mapped = true;
  return it->second.memory;
}

int UnmapBO(void*, uint32_t bo, void* address) {
  HostBoTable& t = Table();
  infra::MutexLock lock(t.mutex);
  auto it = t.objects.find(bo);
  if (it == t.objects.end() || it->second.memory != address || !it->second.mapped) return -1;
  it->second.mapped = false;
  return 0;
}

void FreeBO(void*, uint32_t bo) {
  HostBoTable& t = Table();
  infra::MutexLock lock(t.mutex);
  auto it = t.objects.find(bo);
  if (it == t.objects.end()) return;
  std::free(it->second.memory);
  t.objects.erase(it);
}

}  // namespace runtime_bo

size_t HostBufferObjectsLive() {
  runtime_bo::HostBoTable& t = runtime_bo::Table();
  infra::MutexLock lock(t.mutex);
  return t.objects.size();
}

size_t HostBufferObjectsMapped() {
  runtime_bo::HostBoTable& t = runtime_bo::Table();
  infra::MutexLock lock(t.mutex);
  size_t n = 0;
  for (const auto& [bo, object] : t.objects) n += object.mapped ? 1 : 0;
  return n;
}

uint8_t* HostBufferObjectMemory(uint64_t cardAddress, uint32_t size) {
  runtime_bo::HostBoTable& t = runtime_bo::Table();
  infra::MutexLock lock(t.mutex);
  for (const auto& [bo, object] : t.objects) {
    if (cardAddress >= object.paddr && size <= object.size && cardAddress - object.paddr <= object.size - size) {
      return static_cast<uint8_t*>(object.memory) + (cardAddress - object.paddr);
    }
  }
  return nullptr;
}

void SetHostBufferObjectFaults(const HostBoFaults& faults) {
  runtime_bo::HostBoTable& t = runtime_bo::Table();
  infra::MutexLock lock(t.mutex);
  t.faults = faults;
}

}  // namespace veva
