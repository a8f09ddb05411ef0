// Input side of a compression: FASTQ parsed by the threaded chunk reader
// (plain file, one to four consumer threads) and caller data carried by the
// in-memory pipe. Rates are bytes of FASTQ text per second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "read_compression/src/DataSource.h"
#include "read_compression/src/dataPipe.h"
#include "read_compression/src/fq4.h"

namespace {

using namespace read_compression;

// 151-base reads with headers like a sequencer's, about 40 MB of text.
constexpr int kRecords = 120000;
// Each record is about 360 bytes: a header of about 55, the 151-base read, "+" and 151 qualities.
constexpr int kReadLength = 151;

// Static, so the file is generated and written once per process and its path is reused by every
// run.
const std::string& fastqFile() {
  static const std::string path = [] {
    std::mt19937 rng(1);
    std::string text;
    for (int i = 0; i < kRecords; ++i) {
      text += "@A00123:45:HXXXXXXXX:1:1101:" + std::to_string(1000 + i % 30000) + ":" + std::to_string(i) +
              " 1:N:0:ACGTACGT\n";
      for (int j = 0; j < kReadLength; ++j) text += "ACGT"[rng() % 4];
      text += "\n+\n";
      // About 85% of qualities are 'F'; the rest are chosen among ':', ',' and '#'.
      for (int j = 0; j < kReadLength; ++j) text += "F:,#"[rng() % 100 < 85 ? 0 : 1 + rng() % 3];
      text += "\n";
    }
    char name[] = "/tmp/rc_bench_XXXXXX";
    const int fd = mkstemp(name);
    // One write call must store the whole text, or the run aborts rather than timing a truncated
    // file.
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    close(fd);
    return std::string(name);
  }();
  return path;
}

void BM_ChunkReader(benchmark::State& state) {
  const int consumers = static_cast<int>(state.range(0));
  // The arguments are the number of consumer threads and whether the reader is constructed with
  // small set to true.
  const bool small = state.range(1) != 0;
  const std::string& path = fastqFile();  // made once, outside the timing
  int64_t bytes = 0;
  for (auto _ : state) {
    // A new source and reader are made each iteration, so every pass parses the file from its
    // start.
    dataSourceFileGZ source;
    if (!source.open(path.c_str())) std::abort();
    FQ4reader reader("bench", false, &source, small);
    std::vector<std::thread> threads;
    for (int t = 0; t < consumers; ++t)
      threads.emplace_back([&reader] {
        FQ_chunk batch;
        // Each thread takes batches of up to 50000 records until getSequences returns 0. It sums
        // the sequence lengths so the parsing cannot be optimized away, then hands the batch back
        // with liberateSeqtChunk.
        while (reader.getSequences(&batch, 50000, true) > 0) {
          uint64_t sum = 0;
          for (int k = 0; k < batch.count; ++k) sum += static_cast<uint64_t>(batch.at(k).seq_len);
          benchmark::DoNotOptimize(sum);
          reader.liberateSeqtChunk(&batch.at(0), batch.count);
        }
      });
    for (auto& t : threads) t.join();
    // Bytes come from the reader's own uncompressed count, summed over iterations.
    bytes += static_cast<int64_t>(reader.get_nb_bytes_read_uncompressed());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ChunkReader)->Args({1, 0})->Args({4, 0})->Args({4, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Pipe(benchmark::State& state) {
  const uint64_t piece = static_cast<uint64_t>(state.range(0));
  const std::vector<uint8_t> data(64u << 20, 'A');
  std::vector<uint8_t> out(1u << 20);
  for (auto _ : state) {
    // Each iteration opens a new 2 MiB pipe as both a source and a sink.
    dataPipe pipe(2097152);
    static_cast<dataSource&>(pipe).open("", nullptr);
    (void)static_cast<dataSink&>(pipe).open("");
    std::thread producer([&] {
      // 64 MiB divides evenly by both piece sizes: 16384 writes of 4096 bytes or 64 writes of 1
      // MiB. close_writing then ends the stream.
      for (uint64_t off = 0; off < data.size(); off += piece) (void)pipe.write(data.data() + off, piece);
      pipe.close_writing();
    });
    // The main thread drains up to 1 MiB per read until read returns no more bytes.
    while (pipe.read(out.data(), out.size()) > 0) {
    }
    producer.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Pipe)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
