/*
 * Runs a fixed set of threads that share one input queue: each takes a filled buffer, compresses
 * it on its own at level 1, frees it and puts the result on the output queue with the input's end
 * flag and tag. Output buffers come from options.outputPool when one is set, otherwise from the
 * output queue. A thread stops at the first end flag it receives; deinit joins every thread before
 * deleting the pool. Failures go to options.onFailure, or are rethrown on the worker thread.
 */
#include "vardex_api/zlib_shared_blockcomp.h"

#include <utility>

#include "infra/memory/buffer_pool.h"
#include "infra/util/vardex_exception.h"
#include "vardex_api/buffer_queue.h"
#include "vardex_api/gzipper_software_compress.h"
#include "vardex_api/internal/watchdog_registration.h"
#include "infra/util/thread_utils.h"

namespace {

// The gzip writer compresses at the fastest level: compression is most of a
// conversion's CPU time.
constexpr int kCompressionLevel = 1;

void ReportOrRethrow(const zlib_shared_blockcomp* pool, std::exception_ptr e) {
  // Without a handler the exception leaves the thread function, and std::thread then calls
  // std::terminate.
  if (!pool->options.onFailure) std::rethrow_exception(e);
  pool->options.onFailure(e);
}

void zlib_shared_blockcomp_thread(zlib_shared_blockcomp* pool) {
  infra::set_thread_name("rf-deflate");
  const int64_t wd = vardex_internal::WatchdogRegisterThread("zlib-shared-comp");
  BufferQueue* in = pool->inputQueue;
  BufferQueue* out = pool->outputQueue;
  BufferPool* outPool = pool->options.outputPool;
  GzipMemberCompressor compressor(kCompressionLevel);
  for (;;) {
    vardex_internal::WatchdogCheckin(wd);
    uint8_t* outBegin = nullptr;
    uint8_t* outEnd = nullptr;
    if (outPool != nullptr) {
      outBegin = outPool->borrow(/*wait=*/true, /*zero=*/false);
      VARDEX_ASSERT(outBegin != nullptr, "no memory for a compressed buffer");
      outEnd = outBegin + outPool->getBufferSize();
    } else {
      out->ProducerGetEmptyBuffer(&outBegin, &outEnd);
    }

    uint8_t* inBegin = nullptr;
    uint8_t* inEnd = nullptr;
    int64_t tag = 0;
    const bool endFlag = in->ConsumerGetFilledBuffer(&inBegin, &inEnd, &tag);
    // Relaxed because it is only a tally; it also counts the end mark.
    pool->counter.fetch_add(1, std::memory_order_relaxed);
    // An end flag carrying data is still compressed and sent with the flag; only a buffer-less end
    // mark skips compression.
    if (endFlag && inBegin == nullptr) {
      // The end mark: the output buffer taken for it goes back unused.
      if (outPool != nullptr) {
        outPool->replace(outBegin);
      } else {
        out->ConsumerFreeBuffer(outBegin);
      }
      break;
    }

    uint64_t n = 0;
    try {
      n = compressor.Compress(inBegin, static_cast<uint64_t>(inEnd - inBegin), outBegin,
                              static_cast<uint64_t>(outEnd - outBegin));
    } catch (...) {
      // With a handler, an empty output buffer still goes out with the input's flag and tag, so
      // the consumer sees one output per input.
      n = 0;
      ReportOrRethrow(pool, std::current_exception());
    }
    in->ConsumerFreeBuffer(inBegin);
    try {
      out->ProducerPutFilledBuffer(outBegin, outBegin + n, endFlag, tag);
    } catch (...) {
      ReportOrRethrow(pool, std::current_exception());
    }
    // The other workers keep running until they too receive an end flag.
    if (endFlag) break;
  }
  vardex_internal::WatchdogDeregister(wd);
}

}  // namespace

zlib_shared_blockcomp* zlib_shared_blockcomp_init(BufferQueue* input, BufferQueue* output, int threads,
                                                  zlib_shared_blockcomp_options options) {
  // Zero threads is allowed and gives a pool with no workers.
  VARDEX_ASSERT(threads >= 0, "compression thread count must not be negative: ", threads);
  auto* pool = new zlib_shared_blockcomp;
  pool->inputQueue = input;
  pool->outputQueue = output;
  pool->options = std::move(options);
  pool->threads.reserve(static_cast<size_t>(threads));
  for (int i = 0; i < threads; ++i) pool->threads.emplace_back(zlib_shared_blockcomp_thread, pool);
  return pool;
}

void zlib_shared_blockcomp_deinit(zlib_shared_blockcomp* pool) {
  if (pool == nullptr) return;
  for (std::thread& t : pool->threads) t.join();
  delete pool;
}

void zlib_shared_blockcomp_interrupt(zlib_shared_blockcomp* pool) {
  if (pool == nullptr) return;
  // Only the input queue is told to exit; the output queue is left as it is.
  pool->inputQueue->exit();
}
