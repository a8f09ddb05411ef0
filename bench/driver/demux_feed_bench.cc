// The demultiplexing feed of one output read: one task takes a worker's
// record segments (one tile = passes of 8 threads' segments), sorts every
// record to its sample's file and hands each tile's record set through the
// read's reorderer to the file writer, whose output writer here copies the
// records into one 1 MiB buffer per file, as the real writer's bufferizer
// does. Records are 151-base FASTQ records with real-length headers; samples
// are spread over the files (1 file, 97 files, 1025 files). Bytes are the
// record bytes delivered. BM_CopyCeiling copies the same bytes once,
// segment by segment, into one such buffer: the feed cannot beat it.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vardex_api/file_io/bcl/driver/bcl_by_sample_file_writer.h"
#include "vardex_api/file_io/bcl/driver/conversion_workers.h"
#include "vardex_api/multifile_compress_and_write.h"

namespace {

class CopyingWriter : public MultifileCompressAndWrite {
 public:
  static constexpr size_t kBufferSize = 1 << 20;
  int addfiles(const std::vector<std::string>& paths, std::vector<int>& handles, int) override {
    handles.resize(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) handles[i] = static_cast<int>(i);
    buffers.assign(paths.size(), std::vector<uint8_t>(kBufferSize));
    filled.assign(paths.size(), 0);
    return 0;
  }
  void all_open_files_finished() override {}
  // Called by the one flushing thread only.
  void put(int file, const uint8_t* bytes, uint64_t length) override {
    const size_t f = static_cast<size_t>(file);
    while (length > 0) {
      if (filled[f] == kBufferSize) filled[f] = 0;  // a full buffer goes to compression
      const size_t n = std::min<size_t>(kBufferSize - filled[f], length);
      std::memcpy(buffers[f].data() + filled[f], bytes, n);
      filled[f] += n;
      bytes += n;
      length -= n;
      total += n;
    }
  }
  void instrument(int*, int*, uint64_t*) override {}
  void report_compression_reorderers_status() override {}
  std::vector<std::vector<uint8_t>> buffers;
  std::vector<size_t> filled;
  uint64_t total = 0;
};

constexpr int kClustersPerSegment = 16384;  // a 131072-cluster pass over 8 threads
constexpr int kSegmentsPerTile = 8;
constexpr int kTiles = 4;

struct Segments {
  std::string text;
  std::vector<std::pair<int32_t, int32_t>> offsets;
  std::shared_ptr<std::vector<int32_t>> samples;
};

Segments MakeTemplate(int samples) {
  Segments t;
  std::mt19937 rng(7);
  const std::string seq(151, 'A');
  const std::string qual(151, 'F');
  t.samples = std::make_shared<std::vector<int32_t>>();
  for (int i = 0; i < kClustersPerSegment; ++i) {
    const std::string rec = "@INSTR01:123:FLOWCELLXX:1:1101:" + std::to_string(10000 + i) + ":" +
                            std::to_string(20000 + i) + " 1:N:0:ACGTACGT+TTGGCCAA\n" + seq + "\n+\n" + qual + "\n";
    const int32_t begin = static_cast<int32_t>(t.text.size());
    t.text += rec;
    t.offsets.emplace_back(begin, static_cast<int32_t>(t.text.size()));
    const uint32_t r = rng() % 100;
    t.samples->push_back(r < 5 ? -1 : static_cast<int32_t>(r % static_cast<uint32_t>(samples + 1)));
  }
  return t;
}

void BM_DemuxFeed(benchmark::State& state) {
  const int samples = static_cast<int>(state.range(0));
  const Segments templ = MakeTemplate(samples);
  std::vector<std::string> paths;
  std::vector<int> mapping;
  for (int s = 0; s <= samples; ++s) {
    paths.push_back("f" + std::to_string(s));
    mapping.push_back(s);
  }
  CopyingWriter writer;
  BCLBySampleFileWriter fileWriter(&writer, paths, false, FastqSeqFormat, 0);
  uint64_t delivered = 0;
  for (auto _ : state) {
    fastq_reorderer_t reorderer(1, [&fileWriter](fastq_queues_t* set) { fastq_flush_f(set, &fileWriter); }, [] {});
    SegmentQueue queue;
    std::vector<fastq_reorderer_t*> slots = {&reorderer};
    std::vector<SegmentQueue*> queues = {&queue};
    std::thread producer([&] {
      for (int t = 0; t < kTiles; ++t)
        for (int k = 0; k < kSegmentsPerTile; ++k) {
          auto seg = std::make_unique<SegmentData>();
          seg->recordText.assign(templ.text.begin(), templ.text.end());
          seg->recordOffsets = templ.offsets;
          seg->sampleNumbers = templ.samples;
          queue.produce_segments(&seg, 1, t);
        }
      queue.finish();
    });
    const uint64_t before = writer.total;
    parse_segment_queue_demux(slots, static_cast<int>(paths.size()), mapping, queues, {});
    producer.join();
    reorderer.producer_done();
    delivered += writer.total - before;
  }
  state.SetBytesProcessed(static_cast<int64_t>(delivered));
}
BENCHMARK(BM_DemuxFeed)->Arg(0)->Arg(96)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyCeiling(benchmark::State& state) {
  const Segments templ = MakeTemplate(0);
  std::vector<uint8_t> buffer(CopyingWriter::kBufferSize);
  uint64_t copied = 0;
  for (auto _ : state) {
    size_t filled = 0;
    for (int s = 0; s < kTiles * kSegmentsPerTile; ++s) {
      const std::string& text = templ.text;
      for (size_t at = 0; at < text.size();) {
        if (filled == buffer.size()) filled = 0;
        const size_t n = std::min(buffer.size() - filled, text.size() - at);
        std::memcpy(buffer.data() + filled, text.data() + at, n);
        filled += n;
        at += n;
      }
      copied += text.size();
      benchmark::DoNotOptimize(buffer.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(copied));
}
BENCHMARK(BM_CopyCeiling)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The converter's heap settings: one arena, and freed memory kept in the
  // heap (no mapping per large block, no trimming); without them, every
  // segment here would be a fresh mapping and the page faults would hide the
  // feed's own cost.
  (void)mallopt(M_ARENA_MAX, 1);
  (void)mallopt(M_MMAP_MAX, 0);
  (void)mallopt(M_TRIM_THRESHOLD, INT_MAX);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
