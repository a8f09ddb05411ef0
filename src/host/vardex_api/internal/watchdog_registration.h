// Watchdog registration of the buffer layer's long-running threads (the
// BufferQueue consumer "bq_consumer" and others). One place, so the threads
// register the same way: the calling thread, as a thread.
#pragma once

#include <cstdint>

namespace vardex_internal {

// Registers the calling thread under name; returns its watchdog id.
[[nodiscard]] uint32_t WatchdogRegisterThread(const char* name);
void WatchdogCheckin(uint32_t id);
void WatchdogDeregister(uint32_t id);

}  // namespace vardex_internal
