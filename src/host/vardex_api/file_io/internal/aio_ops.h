// The system calls under the file engines, reached through one table per
// family so that tests can put a fault-injecting layer in between (short
// transfers, refused submissions, failing completions) without touching the
// engines. Production code never changes the tables; each call costs one
// atomic load of the table pointer.
//
// POSIX asynchronous I/O (glibc's aio_*) serves AsyncIo; the Linux native
// calls (io_setup, io_submit, io_getevents, io_destroy) are raw syscalls so
// that no libaio is needed. The native calls follow the kernel convention of
// libaio: they return the result, or -errno on failure, and never touch errno.
#pragma once

#include <aio.h>
#include <linux/aio_abi.h>
#include <time.h>

#include <cstdint>

namespace file_io_internal {

struct PosixAioOps {
  int (*read)(struct aiocb* cb);
  int (*write)(struct aiocb* cb);
  int (*suspend)(const struct aiocb* const list[], int n, const struct timespec* timeout);
  int (*error)(const struct aiocb* cb);
  ssize_t (*result)(struct aiocb* cb);
};

struct NativeAioOps {
  long (*setup)(unsigned nr_events, aio_context_t* ctx);
  long (*destroy)(aio_context_t ctx);
  long (*submit)(aio_context_t ctx, long n, struct iocb** iocbs);
  long (*getevents)(aio_context_t ctx, long min_nr, long nr, struct io_event* events,
                    struct timespec* timeout);
};

// The real system functions.
const PosixAioOps& SystemPosixAio();
const NativeAioOps& SystemNativeAio();

// The tables in use.
const PosixAioOps& PosixAio();
const NativeAioOps& NativeAio();

// Test seam: replaces a table for the whole process (null restores the
// system table). The table must outlive its use; swap it only while no
// engine is inside a call.
void SetPosixAioForTesting(const PosixAioOps* ops);
void SetNativeAioForTesting(const NativeAioOps* ops);

}  // namespace file_io_internal
