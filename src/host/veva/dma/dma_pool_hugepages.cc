// The huge-page backing of DmaPool: the pool's own run of the pages that the
// huge-page pool "vardexd" describes, cut into 2 MiB buffers.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "infra/memory/infra_hugepage_pool.h"
#include "infra/util/vardex_run_log.h"
#include "veva/dma/dma_host.h"
#include "veva/dma/dma_pool.h"
#include "veva/dma/internal/dma_text.h"
#include "veva/dma/vfio/vfio_driver.h"
#include "veva/internal/console.h"
#include "veva/public/platform_paths.h"
#include "veva/public/veva_error.h"
#include "veva/core/veva_state.h"

namespace veva {

namespace {

constexpr const char* kHugeTlbFsType = "hugetlbfs";
constexpr const char* kPageFileSuffix = ".hp";
constexpr size_t kRunLogLine = 200;

// Mount point of the first hugetlbfs mount in the mount table, under the
// platform root; false when there is none.
bool FindHugeTlbFsMount(std::string& mountPoint) {
  std::ifstream mounts(PlatformPaths::Instance().Mounts());
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string device;
    std::string point;
    std::string type;
    // A mount table line reads device, mount point, type and more; a line with fewer than three
    // fields fails the extraction and is passed over, and only the first hugetlbfs mount counts.
    if (fields >> device >> point >> type && type == kHugeTlbFsType) {
      mountPoint = PlatformPaths::Instance().Under(point);
      return true;
    }
  }
  return false;
}

// File name of page number `page` in the huge-page pool, zero-padded to five digits: mount
// "/mnt/huge" and page 7 give "/mnt/huge/vardexd.hp00007"; a number above 99999 simply gets more
// digits.
std::string PageFilePath(const std::string& mountPoint, unsigned page) {
  char number[16];
  std::snprintf(number, sizeof number, "%05u", page);
  return mountPoint + "/" + kHugePagePoolName + kPageFileSuffix + number;
}

// Rounds up so a pool's bytes always fit: 400 buffers of 2 MiB are 800 MiB, which is 400 pages of
// 2 MiB or one page of 1 GiB.
uint64_t PagesPerPool(uint64_t poolBytes, uint64_t hugePageSize) {
  return (poolBytes + hugePageSize - 1) / hugePageSize;
}

}  // namespace

// Maps a whole page file from offset 0 and throws on failure. Without MAP_FIXED the address is
// only a hint and the caller handles another placement; with MAP_FIXED, a mapping placed elsewhere
// is unmapped before failing, so nothing stays mapped.
void* DmaPool::DoMmap(void* address, size_t length, int flags, int fd, unsigned page) {
  CheckNotRuntime();
  void* mapped = CurrentDmaHost().Map(address, length, flags, fd, 0);
  if (mapped == MAP_FAILED) veva_fail(Site::kHpMmap, "Failed to mmap huge page #", page, ": ", std::strerror(errno));
  if ((flags & MAP_FIXED) && mapped != address) {
    CurrentDmaHost().Unmap(mapped, length);
    veva_fail(Site::kHpMmapFixed, "Failed to mmap huge page #", page, " at desired address: ", std::strerror(errno));
  }
  return mapped;
}

