// Dispatch of the file operations by host type, and the local and named-pipe
// backends.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>

#include <boost/filesystem.hpp>

#include "infra/linux/infra_fifo.h"
#include "infra/storage/file_utils.h"
#include "infra/storage/internal/location.h"
#include "infra/util/cmd_line_utils.h"
#include "infra/util/vardex_exception.h"

namespace infra {

namespace storage_internal {

// Both helpers flush after every text, so a message is written out at once rather than left in the
// stream buffer when the process goes on to fail or exit.
void PrintOut(const std::string& text) { std::cout << text << std::flush; }
void PrintErr(const std::string& text) { std::cerr << text << std::flush; }
std::string ErrnoText(int err) { return std::strerror(err); }

// The location goes through CmdLineUtils::MaskUrlSecrets before it enters the exception text, and
// the message reads "<operation> because path '<location>' is not <reason>".
void ThrowNotServed(const char* operation, const std::string& location, const char* reason) {
  INFRA_THROW(operation, " because path '", CmdLineUtils::MaskUrlSecrets(location), "' is not ", reason);
}

}  // namespace storage_internal

namespace {

using storage_internal::ErrnoText;
using storage_internal::LocalPathOf;
using storage_internal::PrintErr;
using storage_internal::PrintOut;
using storage_internal::ThrowNotServed;

constexpr size_t kCopyBufferSize = 8192;
constexpr const char* kNotRecognized = "recognized";
constexpr const char* kNotServed = storage_internal::kReasonNotServed;

// A hostType of 0 means the caller gave none, and the location's own type is looked up. Any other
// value is used as given, so a caller that already knows the type skips the lookup.
int Classify(const std::string& location, int hostType) {
  return hostType == 0 ? FileUtils::GetHostType(location) : hostType;
}

// Owns a descriptor for the length of a scope.
class ScopedFd {
 public:
  // A negative descriptor from a failed open is kept as it is. Callers test get() < 0, and the
  // destructor skips the close.
  explicit ScopedFd(int fd) : m_fd(fd) {}
  ~ScopedFd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return m_fd; }
  // Closes now and reports the result (a failed close can lose written data).
  [[nodiscard]] bool Close() {
    // The member is cleared before closing, so the destructor never closes the same number a
    // second time.
    const int fd = m_fd;
    m_fd = -1;
    return ::close(fd) == 0;
  }

 private:
  int m_fd;
};

// Opening without O_NONBLOCK would wait for a writer when the path is a named
// pipe; the flag has no effect on regular files.
int OpenForReading(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }

// A failed fstat and a directory both give 0. A regular file gives st_size. Any other kind falls
// back to seeking to the end, and gives 0 when the seek fails, as it does on a pipe.
uint64_t SizeOfOpenFile(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) return 0;
  if (S_ISREG(st.st_mode)) return static_cast<uint64_t>(st.st_size);
  const off_t end = ::lseek(fd, 0, SEEK_END);
  return end < 0 ? 0 : static_cast<uint64_t>(end);
}

// Reads up to `size` bytes; returns the count read (short on end of file or
// error).
uint64_t ReadFully(int fd, char* data, uint64_t size) {
  // EINTR is retried. Both end of file (0) and an error (-1) end the loop, so the caller finds
  // either one by comparing the returned count with size.
  uint64_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<uint64_t>(n);
  }
  return done;
}

