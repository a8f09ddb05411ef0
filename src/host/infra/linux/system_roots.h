// Roots under which the Linux queries find /proc, /sys and /dev.
//
// They are "/proc", "/sys" and "/dev" in the program. Tests point them at a
// folder of fixture files with SetSystemRootsForTesting before calling the
// queries and restore them with ResetSystemRootsForTesting. Reading the roots
// is thread-safe; changing them while queries run on other threads is not
// meaningful (each query reads the roots once).
#pragma once

#include <string>

namespace infra {

[[nodiscard]] std::string ProcRoot();
[[nodiscard]] std::string SysRoot();
[[nodiscard]] std::string DevRoot();

// Empty arguments keep the current root.
void SetSystemRootsForTesting(const std::string& proc, const std::string& sys, const std::string& dev = "");
void ResetSystemRootsForTesting();

}  // namespace infra
