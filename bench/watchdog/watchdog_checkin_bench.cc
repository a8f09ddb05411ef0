// Cost of a watchdog check-in, the call worker threads make from their inner
// loops, next to a bare relaxed byte store; and the cost of one thread
// monitor scan over the registered ids.
#include <atomic>
#include <cstdint>

#include <benchmark/benchmark.h>

#include "infra/debug/thread_activity_monitor.h"
#include "infra/debug/watchdog.h"
#include "infra/util/sys_logger.h"

namespace {

// 2^23 ids, used both as the watchdog's id limit and as the limit given to the stand-alone
// monitors below, so every benchmark here runs at the same limit.
constexpr int32_t kConverterMaxIds = 8388608;

void Quiet() {
  SysLogger::SetSinkForTesting([](int, const std::string&) {});
}

// The static's lambda runs once even when up to 8 benchmark threads reach it together, so the
// singleton is configured only once and only with the THREADS monitor.
WatchDog& Configured() {
  static WatchDog* wd = [] {
    Quiet();
    WatchDog& w = WatchDog::Instance();
    WatchDog::Config config;
    config.activeTimeout = 600;
    config.idleTimeout = 600;
    config.monitors = {"THREADS"};
    config.maxWatchDogIds = kConverterMaxIds;
    w.Configure(config);
    return &w;
  }();
  return *wd;
}

void BM_BareByteStore(benchmark::State& state) {
  // Each thread stores to its own slot, picked by thread index; 64 slots cover the at most 8
  // threads of ThreadRange.
  static std::atomic<uint8_t> beats[64];
  const int i = state.thread_index();
  for (auto _ : state) {
    beats[i].store(1, std::memory_order_relaxed);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BareByteStore)->ThreadRange(1, 8);

void BM_WatchDogCheckin(benchmark::State& state) {
  WatchDog& wd = Configured();
  // Registration and deregistration fall outside the timed loop, so only the check-in itself is
  // measured.
  const uint32_t id = wd.Register("", 0, false);
  for (auto _ : state) {
    wd.Checkin(id);
    benchmark::ClobberMemory();
  }
  wd.Deregister(id);
}
BENCHMARK(BM_WatchDogCheckin)->ThreadRange(1, 8);

void BM_ConfigureWithConverterLimit(benchmark::State& state) {
  Quiet();
  for (auto _ : state) {
    // Construction sits inside the loop, so each iteration pays the full set-up for the id limit.
    ThreadActivityMonitor mon(600, 600, kConverterMaxIds, false);
    benchmark::DoNotOptimize(&mon);
  }
}
BENCHMARK(BM_ConfigureWithConverterLimit)->Unit(benchmark::kMicrosecond);

void BM_ThreadMonitorScan(benchmark::State& state) {
  Quiet();
  ThreadActivityMonitor mon(1, 1, kConverterMaxIds, false);
  const int n = static_cast<int>(state.range(0));
  for (int i = 0; i < n; ++i) (void)mon.Register("", 0, false);
  uint32_t s = 0;
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) mon.Checkin(static_cast<uint32_t>(i));
    // Each iteration checks in ids 0..n-1 before one scan, and the scan gets a fresh, increasing
    // argument every time.
    benchmark::DoNotOptimize(mon.DetectFault(++s));
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ThreadMonitorScan)->Arg(64)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
