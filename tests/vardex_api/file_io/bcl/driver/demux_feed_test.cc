// The demultiplexing feed of the workers: per-read tasks that group record
// segments into per-tile record sets, the reorderers that release them in
// tile order, and the failure paths (a failing writer must not leave a
// producer waiting or a set unfreed).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vardex_api/file_io/bcl/driver/bcl_by_sample_file_writer.h"
#include "vardex_api/file_io/bcl/driver/conversion_workers.h"
#include "vardex_api/multifile_compress_and_write.h"

namespace {

// Collects every file's bytes in memory; put may fail after a set number of
// calls (a full disk).
class MemoryWriter : public MultifileCompressAndWrite {
 public:
  explicit MemoryWriter(int failAfterPuts = -1) : m_failAfter(failAfterPuts) {}
  int addfiles(const std::vector<std::string>& paths, std::vector<int>& handles, int) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    const int first = static_cast<int>(m_files.size());
    handles.resize(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
      handles[i] = first + static_cast<int>(i);
      m_files.emplace_back();
    }
    return first;
  }
  void all_open_files_finished() override {}
  void put(int fileIndex, const uint8_t* bytes, uint64_t length) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_failAfter >= 0 && m_puts++ >= m_failAfter) throw std::runtime_error("No space left on device");
    m_files.at(static_cast<size_t>(fileIndex)).append(reinterpret_cast<const char*>(bytes), length);
  }
  void instrument(int*, int*, uint64_t*) override {}
  void report_compression_reorderers_status() override {}

  std::string file(size_t i) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_files.at(i);
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_files;
  int m_failAfter;
  int m_puts = 0;
};

std::string Record(int64_t tile, int read, int cluster) {
  return "@t" + std::to_string(tile) + "r" + std::to_string(read) + "c" + std::to_string(cluster) +
         "\nACGT\n+\nIIII\n";
}

// The records of clusters [first, end) of one tile and read, each naming
// tile, read and cluster so that the output order is visible; every cluster
// has text, also the not-written ones, which the feed must skip.
std::unique_ptr<SegmentData> MakeSegment(int64_t tile, int read, int first, int end,
                                         std::shared_ptr<std::vector<int32_t>> samples) {
  auto seg = std::make_unique<SegmentData>();
  seg->sampleNumbers = std::move(samples);
  seg->lane = 1;
  for (int c = first; c < end; ++c) {
    const std::string rec = Record(tile, read, c);
    const int32_t begin = static_cast<int32_t>(seg->recordText.size());
    seg->recordText.insert(seg->recordText.end(), rec.begin(), rec.end());
    seg->recordOffsets.emplace_back(begin, static_cast<int32_t>(seg->recordText.size()));
  }
  return seg;
}

int32_t SampleOf(int64_t order, int cluster) {
  // -1 (not written), 0 Undetermined, 1..3; samples 2 and 3 share a file.
  return static_cast<int32_t>((order * 7 + cluster * 5) % 5) - 1;
}

struct FeedRun {
  static constexpr int kReads = 2;
  static constexpr int kWorkers = 4;
  std::vector<std::string> paths = {"a", "b", "c"};
  std::vector<int> mapping = {0, 1, 2, 2};  // sample index -> file
  MemoryWriter writer;
  std::vector<std::unique_ptr<BCLBySampleFileWriter>> fileWriters;
  std::vector<std::unique_ptr<fastq_reorderer_t>> reorderers;
  std::vector<fastq_reorderer_t*> slots;

  explicit FeedRun(int failAfterPuts = -1) : writer(failAfterPuts) {
    for (int r = 0; r < kReads; ++r) {
      fileWriters.push_back(std::make_unique<BCLBySampleFileWriter>(&writer, paths, false, FastqSeqFormat, 0));
      BCLBySampleFileWriter* w = fileWriters.back().get();
      reorderers.push_back(std::make_unique<fastq_reorderer_t>(
          kWorkers, [w](fastq_queues_t* set) { fastq_flush_f(set, w); }, [] {}));
      slots.push_back(reorderers.back().get());
    }
  }

