/*
 * Input sources for the library: a plain stdio file, a gzip file read through zlib, standard
 * input, gzip over a stored descriptor, and a container file holding several parts. The multipart
 * source decodes a header of part sizes and then presents one selected part as if it were the
 * whole file: sizes, positions, seeks, reads and end-of-file are all relative to that part. Reads
 * count delivered bytes in bytesDelivered, and end-of-file also turns true once limitReached()
 * does.
 */
#include "read_compression/src/DataSource.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstring>

#include "read_compression/src/ozx_format.h"

namespace read_compression {
namespace {

// First two bytes of every gzip member.
constexpr unsigned char kGzipId1 = 0x1F;
constexpr unsigned char kGzipId2 = 0x8B;

// A null mode falls back to kDefaultReadMode.
const char* modeOr(const char* mode) { return mode != nullptr ? mode : kDefaultReadMode; }

}  // namespace

// ---- dataSourceFile ----

bool dataSourceFile::open(const char* p, const char* mode) {
  path = p != nullptr ? p : "";
  file_ = std::fopen(path.c_str(), modeOr(mode));
  if (file_ == nullptr) return false;
  closed = false;
  return true;
}

int64_t dataSourceFile::read(void* dst, uint64_t count) {
  if (file_ == nullptr) return 0;
  const size_t n = std::fread(dst, 1, count, file_);
  // -1 is returned only when nothing was read and the stream has an error; a short read with data
  // returns its count.
  if (n == 0 && std::ferror(file_)) return -1;
  bytesDelivered += n;
  return static_cast<int64_t>(n);
}

bool dataSourceFile::close() {
  if (file_ == nullptr) return true;
  const bool ok = std::fclose(file_) == 0;
  file_ = nullptr;
  closed = true;
  return ok;
}

bool dataSourceFile::eof() {
  if (limitReached()) return true;
  return file_ == nullptr || std::feof(file_) != 0;
}

// Seeks to the end and back to the previous position, returning 0 if a seek fails; a failed ftello
// restores the position to 0.
int64_t dataSourceFile::getSourceSize() {
  if (file_ == nullptr) return 0;
  const off_t here = ftello(file_);
  if (fseeko(file_, 0, SEEK_END) != 0) return 0;
  const off_t size = ftello(file_);
  if (fseeko(file_, here < 0 ? 0 : here, SEEK_SET) != 0) return 0;
  return size < 0 ? 0 : static_cast<int64_t>(size);
}

int64_t dataSourceFile::tello() { return file_ == nullptr ? -1 : static_cast<int64_t>(ftello(file_)); }

int dataSourceFile::seek(int64_t offset, int whence) {
  return file_ == nullptr ? -1 : fseeko(file_, static_cast<off_t>(offset), whence);
}

char* dataSourceFile::gets(char* line, int size) { return file_ == nullptr ? nullptr : std::fgets(line, size, file_); }

// Peeks at the first two bytes and seeks back, so the stream must be seekable. clearerr removes
// the flags a short read at end of file would leave.
bool dataSourceFile::isGZIPPED() {
  if (file_ == nullptr) return false;
  const off_t here = ftello(file_);
  unsigned char id[2] = {0, 0};
  const size_t n = std::fread(id, 1, sizeof id, file_);
  std::clearerr(file_);
  if (fseeko(file_, here < 0 ? 0 : here, SEEK_SET) != 0) return false;
  return n == sizeof id && id[0] == kGzipId1 && id[1] == kGzipId2;
}

const char* dataSourceFile::error(int* code) {
  if (file_ != nullptr && std::ferror(file_)) {
    *code = -1;
    return "read error";
  }
  *code = 0;
  return nullptr;
}

// ---- dataSourceFileGZ ----

bool dataSourceFileGZ::open(const char* p, const char* mode) {
  path = p != nullptr ? p : "";
  gz_ = gzopen(path.c_str(), modeOr(mode));
  if (gz_ == nullptr) return false;
  gzbuffer(gz_, kGzSourceBufferBytes);
  closed = false;
  return true;
}

// A large request is split into slices of at most INT_MAX bytes: 3000000000 bytes become
// 2147483647 and then 852516353. A short slice ends the loop, and an error after some data returns
// the bytes already read.
int64_t dataSourceFileGZ::read(void* dst, uint64_t count) {
  if (closed || gz_ == nullptr) return 0;
  // gzread counts in int: large requests go in slices.
  uint64_t total = 0;
  auto* out = static_cast<unsigned char*>(dst);
  while (total < count) {
    const unsigned slice = static_cast<unsigned>(std::min<uint64_t>(count - total, INT_MAX));
    const int n = gzread(gz_, out + total, slice);
    if (n < 0) return total == 0 ? -1 : static_cast<int64_t>(total);
    total += static_cast<uint64_t>(n);
    if (static_cast<unsigned>(n) < slice) break;
  }
  bytesDelivered += total;
  return static_cast<int64_t>(total);
}

bool dataSourceFileGZ::close() {
  if (gz_ == nullptr) return true;
  const bool ok = gzclose(gz_) == Z_OK;
  gz_ = nullptr;
  closed = true;
  return ok;
}

bool dataSourceFileGZ::eof() {
  if (limitReached()) return true;
  return gz_ == nullptr || gzeof(gz_) != 0;
}

int64_t dataSourceFileGZ::getSourceSize() {
  std::puts("getSourceSize unsupported in gz file");
  return 0;
}

int64_t dataSourceFileGZ::tello() { return gz_ == nullptr ? -1 : static_cast<int64_t>(gzoffset(gz_)); }

int dataSourceFileGZ::seek(int64_t, int) {
  std::puts("seek unsupported in gz file");
  return -1;
}

char* dataSourceFileGZ::gets(char* line, int size) {
  if (closed || gz_ == nullptr) return nullptr;
  return gzgets(gz_, line, size);
}

// The path is reopened separately, because gz_ delivers decompressed bytes, so this check needs a
// named file.
bool dataSourceFileGZ::isGZIPPED() {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "Warning opening file %s \n", path.c_str());
    return false;
  }
  unsigned char id[2] = {0, 0};
  const size_t n = std::fread(id, 1, sizeof id, f);
  std::fclose(f);
  return n == sizeof id && id[0] == kGzipId1 && id[1] == kGzipId2;
}

