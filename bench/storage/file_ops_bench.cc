// Costs of the file layer on the paths the run set-up takes per file:
// classifying a location, loading a whole local file (filter, bci and
// position files are loaded this way) and copying a local file with the
// layer's 8 KiB copy buffer. Files live in $TMPDIR (or /tmp) and are warm in
// the page cache, so the numbers are the layer's own overhead over memcpy
// speed, not the disk's.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "infra/storage/file_utils.h"

namespace {

std::string ScratchFile(const std::string& name, size_t size) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/runfold_bench_" +
                           std::to_string(getpid()) + "_" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string block(1 << 16, 'A');
  for (size_t done = 0; done < size; done += block.size()) {
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - done)));
  }
  return path;
}

void BM_GetHostType(benchmark::State& state) {
  const std::string locations[] = {"/data/run/Data/Intensities/BaseCalls/L001/s_1_1101.filter",
                                   "s3://bucket/run/RunInfo.xml", "https://acct.blob.core.windows.net/c/run/x",
                                   "fifo://tmp/out/fifo.a.fastq.gz"};
  for (auto _ : state) {
    for (const std::string& location : locations) benchmark::DoNotOptimize(infra::FileUtils::GetHostType(location));
  }
  state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_GetHostType);

void BM_LoadFileInMemory(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string path = ScratchFile("load", size);
  std::string contents;
  for (auto _ : state) {
    if (!infra::FileUtils::LoadFileInMemory(path, contents)) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(contents.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
  unlink(path.c_str());
}
BENCHMARK(BM_LoadFileInMemory)->Arg(4 << 10)->Arg(1 << 20)->Arg(32 << 20);

void BM_FileCopyLocal(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string source = ScratchFile("src", size);
  const std::string destination = source + ".copy";
  for (auto _ : state) {
    if (!infra::FileUtils::FileCopy(source, destination)) state.SkipWithError("copy failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
  unlink(source.c_str());
  unlink(destination.c_str());
}
BENCHMARK(BM_FileCopyLocal)->Arg(4 << 10)->Arg(1 << 20)->Arg(32 << 20);

}  // namespace

BENCHMARK_MAIN();
