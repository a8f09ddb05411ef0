#include "infra/util/thread_utils.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <thread>

namespace infra {
namespace {

// The default cap stays at 48 on larger machines; set_num_system_threads
// lifts it up to the processor count.
constexpr unsigned kDefaultThreadCap = 48;
constexpr int kMaxCpuSetBits = 1024;

unsigned ProcessorCount() { return std::thread::hardware_concurrency(); }

// kCapUnset until a cap is set: constant-initialised, so code that runs
// during static initialisation of other files already sees the default.
constexpr unsigned kCapUnset = ~0u;
std::atomic<unsigned> g_numSystemThreads{kCapUnset};
std::atomic<bool> g_enable_affinity{false};
std::atomic<int> g_coreid{0};

// Applies processors [first, last] (clipped to the set size) to the caller.
void PinTo(int first, int last) {
  if (!g_enable_affinity.load()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu = std::max(first, 0); cpu <= last && cpu < kMaxCpuSetBits; ++cpu) CPU_SET(cpu, &set);
  // pthread functions return the error instead of setting errno.
  const int rc = pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
  if (rc != 0) {
    errno = rc;
    perror("pin thread");
  }
}

void SleepFor(time_t sec, long nsec) {
  timespec req{sec, nsec};
  timespec rem{};
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

}  // namespace

void enable_thread_affinity() { g_enable_affinity.store(true); }
void reset_thread_affinity() { g_coreid.store(0); }

void set_thread_affinity() {
  const int n = static_cast<int>(hardware_concurrency());
  PinTo(0, n - 2);
}

void set_thread_affinity_all_cores() {
  const int n = static_cast<int>(hardware_concurrency());
  PinTo(0, n - 1);
}

void force_thread_affinity(int core) {
  if (core >= 0 && core < kMaxCpuSetBits) {
    PinTo(core, core);
  } else {
    PinTo(0, -1);
  }
}

void thread_sleep_ms(int ms) {
  if (ms <= 0) return;
  SleepFor(ms / 1000, static_cast<long>(ms % 1000) * 1000000L);
}

void thread_sleep_us(int us) {
  if (us <= 0) return;
  SleepFor(us / 1000000, static_cast<long>(us % 1000000) * 1000L);
}

pid_t get_thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

bool lower_thread_priority(int increment) {
  // On Linux the nice value belongs to the thread named by its kernel id.
  const id_t tid = static_cast<id_t>(get_thread_id());
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, tid);
  if (current == -1 && errno != 0) return false;
  return setpriority(PRIO_PROCESS, tid, std::min(current + increment, 19)) == 0;
}

void set_thread_name(const char* name) {
  char cut[16] = {};
  std::snprintf(cut, sizeof cut, "%s", name);
  (void)pthread_setname_np(pthread_self(), cut);
}

unsigned hardware_concurrency() {
  const unsigned cap = g_numSystemThreads.load();
  return std::min(cap == kCapUnset ? kDefaultThreadCap : cap, ProcessorCount());
}

void set_num_system_threads(unsigned count) { g_numSystemThreads.store(std::min(count, ProcessorCount())); }

void reset_num_system_threads() { g_numSystemThreads.store(kCapUnset); }

}  // namespace infra

extern "C" {
void infra_enable_thread_affinity() { infra::enable_thread_affinity(); }
void infra_reset_thread_affinity() { infra::reset_thread_affinity(); }
void infra_set_thread_affinity() { infra::set_thread_affinity(); }
void infra_set_thread_affinity_all_cores() { infra::set_thread_affinity_all_cores(); }
void infra_force_thread_affinity(int core) { infra::force_thread_affinity(core); }
void infra_sleep_ms(int ms) { infra::thread_sleep_ms(ms); }
void infra_sleep_us(int us) { infra::thread_sleep_us(us); }
pid_t infra_get_thread_id() { return infra::get_thread_id(); }
unsigned infra_hardware_concurrency() { return infra::hardware_concurrency(); }
void infra_set_num_system_threads(unsigned count) { infra::set_num_system_threads(count); }
void reset_num_system_threads() { infra::reset_num_system_threads(); }
}
