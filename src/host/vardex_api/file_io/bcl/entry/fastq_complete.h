// The completion marker of a conversion, which the entry writes once the
// driver returned and removes before an earlier run's output is reused, and
// two file-existence checks. All are plain file operations on the calling
// thread; none throws.
#pragma once

#include <string>

// Completion marker of a finished conversion: "FastqComplete.txt" in dir (the
// output's Logs/ directory) with the program's version line and the UTC
// completion time, never written through a symbolic link at its path. A file
// that cannot be created, written or closed is an error line and false: the
// run has not completed, and what stands at the path (a partial file, a link)
// is removed so that nothing claims it did.
[[nodiscard]] bool bcl_write_fastqcomplete_file(const char* programName, const std::string& dir,
                                                const char* version);
// Removes the marker an earlier run left in dir, so that a run into an
// existing output folder (--force) is never taken for complete before it
// wrote its own. True when no marker is left; false (with the error logged)
// when one exists and cannot be removed.
[[nodiscard]] bool bcl_remove_fastqcomplete_file(const std::string& dir);

// 0 when the file exists; otherwise warns "missing file '<path>': <description>"
// and returns 1.
[[nodiscard]] int check_file_existence(const std::string& path, const char* description);
// 1 when the file does not exist, 0 when it does; no message.
[[nodiscard]] int check_file_existence(const std::string& path);
