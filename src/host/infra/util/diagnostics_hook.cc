#include "infra/util/diagnostics_hook.h"

#include <atomic>

namespace infra {
namespace {
std::atomic<DiagnosticsDumpFn> g_dumpHook{nullptr};
}  // namespace

DiagnosticsDumpFn SetDiagnosticsDumpHook(DiagnosticsDumpFn fn) { return g_dumpHook.exchange(fn); }

void RunDiagnosticsDumpHook() {
  DiagnosticsDumpFn fn = g_dumpHook.load();
  if (fn) fn();
}

}  // namespace infra
