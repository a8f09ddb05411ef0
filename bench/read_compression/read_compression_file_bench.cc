// Whole compressed files through the library's interface: compression and
// decompression of a generated FASTQ (reads taken from a generated 2 Mb
// reference, with mismatches and N bases, Q40-style qualities) with one and
// four workers, against gzip level 1 and gunzip of the same text on one
// thread. Rates are bytes of FASTQ text per second.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "read_compression/src/APIMirel.h"
#include "read_compression/src/compactDNA.h"
#include "read_compression/src/far.h"
#include "read_compression/src/index.h"

namespace {

using namespace read_compression;

// Each FASTQ has 60000 reads of 151 bases, and 2^21 = 2,097,152 is passed to processRefBin when
// the index is built.
constexpr int kReads = 60000;
constexpr int kReadLength = 151;
constexpr size_t kReferenceBases = 2000000;
constexpr uint64_t kIndexCells = uint64_t{1} << 21;

// Built once, it creates a temporary directory and fills it with a 60-column reference FASTA, a
// packed reference, the saved index and the FASTQ. It then gives the library the reference and
// index names before initLib.
struct Files {
  std::string dir;
  std::string fastq;
  std::string text;
  std::string compressed;
  std::string gzipped;

  Files() {
    char tmpl[] = "/tmp/rc_file_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    std::mt19937 rng(3);
    std::string bases(kReferenceBases, 'A');
    for (char& c : bases) c = "ACGT"[rng() % 4];
    {
      std::ofstream fa(dir + "/ref.fa");
      fa << ">bench\n";
      // The reference is written 60 bases per line; 2,000,000 bases give 33,333 full lines and a
      // last line of 20.
      for (size_t i = 0; i < bases.size(); i += 60) fa << bases.substr(i, 60) << "\n";
    }
    // FAreader writes the packed file as it is constructed, so refBin can load it right after ok()
    // is checked.
    FAreader packer(dir + "/ref.fa", true, dir + "/refbin");
    refBin ref(dir + "/refbin");
    if (!packer.ok() || ref.loadBin(true) != refBin::kLoaded) std::abort();
    indexRef index(&ref);
    // The index is saved under the same name that MIREL_setIndexName later gives the library.
    std::ofstream idx(dir + "/mirel_index_V2", std::ios::binary);
    if (!index.processRefBin(kIndexCells, false) || !index.save(idx)) std::abort();
    idx.close();
    for (int i = 0; i < kReads; ++i) {
      // The start runs from 1 to size - 153, so a read never touches the first base or the last
      // two bases.
      std::string s = bases.substr(1 + rng() % (bases.size() - kReadLength - 2), kReadLength);
      // Each read gets 0 to 2 random substitutions (a substitution may keep the same base). About
      // 1 read in 20 also gets an N, and half are reverse-complemented.
      for (int m = static_cast<int>(rng() % 3); m > 0; --m) s[rng() % s.size()] = "ACGT"[rng() % 4];
      if (rng() % 20 == 0) s[rng() % s.size()] = 'N';
      if (rng() % 2 == 0) {
        std::string rc(s.size(), 'A');
        computeRevComp(s.data(), rc.data(), static_cast<int>(s.size()));
        s = rc;
      }
      text += "@B:1:FC:1:" + std::to_string(1101 + i / 4000) + ":" + std::to_string(rng() % 30000) + ":" +
              std::to_string(i) + " 1:N:0:ACGT\n" + s + "\n+\n";
      // Qualities follow a random walk from 30 that moves -2 to +2 per base and is clamped to [2,
      // 40]. N bases get '#', which is '!' + 2, the lowest value the walk allows.
      int q = 30;
      for (char b : s) {
        q = std::min(40, std::max(2, q + static_cast<int>(rng() % 5) - 2));
        text += b == 'N' ? '#' : static_cast<char>('!' + q);
      }
      text += "\n";
    }
    fastq = dir + "/bench.fastq";
    compressed = dir + "/bench.fastq.ozx";
    // The temporary ofstream is flushed and closed at the end of this statement, so the FASTQ is
    // complete before the library is set up.
    std::ofstream(fastq) << text;
    MIREL_setRefName((dir + "/refbin").c_str());
    MIREL_setIndexName((dir + "/mirel_index_V2").c_str());
    if (MIREL_initLib(false, false).error != 0) std::abort();
  }
};

// Function-local static, so the files are built once per process and shared by all four
// benchmarks.
Files& files() {
  static Files f;
  return f;
}

// Each benchmark starts from the library defaults and overrides only the thread count, verbosity,
// gzip_level and force.
MIREL_parameter_t params(int threads) {
  MIREL_parameter_t p;
  MIREL_getDefaultParams(&p);
  p.nb_threads = threads;
  p.verbosity = 0;
  p.gzip_level = 0;
  p.force = 1;
  return p;
}

void BM_Compress(benchmark::State& state) {
  Files& f = files();
  const MIREL_parameter_t p = params(static_cast<int>(state.range(0)));
  uint64_t out = 0;
  for (auto _ : state) {
    // The output file is reopened with "wf" on every iteration and closed before the result is
    // checked. An error skips the benchmark with the library's message.
    mirelFile* h = MIREL_openFile(f.compressed.c_str(), "wf");
    MIREL_result_t r = MIREL_compressFromFile(h, f.fastq.c_str(), &p);
    (void)MIREL_closeFile(h);
    if (r.error != 0) state.SkipWithError(r.message);
    // Only the last iteration's compressed size is kept, and the ratio counter uses it.
    out = r.compressed_size;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
  state.counters["ratio"] = static_cast<double>(f.text.size()) / static_cast<double>(out);
}
BENCHMARK(BM_Compress)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Decompress(benchmark::State& state) {
  Files& f = files();
  const MIREL_parameter_t p = params(static_cast<int>(state.range(0)));
  {
    mirelFile* h = MIREL_openFile(f.compressed.c_str(), "wf");
    (void)MIREL_compressFromFile(h, f.fastq.c_str(), &p);
    (void)MIREL_closeFile(h);
  }
  const std::string out = f.dir + "/out.fastq";
  for (auto _ : state) {
    mirelFile* h = MIREL_openFile(f.compressed.c_str(), "r");
    MIREL_result_t r = MIREL_decompressToFile(h, out.c_str(), &p);
    (void)MIREL_closeFile(h);
    if (r.error != 0) state.SkipWithError(r.message);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
}
BENCHMARK(BM_Decompress)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Gzip1(benchmark::State& state) {
  Files& f = files();
  // The output is sized at compressBound plus 1024 bytes so one deflate call with Z_FINISH holds
  // the whole gzip stream.
  std::string out(compressBound(static_cast<uLong>(f.text.size())) + 1024, '\0');
  uint64_t size = 0;
  for (auto _ : state) {
    z_stream zs{};
    // Level 1, windowBits 31 (15 plus 16 for a gzip wrapper) and memLevel 8.
    deflateInit2(&zs, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    zs.next_in = reinterpret_cast<Bytef*>(f.text.data());
    zs.avail_in = static_cast<uInt>(f.text.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    size = zs.total_out;
    deflateEnd(&zs);
  }
  // The stream from the last iteration is stored for BM_Gunzip.
  f.gzipped = out.substr(0, size);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
  state.counters["ratio"] = static_cast<double>(f.text.size()) / static_cast<double>(size);
}
BENCHMARK(BM_Gzip1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Gunzip(benchmark::State& state) {
  Files& f = files();
  // BM_Gunzip needs BM_Gzip1 to have run earlier in the same process. If a filter leaves BM_Gzip1
  // out, this benchmark is skipped.
  if (f.gzipped.empty()) {
    state.SkipWithError("run with BM_Gzip1 first");
    return;
  }
  // The buffer is the text size plus 1024, so the whole text inflates in one call; 31 as
  // windowBits accepts the gzip wrapper.
  std::string out(f.text.size() + 1024, '\0');
  for (auto _ : state) {
    z_stream zs{};
    inflateInit2(&zs, 31);
    zs.next_in = reinterpret_cast<Bytef*>(f.gzipped.data());
    zs.avail_in = static_cast<uInt>(f.gzipped.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    inflate(&zs, Z_FINISH);
    inflateEnd(&zs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
}
BENCHMARK(BM_Gunzip)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
