// Throughput of the gzip writer on realistic FASTQ text, next to the
// compression ceiling measured in the same run.
//
// The ceiling: Z threads compressing the same bytes as independent 1 MiB
// gzip members at zlib level 1, straight from memory into a reused buffer,
// one stream per thread. Every iteration measures the ceiling and then the
// writer (Z compression threads, 1, 96 or 1000 files, files under
// RUNFOLD_BENCH_DIR or /dev/shm), so both see the same machine load; the
// writer's rate and its share of the ceiling are reported as counters.
//
// Input: synthetic 151-base reads with real-looking headers and binned
// qualities (4 values, the top one ~85%). MB = 10^6 bytes of uncompressed
// FASTQ. Environment: RUNFOLD_BENCH_MB (default 192), RUNFOLD_BENCH_THREADS
// (default: hardware threads).
//
// Beside it, on one thread and 1 MiB buffers: the gzip CRC-32 of zlib
// (crc32_z) against crc32_gzip in GB/s, and whole members made by zlib's own
// gzip wrapper (which computes zlib's CRC) against GzipMemberCompressor at
// level 1, in MB/s. Select them with --benchmark_filter='Crc|Member'.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "infra/crypto/crc32_gzip.h"
#include "vardex_api/gzipper_software_compress.h"
#include "vardex_api/multifile_compress_and_write_gz.h"

