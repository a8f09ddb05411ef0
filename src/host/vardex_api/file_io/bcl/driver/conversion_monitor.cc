/*
 * Runs the fill-level report on its own thread from construction until stop. The thread first
 * waits out the first delay on a condition variable, then alternates between writing a report and
 * waiting one period. stop sets the flag and wakes the thread, so either wait ends at once. The
 * setters and Report share one mutex. A reorderer list or preloader swap therefore waits until a
 * running report has finished reading the old objects.
 */
#include "vardex_api/file_io/bcl/driver/conversion_monitor.h"

#include <cstdio>
#include <string>

#include "vardex_api/buffer_queue_status.h"
#include "vardex_api/file_io/bcl/reader/performance_timer.h"
#include "vardex_api/file_io/bcl/tile_input/bcl_tile_preloader.h"
#include "vardex_api/multifile_compress_and_write.h"
#include "vardex_api/stream_dealer.h"

InstrumentationMonitor::InstrumentationMonitor(MultifileCompressAndWrite* writer, std::chrono::milliseconds firstDelay,
                                               std::chrono::milliseconds period)
    : m_writer(writer), m_firstDelay(firstDelay), m_period(period) {
  // Started in the body, after every member is initialized, since Run reads the delays, mutex and
  // flag from its first moment.
  m_thread = std::thread([this] { Run(); });
}

InstrumentationMonitor::~InstrumentationMonitor() { stop(); }

void InstrumentationMonitor::set_reorderers(const std::vector<fastq_reorderer_t*>& reorderers) {
  infra::MutexLock lock(m_mutex);
  m_reorderers = reorderers;
}

void InstrumentationMonitor::set_preloader(TilePreloader* preloader) {
  infra::MutexLock lock(m_mutex);
  m_preloader = preloader;
}

void InstrumentationMonitor::stop() {
  {
    infra::MutexLock lock(m_mutex);
    m_stop = true;
    m_wake.NotifyAll();
  }
  // The join happens outside the lock because the thread takes the same mutex in Sleep and Report;
  // joining while holding it would deadlock. A second stop, such as the destructor's after an
  // explicit stop, finds the thread no longer joinable.
  if (m_thread.joinable()) m_thread.join();
}

// Waits up to d; false once the monitor is told to stop (a stop wakes it,
// so a short conversion does not wait for the first report).
bool InstrumentationMonitor::Sleep(std::chrono::milliseconds d) {
  infra::MutexLock lock(m_mutex);
  (void)m_wake.WaitFor(m_mutex, d, [this]() REQUIRES(m_mutex) { return m_stop; });
  // True after a full timeout; false once stop has set the flag, even if the timeout expired at
  // the same moment.
  return !m_stop;
}

void InstrumentationMonitor::Run() {
  if (!Sleep(m_firstDelay)) return;
  // At least one report is written whenever the first delay passes without a stop.
  do {
    Report();
  } while (Sleep(m_period));
}

void InstrumentationMonitor::Report() {
  std::vector<int32_t> waiting;
  sd_instrument(GetStreamDealer(), waiting);
  std::fprintf(stderr, "sd: ");
  for (int32_t w : waiting) std::fprintf(stderr, "%d ", w);
  std::fprintf(stderr, "\n");
  int32_t limiterFill = 0;
  int32_t queueFill = 0;
  {
    infra::MutexLock lock(m_mutex);
    // The capacity is refreshed only while a preloader is set. Between lanes the limiter fill
    // prints as 0 next to the last capacity seen.
    if (m_preloader != nullptr) m_preloader->Instrument(&limiterFill, &m_limiterCapacity);
  }
  if (tileQueue != nullptr) {
    queueFill = static_cast<int32_t>(tileQueue->size());
    m_tileQueueCapacity = static_cast<int32_t>(tileQueue->capacity());
  }
  std::fprintf(stderr, "preloading %d/%d tiles. tileQueue: %d/%d\n", limiterFill, m_limiterCapacity, queueFill,
               m_tileQueueCapacity);
  bqi_output_instrumentation();
  std::string timer;
  BCLGenReadsTimer().str_absolute(timer);
  std::fprintf(stderr, "%s\n", timer.c_str());
  // Only the number of queued segments is visible from here, not their text.
  constexpr uint64_t kBytesPerQueuedSegment = 88;
  uint64_t segmentBytes = 0;
  std::fprintf(stderr, "SegmentQueues: ");
  segment_queue_instances.for_each([&segmentBytes](SegmentQueue* q) {
    const size_t queued = q->size();
    // An estimate only: for example, 3 queues holding 10 segments each count as 30 × 88 = 2640
    // bytes.
    segmentBytes += kBytesPerQueuedSegment * queued;
    std::fprintf(stderr, "%d/%d ", static_cast<int>(queued), SegmentQueue::maxEntries);
  });
  char bytes[64];
  bytes_str(segmentBytes, bytes, sizeof bytes);
  std::fprintf(stderr, "  Mem(%s)\n", bytes);
  std::fprintf(stderr, "Tiles buffered for reordering (uncompressed): ");
  {
    infra::MutexLock lock(m_mutex);
    // Reads are numbered from 1, and a read without a reorderer is skipped, so its number is
    // missing from the line.
    for (size_t r = 0; r < m_reorderers.size(); ++r)
      if (m_reorderers[r] != nullptr)
        std::fprintf(stderr, "%ld read%d ", static_cast<long>(m_reorderers[r]->held_locked()),
                     static_cast<int>(r + 1));
  }
  std::fprintf(stderr, "\n");
  if (m_writer != nullptr) {
    int held = 0, total = 0;
    uint64_t compressedBytes = 0;
    m_writer->instrument(&held, &total, &compressedBytes);
    bytes_str(compressedBytes, bytes, sizeof bytes);
    std::fprintf(stderr, "compress_and_writer:: reorderer_filled: %d reorderer_total: %d bytes: %s\n", held, total,
                 bytes);
  }
  std::fprintf(stderr, "\n\n");
}
