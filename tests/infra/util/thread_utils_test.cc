/*
 * Tests the thread helpers: nice value, a processor cap, thread names, kernel thread ids, CPU
 * pinning and sleeps, and also the Timer. Each change that affects only the calling thread is made
 * in a fresh std::thread and read back from inside it, so the test thread keeps its own settings.
 * The processor cap and the affinity state are process-wide, so their tests reset them before they
 * end.
 */
#include "infra/util/thread_utils.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "infra/util/timer.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// The processor count the standard library reports, which is zero if it cannot tell.
unsigned Cpus() { return std::thread::hardware_concurrency(); }

// The nice value is the calling thread's alone: another thread (here the
// test's) keeps its own.
TEST(ThreadUtils, LowerPriorityOfTheCallingThreadOnly) {
  // With PRIO_PROCESS and a kernel thread id, getpriority on Linux reads the nice value of that
  // one thread.
  const int before = getpriority(PRIO_PROCESS, static_cast<id_t>(infra::get_thread_id()));
  int inThread = 0;
  bool lowered = false;
  std::thread t([&] {
    const id_t tid = static_cast<id_t>(infra::get_thread_id());
    const int start = getpriority(PRIO_PROCESS, tid);
    lowered = infra::lower_thread_priority(3);
    inThread = getpriority(PRIO_PROCESS, tid) - start;
  });
  t.join();
  ASSERT_TRUE(lowered);
  // A nice value cannot go past 19, so the rise is clamped: from 0 it is 3, from 17 only 2.
  EXPECT_EQ(inThread, std::min(3, 19 - before));
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(infra::get_thread_id())), before);
}

TEST(ThreadUtils, ProcessorCap) {
  infra::reset_num_system_threads();
  // By default at most 48 processors are counted: 64 CPUs give 48, and 8 give 8.
  EXPECT_EQ(infra::hardware_concurrency(), std::min(Cpus(), 48u));
  // A request above the machine's count gives the machine's count, and a request of 1 gives 1.
  infra::set_num_system_threads(200);
  EXPECT_EQ(infra::hardware_concurrency(), Cpus());
  infra::set_num_system_threads(1);
  // The unqualified forms must agree with the namespaced ones.
  EXPECT_EQ(infra_hardware_concurrency(), 1u);
  reset_num_system_threads();
  EXPECT_EQ(infra::hardware_concurrency(), std::min(Cpus(), 48u));
}

// The name is the calling thread's alone, cut to the kernel's 15
// characters, and a thread started later begins with its starter's name.
TEST(ThreadUtils, ThreadNames) {
  auto nameOf = [](pthread_t thread) {
    // 16 bytes hold the kernel's 15 characters plus the terminator.
    char name[16] = {};
    EXPECT_EQ(pthread_getname_np(thread, name, sizeof name), 0);
    return std::string(name);
  };
  const std::string mainName = nameOf(pthread_self());
  std::string named;
  std::string cut;
  std::string inherited;
  std::thread t([&] {
    infra::set_thread_name("rf-deflate");
    named = nameOf(pthread_self());
    // This thread starts after the rename, so it begins as rf-deflate.
    std::thread child([&] { inherited = nameOf(pthread_self()); });
    child.join();
    infra::set_thread_name("a-name-longer-than-fifteen");
    cut = nameOf(pthread_self());
  });
  t.join();
  EXPECT_EQ(named, "rf-deflate");
  EXPECT_EQ(inherited, "rf-deflate");
  // These are the first 15 characters of the longer name.
  EXPECT_EQ(cut, "a-name-longer-t");
  EXPECT_EQ(nameOf(pthread_self()), mainName);
}

TEST(ThreadUtils, KernelThreadId) {
  // In the main thread the kernel thread id equals the process id.
  EXPECT_EQ(infra::get_thread_id(), getpid());
  pid_t other = 0;
  std::thread t([&] { other = infra_get_thread_id(); });
  t.join();
  EXPECT_NE(other, getpid());
  EXPECT_GT(other, 0);
}

