// Fault injection for the file engines' tests: a layer between the engines
// and the system's asynchronous I/O calls (through the engines' seam,
// vardex_api/file_io/internal/aio_ops.h) that shortens completions, fails
// them with an error, or refuses submissions, each for a budget of calls.
// Everything else passes through to the system, so the data really moves.
//
//   file_io_testing::ScopedAioFaults faults;   // installs both layers
//   faults.posix.shortResults = 5;             // next 5 completions report half
#pragma once

#include <aio.h>
#include <linux/aio_abi.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>

#include "vardex_api/file_io/internal/aio_ops.h"

namespace file_io_testing {

struct FaultBudgets {
  std::atomic<int> shortResults{0};    // completions reported as half their length
  std::atomic<int> errorResults{0};    // completions reported as failed with errorCode
  std::atomic<int> refusedSubmits{0};  // submissions refused with EAGAIN
  std::atomic<int> errorCode{EIO};
  std::atomic<int> submits{0};  // submissions that reached the system
};

inline FaultBudgets g_posixFaults;
inline FaultBudgets g_nativeFaults;

inline bool Take(std::atomic<int>& budget) {
  int v = budget.load();
  while (v > 0) {
    if (budget.compare_exchange_weak(v, v - 1)) return true;
  }
  return false;
}

// Control blocks whose completion was turned into a failure by aio_error, so
// that aio_return reports -1 for the same block.
inline std::mutex g_failedMutex;
inline std::set<const struct aiocb*> g_failedCbs;

inline int FaultyAioRead(struct aiocb* cb) {
  if (Take(g_posixFaults.refusedSubmits)) {
    errno = EAGAIN;
    return -1;
  }
  g_posixFaults.submits.fetch_add(1);
  return file_io_internal::SystemPosixAio().read(cb);
}

inline int FaultyAioWrite(struct aiocb* cb) {
  if (Take(g_posixFaults.refusedSubmits)) {
    errno = EAGAIN;
    return -1;
  }
  g_posixFaults.submits.fetch_add(1);
  return file_io_internal::SystemPosixAio().write(cb);
}

inline int FaultyAioSuspend(const struct aiocb* const list[], int n, const struct timespec* timeout) {
  return file_io_internal::SystemPosixAio().suspend(list, n, timeout);
}

inline int FaultyAioError(const struct aiocb* cb) {
  const int e = file_io_internal::SystemPosixAio().error(cb);
  std::lock_guard<std::mutex> lock(g_failedMutex);
  if (g_failedCbs.count(cb)) return g_posixFaults.errorCode.load();
  if (e == 0 && Take(g_posixFaults.errorResults)) {
    g_failedCbs.insert(cb);
    return g_posixFaults.errorCode.load();
  }
  return e;
}

inline ssize_t FaultyAioReturn(struct aiocb* cb) {
  const ssize_t r = file_io_internal::SystemPosixAio().result(cb);
  {
    std::lock_guard<std::mutex> lock(g_failedMutex);
    if (g_failedCbs.erase(cb)) {
      errno = g_posixFaults.errorCode.load();
      return -1;
    }
  }
  if (r > 1 && Take(g_posixFaults.shortResults)) return r / 2;
  return r;
}

inline long FaultyIoSetup(unsigned nr, aio_context_t* ctx) {
  return file_io_internal::SystemNativeAio().setup(nr, ctx);
}
inline long FaultyIoDestroy(aio_context_t ctx) { return file_io_internal::SystemNativeAio().destroy(ctx); }

inline long FaultyIoSubmit(aio_context_t ctx, long n, struct iocb** iocbs) {
  if (Take(g_nativeFaults.refusedSubmits)) return -EAGAIN;
  g_nativeFaults.submits.fetch_add(1);
  return file_io_internal::SystemNativeAio().submit(ctx, n, iocbs);
}

inline long FaultyIoGetevents(aio_context_t ctx, long min_nr, long nr, struct io_event* events,
                              struct timespec* t) {
  const long n = file_io_internal::SystemNativeAio().getevents(ctx, min_nr, nr, events, t);
  for (long i = 0; i < n; ++i) {
    if (events[i].res > 0 && Take(g_nativeFaults.errorResults)) {
      events[i].res = -g_nativeFaults.errorCode.load();
    } else if (events[i].res > 1 && Take(g_nativeFaults.shortResults)) {
      events[i].res /= 2;
    }
  }
  return n;
}

inline const file_io_internal::PosixAioOps kFaultyPosix = {FaultyAioRead, FaultyAioWrite, FaultyAioSuspend,
                                                           FaultyAioError, FaultyAioReturn};
inline const file_io_internal::NativeAioOps kFaultyNative = {FaultyIoSetup, FaultyIoDestroy, FaultyIoSubmit,
                                                             FaultyIoGetevents};

// Installs the faulty layers for its scope, with empty budgets.
class ScopedAioFaults {
 public:
  FaultBudgets& posix = g_posixFaults;
  FaultBudgets& native = g_nativeFaults;

  ScopedAioFaults() {
    Reset();
    file_io_internal::SetPosixAioForTesting(&kFaultyPosix);
    file_io_internal::SetNativeAioForTesting(&kFaultyNative);
  }
  ~ScopedAioFaults() {
    file_io_internal::SetPosixAioForTesting(nullptr);
    file_io_internal::SetNativeAioForTesting(nullptr);
    Reset();
  }
  ScopedAioFaults(const ScopedAioFaults&) = delete;
  ScopedAioFaults& operator=(const ScopedAioFaults&) = delete;

 private:
  static void Reset() {
    for (FaultBudgets* b : {&g_posixFaults, &g_nativeFaults}) {
      b->shortResults = 0;
      b->errorResults = 0;
      b->refusedSubmits = 0;
      b->errorCode = EIO;
      b->submits = 0;
    }
  }
};

}  // namespace file_io_testing
