#include "vardex_api/file_io/bcl/tile_input/bcl_tile_preloader.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

#include "infra/debug/watchdog.h"
#include "infra/util/thread_utils.h"
#include "vardex_api/file_io/bcl/run_records/bcl_conversion_settings.h"
#include "vardex_api/file_io/bcl/run_records/work_items.h"
#include "vardex_api/thread_pool.h"

tile_queue_t* tileQueue = nullptr;

namespace {

// Nice value added to the inflate pool's workers (see the constructor).
constexpr int kLoadingNiceIncrement = 5;

// Readers of the cycle files: reads come from the page cache or storage and
// only copy, so a few threads keep up with the conversion; more keep more
// requests in flight on slow storage. Replaces two threads started per
// cycle file (about 3,000 per lane of 4 tiles of 318 cycles), whose starts
// and stacks cost measurably more CPU than the reads themselves.
constexpr int32_t kMinReaders = 4;
constexpr int32_t kMaxReaders = 16;

// Tiles loading at once: one for the per-sample outputs, which convert a
// tile at a time, two otherwise.
int64_t limiter_capacity(const BCLConversionSettings& settings) {
  return (settings.outputFormat == CBCLSeqFormat || settings.outputFormat == DemuxMapFormat) ? 1 : 2;
}

}  // namespace

tile_queue_t* new_tile_queue(int64_t maxTiles) { return new tile_queue_t(maxTiles, bcltile_discard); }

TilePreloader::TilePreloader(tile_queue_t& tiles, TilePreloadJob job)
    : m_tiles(tiles),
      m_job(std::move(job)),
      m_limiterCapacity(limiter_capacity(*m_job.settings)),
      m_prefetchLimiter(std::make_unique<GenericQueue<void*>>(m_limiterCapacity)) {
  // The pool has a worker per processor and shares the processors with the
  // conversion and compression threads. Loading only has to stay a few tiles
  // ahead of the conversion; at an equal priority it competes, at every lane
  // start, with the conversion of the oldest tile, whose records the
  // compression waits for. At a lower priority it loads on the processors
  // the others leave idle (measured: 1-3% less wall time, less memory).
  m_readPool = std::make_unique<ThreadPool>(std::clamp(m_job.settings->numHwThreads, kMinReaders, kMaxReaders),
                                            [] { infra::set_thread_name("rf-read"); });
  m_pool = std::make_unique<ThreadPool>(std::max(1, m_job.settings->numHwThreads), [] {
    infra::set_thread_name("rf-tileprep");
    (void)infra::lower_thread_priority(kLoadingNiceIncrement);
  });
  m_tilesOutstanding.store(static_cast<int32_t>(wiq_access_queue(m_job.workItems).size()));
  for (int32_t i = 0; i < m_job.setupThreads; ++i) m_setupThreads.emplace_back([this] { SetupThread(); });
}

TilePreloader::~TilePreloader() { Join(); }

void TilePreloader::SetupThread() {
  infra::set_thread_name("rf-tilesetup");
  WatchDog& wd = WatchDog::Instance();
  const uint32_t id = wd.Register("prld-stp", static_cast<uint64_t>(pthread_self()), true);
  while (!m_stopSetup.load()) {
    m_prefetchLimiter->push(nullptr, false);
    WorkItem wi;
    const int64_t order = wiq_consume_next(m_job.workItems, &wi);
    if (wi.lane == -2) break;
    // The tile owns its loading from here; the last of its jobs hands it back.
    (void)new bcl_tile(*this, m_job.fc, m_job.settings, wi, order, m_job.headers);
    wd.Checkin(id);
  }
  wd.Deregister(id);
}

void TilePreloader::TileLoaded(bcl_tile* tile) {
  const int64_t order = tile->orderNum;
  m_tiles.push({tile, order}, false);
  (void)m_prefetchLimiter->pop();
  if (m_tilesOutstanding.fetch_sub(1) == 1) m_tiles.push({nullptr, -1}, true);
}

void TilePreloader::Join() {
  for (std::thread& t : m_setupThreads) t.join();
  m_setupThreads.clear();
  if (m_readPool) {
    m_readPool->deactivate_producer();
    m_readPool.reset();
  }
  if (m_pool) {
    m_pool->deactivate_producer();
    m_pool.reset();
  }
}

void TilePreloader::Instrument(int32_t* limiterFill, int32_t* limiterCapacity) const {
  *limiterFill = static_cast<int32_t>(m_prefetchLimiter->size());
  *limiterCapacity = static_cast<int32_t>(m_limiterCapacity);
}

void TilePreloader::KeepError(std::exception_ptr error) {
  {
    infra::MutexLock lock(m_errorMutex);
    if (m_error) return;
    m_error = std::move(error);
  }
  m_failed.store(true);
  if (m_job.onError) m_job.onError();
}

std::exception_ptr TilePreloader::TakeError() {
  infra::MutexLock lock(m_errorMutex);
  std::exception_ptr error = m_error;
  m_error = nullptr;
  return error;
}
