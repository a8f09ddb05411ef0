// Hand-off throughput of BufferQueue between a producer and a consumer
// thread, per memory resource kind and consumer mode. Each buffer gets one
// 8-byte write by the producer and one read by the consumer, so the numbers
// are the queue's cost, not memcpy's. The pool kind zero-fills every buffer
// it hands out (as the conversion's pooled queues do): compare sizes to see
// that cost.
#include <benchmark/benchmark.h>

#include <cstring>
#include <thread>

#include "infra/memory/buffer_pool.h"
#include "vardex_api/buffer_queue.h"

namespace {

enum Kind { kPool = 0, kPoolPrealloc = 1, kInfinite = 2 };
enum Mode { kPull = 0, kConsumerThread = 1 };

void BM_HandOff(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  const Mode mode = static_cast<Mode>(state.range(1));
  const uint64_t size = static_cast<uint64_t>(state.range(2));
  const int kBuffers = size >= (1u << 20) ? 1000 : 20000;  // bounded run time for big buffers
  BufferPool pool(16, size);
  if (kind == kPoolPrealloc) (void)pool.SetPreallocation(true);
  uint64_t sink = 0;
  for (auto _ : state) {
    auto q = kind == kInfinite ? NewBufferQueueWithInfiniteBuffers(size) : NewBufferQueueWithBufferPool(&pool);
    std::thread consumer;
    if (mode == kConsumerThread) {
      BufferQueue* raw = q.get();
      q->SetBufferOutputFunction(
          [raw, &sink](uint8_t* b, uint64_t, bool, int64_t) {
            if (b != nullptr) sink += b[0];
            raw->ConsumerFreeBuffer(b);
          },
          true);
    } else {
      consumer = std::thread([&] {
        for (;;) {
          uint8_t *b, *e;
          const bool last = q->ConsumerGetFilledBuffer(&b, &e, nullptr);
          if (b != nullptr) sink += b[0];
          q->ConsumerFreeBuffer(b);
          if (last) break;
        }
      });
    }
    for (int i = 0; i < kBuffers; ++i) {
      uint8_t *b, *e;
      q->ProducerGetEmptyBuffer(&b, &e);
      std::memcpy(b, &i, sizeof i);
      q->ProducerPutFilledBuffer(b, e, i == kBuffers - 1, i);
    }
    q->WaitUntilConsumerFinished();
    if (consumer.joinable()) consumer.join();
    q.reset();
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(state.iterations() * kBuffers);
  state.SetLabel(std::string(kind == kInfinite ? "unbounded" : kind == kPool ? "pool" : "pool-prealloc") +
                 (mode == kPull ? "/pull" : "/consumer-thread"));
}

BENCHMARK(BM_HandOff)
    ->ArgsProduct({{kPool, kPoolPrealloc, kInfinite}, {kPull, kConsumerThread}, {4096, 1 << 20}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
