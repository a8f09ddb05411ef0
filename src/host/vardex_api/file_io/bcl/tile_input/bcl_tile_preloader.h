// Tile preloader: loads the tiles of one lane ahead of their conversion for
// the per-tile layouts (BCL, gzip BCL, CBCL) and pushes every loaded tile
// with its order number into the lane's tile queue, in the order loading
// finishes.
//
// Set-up threads (1 or 2) take a token from the prefetch limiter, then the
// next work item, and construct its bcl_tile; the tile's cycle readers copy
// the file bytes into the tile's rows as jobs of the preloader's small read
// pool (a few threads per lane instead of two per cycle file); 16 slices of
// cycles are then inflated, expanded and filtered on the preloader's
// ThreadPool; the last slice hands the tile back (TileLoaded), which pushes
// it and gives the token back. After the lane's last tile the closing
// element (null, -1, last) ends the queue.
//
// One TilePreloader per lane, passed by handle: the driver creates the tile
// queue, constructs the preloader (which starts loading), lets its workers
// pop until the closing element, then calls Join (or destroys it) and takes
// the kept error. Corrupt or missing input follows the missing-file policy:
// no-calls for the cycle, or in strict mode an error line and an assertion.
// Such an assertion, raised on a set-up thread, a cycle reader or a pool job,
// is kept as the input side's error (the first one wins) instead of escaping
// its thread: the cycle or tile then loads as missing, so the lane still
// drains to its closing element, and the driver raises the kept error once
// the lane's threads have ended. The loader outlives its tiles: Join returns
// after the last tile was handed on.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "infra/public/mutex.h"
#include "vardex_api/file_io/bcl/tile_input/bcl_tile.h"
#include "vardex_api/generic_queue.h"

class ThreadPool;
struct workitems_queue;

using tile_queue_t = GenericQueue<tile_queue_element>;

// The lane's tile queue while a lane runs (owned by the driver, see
// new_tile_queue); the tile readers and the block-gzip tile cutter use it.
extern tile_queue_t* tileQueue;

// A tile queue holding at most maxTiles tiles whose discard function frees
// tiles with their data.
[[nodiscard]] tile_queue_t* new_tile_queue(int64_t maxTiles);

// What one lane's preloading works on. Everything pointed to outlives the
// preloader; the work-item queue must not be empty.
struct TilePreloadJob {
  const FlowCellInfo* fc = nullptr;
  const BCLConversionSettings* settings = nullptr;
  workitems_queue* workItems = nullptr;
  const quenta_header_table* headers = nullptr;        // CBCL: the lane's headers per cycle and surface
  const cluster_positions* singleLocs = nullptr;       // the s.locs positions, or null
  int32_t setupThreads = 1;
  // Runs once, on the failing thread, when the first input error is kept
  // (lets the driver stop the lane's readers at once); may be empty.
  std::function<void()> onError;
};

class TilePreloader final : public TileLoadHost {
 public:
  // Starts loading the job's work items into `tiles`.
  TilePreloader(tile_queue_t& tiles, TilePreloadJob job);
  // Joins what still runs (see Join).
  ~TilePreloader();
  TilePreloader(const TilePreloader&) = delete;
  TilePreloader& operator=(const TilePreloader&) = delete;

  // Joins the set-up threads and the pools; call after the closing element
  // was taken (or every tile was drained). Further calls do nothing.
  void Join();
  // Set-up threads stop before their next tile (stays set).
  void StopEarly() { m_stopSetup.store(true); }
  // Tokens of the prefetch limiter in use and its capacity.
  void Instrument(int32_t* limiterFill, int32_t* limiterCapacity) const;
  // The kept error (null when none); the slot is cleared.
  [[nodiscard]] std::exception_ptr TakeError() EXCLUDES(m_errorMutex);

  // TileLoadHost: called from the loading threads.
  [[nodiscard]] ThreadPool& ReadPool() override { return *m_readPool; }
  [[nodiscard]] ThreadPool& PreprocessPool() override { return *m_pool; }
  [[nodiscard]] const cluster_positions* SingleLocs() const override { return m_job.singleLocs; }
  // Pushes the loaded tile, frees its token and closes the queue after the
  // lane's last tile.
  void TileLoaded(bcl_tile* tile) override;
  void KeepError(std::exception_ptr error) override EXCLUDES(m_errorMutex);
  [[nodiscard]] bool RunFailed() const override { return m_failed.load(); }

 private:
  void SetupThread();

  // Fixed after construction.
  tile_queue_t& m_tiles;
  const TilePreloadJob m_job;
  const int64_t m_limiterCapacity;
  const std::unique_ptr<GenericQueue<void*>> m_prefetchLimiter;  // a token per tile in loading
  // Both released by Join, after the set-up threads ended; the read pool
  // first, as its jobs add preprocessing jobs.
  std::unique_ptr<ThreadPool> m_readPool;
  std::unique_ptr<ThreadPool> m_pool;
  std::vector<std::thread> m_setupThreads;  // the constructing thread's (started, joined by Join)

  std::atomic<bool> m_stopSetup{false};
  std::atomic<int32_t> m_tilesOutstanding{0};  // tiles not yet pushed

  // The first error of a loading thread, kept for the driver.
  infra::Mutex m_errorMutex;
  std::exception_ptr m_error GUARDED_BY(m_errorMutex);
  std::atomic<bool> m_failed{false};  // an error was kept (stays set when it is taken)
};
