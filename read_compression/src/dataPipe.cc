/*
 * Implements the pipe's ring: a fixed vector of capacity_ bytes with a read position, a write
 * position and a fill count, all changed only under mutex_. Writers wait on spaceAvailable_ until
 * a whole piece fits. Readers wait on dataAvailable_ until any byte is held or the writer has
 * finished. Each side notifies the other after every piece it moves. The sink-side open() arms the
 * pipe, close_writing() lets the reader drain to end of file, and close() wakes both sides for
 * good.
 */
#include "read_compression/src/dataPipe.h"

#include <algorithm>
#include <cstring>

namespace read_compression {

// A zero capacity becomes 1, so the modulo in putBytes and takeBytes never divides by zero and a
// writer still moves one byte per piece.
dataPipe::dataPipe(uint64_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {
  infra::MutexLock lock(mutex_);
  ring_.assign(capacity_, 0);
}

// Only records the path and reopens the reading side; pipeClosed_ starts true and is cleared only
// by the sink-side open, which write() needs before it accepts any byte.
bool dataPipe::open(const char* p, const char*) {
  infra::MutexLock lock(mutex_);
  dataSource::path = p != nullptr ? p : "";
  dataSource::closed = false;
  return true;
}

// Clears every closed flag so the pipe can be used again after close(); positions and fill are
// left as they were.
bool dataPipe::open(const char* p) {
  infra::MutexLock lock(mutex_);
  dataSink::path = p != nullptr ? p : "";
  dataSource::closed = false;
  dataSink::closed = false;
  pipeClosed_ = false;
  writerFinished_ = false;
  return true;
}

// Copies in at most two parts: up to the ring's end, then the rest from its start. With capacity
// 10, writePos_ 8 and n 5, two bytes go to 8..9, three to 0..2, and writePos_ becomes 3. n must
// fit the free space.
void dataPipe::putBytes(const uint8_t* src, uint64_t n) {
  const uint64_t first = std::min(n, capacity_ - writePos_);
  std::memcpy(ring_.data() + writePos_, src, first);
  std::memcpy(ring_.data(), src + first, n - first);
  writePos_ = (writePos_ + n) % capacity_;
  fill_ += n;
}

// Mirror of putBytes on the read side; n must not exceed fill_.
void dataPipe::takeBytes(uint8_t* dst, uint64_t n) {
  const uint64_t first = std::min(n, capacity_ - readPos_);
  std::memcpy(dst, ring_.data() + readPos_, first);
  std::memcpy(dst + first, ring_.data(), n - first);
  readPos_ = (readPos_ + n) % capacity_;
  fill_ -= n;
}

bool dataPipe::write(const void* data, uint64_t length) {
  const auto* src = static_cast<const uint8_t*>(data);
  uint64_t done = 0;
  {
    infra::MutexLock lock(mutex_);
    while (done < length && !pipeClosed_ && !writerFinished_) {
      // Capping pieces by capacity_ means a wait for room can always end once the reader drains
      // the ring: with capacity 1000 and length 2000 the bytes go in two pieces of 1000.
      const uint64_t piece = std::min({length - done, kPipeChunkBytes, capacity_});
      spaceAvailable_.Wait(mutex_, [&]() REQUIRES(mutex_) {
        return pipeClosed_ || capacity_ - fill_ >= piece;
      });
      // close() during the wait ends the loop; done stays below length and the call fails.
      if (pipeClosed_) break;
      putBytes(src + done, piece);
      done += piece;
      dataAvailable_.NotifyAll();
    }
  }
  dataSink::bytesWritten += length;
  if (done < length) return fail("write error: pipe closed\n");
  return true;
}

int64_t dataPipe::read(void* dst, uint64_t count) {
  auto* out = static_cast<uint8_t*>(dst);
  uint64_t done = 0;
  infra::MutexLock lock(mutex_);
  while (done < count) {
    // Takes whatever is held on each turn and loops, so a request larger than the ring still
    // completes piece by piece.
    dataAvailable_.Wait(mutex_, [&]() REQUIRES(mutex_) { return fill_ > 0 || writerFinished_; });
    if (fill_ == 0) break;  // writer finished and the ring is empty
    const uint64_t piece = std::min({count - done, fill_, kPipeChunkBytes});
    takeBytes(out + done, piece);
    done += piece;
    spaceAvailable_.NotifyAll();
  }
  dataSource::bytesDelivered += done;
  return static_cast<int64_t>(done);
}

char* dataPipe::gets(char* line, int size) {
  if (line == nullptr || size <= 0) return nullptr;
  const uint64_t want = static_cast<uint64_t>(size) - 1;
  uint64_t got = 0;
  infra::MutexLock lock(mutex_);
  while (got < want) {
    dataAvailable_.Wait(mutex_, [&]() REQUIRES(mutex_) { return fill_ > 0 || writerFinished_; });
    if (fill_ == 0) break;
    // Scan the held bytes for a newline, at most kPipeLineChunkBytes at a time.
    const uint64_t scan = std::min({want - got, fill_, kPipeLineChunkBytes});
    uint64_t take = scan;
    bool newline = false;
    for (uint64_t i = 0; i < scan; ++i) {
      // Held bytes may wrap past the ring's end, so the scan indexes through the modulo.
      if (ring_[(readPos_ + i) % capacity_] == '\n') {
        take = i + 1;
        newline = true;
        break;
      }
    }
    takeBytes(reinterpret_cast<uint8_t*>(line) + got, take);
    got += take;
    spaceAvailable_.NotifyAll();
    if (newline) break;
  }
  // got never exceeds size - 1, so the terminator always fits.
  line[got] = '\0';
  dataSource::bytesDelivered += got;
  // An empty result means end of file, except with size 1, where there was no room to read and the
  // empty string is returned.
  if (got == 0 && size != 1) return nullptr;
  return line;
}

bool dataPipe::eof() {
  infra::MutexLock lock(mutex_);
  return writerFinished_ && fill_ == 0;
}

void dataPipe::close_writing() {
  infra::MutexLock lock(mutex_);
  writerFinished_ = true;
  dataSink::closed = true;
  dataAvailable_.NotifyAll();
}

// A repeated close returns at once; otherwise both condition variables are woken so a blocked
// writer sees pipeClosed_ and a blocked reader sees writerFinished_.
bool dataPipe::close() {
  infra::MutexLock lock(mutex_);
  if (pipeClosed_ && writerFinished_) return true;
  writerFinished_ = true;
  pipeClosed_ = true;
  dataSource::closed = true;
  dataSink::closed = true;
  dataAvailable_.NotifyAll();
  spaceAvailable_.NotifyAll();
  return true;
}

}  // namespace read_compression