  // What file f of read r must hold: tiles in order, clusters in order,
  // only the clusters whose sample maps to f.
  std::string Expected(int read, int file, int tiles, const std::vector<int>& clustersOfTile) const {
    std::string out;
    for (int t = 0; t < tiles; ++t)
      for (int c = 0; c < clustersOfTile[static_cast<size_t>(t)]; ++c) {
        const int32_t s = SampleOf(t, c);
        if (s < 0 || mapping[static_cast<size_t>(s)] != file) continue;
        out += Record(t, read, c);
      }
    return out;
  }
};

// Four workers take tiles in order-number order, finish them after random
// delays and hand their segments (several passes, several threads per pass,
// some tiles without records) to their own queues: every file still holds
// its records in tile order, then cluster order, and the reorderers end
// empty with their end seen.
TEST(DemuxFeed, FourWorkersDeliverTileOrderThenClusterOrder) {
  for (int round = 0; round < 3; ++round) {
    FeedRun run;
    const int kTiles = 40;
    std::vector<int> clustersOfTile(kTiles);
    std::mt19937 rng(static_cast<uint32_t>(round + 1));
    for (int& c : clustersOfTile) c = static_cast<int>(rng() % 4 == 0 ? 0 : 1 + rng() % 60);
    std::atomic<int> nextTile{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < FeedRun::kWorkers; ++w) {
      workers.emplace_back([&, w] {
        std::vector<std::unique_ptr<SegmentQueue>> owned;
        std::vector<SegmentQueue*> queues;
        for (int r = 0; r < FeedRun::kReads; ++r) {
          owned.push_back(std::make_unique<SegmentQueue>());
          queues.push_back(owned.back().get());
        }
        std::thread producer([&, w] {
          std::mt19937 local(static_cast<uint32_t>(w * 31 + round));
          for (;;) {
            const int t = nextTile.fetch_add(1);
            if (t >= kTiles) break;
            std::this_thread::sleep_for(std::chrono::microseconds(local() % 3000));
            const int n = clustersOfTile[static_cast<size_t>(t)];
            if (n == 0) {
              for (SegmentQueue* q : queues) {
                std::unique_ptr<SegmentData> empty(new SegmentData);
                empty->tileEnd = t % 3 == 0;  // both ways of closing a tile
                q->produce_segments(&empty, 1, t);
              }
              continue;
            }
            // Passes of at most 25 clusters over up to 3 threads.
            for (int pass = 0; pass < n; pass += 25) {
              const int batch = std::min(25, n - pass);
              const int threads = batch >= 12 ? 3 : 1;
              for (int r = 0; r < FeedRun::kReads; ++r) {
                std::vector<std::unique_ptr<SegmentData>> segs;
                for (int th = 0; th < threads; ++th) {
                  const int b = pass + th * batch / threads, e = pass + (th + 1) * batch / threads;
                  auto samples = std::make_shared<std::vector<int32_t>>();
                  for (int c = b; c < e; ++c) samples->push_back(SampleOf(t, c));
                  segs.push_back(MakeSegment(t, r, b, e, samples));
                }
                // Every way a tile's sets close: marked passes and tile end,
                // marked passes closed by the next tile, no marks at all.
                segs.back()->passEnd = t % 4 != 3;
                segs.back()->tileEnd = t % 2 == 0 && pass + 25 >= n;
                queues[static_cast<size_t>(r)]->produce_segments(segs.data(), static_cast<int32_t>(segs.size()), t);
              }
            }
          }
          for (SegmentQueue* q : queues) q->finish();
        });
        parse_segment_queue_demux(run.slots, static_cast<int>(run.paths.size()), run.mapping, queues, {});
        producer.join();
        for (fastq_reorderer_t* r : run.slots) r->producer_done();
      });
    }
    for (auto& t : workers) t.join();
    for (auto& r : run.reorderers) EXPECT_NO_THROW(r->check_lane_end());
    for (int r = 0; r < FeedRun::kReads; ++r)
      for (int f = 0; f < 3; ++f)
        EXPECT_EQ(run.writer.file(static_cast<size_t>(r * 3 + f)), run.Expected(r, f, kTiles, clustersOfTile))
            << "round " << round << " read " << r << " file " << f;
  }
}

