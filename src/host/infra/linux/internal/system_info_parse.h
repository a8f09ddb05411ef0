// The parsing steps of the Linux queries, separate from their process-wide
// caches so that tests can feed them fixture text.
#pragma once

#include <istream>
#include <string>

namespace infra {
namespace internal {

// major * 10000 + minor * 100 + patch of a kernel release (missing parts 0).
[[nodiscard]] int KernelVersionNumber(const std::string& release);
// The release up to (not including) its second ".", or the whole text.
[[nodiscard]] std::string KernelVersionPrefix(const std::string& release);

// The first line of a tool's output (at most 1023 characters), without its
// line end.
[[nodiscard]] std::string FirstLineOf(const std::string& output);

// Printable characters of the first line (at most 63 characters); "?" when
// the output is empty.
[[nodiscard]] std::string VirtKindFromOutput(const std::string& output);

// Whether the first three-field line of a cgroup file names a docker slice.
[[nodiscard]] bool CgroupSaysDocker(std::istream& cgroup);
// Whether the first "flags" line of a cpuinfo file holds "hypervisor".
[[nodiscard]] bool CpuinfoSaysHypervisor(std::istream& cpuinfo);

// The key matching of GetDmiValue over "Field: value" lines.
[[nodiscard]] int MatchDmiLines(std::istream& lines, const std::string& key, std::string& value);

// Directory and name parts of an executable's link target.
[[nodiscard]] std::string ExecutableDirOf(const std::string& target);
[[nodiscard]] std::string ExecutableNameOf(const std::string& target);

}  // namespace internal
}  // namespace infra
