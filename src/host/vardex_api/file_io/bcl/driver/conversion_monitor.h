// InstrumentationMonitor: the conversion's fill-level report, printed to
// standard error while a folder converts when the internal setting
// bcl-output-instrumentation is on. After a first delay (10 s) and then once
// per period (1 s) it writes one block: the stream dealer's counters ("sd:
// "), the tile preloader's limiter and tile queue, the buffer-queue report,
// the read-generation timer, the live segment queues ("SegmentQueues: "),
// the sets each read's reorderer holds ("Tiles buffered for reordering
// (uncompressed): ") and the output writer's counters
// ("compress_and_writer:: ..."), then two empty lines.
//
// The driver owns the monitor for one input folder and hands it the lane's
// reorderer slots and tile preloader whenever it creates or drops them
// (dropping waits for a report in progress); stop() (also the
// destructor) ends the thread, waking it from its wait. Reorderers are read
// under their own lock and the segment queues under the tracker's; the
// writer is read without a lock and must outlive the monitor. Thread-safe.
#pragma once

#include <chrono>
#include <thread>
#include <vector>

#include "infra/public/mutex.h"
#include "vardex_api/file_io/bcl/driver/conversion_workers.h"

class MultifileCompressAndWrite;
class TilePreloader;

class InstrumentationMonitor {
 public:
  explicit InstrumentationMonitor(MultifileCompressAndWrite* writer,
                                  std::chrono::milliseconds firstDelay = std::chrono::seconds(10),
                                  std::chrono::milliseconds period = std::chrono::seconds(1));
  ~InstrumentationMonitor();
  InstrumentationMonitor(const InstrumentationMonitor&) = delete;
  InstrumentationMonitor& operator=(const InstrumentationMonitor&) = delete;

  // The reorderer of every read (null for a read without one).
  void set_reorderers(const std::vector<fastq_reorderer_t*>& reorderers) EXCLUDES(m_mutex);
  // The lane's tile preloader (null when none runs).
  void set_preloader(TilePreloader* preloader) EXCLUDES(m_mutex);
  void stop() EXCLUDES(m_mutex);

 private:
  bool Sleep(std::chrono::milliseconds d) EXCLUDES(m_mutex);
  void Run();
  void Report() EXCLUDES(m_mutex);

  MultifileCompressAndWrite* const m_writer;
  const std::chrono::milliseconds m_firstDelay;
  const std::chrono::milliseconds m_period;
  infra::Mutex m_mutex;
  infra::CondVar m_wake;
  bool m_stop GUARDED_BY(m_mutex) = false;
  std::vector<fastq_reorderer_t*> m_reorderers GUARDED_BY(m_mutex);
  TilePreloader* m_preloader GUARDED_BY(m_mutex) = nullptr;
  // The last capacities seen, reported between lanes too; the monitor
  // thread's own.
  int32_t m_limiterCapacity = 0;
  int32_t m_tileQueueCapacity = 0;
  std::thread m_thread;
};
