// dataSink: the byte sink every output of the library is written through
// (compressed files, decompressed FASTQ, the block index side file), and its
// concrete kinds.
//
// A sink is opened once, written, closed once (idempotent) and destroyed by
// its owner. Sinks are not synchronised; `mutex` exists for writers that
// must keep a sequence of writes together (a block writer holds it for a
// whole block). Only dataPipe is safe to use from two threads.
//
// File and standard-output sinks apply a window: the first `skipCount`
// bytes ever written are dropped, and nothing beyond `writeLimit` bytes
// (0: no limit) is written. The written count covers what went out.
//
// Failures: write, flush and close return false and keep the reason in
// errorMessage(). The standard-output sink ends the process quietly with
// status 0 when its reader has gone away (EPIPE), as a pager closing is no
// failure of the job; every other failed write is reported.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "infra/public/mutex.h"

namespace read_compression {

class dataSink {
 public:
  dataSink() = default;
  virtual ~dataSink() = default;
  dataSink(const dataSink&) = delete;
  dataSink& operator=(const dataSink&) = delete;

  [[nodiscard]] virtual bool write(const void* data, uint64_t length) = 0;
  [[nodiscard]] virtual bool checkExistence(const char* path) = 0;
  [[nodiscard]] virtual bool flush() = 0;
  [[nodiscard]] virtual bool open(const char* path) = 0;
  virtual bool close() = 0;

  [[nodiscard]] const std::string& errorMessage() const { return error_; }

  uint64_t bytesWritten = 0;
  uint64_t writeLimit = 0;
  uint64_t skipCount = 0;
  uint64_t bytesSkipped = 0;
  std::string path;
  infra::Mutex mutex;
  bool closed = true;

 protected:
  // Cuts [data, data + length) to the window and counts what it drops.
  void applyWindow(const uint8_t*& data, uint64_t& length);
  // Writes all bytes to `stream`; false when fewer went out.
  [[nodiscard]] bool writeStream(FILE* stream, const void* data, uint64_t length);
  [[nodiscard]] bool fail(std::string message);
  std::string error_;
};

// Buffered stdio file opened "wb".
class dataSinkFile : public dataSink {
 public:
  ~dataSinkFile() override;
  [[nodiscard]] bool write(const void* data, uint64_t length) override;
  [[nodiscard]] bool checkExistence(const char* path) override;
  [[nodiscard]] bool flush() override;
  [[nodiscard]] bool open(const char* path) override;
  bool close() override;

 private:
  FILE* file_ = nullptr;
};

// Standard output (or another stream given for tests).
class dataSinkStdout : public dataSink {
 public:
  explicit dataSinkStdout(FILE* stream = stdout) : stream_(stream) {}
  [[nodiscard]] bool write(const void* data, uint64_t length) override;
  [[nodiscard]] bool checkExistence(const char*) override { return false; }
  [[nodiscard]] bool flush() override;
  [[nodiscard]] bool open(const char* path) override;
  bool close() override;

 private:
  FILE* stream_;
};

// Counts bytes and stores nothing.
class dataSinkMD5 : public dataSink {
 public:
  [[nodiscard]] bool write(const void*, uint64_t length) override {
    bytesWritten += length;
    return true;
  }
  [[nodiscard]] bool checkExistence(const char*) override { return false; }
  [[nodiscard]] bool flush() override { return true; }
  [[nodiscard]] bool open(const char* path) override;
  bool close() override;
};

}  // namespace read_compression
