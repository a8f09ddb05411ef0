// The crash function: one callback a component registers to be run when the
// process crashes. The first crashing thread runs it; other threads that
// crash meanwhile wait for it (up to 20 s, with a progress line each second on
// standard output). A later invocation after it finished runs it again.
// All functions are thread-safe; the lock is never held while the callback
// runs.
#pragma once

using crash_func_t = void (*)();

// Replaces any earlier registration.
void register_crash_func(crash_func_t fn);
// Removes the registration, whichever function is passed.
void deregister_crash_func(crash_func_t fn);
// Runs the registered function, or waits for the run in progress; returns at
// once when none is registered.
void invoke_crash_func();
