// Thread utilities: the process-wide cap on the processors the program uses,
// pinning and priority of the calling thread, sleeps and the kernel thread
// id.
//
// The cap starts at min(processor count, 48) and is what the rest of the
// program takes as the number of processors (hardware_concurrency). Pinning
// does nothing until enable_thread_affinity() has been called; it then pins
// only the calling thread. All functions are thread-safe (the cap and the
// switch are atomics). The extern "C" functions at the end are the same
// operations for code that cannot use the namespace.
#pragma once

#include <sys/types.h>

namespace infra {

void enable_thread_affinity();
void reset_thread_affinity();
// Pins to processors 0 .. n-2, where n = hardware_concurrency().
void set_thread_affinity();
// Pins to processors 0 .. n-1.
void set_thread_affinity_all_cores();
// Pins to processor core alone (an empty set outside 0..1023).
void force_thread_affinity(int core);

// Sleep the full time even when signals interrupt; <= 0 returns at once.
void thread_sleep_ms(int ms);
void thread_sleep_us(int us);

// Kernel thread id of the caller.
[[nodiscard]] pid_t get_thread_id();

// Raises the calling thread's nice value by increment (> 0: the thread runs
// at a lower priority than the process's other threads, so it takes the
// processors they leave idle). Returns false when the system refused; the
// thread then keeps its priority.
[[nodiscard]] bool lower_thread_priority(int increment);

// Names the calling thread for the system's tools (ps -L, top -H, perf,
// /proc/<pid>/task/<tid>/comm); names longer than 15 characters are cut.
// A thread starts with the name of the thread that started it.
void set_thread_name(const char* name);

[[nodiscard]] unsigned hardware_concurrency();
void set_num_system_threads(unsigned count);
void reset_num_system_threads();

}  // namespace infra

extern "C" {
void infra_enable_thread_affinity();
void infra_reset_thread_affinity();
void infra_set_thread_affinity();
void infra_set_thread_affinity_all_cores();
void infra_force_thread_affinity(int core);
void infra_sleep_ms(int ms);
void infra_sleep_us(int us);
pid_t infra_get_thread_id();
unsigned infra_hardware_concurrency();
void infra_set_num_system_threads(unsigned count);
void reset_num_system_threads();
}