namespace {

using Clock = std::chrono::steady_clock;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

int Threads() {
  static const int n = EnvInt("RUNFOLD_BENCH_THREADS", static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  return n;
}

// Synthetic FASTQ of about `bytes` bytes.
std::string MakeFastq(size_t bytes) {
  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  static const char kBases[] = "ACGT";
  std::string out;
  out.reserve(bytes + 1024);
  char header[128];
  char bases[152];
  char quals[152];
  int y = 1000;
  long n = 0;
  while (out.size() < bytes) {
    y += static_cast<int>(rng() % 19);
    const int x = 1000 + static_cast<int>(rng() % 32000);
    const double g = u(rng) < 0.9 ? 0.6 + 0.8 * u(rng) : 1.5 + 2.5 * u(rng);
    bool prevBad = false;
    for (int i = 0; i < 151; ++i) {
      const double t = i / 150.0;
      const double p = std::min(0.95, g * (0.055 + 0.12 * t * t) + (prevBad ? 0.30 : 0.0));
      char q = 'F';
      prevBad = u(rng) < p;
      if (prevBad) {
        const double v = u(rng);
        q = v < 0.55 ? ':' : (v < 0.87 ? ',' : '#');
      }
      quals[i] = q;
      bases[i] = q == '#' && u(rng) < 0.4 ? 'N' : kBases[rng() & 3];
    }
    const int h = std::snprintf(header, sizeof header, "@RF0001:8:FCX00001Z:1:%d:%d:%d 1:N:0:ACGTACGT+TGCATGCA\n",
                                1101 + static_cast<int>((n++ / 400000) % 28), x, y);
    out.append(header, static_cast<size_t>(h));
    out.append(bases, 151);
    out.append("\n+\n");
    out.append(quals, 151);
    out.push_back('\n');
  }
  return out;
}

const std::string& Input() {
  static const std::string data = MakeFastq(static_cast<size_t>(EnvInt("RUNFOLD_BENCH_MB", 192)) * 1000000);
  return data;
}

// The ceiling: independent 1 MiB members on `threads` threads; returns seconds.
double CeilingSeconds(const std::string& data, int threads) {
  constexpr size_t kMember = 1 << 20;
  const size_t members = (data.size() + kMember - 1) / kMember;
  std::atomic<size_t> next{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      z_stream s{};
      (void)deflateInit2(&s, 1, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
      std::vector<unsigned char> out(deflateBound(&s, kMember));
      for (size_t i = next++; i < members; i = next++) {
        (void)deflateReset(&s);
        const size_t off = i * kMember;
        s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + off));
        s.avail_in = static_cast<uInt>(std::min(kMember, data.size() - off));
        s.next_out = out.data();
        s.avail_out = static_cast<uInt>(out.size());
        if (deflate(&s, Z_FINISH) != Z_STREAM_END) std::abort();
      }
      (void)deflateEnd(&s);
    });
  }
  for (auto& t : pool) t.join();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string OutputDir() {
  const char* env = std::getenv("RUNFOLD_BENCH_DIR");
  std::string base = env != nullptr && *env != '\0' ? env : (std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp");
  std::string dir = base + "/runfold_writer_bench_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  return dir;
}

// One lane's worth of output: every file gets an equal share of the input,
// put in 64 KiB pieces (a tile's records of one sample) by producers that
// each own a set of files. Returns seconds.
double WriterSeconds(MultifileCompressAndWrite& w, const std::string& dir, int files, const std::string& data) {
  std::vector<std::string> paths;
  for (int f = 0; f < files; ++f) paths.push_back(dir + "/S" + std::to_string(f) + "_R1_001.fastq.gz");
  const size_t share = data.size() / static_cast<size_t>(files);
  constexpr size_t kPiece = 65536;
  const int producers = std::min(files, 4);
  const auto t0 = Clock::now();
  std::vector<int> handles;
  (void)w.addfiles(paths, handles, 0);
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      for (size_t done = 0; done < share; done += kPiece) {
        for (int f = p; f < files; f += producers) {
          const size_t off = static_cast<size_t>(f) * share + done;
          w.put(handles[static_cast<size_t>(f)], reinterpret_cast<const uint8_t*>(data.data() + off),
                std::min(kPiece, share - done));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  w.all_open_files_finished();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  for (const std::string& p : paths) std::filesystem::remove(p);
  return s;
}

void BM_Writer(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  const int Z = Threads();
  const std::string& data = Input();
  const size_t bytes = data.size() / static_cast<size_t>(files) * static_cast<size_t>(files);
  // The buffer count the conversion would pass: two reads, four parallel
  // tiles, plus the decompression threads.
  const int U = std::max(2 * files * 4, 96) + Z / 2;
  MultifileCompressAndWrite_gz writer(true, Z, 0, U, 2147483647, files);
  const std::string dir = OutputDir();
  (void)WriterSeconds(writer, dir, files, data);  // warm-up: pools touched once
  double ceiling = 0, written = 0;
  for (auto _ : state) {
    ceiling += CeilingSeconds(data, Z);
    const double s = WriterSeconds(writer, dir, files, data);
    written += s;
    state.SetIterationTime(s);
  }
  std::filesystem::remove_all(dir);
  const double n = static_cast<double>(state.iterations());
  const double mbWriter = bytes / (written / n) / 1e6;
  const double mbCeiling = data.size() / (ceiling / n) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["writer_MBps"] = mbWriter;
  state.counters["ceiling_MBps"] = mbCeiling;
  state.counters["pct_of_ceiling"] = 100.0 * mbWriter / mbCeiling;
  state.counters["Z"] = Z;
  state.counters["buffer_KiB"] = writer.uncompressedBufferSize(0) / 1024.0;
}

BENCHMARK(BM_Writer)->Arg(1)->Arg(96)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

constexpr size_t kMiB = 1 << 20;

// One 1 MiB slice of FASTQ text, made once.
const std::string& FastqMiB() {
  static const std::string data = MakeFastq(kMiB).substr(0, kMiB);
  return data;
}

void SetRates(benchmark::State& state, size_t bytes) {
  const double total = static_cast<double>(bytes) * static_cast<double>(state.iterations());
  state.counters["GB_per_s"] = benchmark::Counter(total / 1e9, benchmark::Counter::kIsRate);
  state.counters["MB_per_s"] = benchmark::Counter(total / 1e6, benchmark::Counter::kIsRate);
}

void BM_Crc32Zlib(benchmark::State& state) {
  const std::string& data = FastqMiB();
  uLong crc = 0;
  for (auto _ : state) {
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size());
    benchmark::DoNotOptimize(crc);
  }
  SetRates(state, data.size());
}

void BM_Crc32Fold(benchmark::State& state) {
  const std::string& data = FastqMiB();
  uint32_t crc = 0;
  for (auto _ : state) {
    crc = infra::crc32_gzip(crc, data.data(), data.size());
    benchmark::DoNotOptimize(crc);
  }
  SetRates(state, data.size());
}

// Before: zlib writes the gzip wrapper and its own CRC; one stream reused.
void BM_MemberZlibWrapper(benchmark::State& state) {
  const std::string& data = FastqMiB();
  z_stream s{};
  (void)deflateInit2(&s, 1, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  std::vector<unsigned char> out(deflateBound(&s, data.size()));
  for (auto _ : state) {
    (void)deflateReset(&s);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    if (deflate(&s, Z_FINISH) != Z_STREAM_END) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  (void)deflateEnd(&s);
  SetRates(state, data.size());
}

// After: raw deflate with the header, trailer and CRC written around it.
void BM_MemberCompressor(benchmark::State& state) {
  const std::string& data = FastqMiB();
  GzipMemberCompressor c(1);
  std::vector<uint8_t> out(c.Bound(data.size()));
  for (auto _ : state) {
    const uint64_t n = c.Compress(reinterpret_cast<const uint8_t*>(data.data()), data.size(), out.data(), out.size());
    benchmark::DoNotOptimize(n);
  }
  SetRates(state, data.size());
}

BENCHMARK(BM_Crc32Zlib);
BENCHMARK(BM_Crc32Fold);
BENCHMARK(BM_MemberZlibWrapper)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemberCompressor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
