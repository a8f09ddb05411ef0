/*
 * Binds glibc's POSIX aio functions and the raw Linux aio syscalls into two function tables. For
 * each family it keeps a process-wide atomic pointer to the table in use, which starts at the
 * system table and can be swapped by test code. Under ThreadSanitizer it also sets glibc's aio to
 * a single helper thread during static initialisation, before any engine submits.
 */
#include "vardex_api/file_io/internal/aio_ops.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#if defined(__SANITIZE_THREAD__)
#define RUNFOLD_AIO_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RUNFOLD_AIO_UNDER_TSAN 1
#endif
#endif

namespace file_io_internal {
namespace {

#ifdef RUNFOLD_AIO_UNDER_TSAN
// ThreadSanitizer builds only: glibc's POSIX aio starts further helper
// threads from inside its own helper threads, bypassing ThreadSanitizer's
// thread interception, and ThreadSanitizer then crashes in those threads.
// One long-lived helper thread avoids that. Other builds keep glibc's
// defaults.
[[maybe_unused]] const bool g_aioConfiguredForTsan = [] {
  // Zero-initialised, so any aioinit field not set below stays zero.
  struct aioinit init = {};
  init.aio_threads = 1;
  init.aio_num = 64;
  init.aio_idle_time = 3600;
  aio_init(&init);
  return true;
}();
#endif

// syscall returns -1 and leaves the code in errno; this folds it into the result, so for example
// io_submit failing with EAGAIN yields -EAGAIN.
long NativeResult(long r) { return r < 0 ? -errno : r; }

long SysIoSetup(unsigned nr_events, aio_context_t* ctx) {
  return NativeResult(syscall(SYS_io_setup, nr_events, ctx));
}
long SysIoDestroy(aio_context_t ctx) { return NativeResult(syscall(SYS_io_destroy, ctx)); }
long SysIoSubmit(aio_context_t ctx, long n, struct iocb** iocbs) {
  return NativeResult(syscall(SYS_io_submit, ctx, n, iocbs));
}
long SysIoGetevents(aio_context_t ctx, long min_nr, long nr, struct io_event* events,
                    struct timespec* timeout) {
  return NativeResult(syscall(SYS_io_getevents, ctx, min_nr, nr, events, timeout));
}

const PosixAioOps kSystemPosix = {::aio_read, ::aio_write, ::aio_suspend, ::aio_error, ::aio_return};
const NativeAioOps kSystemNative = {SysIoSetup, SysIoDestroy, SysIoSubmit, SysIoGetevents};

// Atomic with release stores and acquire loads, so a table swapped on one thread is seen whole by
// engines on other threads.
std::atomic<const PosixAioOps*> g_posix{&kSystemPosix};
std::atomic<const NativeAioOps*> g_native{&kSystemNative};

}  // namespace

const PosixAioOps& SystemPosixAio() { return kSystemPosix; }
const NativeAioOps& SystemNativeAio() { return kSystemNative; }
const PosixAioOps& PosixAio() { return *g_posix.load(std::memory_order_acquire); }
const NativeAioOps& NativeAio() { return *g_native.load(std::memory_order_acquire); }

void SetPosixAioForTesting(const PosixAioOps* ops) {
  // Passing null restores the system table, so a test can undo its injection with one call.
  g_posix.store(ops ? ops : &kSystemPosix, std::memory_order_release);
}
void SetNativeAioForTesting(const NativeAioOps* ops) {
  g_native.store(ops ? ops : &kSystemNative, std::memory_order_release);
}

}  // namespace file_io_internal
