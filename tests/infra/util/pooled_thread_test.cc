#include "infra/util/pooled_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

__attribute__((noinline)) uintptr_t StackAddress() {
  return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
}

// A thread that stores where its stack is. Every such thread takes the same
// path from its start, so two that run on the same stack store the same
// address.
infra::PooledThread RecordStack(uintptr_t* out) {
  return infra::PooledThread([out] { *out = StackAddress(); });
}

// Threads run, join waits for them, and a joined thread's stack serves the
// next thread instead of a new one being mapped.
TEST(PooledThread, RunsJoinsAndReusesStacks) {
  constexpr int kAtOnce = 32;
  std::vector<uintptr_t> first(kAtOnce);
  {
    std::vector<infra::PooledThread> threads;
    for (int i = 0; i < kAtOnce; ++i) threads.push_back(RecordStack(&first[i]));
    for (auto& t : threads) {
      EXPECT_TRUE(t.joinable());
      t.join();
      EXPECT_FALSE(t.joinable());
    }
  }
  const size_t kept = infra::PooledThread::stacks_kept();
  EXPECT_GE(kept, static_cast<size_t>(kAtOnce));

  // Every later thread runs on one of the stacks used before.
  const std::set<uintptr_t> seen(first.begin(), first.end());
  EXPECT_EQ(seen.size(), static_cast<size_t>(kAtOnce));
  for (int round = 0; round < 100; ++round) {
    uintptr_t addr = 0;
    RecordStack(&addr).join();
    EXPECT_EQ(seen.count(addr), 1U) << "round " << round;
  }
  EXPECT_EQ(infra::PooledThread::stacks_kept(), kept);
}

// Destruction and move assignment join the thread they hold; a moved-from
// object holds nothing.
TEST(PooledThread, DestructorAndAssignmentJoin) {
  std::atomic<int> done{0};
  {
    infra::PooledThread t([&done] { done.fetch_add(1); });
  }
  EXPECT_EQ(done.load(), 1);

  infra::PooledThread a([&done] { done.fetch_add(1); });
  a = infra::PooledThread([&done] { done.fetch_add(1); });
  EXPECT_GE(done.load(), 2);  // the first thread of a was joined by the assignment
  infra::PooledThread b(std::move(a));
  EXPECT_FALSE(a.joinable());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_TRUE(b.joinable());
  b.join();
  EXPECT_EQ(done.load(), 3);
  infra::PooledThread none;
  EXPECT_FALSE(none.joinable());
  none.join();  // nothing to join
}

// Permissions ("rw-p", "---p") of the mapping that holds addr, from
// /proc/self/maps; empty when addr is not mapped.
std::string MappingPerms(uintptr_t addr) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    uintptr_t lo = 0, hi = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) == 3 && addr >= lo && addr < hi) return perms;
  }
  return "";
}

__attribute__((noinline)) int Recurse(int depth) {
  volatile char frame[4096];
  std::memset(const_cast<char*>(frame), depth & 0xff, sizeof(frame));
  return frame[depth % sizeof(frame)] + (depth > 0 ? Recurse(depth - 1) : 0);
}

// The thread gets the whole stack size, and the page right below its stack
// is a guard without access, so running past the end faults instead of
// writing into whatever lies below.
TEST(PooledThread, StackHasItsSizeAndAGuardPageBelow) {
  void* base = nullptr;
  size_t size = 0;
  infra::PooledThread([&] {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    ASSERT_EQ(pthread_attr_getstack(&attr, &base, &size), 0);
    pthread_attr_destroy(&attr);
    (void)Recurse(static_cast<int>(infra::kPooledStackSize / 4096 / 2));
  }).join();
  EXPECT_EQ(size, infra::kPooledStackSize);
  const auto low = reinterpret_cast<uintptr_t>(base);
  EXPECT_EQ(MappingPerms(low), "rw-p");
  EXPECT_EQ(MappingPerms(low + size - 1), "rw-p");
  EXPECT_EQ(MappingPerms(low - 1), "---p");
}

}  // namespace