// Each pass of the oldest tile reaches the writer as soon as the pass ends:
// the writer need neither wait for the rest of the tile nor for the
// worker's next tile.
TEST(DemuxFeed, PassAndTileEndsReleaseRecordsAtOnce) {
  FeedRun run;
  std::vector<std::unique_ptr<SegmentQueue>> owned;
  std::vector<SegmentQueue*> queues;
  for (int r = 0; r < FeedRun::kReads; ++r) {
    owned.push_back(std::make_unique<SegmentQueue>());
    queues.push_back(owned.back().get());
  }
  auto samples = std::make_shared<std::vector<int32_t>>(2, 0);
  // Bounded waits so that a regression fails instead of hanging.
  auto waitFor = [&](const std::string& want) {
    for (int i = 0; i < 20000; ++i) {
      if (run.writer.file(3) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  bool seenFirstPass = false;
  bool seenBeforeNextTile = false;
  std::thread producer([&] {
    // Tile 0 in two passes of two clusters, each pass in one segment.
    for (int pass = 0; pass < 2; ++pass) {
      for (int r = 0; r < FeedRun::kReads; ++r) {
        auto seg = MakeSegment(0, r, 2 * pass, 2 * pass + 2, samples);
        seg->passEnd = true;
        seg->tileEnd = pass == 1;
        queues[static_cast<size_t>(r)]->produce_segments(&seg, 1, 0);
      }
      if (pass == 0) seenFirstPass = waitFor(Record(0, 1, 0) + Record(0, 1, 1));
    }
    seenBeforeNextTile = waitFor(Record(0, 1, 0) + Record(0, 1, 1) + Record(0, 1, 2) + Record(0, 1, 3));
    samples = std::make_shared<std::vector<int32_t>>(4, 0);
    for (int r = 0; r < FeedRun::kReads; ++r) {
      auto seg = MakeSegment(1, r, 0, 4, samples);
      queues[static_cast<size_t>(r)]->produce_segments(&seg, 1, 1);
      queues[static_cast<size_t>(r)]->finish();
    }
  });
  parse_segment_queue_demux(run.slots, 3, run.mapping, queues, {});
  producer.join();
  EXPECT_TRUE(seenFirstPass);
  EXPECT_TRUE(seenBeforeNextTile);
  // The reorderers count one end per worker; this run has one worker.
  for (fastq_reorderer_t* r : run.slots)
    for (int w = 0; w < FeedRun::kWorkers; ++w) r->producer_done();
  for (auto& r : run.reorderers) EXPECT_NO_THROW(r->check_lane_end());
  EXPECT_EQ(run.writer.file(0), Record(0, 0, 0) + Record(0, 0, 1) + Record(0, 0, 2) + Record(0, 0, 3) +
                                    Record(1, 0, 0) + Record(1, 0, 1) + Record(1, 0, 2) + Record(1, 0, 3));
}

// A writer that fails part-way: the task raises the error, tells its owner
// at once, finishes its queue so that the producer can go on appending
// (beyond the queue's bound) without waiting, and the sets the reorderer
// still holds can be discarded.
TEST(DemuxFeed, WriterFailureEndsTheTaskWithoutBlockingTheProducer) {
  FeedRun run(/*failAfterPuts=*/2);
  std::vector<std::unique_ptr<SegmentQueue>> owned;
  std::vector<SegmentQueue*> queues;
  for (int r = 0; r < FeedRun::kReads; ++r) {
    owned.push_back(std::make_unique<SegmentQueue>());
    queues.push_back(owned.back().get());
  }
  std::atomic<int> failures{0};
  std::thread producer([&] {
    // Tile 0 never arrives: every later tile stays in the reorderers.
    for (int t = 1; t < 20; ++t)
      for (SegmentQueue* q : queues) {
        auto seg = MakeSegment(t, 0, 0, 4, std::make_shared<std::vector<int32_t>>(4, 0));
        q->produce_segments(&seg, 1, t);
      }
    // Now tile 0, closed by tile 20, which releases everything into the
    // failing writer.
    for (int t : {0, 20})
      for (SegmentQueue* q : queues) {
        auto seg = MakeSegment(t, 0, 0, 4, std::make_shared<std::vector<int32_t>>(4, 0));
        q->produce_segments(&seg, 1, t);
      }
    // After the failure nothing is taken any more: 100 more tiles (three
  // times the queue's bound) must not
    // block the producer.
    while (failures.load() < 1) std::this_thread::yield();
    for (int t = 21; t < 121; ++t)
      for (SegmentQueue* q : queues) {
        auto seg = MakeSegment(t, 0, 0, 4, std::make_shared<std::vector<int32_t>>(4, 0));
        q->produce_segments(&seg, 1, t);
      }
    for (SegmentQueue* q : queues) q->finish();
  });
  try {
    parse_segment_queue_demux(run.slots, 3, run.mapping, queues, [&] { failures.fetch_add(1); });
    FAIL() << "the writer's error must reach the worker";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "No space left on device");
  }
  producer.join();
  EXPECT_GE(failures.load(), 1);
  for (auto& r : run.reorderers) {
    discard_fastq_reorderer(r.get());
    EXPECT_NO_THROW(r->check_lane_end());
  }
}

// A set whose producers never flushed it (a failed lane) can be freed as it
// is, and a flush with no files only frees the set.
TEST(DemuxFeed, UnflushedAndEmptySetsAreFreed) {
  fastq_queues_t* set = new_fastq_queues_set(3);
  auto seg = MakeSegment(0, 0, 0, 2, std::make_shared<std::vector<int32_t>>(2, 1));
  set->add(1, seg->recordText.data(), static_cast<uint32_t>(seg->recordText.size()));
  set->segments.push_back(std::move(seg));
  free_fastq_queues(set);  // must not leak

  MemoryWriter writer;
  BCLBySampleFileWriter none(&writer, {}, false, FastqSeqFormat, 0);
  fastq_queues_t* empty = new_fastq_queues_set(0);
  EXPECT_EQ(empty->numFiles, 0);
  fastq_flush_f(empty, &none);
  fastq_flush_f(nullptr, &none);
}

// Records of one file that follow each other in a segment are passed on as
// one range; anything else (another segment, a record of another file in
// between) starts a new one. Records reach the writer in the order they
// were added, which keeps every file's order, and files the writer does not
// have are left out.
TEST(DemuxFeed, AdjacentRecordsOfAFileMergeIntoOneRange) {
  auto* set = new_fastq_queues_set(3);
  const std::string a = "@a\nAC\n+\nII\n@b\nGT\n+\nII\n@c\nTT\n+\nII\n@d\nGG\n+\nII\n";
  const std::string b = "@e\nCC\n+\nII\n";
  constexpr uint32_t n = 11;  // bytes per record
  set->add(0, a.data(), n);
  set->add(0, a.data() + n, n);  // continues the range
  set->add(1, a.data() + 2 * n, n);
  set->add(0, a.data() + 3 * n, n);  // a record of file 1 came between
  set->add(0, b.data(), n);          // another segment
  set->add(2, b.data(), n);          // same bytes, another file
  ASSERT_EQ(set->records.size(), 5u);
  EXPECT_EQ(set->records[0].length, 2 * n);

  MemoryWriter writer;
  BCLBySampleFileWriter two(&writer, {"x", "y"}, false, FastqSeqFormat, 0);
  fastq_flush_f(set, &two);
  EXPECT_EQ(writer.file(0), a.substr(0, 2 * n) + a.substr(3 * n) + b);
  EXPECT_EQ(writer.file(1), a.substr(2 * n, n));
}

}  // namespace
