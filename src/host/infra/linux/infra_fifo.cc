/*
 * Manages the write end of a named pipe for a reader in another process. MakeWriteFifo checks or
 * makes the pipe and tries a non-blocking open. If no reader has the pipe open yet, it returns a
 * writer with descriptor -1. Write blocks SIGPIPE for the calling thread, lets EnsureOpened poll
 * until a reader appears, then pushes the bytes through with retries. Each kind of outcome adds
 * its time to its own counter, and GetWriteStats turns those counters into shares and a rate. The
 * two time limits are process-wide and shared by every WriteFifo.
 */
#include "infra/linux/infra_fifo.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "infra/util/thread_utils.h"
#include "infra/util/vardex_exception.h"

namespace infra {

namespace {

// Atomics so SetTimeLimitsForTesting can change the limits while writers on other threads read
// them.
std::atomic<int> g_readerWaitMs{10000};
std::atomic<int> g_writeRetryBudgetMs{10000};

std::string ErrnoText(int err) { return std::strerror(err); }

// Blocks SIGPIPE for the calling thread only. A write() to a pipe without a
// reader then fails with EPIPE; the signal it raises is thread-directed and
// stays pending, and is consumed here before the old mask comes back. Unlike
// ignoring the signal process-wide, concurrent writers on other threads cannot
// restore the default action under each other's feet.
class ScopedSigpipeBlock {
 public:
  ScopedSigpipeBlock() {
    sigemptyset(&m_set);
    sigaddset(&m_set, SIGPIPE);
    m_ok = pthread_sigmask(SIG_BLOCK, &m_set, &m_old) == 0;
  }
  ~ScopedSigpipeBlock() {
    // When SIGPIPE was already blocked before construction, its pending signals and the mask are
    // left as they were.
    if (!m_ok || sigismember(&m_old, SIGPIPE)) return;
    const struct timespec zero = {0, 0};
    // A zero timeout makes sigtimedwait return at once, so this consumes every pending SIGPIPE
    // without blocking before the signal is unblocked.
    while (sigtimedwait(&m_set, nullptr, &zero) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
  }
  ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
  ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;

 private:
  sigset_t m_set;
  sigset_t m_old;
  bool m_ok = false;
};

// lstat, not stat: a symbolic link to a pipe counts as not a pipe.
bool IsFifo(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

std::string NotAFifoText(const std::string& path) { return "'" + path + "' exists and is not a named pipe"; }

}  // namespace

Fifo::Fifo(int fd, const std::string& path) : m_fd(fd), m_path(path) {}

Fifo::~Fifo() {
  // m_fd is reset only when close succeeds. The path is unlinked either way.
  if (m_fd >= 0 && ::close(m_fd) == 0) m_fd = -1;
  (void)::unlink(m_path.c_str());
}

bool Fifo::Close(std::string& error) {
  if (m_fd < 0) return true;
  if (::close(m_fd) != 0) {
    error = ErrnoText(errno);
    return false;
  }
  m_fd = -1;
  return true;
}

bool Fifo::Create(const std::string& path, std::string& error) {
  // Only the owner may read what goes through the pipe.
  if (::mkfifo(path.c_str(), 0600) != 0) {
    error = ErrnoText(errno);
    return false;
  }
  return true;
}

bool Fifo::Delete(const std::string& path, std::string& error) {
  // ENOENT counts as success, so deleting a path twice is harmless.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    error = ErrnoText(errno);
    return false;
  }
  return true;
}

WriteFifo::WriteFifo(int fd, const std::string& path) : Fifo(fd, path) {}

WriteFifo::~WriteFifo() = default;

void WriteFifo::SetTimeLimitsForTesting(int readerWaitMs, int writeRetryBudgetMs) {
  g_readerWaitMs = readerWaitMs;
  g_writeRetryBudgetMs = writeRetryBudgetMs;
}

std::unique_ptr<WriteFifo> WriteFifo::MakeWriteFifo(const std::string& path, bool create, std::string& error) {
  if (create) {
    // Replace a stale pipe, but never remove a regular file (or anything else)
    // that happens to stand at the path.
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
      if (!S_ISFIFO(st.st_mode)) {
        error = NotAFifoText(path);
        return nullptr;
      }
      // A failed unlink only leaves its text in error. mkfifo then fails with EEXIST on the path
      // that is still there and replaces that text.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) error = ErrnoText(errno);
    }
    if (!Create(path, error)) return nullptr;
  } else if (!IsFifo(path)) {
    error = NotAFifoText(path);
    return nullptr;
  }
  // With O_NONBLOCK, a write-only open of a pipe with no reader fails at once with ENXIO instead
  // of blocking.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) return std::make_unique<WriteFifo>(fd, path);
  const int err = errno;
  // No reader yet: the writer is returned unopened, and EnsureOpened opens it on the first Write.
  if (err == ENXIO) return std::make_unique<WriteFifo>(-1, path);
  error = ErrnoText(err);
  // A pipe made by this call is removed again, keeping the open error as the reported reason.
  if (create) {
    std::string ignored;
    (void)Delete(path, ignored);
  }
  return nullptr;
}

void WriteFifo::EnsureOpened() {
  using Clock = std::chrono::steady_clock;
  if (m_fd >= 0) return;
  const int limitMs = g_readerWaitMs.load();
  auto start = Clock::now();
  bool firstNoReader = true;
  int waitedMs = 0;
  while (m_fd < 0) {
    const int fd = ::open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      m_fd = fd;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      std::cout << "FIFO " << m_path << ": now has a reader, waited " << ms << "ms\n" << std::flush;
      return;
    }
    const int err = errno;
    if (err != ENXIO) INFRA_THROW("Can't open FIFO ", m_path, ": ", ErrnoText(err));
    if (firstNoReader) {
      firstNoReader = false;
      // The clock restarts at the first ENXIO, so the "waited" figure counts from when waiting
      // began.
      start = Clock::now();
      std::cout << "FIFO " << m_path << ": no reader, will wait up to " << limitMs / 1000.0 << "s\n" << std::flush;
    }
    thread_sleep_ms(100);
    // Prints once per whole second. For example, going from 900 to 1000 ms moves the second from 0
    // to 1, so "1s" is printed.
    const int before = waitedMs / 1000;
    waitedMs += 100;
    if (waitedMs / 1000 != before) {
      std::cout << "FIFO " << m_path << ": no reader, waiting (" << waitedMs / 1000 << "s)\n" << std::flush;
    }
    // waitedMs counts only sleeps, so the default 10000 ms limit means 100 failed polls.
    if (waitedMs >= limitMs) INFRA_THROW("FIFO ", m_path, " has no reader, giving up");
  }
}

