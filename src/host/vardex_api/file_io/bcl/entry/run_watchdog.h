// The conversion's watchdog: configured as the program runs it (poll 1 s,
// 600 s time-outs, threads, I/O and memory watched, at least 2 GiB of free
// memory, exit on hang) and made to end a run it stops the way every failed
// run ends.
//
// start_run_watchdog configures the process watchdog (watchdog.h), installs
// end_run_after_watchdog_fault as its fault exit and starts its thread; the
// entry stops it with WatchDog::Instance().Exit() after the conversion. Call
// it once, on the main thread, after the customer log is open.
#pragma once

#include <string>

void start_run_watchdog();

// The fault exit: the fault text and the exception's message go to the
// customer log as errors (Errors.log and standard error), then the process
// ends at once with status 1, without the completion marker, without
// running exit handlers while the conversion's threads still run, and
// without a core-dump-style abort.
[[noreturn]] void end_run_after_watchdog_fault(const std::string& fault, const std::string& message);