// On failure errno is left set for the caller's message. A write that moves 0 bytes sets no errno,
// so EIO is stored to give the message a cause.
bool WriteFully(int fd, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// One read of the copy loop; -1 after a read error (message printed).
ssize_t ReadChunk(int fd, char* buffer, const std::string& source) {
  // A return of 0 is end of file. The copy loops stop on it, and only a negative value means
  // failure.
  for (;;) {
    const ssize_t n = ::read(fd, buffer, kCopyBufferSize);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    PrintOut("ERROR: read from source file " + source + " failed: " + ErrnoText(errno) + "\n");
    return -1;
  }
}

// Device and inode are compared, so two different paths to one file count as the same. When the
// destination does not exist yet, stat fails and the answer is false.
bool SameFile(int fd, const std::string& otherPath) {
  struct stat a;
  struct stat b;
  return fstat(fd, &a) == 0 && ::stat(otherPath.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool CopyLocalToLocal(const std::string& source, const std::string& sourcePath, const std::string& destination) {
  ScopedFd in(OpenForReading(sourcePath));
  if (in.get() < 0) {
    PrintOut("Unable to open local file " + source + ": " + ErrnoText(errno) + "\n");
    return false;
  }
  const std::string destinationPath = LocalPathOf(destination);
  // Truncating the destination would empty the source: the copy is already
  // in place.
  if (SameFile(in.get(), destinationPath)) return true;
  // O_TRUNC keeps an older, longer destination from leaving its tail behind the copied bytes. The
  // 0666 mode is reduced by the process umask.
  ScopedFd out(::open(destinationPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) {
    PrintOut("Unable to create local file " + destination + ": " + ErrnoText(errno) + "\n");
    return false;
  }
  // The 8 KiB buffer lives on the stack, and each read fills at most that much.
  char buffer[kCopyBufferSize];
  for (;;) {
    const ssize_t n = ReadChunk(in.get(), buffer, source);
    if (n < 0) return false;
    // The n > 0 test keeps the final read, which returns 0, from being written. The loop ends only
    // on that read or on an error.
    if (n > 0 && !WriteFully(out.get(), buffer, static_cast<size_t>(n))) {
      PrintOut("ERROR: write to destination file failed: " + ErrnoText(errno) + "\n");
      return false;
    }
    if (n == 0) break;
  }
  // The destructor would throw away close's result. Closing here lets a late write failure turn
  // the copy into a failure, while the input descriptor is still closed by its destructor.
  if (!out.Close()) {
    PrintOut("ERROR: write to destination file failed: " + ErrnoText(errno) + "\n");
    return false;
  }
  return true;
}

// The source is opened before the pipe is made, so a missing source fails without touching the
// pipe. The WriteFifo is released when the function returns, on every path.
bool CopyLocalToFifo(const std::string& source, const std::string& sourcePath, const std::string& destination) {
  ScopedFd in(OpenForReading(sourcePath));
  if (in.get() < 0) {
    PrintOut("Unable to open local file " + source + ": " + ErrnoText(errno) + "\n");
    return false;
  }
  std::string error;
  std::unique_ptr<WriteFifo> fifo =
      WriteFifo::MakeWriteFifo(FileUtils::NamedFifoUriToFifoPath(destination), true, error);
  if (!fifo) {
    PrintOut("ERROR: Create FIFO " + destination + " failed with error: " + error + "\n");
    return false;
  }
  char buffer[kCopyBufferSize];
  for (;;) {
    const ssize_t n = ReadChunk(in.get(), buffer, source);
    if (n < 0) return false;
    if (n == 0) return true;
    if (!fifo->Write(buffer, static_cast<uint64_t>(n), error)) {
      PrintOut("ERROR: write to FIFO " + destination + " failed with error: " + error + "\n");
      return false;
    }
  }
}

}  // namespace

// ---- Dispatch ----

bool FileUtils::FileExists(const std::string& location, int hostType) {
  // HTTP and HTTPS share one backend. An unrecognised location throws instead of answering false.
  switch (Classify(location, hostType)) {
    case kHostLocal:
      return FileExistsLocal(location);
    case kHostS3:
      return FileExistsS3(location);
    case kHostHttp:
    case kHostHttps:
      return FileExistsHttp(location);
    case kHostFifo:
      return FileExistsFifo(location);
    case kHostAzure:
      // Blobs are not asked for: the reader finds out when it opens them.
      return true;
    default:
      ThrowNotServed("Can't check file existence", location, kNotRecognized);
  }
}

// Unlike FileExists, an unrecognised location only prints an error and yields 0, the same value as
// an empty or unreadable file. A pipe always yields 0 because its length is not known ahead.
uint64_t FileUtils::FileSize(const std::string& location, int hostType) {
  switch (Classify(location, hostType)) {
    case kHostLocal:
      return FileSizeLocal(location);
    case kHostS3:
      return FileSizeS3(location);
    case kHostHttp:
    case kHostHttps:
      return FileSizeHttp(location);
    case kHostFifo:
      return 0;
    case kHostAzure:
      return FileSizeAzure(location);
    default:
      PrintErr("ERROR: can't retrieve file size because path '" + CmdLineUtils::MaskUrlSecrets(location) +
               "' is not recognized\n");
      return 0;
  }
}

bool FileUtils::FileHasContent(const std::string& location) {
  // A pipe's content only exists once someone writes it.
  if (GetHostType(location) == kHostFifo) return true;
  // For every other type, a size of 0 counts as no content. This covers an empty file, a missing
  // one and an unrecognised one alike.
  return FileSize(location, 0) != 0;
}

// Pipes have no case here, so a pipe location throws just like an unrecognised one.
bool FileUtils::LoadFileInMemory(const std::string& location, std::string& contents, int hostType) {
  switch (Classify(location, hostType)) {
    case kHostLocal:
      return LoadFileInMemoryLocal(location, contents);
    case kHostS3:
      return LoadFileInMemoryS3(location, contents);
    case kHostHttp:
    case kHostHttps:
      return LoadFileInMemoryHttp(location, contents);
    case kHostAzure:
      return LoadFileInMemoryAzure(location, contents);
    default:
      ThrowNotServed("Can't load data from file", location, kNotServed);
  }
}

// For the S3 and Azure backends the size is asked first and passed to the loader only when it is
// not 0. For HTTP it is passed whenever the size query succeeds. Local and other locations go
// through LoadFileInMemory, which classifies them again.
bool FileUtils::LoadDataFileInMemory(const std::string& location, std::string& contents) {
  switch (Classify(location, 0)) {
    case kHostS3:
      if (const uint64_t size = FileSizeS3(location)) return LoadFileInMemoryS3(location, contents, size);
      return LoadFileInMemoryS3(location, contents);
    case kHostHttp:
    case kHostHttps: {
      uint64_t size = 0;
      if (QueryFileSizeHttp(location, size)) return LoadFileInMemoryHttp(location, contents, size);
      return LoadFileInMemoryHttp(location, contents);
    }
    case kHostAzure:
      if (const uint64_t size = FileSizeAzure(location)) return LoadFileInMemoryAzure(location, contents, size);
      return LoadFileInMemoryAzure(location, contents);
    default:
      return LoadFileInMemory(location, contents, 0);
  }
}

// There is no HTTP case, so http(s) locations throw here like unrecognised ones.
bool FileUtils::CreateFileWithContents(const std::string& location, const void* data, uint64_t size,
                                       int hostType) {
  switch (Classify(location, hostType)) {
    case kHostLocal:
      return CreateFileWithContentsLocal(location, data, size);
    case kHostS3:
      return CreateFileWithContentsS3(location, data, size);
    case kHostFifo:
      return CreateFileWithContentsFifo(location, data, size);
    case kHostAzure:
      return CreateFileWithContentsAzure(location, data, size);
    default:
      ThrowNotServed("Can't create file", location, kNotRecognized);
  }
}

// The choice depends on the source's type. The one exception is a local source with an Azure
// destination, which goes to the Azure backend. Every other backend gets the destination and
// decides for itself how to reach it.
bool FileUtils::FileCopy(const std::string& source, const std::string& destination, int hostType) {
  switch (Classify(source, hostType)) {
    case kHostLocal:
      if (GetHostType(destination) == kHostAzure) return FileCopyAzure(source, destination);
      return FileCopyLocal(source, destination);
    case kHostS3:
      return FileCopyS3(source, destination);
    case kHostHttp:
    case kHostHttps:
      return FileCopyHttp(source, destination);
    case kHostAzure:
      return FileCopyAzure(source, destination);
    default:
      ThrowNotServed("can't copy file", source, kNotServed);
  }
}

// A local destination already holds the file, so nothing is copied and the answer is true. Any
// other destination is copied with type 0, so the source is classified from its own text.
bool FileUtils::CopyToRemoteLocationIfNecessary(const std::string& source, const std::string& destination) {
  if (GetHostType(destination) == kHostLocal) return true;
  return FileCopy(source, destination, 0);
}

bool FileUtils::DirectoryExists(const std::string& location, int hostType) {
  switch (Classify(location, hostType)) {
    case kHostLocal:
      return DirectoryExistsLocal(location);
    case kHostS3:
      // The S3 backend gets the location without its prefix. As many leading characters are
      // dropped as the S3 entry of g_hosttype_str has, which relies on the location having been
      // classified as S3.
      return DirectoryExistsS3(location.substr(std::string(g_hosttype_str[kHostS3]).size()));
    case kHostHttp:
    case kHostHttps:
      // HTTP cannot answer this question, so it warns and answers false. An unrecognised format
      // also only warns, unlike FileExists, which throws.
      PrintOut("WARNING: Can't check directory existence on URI '" + CmdLineUtils::MaskUrlSecrets(location) + "'\n");
      return false;
    case kHostFifo:
      return DirectoryExistsFifo(location);
    case kHostAzure:
      return DirectoryExistsAzure(location);
    default:
      PrintOut("WARNING: failed existence check for " + CmdLineUtils::MaskUrlSecrets(location) +
               ": format not recognized\n");
      return false;
  }
}

// ---- Local backend ----

bool FileUtils::FileExistsLocal(const std::string& path) {
  // Existing here means openable for reading, so an unreadable file counts as absent. A directory
  // opens read-only, so it counts as present.
  ScopedFd fd(OpenForReading(LocalPathOf(path)));
  return fd.get() >= 0;
}

// A file that cannot be opened gives 0, and so does a directory, through SizeOfOpenFile.
uint64_t FileUtils::FileSizeLocal(const std::string& path) {
  ScopedFd fd(OpenForReading(LocalPathOf(path)));
  return fd.get() < 0 ? 0 : SizeOfOpenFile(fd.get());
}

bool FileUtils::LoadFileInMemoryLocal(const std::string& path, std::string& contents) {
  ScopedFd fd(OpenForReading(LocalPathOf(path)));
  if (fd.get() < 0) {
    PrintOut("Local file " + path + " doesn't exist\n");
    return false;
  }
  // The string is sized first and then filled. A file that shrinks after the size is taken makes
  // got smaller than size and fails, and contents is left resized and partly filled. A file that
  // grows is cut at the size taken.
  const uint64_t size = SizeOfOpenFile(fd.get());
  contents.resize(size);
  const uint64_t got = ReadFully(fd.get(), &contents[0], size);
  if (got != size) {
    PrintOut("ERROR: read " + std::to_string(got) + " bytes instead of " + std::to_string(size) + "\n");
    return false;
  }
  return true;
}

// The stream is returned even when opening fails, so the caller must test it. The binary flag
// writes bytes unchanged, and trunc empties an existing file.
std::ofstream FileUtils::CreateFileLocal(const std::string& path) {
  std::ofstream out(LocalPathOf(path), std::ios::binary | std::ios::trunc);
  if (!out) PrintOut("Unable to create local file " + path + ": " + ErrnoText(errno) + "\n");
  return out;
}

bool FileUtils::CreateFileWithContentsLocal(const std::string& path, const void* data, uint64_t size) {
  std::ofstream out = CreateFileLocal(path);
  if (!out) return false;
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  // The stream buffers small writes until close, so a full disk may only show
  // when closing: check both.
  if (out) out.close();
  if (!out) {
    PrintOut("Unable to write to local file " + path + ": " + ErrnoText(errno) + "\n");
    return false;
  }
  return true;
}

// create_directory makes only the last level of the path. A missing parent, or any other failure,
// raises boost's filesystem_error instead of returning false.
bool FileUtils::CreateDirectoryLocal(const std::string& path) {
  const boost::filesystem::path dir(LocalPathOf(path));
  if (boost::filesystem::is_directory(dir)) return true;
  // create_directory answers false when the directory exists, which it may
  // now because another process made it after the check above.
  return boost::filesystem::create_directory(dir) || boost::filesystem::is_directory(dir);
}

bool FileUtils::DirectoryExistsLocal(const std::string& path) {
  // status follows symbolic links, so a link to a directory counts as a directory.
  return boost::filesystem::is_directory(boost::filesystem::status(LocalPathOf(path)));
}

bool FileUtils::FileCopyLocal(const std::string& source, const std::string& destination) {
  // The local and pipe copies get the source path already resolved. The S3 copy gets the original
  // location texts. An Azure destination reaches here only when a caller bypasses FileCopy, and it
  // is then refused as unsupported.
  const std::string sourcePath = LocalPathOf(source);
  switch (GetHostType(destination)) {
    case kHostLocal:
      return CopyLocalToLocal(source, sourcePath, destination);
    case kHostS3:
      return FileCopyLocalToS3(source, destination);
    case kHostFifo:
      return CopyLocalToFifo(source, sourcePath, destination);
    default:
      PrintOut("ERROR: copy file to " + CmdLineUtils::MaskUrlSecrets(destination) + " not supported\n");
      return false;
  }
}

// ---- Named-pipe backend ----

bool FileUtils::FileExistsFifo(const std::string& uri) {
  // A non-blocking read-only open of a pipe succeeds without a writer. So this tests that the path
  // exists and can be read, not that data is waiting.
  ScopedFd fd(OpenForReading(NamedFifoUriToFifoPath(uri)));
  return fd.get() >= 0;
}

// A pipe location's directory is checked as a local directory at the resolved pipe path.
bool FileUtils::DirectoryExistsFifo(const std::string& uri) { return DirectoryExistsLocal(NamedFifoUriToFifoPath(uri)); }

bool FileUtils::CreateFileWithContentsFifo(const std::string& uri, const void* data, uint64_t size) {
  std::string error;
  std::unique_ptr<WriteFifo> fifo = WriteFifo::MakeWriteFifo(NamedFifoUriToFifoPath(uri), true, error);
  if (!fifo) {
    PrintOut("Warning: Create file to FIFO " + uri + " failed with error: " + error + "\n");
    return false;
  }
  // All the data goes to the pipe in one Write call. A failure there is printed as a warning and
  // returns false.
  const bool written = fifo->Write(data, size, error);
  if (!written) PrintOut("Warning: Write to FIFO " + uri + " failed with error: " + error + "\n");
  return written;
}

}  // namespace infra
