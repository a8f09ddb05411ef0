// Lock annotations checked by clang's -Wthread-safety (the clang-tsa build).
// With other compilers they expand to nothing.
//
// Shared members are declared `T m_x GUARDED_BY(m_mutex);` with the mutex an
// infra::Mutex (see infra/public/mutex.h), and functions that expect the
// caller to hold a lock say so with REQUIRES(m_mutex).
#pragma once

#if defined(__clang__)
#define RUNFOLD_TSA(x) __attribute__((x))
#else
#define RUNFOLD_TSA(x)
#endif

#define CAPABILITY(x) RUNFOLD_TSA(capability(x))
#define SCOPED_CAPABILITY RUNFOLD_TSA(scoped_lockable)
#define GUARDED_BY(x) RUNFOLD_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) RUNFOLD_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) RUNFOLD_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) RUNFOLD_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) RUNFOLD_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) RUNFOLD_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) RUNFOLD_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) RUNFOLD_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) RUNFOLD_TSA(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) RUNFOLD_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS RUNFOLD_TSA(no_thread_safety_analysis)
