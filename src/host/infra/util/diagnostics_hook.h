// Hook through which the error framework starts the process-wide diagnostics
// dump without linking the diagnostics code.
//
// The diagnostics library installs its dump function once at start-up with
// SetDiagnosticsDumpHook; until then RunDiagnosticsDumpHook does nothing. The
// installed function must be callable from any thread, any number of times,
// and must itself make sure the dump runs at most once per process.
// Installing and running are thread-safe (the pointer is atomic).
#pragma once

namespace infra {

using DiagnosticsDumpFn = void (*)();

// Installs fn (nullptr removes it). Returns the previously installed function.
DiagnosticsDumpFn SetDiagnosticsDumpHook(DiagnosticsDumpFn fn);

// Calls the installed function, if any, and returns when it returns.
void RunDiagnosticsDumpHook();

}  // namespace infra
