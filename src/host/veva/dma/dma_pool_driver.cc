// The kernel pool driver's backing of DmaPool: the driver's files in the
// pool directory and the buffers mapped through the board driver.
#include <sys/mman.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "infra/linux/memory_info.h"
#include "infra/util/vardex_run_log.h"
#include "veva/dma/dma_host.h"
#include "veva/dma/dma_pool.h"
#include "veva/dma/internal/dma_text.h"
#include "veva/internal/console.h"
#include "veva/public/platform_paths.h"
#include "veva/public/veva_error.h"

namespace veva {

namespace {

constexpr const char* kBufferCountFile = "bufnr";
constexpr const char* kBufferSizeFile = "bufsize";
constexpr const char* kBufferInfoFile = "bufinfo";
// Both words of the record the driver gives after the last buffer.
constexpr uint64_t kEndRecordWord = 0xbadcafe;

bool IsEndRecord(const DmaPool::dmabuf_t& record) {
  return reinterpret_cast<uint64_t>(record.va) == kEndRecordWord && record.pa == kEndRecordWord;
}

}  // namespace

bool DmaPool::ReadPoolFile(const std::string& name, uint32_t& value) const {
  CheckNotRuntime();
  std::string text;
  if (!CurrentDmaHost().ReadTextFile(m_path + "/" + name, text)) return false;
  std::istringstream in(text);
  in >> value;
  return true;
}

bool DmaPool::ReadPoolBuffer(uint32_t, dmabuf_t& buffer) const {
  CheckNotRuntime();
  std::string text;
  if (!CurrentDmaHost().ReadTextFile(m_path + "/" + kBufferInfoFile, text)) return false;
  // A record that does not read as two words is taken as zeros.
  uint64_t first = 0;
  uint64_t second = 0;
  (void)dma_internal::ParseBufferRecord(text, first, second);
  buffer.va = reinterpret_cast<uint8_t*>(first);
  buffer.pa = second;
  buffer.allocated = false;
  return true;
}

bool DmaPool::WritePoolFile(const std::string& name, const std::string& text) const {
  CheckNotRuntime();
  return CurrentDmaHost().WriteTextFile(m_path + "/" + name, text);
}

void DmaPool::InitLegacy() {
  VardexRunLog::Instance()->log("DmaPool::InitLegacy memory pool", false, false);
  m_path = PlatformPaths::Instance().DriverPoolDir(static_cast<unsigned>(m_instance));
  uint32_t count = 0;
  uint32_t size = 0;
  if (!ReadPoolFile(kBufferCountFile, count))
    veva_fail(Site::kDmaBufCount, "Unable to read buffer count from pool ", m_instance);
  if (!ReadPoolFile(kBufferSizeFile, size))
    veva_fail(Site::kDmaBufSize, "Unable to read buffer size from pool ", m_instance);
  const int64_t pageSize = infra::GetKernelPageSize();
  if (size % static_cast<uint64_t>(pageSize) != 0)
    veva_fail(Site::kDmaBufSizePage, "Buffer size ", size, " is not a multiple of kernel page size ", pageSize);
  if (count == 0) veva_fail(Site::kDmaNoBuffer, "pool ", m_instance, " has no buffer in it");
  m_bufferSize = size;

  // The driver hands its records out one per read, in buffer order, and
  // starts again after the end record: read up to the end record so the next
  // read gives buffer 0, wherever another reader left the sequence.
  dmabuf_t scratch;
  for (uint32_t n = 0; n <= count; ++n) {
    if (!ReadPoolBuffer(n, scratch) || IsEndRecord(scratch)) break;
  }

  m_bufs.assign(count, dmabuf_t{});
  for (uint32_t l = 0; l < count; ++l) {
    dmabuf_t& record = m_bufs[l];
    if (!ReadPoolBuffer(l, record)) {
      m_bufs.resize(l);
      veva_fail(Site::kDmaBufInfo, "Unable to read buffer ", l, " info from pool ", m_instance);
    }
    if (IsEndRecord(record)) {
      char line[128];
      std::snprintf(line, sizeof line, "Received invalid buffer #%u: %p, %" PRIu64, l, static_cast<void*>(record.va),
                    record.pa);
      m_bufs.resize(l);
      PrintLine(line);
      veva_fail(Site::kDmaInvalidBuffer, "Invalid buffer received");
    }
    // The driver maps the buffer whose record was read last; the offset is
    // one page whatever the index.
    void* va = CurrentDmaHost().Map(nullptr, m_bufferSize, MAP_SHARED, m_fd, static_cast<off_t>(pageSize));
    if (va == MAP_FAILED) {
      const std::string reason = std::strerror(errno);
      m_bufs.resize(l);
      veva_fail(Site::kDmaMmapBuffer, "Unable to mmap buffer ", l, ": ", reason);
    }
    record.va = static_cast<uint8_t*>(va);
  }
}

void DmaPool::ReleaseDriverBuffers() {
  for (const dmabuf_t& buffer : m_bufs) {
    if (buffer.va != nullptr) CurrentDmaHost().Unmap(buffer.va, m_bufferSize);
  }
  m_path.clear();
  m_bufs.clear();
}

}  // namespace veva
