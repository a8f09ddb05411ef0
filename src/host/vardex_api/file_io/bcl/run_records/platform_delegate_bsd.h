// platform: small file operations on local paths. Sizes are unsigned 32-bit,
// so they serve files below 4 GiB. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

[[nodiscard]] int log2_of_page_size();  // 12
[[nodiscard]] bool file_exists(const std::string& path);
[[nodiscard]] uint32_t file_size_if_exists(const std::string& path);  // 0 when unknown
// msync(MS_SYNC) of a mapped range; 0, or an assertion failure.
int flush(void* address, uint32_t length);
// Truncates or extends the file; 0, or an assertion failure.
int resize_file(const std::string& path, uint32_t length);
[[nodiscard]] uint32_t file_size(const std::string& path);  // assertion when unknown

}  // namespace platform
