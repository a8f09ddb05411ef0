// Helpers shared by the file-operation sources of the storage area.
#pragma once

#include <string>

namespace infra {
namespace storage_internal {

// The local path of a host-type-1 location: "localhost://" (any case) removed.
std::string LocalPathOf(const std::string& location);

// The path component of an http(s) URL: from the first '/' after the
// authority up to '?' or '#'; empty when the URL has no path.
std::string UrlPath(const std::string& url);

// One message line (the caller supplies the line end) on standard output or
// standard error, flushed so it keeps its place among the other output.
void PrintOut(const std::string& text);
void PrintErr(const std::string& text);

// The system's text for an errno value.
std::string ErrnoText(int err);

// Raises the infrastructure error "<operation> because path '<location>' is
// not <reason>" (after the "INFRA error: " line on standard output).
[[noreturn]] void ThrowNotServed(const char* operation, const std::string& location, const char* reason);

// Reason text of a location whose backend cannot serve it.
constexpr const char* kReasonNotServed = "recognized, not supported or invalid";

}  // namespace storage_internal
}  // namespace infra