bool WriteFifo::Write(const void* data, uint64_t size, std::string& error) {
  using Clock = std::chrono::system_clock;
  // Must cover EnsureOpened and every write. It restores the mask on return and on throw.
  ScopedSigpipeBlock sigpipeBlocked;
  EnsureOpened();

  const float budgetLimitMs = static_cast<float>(g_writeRetryBudgetMs.load());
  const char* next = static_cast<const char*>(data);
  uint64_t remaining = size;
  while (remaining > 0) {
    // The retry budget is per chunk: these counters restart after every partial write.
    float waitedMs = 0;
    int zeroWrites = 0;
    bool warnedNoReader = false;
    bool warnedOther = false;
    for (;;) {
      const auto t0 = Clock::now();
      const ssize_t n = ::write(m_fd, next, remaining);
      // errno is read immediately, before the clock calls that follow can change it.
      const int err = errno;
      // Measured in whole milliseconds, so a quick write() adds 0.
      const double durationMs = static_cast<double>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
      if (n > 0) {
        m_okTimeMs = static_cast<float>(m_okTimeMs + durationMs);
        m_bytesWritten += static_cast<uint64_t>(n);
        next += n;
        remaining -= static_cast<uint64_t>(n);
        break;
      }
      if (n == 0) {
        // A zero-byte write is retried without sleeping. The fifth one in a row throws.
        if (++zeroWrites > 4) INFRA_THROW("Giving up writing to FIFO ", m_path, " after ", waitedMs / 1000, "s.");
        continue;
      }
      if (err == EPIPE) {
        if (!warnedNoReader) {
          std::cout << "WARNING: write to FIFO " << m_path << " failed (no reader), retrying\n" << std::flush;
          warnedNoReader = true;
        }
        thread_sleep_ms(1);
        waitedMs += 1;
        m_noReaderTimeMs = static_cast<float>(m_noReaderTimeMs + durationMs + 1);
      } else if (err == EAGAIN) {
        thread_sleep_us(10);
        waitedMs += 0.01f;
        m_wouldBlockTimeMs = static_cast<float>(m_wouldBlockTimeMs + durationMs + 0.01);
      } else {
        if (!warnedOther) {
          std::cout << "WARNING: write to FIFO " << m_path << " failed (" << ErrnoText(err) << "), retrying\n"
                    << std::flush;
          warnedOther = true;
        }
        thread_sleep_ms(1);
        waitedMs += 1;
        m_otherErrorTimeMs = static_cast<float>(m_otherErrorTimeMs + durationMs + 1);
      }
      // Holds the text of the latest failure. A later successful write does not clear it.
      error = ErrnoText(err);
      if (waitedMs >= budgetLimitMs) {
        INFRA_THROW("Giving up writing to FIFO ", m_path, " after ", waitedMs / 1000, "s.");
      }
    }
  }
  return true;
}

void WriteFifo::GetWriteStats(std::string& text) const {
  const float total = m_okTimeMs + m_noReaderTimeMs + m_wouldBlockTimeMs + m_otherErrorTimeMs;
  // Without any recorded time there is no meaningful share or rate: report
  // zeros instead of dividing by zero.
  auto share = [total](float t) { return total > 0 ? static_cast<double>(t) * 100 / total : 0.0; };
  // Bytes times 1000 over milliseconds gives bytes per second. For example, 2,000,000 B in 1000 ms
  // gives 2e6 B/s, shown as 2.00 MB/s.
  float rate = total > 0 ? static_cast<float>(m_bytesWritten * 1000) / total : 0.0f;
  const char* unit = "B/s";
  if (rate >= 1e6f) {
    rate /= 1e6f;
    unit = "MB/s";
  } else if (rate >= 1000) {
    rate /= 1000;
    unit = "kB/s";
  }
  // snprintf truncates anything longer than the buffer rather than overrunning it.
  char buf[512];
  std::snprintf(buf, sizeof(buf),
                " write() stats: %llu" "B in %.2fms = %.2f%s (ok=%.1f%%, epipe/no reader=%.1f%%, eagain=%.1f%%, "
                "other=%.1f%%)",
                static_cast<unsigned long long>(m_bytesWritten), static_cast<double>(total),
                static_cast<double>(rate), unit, share(m_okTimeMs), share(m_noReaderTimeMs),
                share(m_wouldBlockTimeMs), share(m_otherErrorTimeMs));
  text = "FIFO " + m_path + buf;
}

}  // namespace infra
