// Existence checks of input files and folders, for tools around a
// conversion (a conversion itself does not call them).
//
// fexists and direxists open the path (and close it again): true means it
// can be opened for reading, so a file without read permission counts as
// missing. Stateless; safe from any thread.
#pragma once

#include <string>

[[nodiscard]] bool fexists(const char* path);
[[nodiscard]] bool fexists(const std::string& path);
[[nodiscard]] bool direxists(const std::string& path);

// Returns when the file can be opened for reading; otherwise writes the error
// line "Expected file not found: <path>" and throws RunExit with status 1.
void file_exists_or_exit(const std::string& path);
