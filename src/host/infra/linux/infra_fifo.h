// Named pipes (FIFO special files) that hand a file's bytes to another process.
//
// infra::Fifo owns one pipe: its path and an open descriptor (-1 when not
// open). Destruction closes the descriptor and removes the path, so the pipe
// exists in the file system only while its owner lives; the reader sees end of
// file once the writer is gone.
//
// infra::WriteFifo is the write side. MakeWriteFifo (create = true) makes a
// fresh pipe with mode 0600 at the path; a path that already holds something
// other than a named pipe is left alone and refused, so a regular file is never
// removed. The first Write waits up to 10 s for a reader to open the pipe, then
// writes every byte, retrying through a full pipe and through a reader that went
// away, and throws infra::InfraException (after the "INFRA error: " line on
// standard output) when no reader comes or writing keeps failing for 10 s.
// Progress and warning lines go to standard output.
//
// Write blocks SIGPIPE for the calling thread only, so a reader that goes away
// yields EPIPE instead of ending the process, without touching the signal's
// process-wide action. One thread writes through one WriteFifo at a time;
// separate WriteFifo objects may be used on separate threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace infra {

class Fifo {
 public:
  Fifo(int fd, const std::string& path);
  virtual ~Fifo();
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;

  // Closes the descriptor early; true when it was not open or closed fine.
  [[nodiscard]] bool Close(std::string& error);

  // Makes a named pipe at the path (mode 0600, the umask applies).
  [[nodiscard]] static bool Create(const std::string& path, std::string& error);
  // Removes the path; a missing path counts as success.
  [[nodiscard]] static bool Delete(const std::string& path, std::string& error);

  int fd() const { return m_fd; }
  const std::string& path() const { return m_path; }

 protected:
  int m_fd;
  std::string m_path;
};

class WriteFifo : public Fifo {
 public:
  WriteFifo(int fd, const std::string& path);
  ~WriteFifo() override;

  // Returns the writer, opened when a reader already has the pipe open and not
  // yet opened (fd -1) otherwise; nullptr with the reason in `error` when the
  // pipe cannot be made or opened. With create = false the path must already be
  // a named pipe.
  static std::unique_ptr<WriteFifo> MakeWriteFifo(const std::string& path, bool create, std::string& error);

  // Waits for a reader when the descriptor is not open; throws when none
  // comes in time or the pipe cannot be opened.
  void EnsureOpened();

  // Writes all `size` bytes; returns true or throws. `error` receives the
  // system's text of the last failed write() call, if any.
  [[nodiscard]] bool Write(const void* data, uint64_t size, std::string& error);

  // One line of write-time statistics.
  void GetWriteStats(std::string& text) const;

  // Test seam: how long EnsureOpened waits for a reader and how much retry
  // time one chunk of Write may spend, both in milliseconds (defaults 10000).
  static void SetTimeLimitsForTesting(int readerWaitMs, int writeRetryBudgetMs);

 private:
  float m_okTimeMs = 0;
  float m_noReaderTimeMs = 0;
  float m_wouldBlockTimeMs = 0;
  float m_otherErrorTimeMs = 0;
  uint64_t m_bytesWritten = 0;
};

}  // namespace infra
