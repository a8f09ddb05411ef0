/*
 * Write, flush and close for the file, standard-output and byte-counting sinks. The file and
 * standard-output writes first cut the data to the skip/limit window, then write through stdio and
 * count what went out; failures keep their text through fail. The counting sink adds lengths
 * without storing any data.
 */
#include "read_compression/src/DataSink.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

namespace read_compression {
namespace {

// Exit status when the reader of standard output has gone away.
constexpr int kBrokenPipeExitStatus = 0;

// Disk-full errors get a fixed text; any other errno goes through strerror.
std::string writeErrorText(int err) {
  if (err == ENOSPC) return "write error: no space left on device\n";
  return std::string("write error: ") + std::strerror(err) + "\n";
}

}  // namespace

// Example: skipCount 10, bytesSkipped 4 and length 20 give toSkip 6, so data moves 6 bytes on and
// length becomes 14. With writeLimit 100 and bytesWritten 95, length is then cut to 5.
// bytesWritten counts only bytes that pass the window.
void dataSink::applyWindow(const uint8_t*& data, uint64_t& length) {
  if (bytesSkipped < skipCount) {
    const uint64_t toSkip = skipCount - bytesSkipped;
    if (length <= toSkip) {
      bytesSkipped += length;
      length = 0;
      return;
    }
    bytesSkipped = skipCount;
    data += toSkip;
    length -= toSkip;
  }
  if (writeLimit != 0) {
    if (bytesWritten >= writeLimit) {
      length = 0;
      return;
    }
    if (length > writeLimit - bytesWritten) length = writeLimit - bytesWritten;
  }
}

bool dataSink::writeStream(FILE* stream, const void* data, uint64_t length) {
  if (length == 0) return true;
  // errno is cleared so callers can tell whether fwrite set it; bytesWritten also counts a partial
  // write.
  errno = 0;
  const size_t n = std::fwrite(data, 1, length, stream);
  bytesWritten += n;
  return n == length;
}

bool dataSink::fail(std::string message) {
  error_ = std::move(message);
  return false;
}

// ---- dataSinkFile ----

dataSinkFile::~dataSinkFile() { (void)dataSinkFile::close(); }

bool dataSinkFile::open(const char* p) {
  path = p != nullptr ? p : "";
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) return fail("Error opening " + path + "\n");
  closed = false;
  return true;
}

bool dataSinkFile::write(const void* data, uint64_t length) {
  if (file_ == nullptr) return fail("write error: sink not open\n");
  const auto* bytes = static_cast<const uint8_t*>(data);
  applyWindow(bytes, length);
  // Falls back to EIO when the failed write left errno at 0.
  if (!writeStream(file_, bytes, length)) return fail(writeErrorText(errno != 0 ? errno : EIO));
  return true;
}

bool dataSinkFile::checkExistence(const char* p) { return p != nullptr && access(p, F_OK) == 0; }

bool dataSinkFile::flush() {
  if (closed || file_ == nullptr) return true;
  if (std::fflush(file_) != 0) return fail(writeErrorText(errno));
  return true;
}

// file_ is cleared before the result is reported, so a second close returns true.
bool dataSinkFile::close() {
  if (file_ == nullptr) return true;
  errno = 0;
  const bool ok = std::fclose(file_) == 0;
  file_ = nullptr;
  closed = true;
  return ok ? true : fail(writeErrorText(errno != 0 ? errno : EIO));
}

// ---- dataSinkStdout ----

bool dataSinkStdout::open(const char* p) {
  path = p != nullptr ? p : "";
  closed = false;
  return true;
}

bool dataSinkStdout::write(const void* data, uint64_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  applyWindow(bytes, length);
  if (writeStream(stream_, bytes, length)) return true;
  const int err = errno != 0 ? errno : EIO;
  // A gone reader ends the process with the broken-pipe status instead of reporting an error.
  if (err == EPIPE) {
    // The reader (a pager, `head`) has gone: end quietly.
    std::fflush(stream_);
    std::exit(kBrokenPipeExitStatus);
  }
  return fail(writeErrorText(err));
}

bool dataSinkStdout::flush() {
  if (closed) return true;
  errno = 0;
  if (std::fflush(stream_) == 0) return true;
  const int err = errno != 0 ? errno : EIO;
  if (err == EPIPE) std::exit(kBrokenPipeExitStatus);
  return fail(writeErrorText(err));
}

bool dataSinkStdout::close() {
  if (closed) return true;
  // closed is set even when the flush fails, so a later close does not retry.
  const bool ok = flush();
  closed = true;
  return ok;
}

// ---- dataSinkMD5 ----

bool dataSinkMD5::open(const char* p) {
  path = p != nullptr ? p : "";
  closed = false;
  return true;
}

bool dataSinkMD5::close() {
  if (closed) return true;
  std::printf("Total bytes Written: %" PRIu64 " \n", bytesWritten);
  closed = true;
  return true;
}

}  // namespace read_compression