// Pinning changes only the calling thread, so each case runs on its own.
TEST(ThreadUtils, Pinning) {
  // Runs pin in a new thread and returns that thread's mask, read right after, so the test
  // thread's own affinity is never changed.
  auto affinityAfter = [](auto pin) {
    cpu_set_t set;
    std::thread t([&] {
      pin();
      CPU_ZERO(&set);
      pthread_getaffinity_np(pthread_self(), sizeof(set), &set);
    });
    t.join();
    return set;
  };
  const cpu_set_t before = affinityAfter([] {});
  // Off: nothing changes.
  const cpu_set_t off = affinityAfter([] { infra::force_thread_affinity(0); });
  EXPECT_TRUE(CPU_EQUAL(&before, &off));

  // Pinning takes effect only after this, and the cap goes back to its default before n is read.
  infra::enable_thread_affinity();
  infra::reset_num_system_threads();
  const cpu_set_t one = affinityAfter([] { infra::force_thread_affinity(0); });
  EXPECT_EQ(CPU_COUNT(&one), 1);
  EXPECT_TRUE(CPU_ISSET(0, &one));
  const int n = static_cast<int>(infra::hardware_concurrency());
  const cpu_set_t all = affinityAfter([] { infra::set_thread_affinity_all_cores(); });
  EXPECT_EQ(CPU_COUNT(&all), n);
  if (n > 1) {
    // Leaves out the last CPU, n - 1: with 8 CPUs the thread may run on 0 through 6.
    const cpu_set_t most = affinityAfter([] { infra::set_thread_affinity(); });
    EXPECT_EQ(CPU_COUNT(&most), n - 1);
    EXPECT_FALSE(CPU_ISSET(n - 1, &most));
  }
  // An empty set is refused by the kernel: reported, the thread goes on.
  testing::internal::CaptureStderr();
  const cpu_set_t outOfRange = affinityAfter([] { infra::force_thread_affinity(5000); });
  // The kernel's refusal is printed with its errno text, and the thread keeps a mask with at least
  // one CPU.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "pin thread: Invalid argument\n");
  EXPECT_GE(CPU_COUNT(&outOfRange), 1);
  infra::reset_thread_affinity();
}

// An empty handler, so SIGUSR1 can interrupt the sleep instead of ending the process, which is its
// default action.
void IgnoreSignal(int) {}

TEST(ThreadUtils, SleepsLastTheirTimeDespiteSignals) {
  const auto t0 = std::chrono::steady_clock::now();
  infra::thread_sleep_ms(0);
  // Zero and negative lengths return at once; the three calls together take under 5 ms.
  infra::thread_sleep_ms(-5);
  infra::thread_sleep_us(-1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(5));

  struct sigaction sa {};
  sa.sa_handler = IgnoreSignal;
  struct sigaction old {};
  sigaction(SIGUSR1, &sa, &old);
  const pthread_t sleeper = pthread_self();
  // Five signals 20 ms apart all land inside the 150 ms sleep, and each can cut a sleeping system
  // call short, so the full length is reached only if the helper keeps sleeping for what remains.
  std::thread poker([&] {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      pthread_kill(sleeper, SIGUSR1);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  infra::thread_sleep_ms(150);
  const auto slept = std::chrono::steady_clock::now() - start;
  poker.join();
  // The previous handler is put back before the checks.
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_GE(slept, std::chrono::milliseconds(150));

  const auto us0 = std::chrono::steady_clock::now();
  infra_sleep_us(1500);
  EXPECT_GE(std::chrono::steady_clock::now() - us0, std::chrono::microseconds(1500));
}

TEST(Timer, ReportsWholeMilliseconds) {
  CaptureStdout();
  {
    // A quiet timer prints nothing when it ends, so the output below must begin with the load
    // timer's line.
    infra::Timer quiet("quiet", true);
  }
  {
    infra::Timer t("load");
    std::this_thread::sleep_for(std::chrono::microseconds(1900));
    // 1.9 ms counts as at least 1 whole millisecond.
    EXPECT_GE(t.ElapsedMs(), 1u);
  }
  std::cout.flush();
  const std::string out = GetCapturedStdout();
  // The report is printed when the timer leaves its scope, and it ends in "ms" and a newline.
  EXPECT_TRUE(out.rfind("TIMER load end: ", 0) == 0 && out.back() == '\n' && out.find("ms\n") != std::string::npos)
      << out;
  infra::Timer r("restart", true);
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  // Restart sets the start to now, dropping the 3 ms already slept.
  r.Restart();
  EXPECT_LT(r.ElapsedMs(), 3u);
}

}  // namespace