void DmaPool::InitHugePages() {
  DmaHost& host = CurrentDmaHost();
  std::string mountPoint;
  if (!FindHugeTlbFsMount(mountPoint))
    veva_fail(Site::kHpNoMount, "Huge page filsystem 'hugetlbfs' not found or not mounted");
  m_bufferSize = kDmaBufferSize;
  const uint64_t hugePageSize = host.HugePageSize();
  if (hugePageSize == 0) veva_fail(Site::kHpSizeUnknown, "Huge page size not recognized");
  const uint64_t numHugePages = PagesPerPool(kHugePagePoolBytes, hugePageSize);

  // A nonzero premapped size means the pages already sit at their described addresses, so this
  // pool neither maps nor locks them and mappedHere stays false; those bytes must cover at least
  // one pool's 800 MiB.
  const uint64_t premappedSize = host.PremappedBytes();
  const uint64_t allocsize = kHugePagePoolBytes;
  const bool premapped = premappedSize != 0;
  if (premapped) {
    PrintLine(gen_string_("premappedSize = ", premappedSize, ", allocsize = ", allocsize));
    VEVA_CHECK(Site::kHpPremapped, allocsize <= premappedSize,
               "ERROR: Pre-allocated HP Buffers insufficient to match required size!");
  }
  VardexRunLog::Instance()->log(gen_string_("DmaPool::InitHugePages. numbufs=", kHugePagePoolBuffers,
                                            ", allocsize=", allocsize, ", hpsize=", hugePageSize,
                                            ", numhugepages=", numHugePages)
                                    .c_str(),
                                false, false);

  // The description: written by the huge-page pool under a temporary name
  // and renamed into place; a link planted in its stead is not followed.
  const std::string infoPath = PlatformPaths::Instance().Under(infra::HugePagePool::PathForInfo(kHugePagePoolName));
  const int infoFd = ::open(infoPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (infoFd < 0) veva_fail(Site::kHpInfoOpen, "Unable to open file ", infoPath, ": ", std::strerror(errno));
  std::string description;
  char chunk[4096];
  // Reads the whole file in 4 KiB chunks; a read error ends the loop just as end of file does,
  // keeping whatever was read.
  for (ssize_t n; (n = ::read(infoFd, chunk, sizeof chunk)) > 0;) description.append(chunk, static_cast<size_t>(n));
  ::close(infoFd);

  std::istringstream lines(description);
  std::string line;
  // Parsing stops at the first empty line or at the end. Each line must parse and describe a
  // nonzero multiple of 2 MiB, or Init fails. Every described page is kept, though only this
  // pool's own run is used below.
  while (std::getline(lines, line) && !line.empty()) {
    dma_internal::HugePageLine described;
    if (!dma_internal::ParseHugePageLine(line, described))
      veva_fail(Site::kHpParseLine, "Unable to parse line: '", line, "'");
    if (described.size == 0 || described.size % kDmaBufferSize != 0)
      veva_fail(Site::kHpPageSize, "huge page size ", described.size,
                " is not a multiple of the expected pool buffer size ", kDmaBufferSize);
    hugepage_t page;
    page.va = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(described.va));
    page.pa = described.pa;
    page.size = described.size;
    page.node = described.node;
    m_hugePages.push_back(page);
  }
  // Pool n owns pages n × numHugePages up to (n + 1) × numHugePages − 1. For example, pool 2 with
  // 2 MiB pages needs 1200 described pages and uses pages 800 to 1199.
  const uint64_t need = (static_cast<uint64_t>(m_instance) + 1) * numHugePages;
  if (m_hugePages.size() < need)
    veva_fail(Site::kHpTooFewPages, "Found ", m_hugePages.size(), " huge pages bit need at least ", need,
              " for pool ", m_instance);

  // Decides, for this pool, whether buffers carry IOVAs or physical addresses.
  m_vfio = VEVA_UseVfioDriver();
  const uint64_t first = static_cast<uint64_t>(m_instance) * numHugePages;
  for (uint64_t i = 0; i < numHugePages; ++i) {
    const unsigned f = static_cast<unsigned>(first + i);
    hugepage_t& page = m_hugePages[f];
    const std::string path = PageFilePath(mountPoint, f);
    // Page files are the huge-page pool's (0600); never through a link.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) veva_fail(Site::kHpPageOpen, "open ", path, " failed: ", std::strerror(errno));
    if (!premapped) {
      void* mapped = nullptr;
      try {
        // The catch closes the page file before the failure leaves the function, so no descriptor
        // stays open.
        mapped = DoMmap(page.va, page.size, MAP_SHARED, fd, static_cast<unsigned>(i));
      } catch (...) {
        ::close(fd);
        throw;
      }
      // The kernel may place the mapping elsewhere than the described address; the page and every
      // buffer cut from it then use the actual address.
      if (mapped != page.va) {
        char text[kRunLogLine];
        std::snprintf(text, sizeof text, "DmaPool::InitHugePages re-assign HP-%ul: %p -> %p", f,
                      static_cast<void*>(page.va), mapped);
        VardexRunLog::Instance()->log(text, false, false);
        page.va = static_cast<uint8_t*>(mapped);
      }
      // From here ReleaseHugePages unlocks and unmaps this page; earlier pages of the run that are
      // already marked stay marked if a later step fails.
      page.mappedHere = true;
      if (host.Lock(page.va, page.size) != 0) {
        const std::string reason = std::strerror(errno);
        ::close(fd);
        // Not locked: the release must not unlock it.
        page.mappedHere = false;
        host.Unmap(page.va, page.size);
        veva_fail(Site::kHpPageLock, "Failed to lock huge page #", i, ": ", reason);
      }
    }
    ::close(fd);
    // Only the pool's own pages enter its device's IOVA window, once they are
    // mapped here; 400 buffers of 2 MiB fit the window.
    if (m_vfio) {
      // Maps the whole page into this pool's window; a returned 0 means the window was full or the
      // kernel refused.
      page.iova = VfioDriver::Process().MapMemory(static_cast<unsigned>(m_instance), page.va, page.size);
      if (page.iova == 0)
        veva_fail(Site::kHpWindow, "Failed to map huge page #", i, " for DMA through VFIO");
    }
    // The card sees the IOVA under VFIO and the physical address otherwise.
    const uint64_t bus = m_vfio ? page.iova : page.pa;
    // Each page is cut into size / 2 MiB buffers whose process and card addresses advance
    // together; a 1 GiB page gives 512 buffers.
    for (uint64_t k = 0; k < page.size / kDmaBufferSize; ++k)
      m_bufs.push_back(dmabuf_t{page.va + k * kDmaBufferSize, bus + k * kDmaBufferSize, false});
  }
}

// Runs over every described page, but only pages of this pool's own run can carry an IOVA or the
// mappedHere mark.
void DmaPool::ReleaseHugePages() {
  DmaHost& host = CurrentDmaHost();
  for (hugepage_t& page : m_hugePages) {
    if (page.iova != 0) {
      VfioDriver::Process().UnmapMemory(static_cast<unsigned>(m_instance), page.iova, page.size);
      page.iova = 0;
    }
    // Pages this process's own huge-page pool mapped stay with it.
    if (page.mappedHere) {
      // Unlocks before unmapping, matching the lock taken when the page was mapped.
      host.Unlock(page.va, page.size);
      host.Unmap(page.va, page.size);
      page.mappedHere = false;
    }
  }
  // No buffer may be handed out of unmapped pages.
  m_bufs.clear();
}

}  // namespace veva
