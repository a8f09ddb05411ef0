// zlib_shared_blockcomp: a pool of block compression threads between two
// BufferQueues. Each thread takes a filled buffer from the input queue, makes
// one complete gzip member of it (level 1) in a buffer of the output queue
// and puts that buffer there with the input's tag and end flag, unchanged;
// with an output queue that delivers in the producer's thread, the delivery
// runs on the compression thread. Buffers leave in whatever order the
// threads finish, so a consumer that needs order reorders by tag.
//
// Each thread owns one member compressor for its whole life (see
// gzipper_software_compress.h) and takes its output buffer before its next
// input buffer. Taking the output first keeps the pool deadlock-free with a
// bounded output pool: whoever holds an input buffer can always finish it,
// so a consumer waiting for an earlier buffer of the same stream (which was
// queued, and so taken, before the later ones) never waits for good.
//
// The input stream's end mark (a null buffer with the end flag) ends every
// thread; zlib_shared_blockcomp_deinit joins them and must come after it.
// zlib_shared_blockcomp_interrupt is the abrupt end (input queue exited).
//
// Failures: without a failure function, an error raised while compressing or
// delivering is not caught and ends the process. With one, the thread hands
// it the error and goes on: a buffer that could not be compressed is put
// downstream empty, with its tag, so the stream's order stays complete while
// the owner reports the error. The thread never stops early, so producers
// are never left waiting for a buffer.
//
// Threads register with the watchdog as "zlib-shared-comp" and check in per
// buffer. `counter` counts taken buffers (end marks included) for status
// reports only.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

class BufferPool;
class BufferQueue;

struct zlib_shared_blockcomp_options {
  // Output buffers are borrowed straight from this pool (not zero-filled)
  // instead of through the output queue; it must be the output queue's pool.
  BufferPool* outputPool = nullptr;
  // Receives every error of a thread (see the file comment).
  std::function<void(std::exception_ptr)> onFailure;
};

struct zlib_shared_blockcomp {
  std::atomic<int32_t> counter{0};
  BufferQueue* inputQueue = nullptr;
  BufferQueue* outputQueue = nullptr;
  zlib_shared_blockcomp_options options;
  std::vector<std::thread> threads;
};

// A new pool whose `threads` threads are already running; 0 makes a pool
// that never takes a buffer. A negative count fails.
[[nodiscard]] zlib_shared_blockcomp* zlib_shared_blockcomp_init(BufferQueue* input, BufferQueue* output, int threads,
                                                                zlib_shared_blockcomp_options options = {});
// Joins every thread and frees the pool (null allowed).
void zlib_shared_blockcomp_deinit(zlib_shared_blockcomp* pool);
// Exits the input queue (queued buffers freed, waiters woken); every thread
// ends when it next asks the input queue for a buffer.
void zlib_shared_blockcomp_interrupt(zlib_shared_blockcomp* pool);
