// PidFile: a file that records that a process runs. The owner creates it
// exclusively, holds an exclusive flock on it for as long as it keeps it open,
// and writes its process id as decimal digits (no line end). Mode 0644: other
// users may read the id, nobody else may change it.
//
// SavePidFile takes the file: a fresh one is created; one that names a live
// process is refused (logged); a stale one - its process is gone - is taken
// over under flock in place (no removal, so two processes that find the same
// stale file cannot both end up owning it). GetPid only reads the id, and
// only from a regular file (a FIFO, device or symbolic link at the path reads
// as no id, without blocking).
// The directory must exist (otherwise the infrastructure error "Directory
// <dir> does not exist" is raised).
//
// The stored id means something only within one pid namespace: processes
// that share a PID file must run in the same one.
//
// Lifetime: the descriptor stays open and locked until destruction, which
// closes it; with SetRemoveOnDestroy(true) destruction also deletes the file,
// but only when this object holds it (saved or taken over, and the path still
// names that file): a refused object never removes its owner's file.
// Not thread-safe: one owner thread uses an object.
#pragma once

#include <string>

class PidFile {
 public:
  explicit PidFile(std::string path = std::string()) : m_path(std::move(path)) {}
  ~PidFile();
  PidFile(const PidFile&) = delete;
  PidFile& operator=(const PidFile&) = delete;

  void SetPath(const std::string& path) { m_path = path; }
  [[nodiscard]] const std::string& path() const { return m_path; }
  void SetRemoveOnDestroy(bool remove) { m_remove = remove; }

  // Makes this process the owner and writes its id; false when another live
  // process owns the file or it cannot be taken over.
  [[nodiscard]] bool SavePidFile();
  // The stored id; true when the file is a regular file that holds a non-zero
  // number. pid is written (0 when unreadable) only when something exists at
  // the path.
  [[nodiscard]] bool GetPid(int& pid) const;
  // Creates the file exclusively and locks it; true when the lock is held.
  [[nodiscard]] bool OpenAndLock();

  [[nodiscard]] int descriptor() const { return m_fd; }

 private:
  // Locks the existing file of a dead owner and empties it.
  [[nodiscard]] bool TakeOverStale();
  void WritePid();

  std::string m_path;
  int m_fd = -1;
  bool m_remove = false;
  // Whether m_fd is the locked file of this object's path.
  bool m_held = false;
};