// With no open stream the code is set to 0 and no message is returned; otherwise zlib's error text
// and code are returned.
const char* dataSourceFileGZ::error(int* code) {
  if (gz_ == nullptr) {
    *code = 0;
    return nullptr;
  }
  return gzerror(gz_, code);
}

// ---- dataSourceSTDIN ----

bool dataSourceSTDIN::open(const char* p, const char*) {
  path = p != nullptr ? p : "";
  closed = false;
  return true;
}

int64_t dataSourceSTDIN::read(void* dst, uint64_t count) {
  if (closed) return 0;
  const size_t n = std::fread(dst, 1, count, stdin);
  if (n == 0 && std::ferror(stdin)) return -1;
  bytesDelivered += n;
  return static_cast<int64_t>(n);
}

bool dataSourceSTDIN::close() {
  if (closed) return true;
  closed = true;
  // stdin is closed for the whole process; later calls see closed and return at once.
  return std::fclose(stdin) == 0;
}

bool dataSourceSTDIN::eof() { return limitReached() || std::feof(stdin) != 0; }

// ---- dataSourceFileGZ_stdin ----

bool dataSourceFileGZ_stdin::open(const char* p, const char* mode) {
  path = p != nullptr ? p : "";
  // Opens gzip over the stored descriptor fd_ rather than over a path.
  gz_ = gzdopen(fd_, modeOr(mode));
  if (gz_ == nullptr) return false;
  gzbuffer(gz_, kGzSourceBufferBytes);
  closed = false;
  return true;
}

// ---- dataSourceMultiFile ----

int dataSourceMultiFile::decodeMultiPartHeader() {
  if (file_ == nullptr) return -1;
  uint8_t fixed[kMultiPartFixedBytes];
  if (std::fread(fixed, 1, sizeof fixed, file_) != sizeof fixed) return -1;
  MultiPartPrefix prefix;
  if (!decodeMultiPartPrefix(fixed, &prefix)) return -1;
  const int64_t headerStart = static_cast<int64_t>(ftello(file_)) - static_cast<int64_t>(sizeof fixed);
  // The base-class size is the whole file, since this class's own getSourceSize returns the size
  // of the selected part.
  const int64_t total = dataSourceFile::getSourceSize();
  // Each size is 8 bytes; the header cannot be longer than the file.
  const uint64_t headerBytes = kMultiPartFixedBytes + 8ull * prefix.parts;
  if (headerStart < 0 || static_cast<uint64_t>(headerStart) + headerBytes > static_cast<uint64_t>(total)) return -1;
  std::vector<uint64_t> sizes(prefix.parts);
  std::vector<uint64_t> starts(prefix.parts);
  uint64_t next = static_cast<uint64_t>(headerStart) + headerBytes;
  for (uint32_t i = 0; i < prefix.parts; ++i) {
    uint8_t field[8];
    if (std::fread(field, 1, sizeof field, file_) != sizeof field) return -1;
    sizes[i] = loadU64(field);
    starts[i] = next;
    // The subtraction form cannot overflow, because the header check above keeps next within
    // total.
    if (sizes[i] > static_cast<uint64_t>(total) - next) return -1;  // part runs past the file's end
    next += sizes[i];
  }
  nbParts_ = static_cast<int>(prefix.parts);
  partSizes_ = std::move(sizes);
  partStarts_ = std::move(starts);
  currentPart_ = -1;
  return nbParts_;
}

