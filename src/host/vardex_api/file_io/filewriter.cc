#include "vardex_api/file_io/filewriter.h"

#include <atomic>
#include <cstdio>
#include <deque>
#include <string>
#include <utility>

#include "infra/public/mutex.h"
#include "infra/util/vardex_exception.h"
#include "vardex_api/generic_queue.h"

struct filewriter_request {
  uint8_t* buffer = nullptr;
  uint64_t bufSize = 0;
};

struct filewriter_file : std::enable_shared_from_this<filewriter_file> {
  filewriter_file(std::string p, std::function<void(uint8_t*)> r)
      : path(std::move(p)),
        release(std::move(r)),
        queue(std::make_unique<GenericQueue<filewriter_request>>(8, [discard = release](filewriter_request req) {
          if (req.buffer != nullptr) discard(req.buffer);
        })) {}

  const std::string path;
  std::function<void(uint8_t*)> release;
  FILE* fptr = nullptr;
  // Destroyed (which joins its consumer thread) by the clean-up of finished
  // files.
  std::unique_ptr<GenericQueue<filewriter_request>> queue;
  // Outlive the clean-up of finished files: the caller's handle keeps them.
  infra::Mutex closeMutex;
  infra::CondVar closedCond;
  bool closed GUARDED_BY(closeMutex) = false;
};

namespace {

struct WriterState {
  infra::Mutex num_active_filewriters_mutex;
  infra::CondVar no_active_filewriters_cv;
  int64_t num_active_filewriters GUARDED_BY(num_active_filewriters_mutex) = 0;
  infra::Mutex finished_files_mutex;
  std::deque<filewriter_handle> finished_files GUARDED_BY(finished_files_mutex);
  std::atomic<size_t> finishedCount{0};  // lets callers skip the lock when empty
};

// Never destroyed: writer threads may still touch it while the process ends.
WriterState& State() {
  static WriterState* state = new WriterState;
  return *state;
}

void flush_finished_files() {
  WriterState& s = State();
  infra::MutexLock lock(s.finished_files_mutex);
  for (const filewriter_handle& f : s.finished_files) {
    // The thread has closed the file; it only still needs the active-count
    // mutex and the watchdog, never finished_files_mutex.
    f->queue.reset();
    f->release = nullptr;
  }
  s.finished_files.clear();
  s.finishedCount.store(0, std::memory_order_release);
}

void FlushFinishedIfAny() {
  if (State().finishedCount.load(std::memory_order_acquire) != 0) flush_finished_files();
}

void WriteStep(filewriter_file* info, const filewriter_request& request, bool last) {
  if (request.buffer != nullptr) {
    const size_t written = std::fwrite(request.buffer, 1, request.bufSize, info->fptr);
    VARDEX_ASSERT(written == request.bufSize);
    info->release(request.buffer);
  }
  if (!last) return;
  const int err = std::fclose(info->fptr);
  info->fptr = nullptr;
  VARDEX_ASSERT(err == 0);
  WriterState& s = State();
  {
    // The list's reference keeps the record (and this thread's queue) alive
    // until a clean-up has joined this thread, whatever the caller does with
    // its handle once it sees the file closed.
    infra::MutexLock lock(s.finished_files_mutex);
    s.finished_files.push_back(info->shared_from_this());
    s.finishedCount.store(s.finished_files.size(), std::memory_order_release);
  }
  {
    infra::MutexLock lock(info->closeMutex);
    info->closed = true;
    info->closedCond.NotifyAll();
  }
  infra::MutexLock lock(s.num_active_filewriters_mutex);
  --s.num_active_filewriters;
  VARDEX_ASSERT(s.num_active_filewriters >= 0);
  if (s.num_active_filewriters == 0) s.no_active_filewriters_cv.NotifyAll();
}

}  // namespace

filewriter_handle filewriter_writefile(const char* path, std::function<void(uint8_t*)> release) {
  WriterState& s = State();
  FlushFinishedIfAny();
  auto info = std::make_shared<filewriter_file>(path, std::move(release));
  info->fptr = std::fopen(path, "w");
  // Checked before the file counts as active, so a failed open never leaves
  // filewriter_final_cleanup waiting for a file that will not close.
  VARDEX_ASSERT(info->fptr);
  {
    infra::MutexLock lock(s.num_active_filewriters_mutex);
    VARDEX_ASSERT(s.num_active_filewriters >= 0);
    ++s.num_active_filewriters;
  }
  filewriter_file* raw = info.get();
  info->queue->set_output_function([raw](filewriter_request req, bool last) { WriteStep(raw, req, last); }, true);
  return info;
}

void filewriter_write(const filewriter_handle& file, uint8_t* buffer, uint64_t n) {
  FlushFinishedIfAny();
  file->queue->push(filewriter_request{buffer, n}, false);
}

void filewriter_done(const filewriter_handle& file) {
  FlushFinishedIfAny();
  file->queue->push(filewriter_request{}, true);
}

void filewriter_block_until_writes_complete(const filewriter_handle& file) {
  infra::MutexLock lock(file->closeMutex);
  file->closedCond.Wait(file->closeMutex, [&]() REQUIRES(file->closeMutex) { return file->closed; });
}

void filewriter_final_cleanup() {
  WriterState& s = State();
  {
    infra::MutexLock lock(s.num_active_filewriters_mutex);
    s.no_active_filewriters_cv.Wait(s.num_active_filewriters_mutex,
                                    [&]() REQUIRES(s.num_active_filewriters_mutex) {
                                      return s.num_active_filewriters <= 0;
                                    });
  }
  FlushFinishedIfAny();
}
