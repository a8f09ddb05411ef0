// dataPipe: an in-memory ring that is a source on one side and a sink on the
// other, so that one thread pushes bytes that another consumes (caller data
// into a compression, decompressed FASTQ out to a caller).
//
// Both sides are opened before the threads start; the producer ends with
// close_writing(), after which the consumer drains what is left and then
// sees eof(). close() on either side stops both: a waiting producer returns
// with what it could not write reported as a failure, a waiting consumer
// returns what it has.
//
// read() delivers the whole request unless the writer has finished; gets()
// returns one line. Writes go in pieces of at most kPipeChunkBytes, each
// waiting for room for the whole piece; reads take what the ring holds, so
// the two sides never wait on each other whatever the capacity. Thread-safe
// for one producer and one consumer; nothing is allocated after
// construction.
#pragma once

#include <cstdint>
#include <vector>

#include "infra/public/mutex.h"
#include "read_compression/src/DataSink.h"
#include "read_compression/src/DataSource.h"

namespace read_compression {

// Largest piece moved into the ring at a time.
constexpr uint64_t kPipeChunkBytes = 512000;
// Largest piece gets() scans at a time.
constexpr uint64_t kPipeLineChunkBytes = 512;

class dataPipe : public dataSource, public dataSink {
 public:
  explicit dataPipe(uint64_t capacity);
  ~dataPipe() override = default;

  // Source side.
  [[nodiscard]] int64_t read(void* dst, uint64_t count) override;
  [[nodiscard]] bool open(const char* path, const char* mode) override;
  [[nodiscard]] bool eof() override;
  [[nodiscard]] int64_t getSourceSize() override { return 0; }
  [[nodiscard]] int64_t tello() override { return -1; }
  [[nodiscard]] int seek(int64_t, int) override { return -1; }
  [[nodiscard]] char* gets(char* line, int size) override;
  [[nodiscard]] bool isGZIPPED() override { return false; }

  // Sink side.
  [[nodiscard]] bool write(const void* data, uint64_t length) override;
  [[nodiscard]] bool open(const char* path) override;
  [[nodiscard]] bool checkExistence(const char*) override { return false; }
  [[nodiscard]] bool flush() override { return true; }

  // Either side: stops the pipe.
  bool close() override;
  // The producer has written everything.
  void close_writing();

  [[nodiscard]] uint64_t capacity() const { return capacity_; }

 private:
  // Copies into / out of the ring at the write / read position, wrapping.
  void putBytes(const uint8_t* src, uint64_t n) REQUIRES(mutex_);
  void takeBytes(uint8_t* dst, uint64_t n) REQUIRES(mutex_);

  const uint64_t capacity_;
  infra::Mutex mutex_;
  infra::CondVar dataAvailable_;
  infra::CondVar spaceAvailable_;
  std::vector<uint8_t> ring_ GUARDED_BY(mutex_);
  uint64_t readPos_ GUARDED_BY(mutex_) = 0;
  uint64_t writePos_ GUARDED_BY(mutex_) = 0;
  uint64_t fill_ GUARDED_BY(mutex_) = 0;
  bool writerFinished_ GUARDED_BY(mutex_) = false;
  bool pipeClosed_ GUARDED_BY(mutex_) = true;
};

}  // namespace read_compression
