// The crash reason: the first reason why the process is going down.
//
// One process-wide buffer of get_crash_buffer_size() bytes. The first reason
// offered is kept (at most 1023 characters); later offers are refused and
// answered with the stored reason, so every failure path can tell whether it
// is the first. All operations are thread-safe; the texts returned point into
// the process-wide buffer and stay valid until reset_crash_reason.
#pragma once

// Size of the reason buffer including its terminating zero: 1024.
[[nodiscard]] int get_crash_buffer_size();

// Stores reason when no reason is stored yet and returns nullptr; otherwise
// leaves the store unchanged and returns the reason stored earlier.
const char* set_crash_reason(const char* reason);

// The stored reason, or nullptr when none is stored.
[[nodiscard]] const char* get_crash_reason();

// Empties the store, so that the next set_crash_reason is kept again.
void reset_crash_reason();
