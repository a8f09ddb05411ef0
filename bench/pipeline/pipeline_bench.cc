// Throughput of the streaming pipeline's local paths:
//  - BM_WriterPacking: the buffer writer packing parts of one size into
//    1 MiB pipeline buffers (a memcpy plus one manager hand-over per buffer);
//  - BM_AioRead: a 64 MiB file (page cache) read by the "aiodl" stage with n
//    reads in flight and 4 MiB buffers, every buffer released by the produce
//    callback; compare with memcpy's rate (PERFORMANCE.md) for its overhead;
//  - BM_StageHandOff: one small buffer through a source stage and a fed
//    stage (two queue hand-overs and their thread wake-ups per buffer).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "infra/pipeline/aio_stages.h"
#include "infra/pipeline/buffer_processors.h"
#include "infra/pipeline/buffer_writer.h"
#include "infra/pipeline/data_buffer.h"

namespace {

using infra::ByteDataBuffer;
using infra::job_desc;

void BM_WriterPacking(benchmark::State& state) {
  const size_t part = static_cast<size_t>(state.range(0));
  auto mgr = infra::GenericBufferManager::Create("bench", 4, 1 << 20);
  const std::vector<unsigned char> source(part, 7);
  infra::DataBufferWriter writer(mgr);
  for (auto _ : state) {
    const unsigned char* src = source.data();
    size_t left = part;
    while (left > 0) {
      ByteDataBuffer* full = writer.WriteData(src, left);
      if (full != nullptr) full->Release();
    }
  }
  if (ByteDataBuffer* rest = writer.FlushData()) rest->Release();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(part));
}
BENCHMARK(BM_WriterPacking)->Arg(1000)->Arg(65536)->Arg(5 << 20);

std::string BenchFile() {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string p = std::string(tmp ? tmp : "/tmp") + "/pipeline_bench_" + std::to_string(getpid());
    std::ofstream out(p, std::ios::binary);
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 64; ++i) out << block;
    return p;
  }();
  return path;
}

void BM_AioRead(benchmark::State& state) {
  const std::string path = BenchFile();
  const auto threads = static_cast<uint32_t>(state.range(0));
  auto mgr = infra::GenericBufferManager::Create("bench", 2 * threads + 2, 4 << 20);
  for (auto _ : state) {
    auto reader = std::make_shared<infra::AioReadProcessor>("aiodl");
    reader->SetNumThreads(threads).UseProduceBufferManager(mgr);
    reader->RegisterProduceCallback([](ByteDataBuffer* b, const job_desc&) { b->Release(); });
    reader->FeedJob(path, job_desc{infra::JOB_FLAG_LAST, 0, 0});
    reader->Run();
    reader->WaitUntilFinished();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (64 << 20));
}
BENCHMARK(BM_AioRead)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

class Source : public infra::StringDataProcessor {
 public:
  explicit Source(int count) : StringDataProcessor("benchsrc"), m_count(count) {}

 protected:
  int32_t MainLoop() override {
    std::string name;
    job_desc desc;
    if (!Consume(name, desc)) return 0;
    for (int i = 0; i < m_count; ++i) {
      ByteDataBuffer* b = m_bufmgr->GetBuffer();
      b->m_size = 8;
      Produce(b, job_desc{i + 1 == m_count ? infra::JOB_FLAG_LAST : 0u, 0, 0});
    }
    return 0;
  }

 private:
  int m_count;
};

class Sink : public infra::BufferDataProcessor {
 public:
  Sink() : BufferDataProcessor("benchsink") { SetInputDepth(8); }

 protected:
  int32_t MainLoop() override {
    ByteDataBuffer* b = nullptr;
    job_desc desc;
    while (Consume(b, desc)) {
      if (b != nullptr) b->Release();
      if ((desc.flags & infra::JOB_FLAG_LAST) != 0) break;
    }
    return 0;
  }
};

void BM_StageHandOff(benchmark::State& state) {
  constexpr int kBuffers = 20000;
  auto mgr = infra::GenericBufferManager::Create("bench", 16, 64);
  for (auto _ : state) {
    auto source = std::make_shared<Source>(kBuffers);
    source->UseProduceBufferManager(mgr);
    source->Feed(std::make_shared<Sink>());
    source->FeedJob("go", job_desc{infra::JOB_FLAG_LAST, 0, 0});
    source->Run();
    source->WaitUntilFinished();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBuffers);
}
BENCHMARK(BM_StageHandOff)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
