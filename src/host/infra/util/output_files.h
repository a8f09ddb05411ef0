// Files and folders a program writes into an output folder that may be
// reused (a rerun with --force), made so that whatever an earlier run or
// another user left there cannot redirect the writes.
//
//  - OpenOutputFile creates or truncates a regular file and never follows a
//    symbolic link standing at the path (the open fails), nor blocks on a
//    FIFO left there (refused as not a regular file). OpenOutputFileBelow
//    does the same for a path below a folder, following no link on the way.
//  - CheckOwnedFolder tells whether a path is a real folder (not a link to
//    one) owned by the effective user, for the sub-folders the program
//    writes into.
//  - OutputFolderLock is an exclusive flock on a lock file in the folder,
//    held while the object lives: a second program writing into the same
//    folder at once is refused instead of mixing its bytes into the files.
//
// All functions are stateless and thread-safe; a lock object belongs to one
// owner (it is moved, never copied).
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace infra {

// Opens path for writing: O_CREAT, O_NOFOLLOW and O_CLOEXEC always, plus
// extraFlags (O_TRUNC to replace, O_APPEND to add). mode is given to the
// creation (under the umask). Returns the descriptor, or -1 with errno set
// (ELOOP for a symbolic link, EISDIR for a folder, EINVAL for anything
// else that is not a regular file).
[[nodiscard]] int OpenOutputFile(const std::string& path, int extraFlags, mode_t mode = 0666);
// OpenOutputFile for folder/relative, where no component of relative may be
// a symbolic link (ELOOP), ".", ".." or empty (EINVAL); folder itself may be
// a link (its caller chose it). Folders of relative that do not exist yet
// are made (0777 under the umask).
[[nodiscard]] int OpenOutputFileBelow(const std::string& folder, const std::string& relative, int extraFlags,
                                      mode_t mode = 0666);
// The same as a stdio stream, truncated ("w") or appended to ("a" with
// append); null with errno set. Binary and text are the same on Linux.
[[nodiscard]] FILE* OpenOutputStream(const std::string& path, bool append = false);
// The system's reason for an error of the functions above, naming a symbolic
// link or a file that is not regular as such.
[[nodiscard]] std::string OutputErrorText(int err);

// Copies the local file source to target as OpenOutputFile makes it, with
// the source's permission bits: a new file gets them under the umask, an
// existing one loses every bit the source lacks, so a private input stays
// private. A target that is the source itself is left as it is. Returns
// empty on success, else the reason naming the file that failed.
[[nodiscard]] std::string CopyToOutputFile(const std::string& source, const std::string& target);

// Empty when path is a folder, not a symbolic link, owned by the effective
// user; otherwise the reason ("is a symbolic link", "is not a folder", "is
// owned by another user", or the system's error).
[[nodiscard]] std::string CheckOwnedFolder(const std::string& path);

class OutputFolderLock {
 public:
  // The name of the lock file inside the folder.
  static const char kFileName[];

  OutputFolderLock() = default;
  OutputFolderLock(OutputFolderLock&& other) noexcept;
  OutputFolderLock& operator=(OutputFolderLock&& other) noexcept;
  OutputFolderLock(const OutputFolderLock&) = delete;
  OutputFolderLock& operator=(const OutputFolderLock&) = delete;
  ~OutputFolderLock();

  // Takes the lock of folder without waiting. Returns false with the reason
  // in *why when another holder has it ("in use") or the lock file cannot be
  // made; the object then holds nothing.
  [[nodiscard]] bool Acquire(const std::string& folder, std::string* why);
  [[nodiscard]] bool Held() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
};

}  // namespace infra
