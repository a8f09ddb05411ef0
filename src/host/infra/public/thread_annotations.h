// Lock annotations checked by clang's -Wthread-safety (the clang-tsa build).
// With other compilers they expand to nothing.
//
// Shared members are declared `T m_x GUARDED_BY(m_mutex);` with the mutex an
// infra::Mutex (see infra/public/mutex.h), and functions that expect the
// caller to hold a lock say so with REQUIRES(m_mutex).
#pragma once

// abseil (behind the flat hash maps) defines GUARDED_BY, PT_GUARDED_BY,
// ACQUIRED_BEFORE/AFTER and NO_THREAD_SAFETY_ANALYSIS itself, unconditionally;
// take those from it so any include order compiles, and add the rest.
#include "absl/base/thread_annotations.h"

#if defined(__clang__)
#define RUNFOLD_TSA(x) __attribute__((x))
#else
#define RUNFOLD_TSA(x)
#endif

#define CAPABILITY(x) RUNFOLD_TSA(capability(x))
#define SCOPED_CAPABILITY RUNFOLD_TSA(scoped_lockable)
#define REQUIRES(...) RUNFOLD_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) RUNFOLD_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) RUNFOLD_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) RUNFOLD_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) RUNFOLD_TSA(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) RUNFOLD_TSA(lock_returned(x))
