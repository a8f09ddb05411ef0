// FileScanner: the interface of a file engine. An engine opens one file for
// reading or writing; when reading it hands out the file's contents as a
// sequence of filled buffers in file order, which the caller owns until it
// gives them back (ReplaceBuffer, or the pool they came from).
//
// Implementations: AsyncIo (POSIX asynchronous I/O, async_io.h) and IoFile
// (the output-file writer, io_file.h). Which operations are valid in which
// state is documented by each implementation; this header only fixes the
// shape of the interface.
#pragma once

#include <cstdint>
#include <string>

using u8 = unsigned char;

class FileScanner {
 public:
  enum Mode { READ = 0, WRITE = 1 };

  virtual ~FileScanner() = default;

  // Opens path and returns the descriptor.
  virtual int OpenFile(std::string path, Mode mode) = 0;
  virtual void CloseFile() = 0;
  // Next buffer in file order and its byte count (0 at the end); last is set
  // on the final buffer. readerId is accepted for interface compatibility.
  [[nodiscard]] virtual int64_t Read(u8** buf, bool& last, int readerId) = 0;
  // Takes back a buffer that Read handed out.
  virtual void ReplaceBuffer(u8* buf) = 0;
  virtual void Run() {}
  // Asks the engine's thread(s) to stop; callable from any thread.
  virtual void Exit() = 0;
  virtual void Resume() = 0;
  // The next Read reports the last buffer.
  virtual void SetLastRead() = 0;
};
