// Sequential write and read throughput of the file engines against plain
// write()/read() on the same file, on the scratch directory's file system
// ($TMPDIR or /tmp; use a disk-backed one). Each iteration moves the whole
// file; compare the rates side by side in one run, the machines are noisy.
//
//   file_io_bench --benchmark_filter=Write
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "infra/memory/buffer_pool.h"
#include "vardex_api/file_io/async_io.h"
#include "vardex_api/file_io/io_file.h"
#include "vardex_api/file_io/vardex_options.h"

namespace {

constexpr uint64_t kFileBytes = 256ull << 20;

std::string ScratchPath(const char* name) {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/runfold_file_io_bench_" + name + "_" + std::to_string(getpid());
}

// One buffer of bench data, as the writers would fill it.
void Fill(u8* buf, uint64_t n, uint64_t seed) {
  for (uint64_t i = 0; i < n; i += 8) {
    const uint64_t v = (seed + i) * 0x9E3779B97F4A7C15ull;
    std::memcpy(buf + i, &v, std::min<uint64_t>(8, n - i));
  }
}

void BM_WritePlain(benchmark::State& state) {
  const uint64_t bufferSize = static_cast<uint64_t>(state.range(0));
  const std::string path = ScratchPath("plain");
  std::vector<u8> buf(bufferSize);
  Fill(buf.data(), bufferSize, 1);
  for (auto _ : state) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    for (uint64_t done = 0; done < kFileBytes; done += bufferSize) {
      if (write(fd, buf.data(), bufferSize) != static_cast<ssize_t>(bufferSize)) state.SkipWithError("write failed");
    }
    close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
  unlink(path.c_str());
}

// IoFile as the gzip writer uses it: a pool of 32 buffers per file, one
// block per buffer. range(1): 0 bridge (private AsyncIo), 1 native services.
void BM_WriteIoFile(benchmark::State& state) {
  const uint64_t bufferSize = static_cast<uint64_t>(state.range(0));
  const int native = static_cast<int>(state.range(1));
  const int old = VardexOptions::linuxnative_asio_output.exchange(native);
  const std::string path = ScratchPath(native ? "native" : "bridge");
  BufferPool pool(32, bufferSize);
  (void)pool.SetPreallocation(true);  // the writer's pools are allocated once
  for (auto _ : state) {
    IoFile file(&pool, false);
    file.OpenFile(path, FileScanner::WRITE);
    for (uint64_t done = 0; done < kFileBytes; done += bufferSize) {
      u8* buf = pool.borrow(true, false);
      Fill(buf, bufferSize, done);
      file.Write(buf, bufferSize);
    }
    file.CloseFile();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
  unlink(path.c_str());
  VardexOptions::linuxnative_asio_output = old;
}

// The plain-write baseline pays for the same buffer filling.
void BM_WritePlainFilled(benchmark::State& state) {
  const uint64_t bufferSize = static_cast<uint64_t>(state.range(0));
  const std::string path = ScratchPath("plainfilled");
  std::vector<u8> buf(bufferSize);
  for (auto _ : state) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    for (uint64_t done = 0; done < kFileBytes; done += bufferSize) {
      Fill(buf.data(), bufferSize, done);
      if (write(fd, buf.data(), bufferSize) != static_cast<ssize_t>(bufferSize)) state.SkipWithError("write failed");
    }
    close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
  unlink(path.c_str());
}

std::string MakeInput() {
  const std::string path = ScratchPath("input");
  std::vector<u8> buf(1 << 20);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  for (uint64_t done = 0; done < kFileBytes; done += buf.size()) {
    Fill(buf.data(), buf.size(), done);
    if (write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) break;
  }
  close(fd);
  return path;
}

void BM_ReadPlain(benchmark::State& state) {
  const uint64_t bufferSize = static_cast<uint64_t>(state.range(0));
  const std::string path = MakeInput();
  std::vector<u8> buf(bufferSize);
  uint64_t sum = 0;
  for (auto _ : state) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n;
    while ((n = read(fd, buf.data(), bufferSize)) > 0) sum += buf[0];
    close(fd);
  }
  benchmark::DoNotOptimize(sum);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
  unlink(path.c_str());
}

// AsyncIo as the file reader front end uses it (16 buffers ahead).
// range(1): 1 when the pool is allocated once up front (preallocation), 0
// when every buffer is allocated fresh on borrow.
void BM_ReadAsyncIo(benchmark::State& state) {
  const uint64_t bufferSize = static_cast<uint64_t>(state.range(0));
  const std::string path = MakeInput();
  BufferPool pool(16, bufferSize);
  (void)pool.SetPreallocation(state.range(1) != 0);
  uint64_t sum = 0;
  for (auto _ : state) {
    AsyncIo io(&pool, false, false);
    io.OpenFile(path, FileScanner::READ);
    io.RunRead();
    for (;;) {
      u8* buf = nullptr;
      bool last = false;
      const int64_t n = io.Read(&buf, last, 0);
      if (n > 0) {
        sum += buf[0];
        io.ReplaceBuffer(buf);
      }
      if (last || n == 0) break;
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
  unlink(path.c_str());
}

BENCHMARK(BM_WritePlain)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WritePlainFilled)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteIoFile)
    ->Args({256 << 10, 0})
    ->Args({1 << 20, 0})
    ->Args({256 << 10, 1})
    ->Args({1 << 20, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ReadPlain)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadAsyncIo)
    ->Args({256 << 10, 0})
    ->Args({1 << 20, 0})
    ->Args({256 << 10, 1})
    ->Args({1 << 20, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
