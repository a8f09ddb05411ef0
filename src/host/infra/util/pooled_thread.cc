#include "infra/util/pooled_thread.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "infra/public/mutex.h"

namespace infra {
namespace {

size_t PageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// Free stacks, each a mapping of one guard page followed by
// kPooledStackSize bytes. Never destroyed: threads may still end while the
// process exits.
class StackPool {
 public:
  void* Take() {
    {
      MutexLock lock(m_mutex);
      if (!m_free.empty()) {
        void* stack = m_free.back();
        m_free.pop_back();
        return stack;
      }
    }
    const size_t guard = PageSize();
    void* map = mmap(nullptr, guard + kPooledStackSize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "cannot map a thread stack");
    if (mprotect(map, guard, PROT_NONE) != 0) {
      const int err = errno;
      munmap(map, guard + kPooledStackSize);
      throw std::system_error(err, std::generic_category(), "cannot protect a thread stack's guard page");
    }
    return map;
  }

  // The thread that ran on stack has been joined.
  void Give(void* stack) {
    {
      MutexLock lock(m_mutex);
      if (m_free.size() < kPooledStacksKept) {
        m_free.push_back(stack);
        return;
      }
    }
    munmap(stack, PageSize() + kPooledStackSize);
  }

  size_t Kept() {
    MutexLock lock(m_mutex);
    return m_free.size();
  }

 private:
  Mutex m_mutex;
  std::vector<void*> m_free GUARDED_BY(m_mutex);
};

StackPool& Pool() {
  static StackPool* pool = new StackPool;
  return *pool;
}

// noexcept: an exception escaping the thread's function ends the process here.
void* ThreadMain(void* arg) noexcept {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

}  // namespace

PooledThread::PooledThread(std::function<void()> fn) {
  void* stack = Pool().Take();
  auto body = std::make_unique<std::function<void()>>(std::move(fn));
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    rc = pthread_attr_setstack(&attr, static_cast<char*>(stack) + PageSize(), kPooledStackSize);
    if (rc == 0) rc = pthread_create(&m_thread, &attr, ThreadMain, body.get());
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    Pool().Give(stack);
    throw std::system_error(rc, std::generic_category(), "cannot start a thread");
  }
  body.release();  // the thread's now
  m_stack = stack;
}

PooledThread::~PooledThread() { join(); }

PooledThread::PooledThread(PooledThread&& other) noexcept
    : m_thread(other.m_thread), m_stack(std::exchange(other.m_stack, nullptr)) {}

PooledThread& PooledThread::operator=(PooledThread&& other) noexcept {
  if (this != &other) {
    join();
    m_thread = other.m_thread;
    m_stack = std::exchange(other.m_stack, nullptr);
  }
  return *this;
}

void PooledThread::join() {
  if (m_stack == nullptr) return;
  // The thread has left its stack for good once the join returns: the
  // kernel clears the thread id the join waits on only after the thread's
  // last instruction.
  pthread_join(m_thread, nullptr);
  Pool().Give(std::exchange(m_stack, nullptr));
}

size_t PooledThread::stacks_kept() { return Pool().Kept(); }

}  // namespace infra
