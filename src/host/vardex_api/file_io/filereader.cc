/*
 * Starts one thread per byte-range read, which fills a caller's BufferQueue, and keeps the thread
 * handles in two process-wide lists under one mutex. A started reader sits on the active list
 * until, at its end, it moves its own node to the finished list and signals threadFinished. The
 * next filereader_readfile joins the finished threads, while filereader_join_all first waits until
 * the active list is empty and then joins them all.
 */
#include "vardex_api/file_io/filereader.h"

#include <cerrno>
#include <cstdio>
#include <list>
#include <string>
#include <thread>

#include "infra/public/mutex.h"
#include "infra/util/vardex_exception.h"
#include "vardex_api/buffer_queue.h"
#include "infra/util/thread_utils.h"

namespace {

struct ReaderLists {
  infra::Mutex lists_mutex;
  std::list<std::thread> fr_active_threads GUARDED_BY(lists_mutex);
  std::list<std::thread> fr_finished_threads GUARDED_BY(lists_mutex);
  // Signalled each time a reader moves itself to the finished list; filereader_join_all waits on
  // it.
  infra::CondVar threadFinished;
};

// Never destroyed: a joinable std::thread destroyed at exit would end the
// process, and a reader may still be blocked on its queue then.
ReaderLists& Lists() {
  static ReaderLists* lists = new ReaderLists;
  return *lists;
}

void filereader_thread_function(const std::string& path, uint64_t start, uint64_t end, BufferQueue* queue,
                                std::list<std::thread>::iterator node) {
  infra::set_thread_name("rf-read");
  FILE* fptr = std::fopen(path.c_str(), "r");
  VARDEX_ASSERT(fptr, "Failed to open file for reading: '", path, "'");
  if (start != 0) {
    const int err = fseeko(fptr, static_cast<off_t>(start), SEEK_SET);
    VARDEX_ASSERT(err == 0, "Failed to seek to byte ", start, " on file: '", path, "'");
  }
  // An end of 0 or equal to start makes this 0, which switches off the range check so the loop
  // runs to end of file.
  const uint64_t totalBytesToRead = end != 0 ? end - start : 0;
  uint64_t totalBytesRead = 0;
  for (;;) {
    uint8_t* begin = nullptr;
    uint8_t* bufEnd = nullptr;
    // Blocks here until the consumer hands back an empty buffer, which caps how far the reader
    // runs ahead.
    queue->ProducerGetEmptyBuffer(&begin, &bufEnd);
    const uint64_t capacity = static_cast<uint64_t>(bufEnd - begin);
    const uint64_t bytes_read = std::fread(begin, 1, capacity, fptr);
    // A short read is allowed only at end of file; ferror tells a read error apart from EOF.
    if (bytes_read < capacity) {
      const int code = std::ferror(fptr);
      VARDEX_ASSERT(code == 0, "Read only ", bytes_read, " bytes out of ", capacity,
                    ", yet not end-of-file on file '", path, "'");
    }
    const bool eof = std::feof(fptr) != 0;
    // Example: start 0, end 10, buffers of 8. The first read puts 8 bytes. The second read returns
    // 8 more, and 8 + 8 >= 10, so only 2 bytes are put, marked last.
    if (totalBytesToRead != 0 && totalBytesRead + bytes_read >= totalBytesToRead) {
      VARDEX_ASSERT((totalBytesRead + bytes_read - totalBytesToRead) < bytes_read, "Internal error: file '", path,
                    "' read past EOF by > buffersize?");
      queue->ProducerPutFilledBuffer(begin, begin + (totalBytesToRead - totalBytesRead), true, 0);
      break;
    }
    // At end of file the buffer is marked last even when it is empty, so an empty file or tail
    // still yields exactly one last buffer.
    queue->ProducerPutFilledBuffer(begin, begin + bytes_read, eof, 0);
    totalBytesRead += bytes_read;
    if (eof) break;
  }
  const int err = std::fclose(fptr);
  VARDEX_ASSERT(err == 0, "Failed to close file '", path, "'");

  ReaderLists& lists = Lists();
  // This blocks while filereader_readfile still holds the mutex, which is why node already holds
  // this thread's handle when it is spliced.
  infra::MutexLock lock(lists.lists_mutex);
  // Moves this thread's own handle onto the finished list in one step.
  lists.fr_finished_threads.splice(lists.fr_finished_threads.end(), lists.fr_active_threads, node);
  lists.threadFinished.NotifyAll();
}

}  // namespace

void filereader_readfile(const char* path, uint64_t start, uint64_t end, BufferQueue* queue) {
  // A reversed range would otherwise wrap into "read everything".
  VARDEX_ASSERT(end == 0 || end >= start, "Invalid byte range ", start, "-", end, " for file '", path, "'");
  ReaderLists& lists = Lists();
  infra::MutexLock lock(lists.lists_mutex);
  // Joining finished threads here keeps the finished list from growing across many reads.
  for (std::thread& t : lists.fr_finished_threads) t.join();
  lists.fr_finished_threads.clear();
  // The std::list node's iterator stays valid through later inserts and splices, so the thread can
  // use it to find its own handle.
  lists.fr_active_threads.emplace_front();
  auto node = lists.fr_active_threads.begin();
  // The thread cannot move its node before its handle is stored: it needs
  // lists_mutex for that, which we hold.
  *node = std::thread(filereader_thread_function, std::string(path), start, end, queue, node);
}

void filereader_join_all() {
  ReaderLists& lists = Lists();
  infra::MutexLock lock(lists.lists_mutex);
  // Once the active list is empty, every reader's handle is on the finished list and ready to
  // join.
  lists.threadFinished.Wait(lists.lists_mutex,
                            [&]() REQUIRES(lists.lists_mutex) { return lists.fr_active_threads.empty(); });
  for (std::thread& t : lists.fr_finished_threads) t.join();
  lists.fr_finished_threads.clear();
}