bool dataSourceMultiFile::seekPart(int part) {
  if (part < 0 || part >= nbParts_ || file_ == nullptr) return false;
  if (fseeko(file_, static_cast<off_t>(partStarts_[part]), SEEK_SET) != 0) return false;
  currentPart_ = part;
  // bytesDelivered restarts at 0 so it counts bytes per part.
  bytesDelivered = 0;
  return true;
}

int64_t dataSourceMultiFile::absolutePosition() const { return file_ == nullptr ? -1 : ftello(file_); }

// Caps each read at the bytes left in the part, so a read never crosses into the next part; with
// no part selected it returns 0.
int64_t dataSourceMultiFile::read(void* dst, uint64_t count) {
  if (currentPart_ < 0) return 0;
  const int64_t left = getSourceSize() - tello();
  if (left <= 0) return 0;
  return dataSourceFile::read(dst, std::min<uint64_t>(count, static_cast<uint64_t>(left)));
}

bool dataSourceMultiFile::eof() {
  if (currentPart_ < 0) return true;
  return tello() >= getSourceSize();
}

int64_t dataSourceMultiFile::getSourceSize() {
  return currentPart_ < 0 ? 0 : static_cast<int64_t>(partSizes_[currentPart_]);
}

int64_t dataSourceMultiFile::tello() {
  if (currentPart_ < 0) return absolutePosition();
  return absolutePosition() - static_cast<int64_t>(partStarts_[currentPart_]);
}

// Offsets are part-relative. Example: a part starting at 1000 with size 500 turns seek(-10,
// SEEK_END) into absolute position 1490. SEEK_CUR passes the offset through unchanged.
int dataSourceMultiFile::seek(int64_t offset, int whence) {
  if (file_ == nullptr) return -1;
  if (currentPart_ < 0) return dataSourceFile::seek(offset, whence);
  const int64_t start = static_cast<int64_t>(partStarts_[currentPart_]);
  switch (whence) {
    case SEEK_SET:
      return fseeko(file_, static_cast<off_t>(start + offset), SEEK_SET);
    case SEEK_END:
      return fseeko(file_, static_cast<off_t>(start + getSourceSize() + offset), SEEK_SET);
    case SEEK_CUR:
      return fseeko(file_, static_cast<off_t>(offset), SEEK_CUR);
    default:
      return -1;
  }
}

// Size of the whole container file, whichever part is selected.
int64_t dataSourceMultiFile::getTotalSourceSize() { return dataSourceFile::getSourceSize(); }

void dataSourceMultiFile::printHeaderInfo() const {
  std::printf("---- multifile nb parts %i -----\n", nbParts_);
  for (int i = 0; i < nbParts_; ++i)
    std::printf(" part %i : offset %12" PRIu64 ",   size %12" PRIu64 " \n", i, partStarts_[i], partSizes_[i]);
}

// Prints the position inside the current part, then reads two bytes and seeks back 2 so the
// position is unchanged; nothing is read when fewer than 2 bytes are left.
void dataSourceMultiFile::peekMagic() {
  const int64_t pos = tello();
  const int64_t size = getSourceSize();
  std::printf("current part %i ,  tello %jd  / %" PRIu64 " , avail %jd  abs_tello %jd    this %p\n", currentPart_,
              static_cast<intmax_t>(pos), static_cast<uint64_t>(size), static_cast<intmax_t>(size - pos),
              static_cast<intmax_t>(absolutePosition()), static_cast<void*>(this));
  if (file_ == nullptr || size - pos < 2) return;
  uint8_t m[2];
  if (std::fread(m, 1, sizeof m, file_) != sizeof m) return;
  std::printf("peek magic number %x  FM %x DM %x  \n", loadU16(m), kMultiPartMagic, kOzxMagic);
  if (fseeko(file_, -2, SEEK_CUR) != 0) return;
}

}  // namespace read_compression
