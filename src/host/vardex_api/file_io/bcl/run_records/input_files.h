// Checks of run-folder inputs before they are opened: a named pipe or a
// device in place of a base-call, filter, positions or tile-index file would
// block the reader for good, and an endless or huge text input (sample
// sheet, RunInfo.xml, config.xml) would be read, or copied into Reports/,
// until memory or the disk runs out.
//
// Only local paths are probed; remote locations are left to their readers.
// Stateless; safe from any thread. Refusals write one error line naming the
// file and throw RunExit (run_exit.h).
#pragma once

#include <cstdint>
#include <string>

enum class InputFileState {
  kReadable,    // a regular file that opens for reading (or a remote location)
  kMissing,     // nothing at the path
  kNotRegular,  // a folder, named pipe, device or socket
  kUnreadable,  // something is there, but opening it fails (reason says why)
};

struct InputFileProbe {
  InputFileState state = InputFileState::kMissing;
  std::string reason;  // the system's text for kUnreadable
};

[[nodiscard]] InputFileProbe probe_input_file(const std::string& path);

// For the tile inputs. True when the file can be read; false when it is
// missing or cannot be read, for the caller's missing-file policy (whose
// line then says why, see missing_files.h). A path that names no regular
// file is refused: "Input file <path> is not a regular file".
[[nodiscard]] bool run_input_exists(const std::string& path);

// The head of a line about a tile input that could not be used: "<problem>
// '<path>'", or, when the file is there but cannot be opened, "File '<path>'
// cannot be read (<reason>)".
[[nodiscard]] std::string absent_input_text(const char* problem, const std::string& path);

// The largest sample sheet, RunInfo.xml or config.xml read: a sheet of a
// million samples takes well under a tenth of it.
constexpr uint64_t kMaxTextInputBytes = uint64_t{64} << 20;

// For the text inputs; `label` names the kind ("Sample sheet file"). False
// when nothing is at the path (the caller reports it as missing). Refused:
// "<label> <path> is not a regular file", "<label> <path> cannot be read:
// <reason>", "<label> <path> is too large (<size> bytes; the limit is
// <limit>)".
[[nodiscard]] bool check_text_input(const std::string& path, const char* label);
