// dataSource: the byte source every input of the library is read through
// (FASTQ text, gzip FASTQ, compressed files, caller data through a dataPipe),
// and its concrete kinds.
//
// A source is made closed by its owner, opened once, read, closed once
// (close is idempotent) and destroyed by its owner. Sources are not
// synchronised; `mutex` exists for users that must keep a sequence of reads
// together (a block reader holds it for a whole block). Only dataPipe is
// safe to use from two threads.
//
// A read limit (0: none) makes eof() true once that many bytes have been
// delivered; reads themselves are not cut, so the block that crosses the
// limit is still read whole.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "infra/public/mutex.h"

namespace read_compression {

// Mode used when open() is given none.
constexpr const char* kDefaultReadMode = "rb";
// zlib's internal buffer for gzip sources.
constexpr unsigned kGzSourceBufferBytes = 1048576;

class dataSource {
 public:
  dataSource() = default;
  virtual ~dataSource() = default;
  dataSource(const dataSource&) = delete;
  dataSource& operator=(const dataSource&) = delete;

  // Bytes delivered, or -1 on a read error.
  [[nodiscard]] virtual int64_t read(void* dst, uint64_t count) = 0;
  [[nodiscard]] virtual bool open(const char* path, const char* mode = nullptr) = 0;
  virtual bool close() = 0;
  [[nodiscard]] virtual bool eof() = 0;
  [[nodiscard]] virtual int64_t getSourceSize() = 0;
  [[nodiscard]] virtual int64_t tello() = 0;
  [[nodiscard]] virtual int seek(int64_t offset, int whence) = 0;
  // fgets semantics: the line with its newline, NUL-terminated, or null.
  [[nodiscard]] virtual char* gets(char* line, int size) = 0;
  [[nodiscard]] virtual bool isGZIPPED() = 0;
  // Message and code of the last failure (code < 0: a real error), or null.
  [[nodiscard]] virtual const char* error(int* code) {
    *code = 0;
    return nullptr;
  }

  uint64_t bytesDelivered = 0;
  uint64_t readLimit = 0;
  std::string path;
  infra::Mutex mutex;
  bool closed = true;

 protected:
  [[nodiscard]] bool limitReached() const { return readLimit != 0 && bytesDelivered >= readLimit; }
};

// Buffered stdio file.
class dataSourceFile : public dataSource {
 public:
  ~dataSourceFile() override { dataSourceFile::close(); }
  [[nodiscard]] int64_t read(void* dst, uint64_t count) override;
  [[nodiscard]] bool open(const char* path, const char* mode = nullptr) override;
  bool close() override;
  [[nodiscard]] bool eof() override;
  [[nodiscard]] int64_t getSourceSize() override;
  [[nodiscard]] int64_t tello() override;
  [[nodiscard]] int seek(int64_t offset, int whence) override;
  [[nodiscard]] char* gets(char* line, int size) override;
  [[nodiscard]] bool isGZIPPED() override;
  [[nodiscard]] const char* error(int* code) override;

 protected:
  FILE* file_ = nullptr;
};

// zlib gz file; plain files are read through unchanged.
class dataSourceFileGZ : public dataSource {
 public:
  ~dataSourceFileGZ() override { dataSourceFileGZ::close(); }
  [[nodiscard]] int64_t read(void* dst, uint64_t count) override;
  [[nodiscard]] bool open(const char* path, const char* mode = nullptr) override;
  bool close() override;
  [[nodiscard]] bool eof() override;
  [[nodiscard]] int64_t getSourceSize() override;
  [[nodiscard]] int64_t tello() override;
  [[nodiscard]] int seek(int64_t offset, int whence) override;
  [[nodiscard]] char* gets(char* line, int size) override;
  [[nodiscard]] bool isGZIPPED() override;
  [[nodiscard]] const char* error(int* code) override;

 protected:
  gzFile gz_ = nullptr;
};

// Standard input, plain.
class dataSourceSTDIN : public dataSource {
 public:
  ~dataSourceSTDIN() override = default;
  [[nodiscard]] int64_t read(void* dst, uint64_t count) override;
  [[nodiscard]] bool open(const char* path, const char* mode = nullptr) override;
  bool close() override;
  [[nodiscard]] bool eof() override;
  [[nodiscard]] int64_t getSourceSize() override { return 0; }
  [[nodiscard]] int64_t tello() override { return 0; }
  [[nodiscard]] int seek(int64_t, int) override { return -1; }
  [[nodiscard]] char* gets(char*, int) override { return nullptr; }
  [[nodiscard]] bool isGZIPPED() override { return false; }
};

// A descriptor (standard input by default) read through zlib. The
// descriptor belongs to the source from open() on.
class dataSourceFileGZ_stdin : public dataSourceFileGZ {
 public:
  explicit dataSourceFileGZ_stdin(int fd = 0) : fd_(fd) {}
  [[nodiscard]] bool open(const char* path, const char* mode = nullptr) override;
  [[nodiscard]] bool isGZIPPED() override { return false; }

 private:
  int fd_;
};

// One part of a multi-part container file (magic 0x1D3C, part count, part
// sizes, then the parts back to back). decodeMultiPartHeader must succeed
// before seekPart; positions, sizes and eof() then refer to the current part.
class dataSourceMultiFile : public dataSourceFile {
 public:
  // Part count, or -1 when the header is not one (wrong magic, too many
  // parts, truncated, or parts that run past the end of the file).
  [[nodiscard]] int decodeMultiPartHeader();
  // False (nothing changes) for a part number outside the container.
  [[nodiscard]] bool seekPart(int part);
  [[nodiscard]] int64_t read(void* dst, uint64_t count) override;
  [[nodiscard]] bool eof() override;
  [[nodiscard]] int64_t getSourceSize() override;
  [[nodiscard]] int64_t tello() override;
  [[nodiscard]] int seek(int64_t offset, int whence) override;
  [[nodiscard]] char* gets(char*, int) override { return nullptr; }
  [[nodiscard]] bool isGZIPPED() override { return false; }
  [[nodiscard]] int64_t getTotalSourceSize();
  void printHeaderInfo() const;
  void peekMagic();

  [[nodiscard]] int nbParts() const { return nbParts_; }
  [[nodiscard]] const std::vector<uint64_t>& partSizes() const { return partSizes_; }
  [[nodiscard]] const std::vector<uint64_t>& partStarts() const { return partStarts_; }

 private:
  [[nodiscard]] int64_t absolutePosition() const;
  int nbParts_ = 0;
  std::vector<uint64_t> partSizes_;
  std::vector<uint64_t> partStarts_;
  int currentPart_ = -1;
};

}  // namespace read_compression
