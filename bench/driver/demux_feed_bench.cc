// The demultiplexing feed of one output read: one task takes a worker's
// record segments (one tile = passes of 8 threads' segments), copies every
// record into the buffer set of its sample's file and hands each tile's set
// through the read's reorderer to the file writer, whose output writer here
// only counts bytes. Records are 151-base FASTQ records with real-length
// headers; samples are spread over the files (1 file, 97 files, 1025 files).
// Bytes are the record bytes delivered.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vardex_api/file_io/bcl/driver/bcl_by_sample_file_writer.h"
#include "vardex_api/file_io/bcl/driver/conversion_workers.h"
#include "vardex_api/multifile_compress_and_write.h"

namespace {

class CountingWriter : public MultifileCompressAndWrite {
 public:
  int addfiles(const std::vector<std::string>& paths, std::vector<int>& handles, int) override {
    handles.resize(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) handles[i] = static_cast<int>(i);
    return 0;
  }
  void all_open_files_finished() override {}
  void put(int, const uint8_t*, uint64_t length) override { bytes.fetch_add(length, std::memory_order_relaxed); }
  void instrument(int*, int*, uint64_t*) override {}
  void report_compression_reorderers_status() override {}
  std::atomic<uint64_t> bytes{0};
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
  CountingWriter writer;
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
    const uint64_t before = writer.bytes.load();
    parse_segment_queue_demux(slots, static_cast<int>(paths.size()), mapping, queues, {});
    producer.join();
    reorderer.producer_done();
    delivered += writer.bytes.load() - before;
  }
  state.SetBytesProcessed(static_cast<int64_t>(delivered));
}
BENCHMARK(BM_DemuxFeed)->Arg(0)->Arg(96)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
