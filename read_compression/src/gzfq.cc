#include "read_compression/src/gzfq.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace read_compression {
namespace {

// Lines of one FASTQ record.
constexpr uint64_t kLinesPerRecord = 4;

bool isBaseLetter(uint8_t c) {
  switch (c) {
    case 'A': case 'C': case 'G': case 'N': case 'T':
    case 'a': case 'c': case 'g': case 'n': case 't':
      return true;
    default:
      return false;
  }
}

// Lines in [data, data + n): newlines, plus a last line without one.
uint64_t countLines(const uint8_t* data, uint64_t n) {
  uint64_t lines = static_cast<uint64_t>(std::count(data, data + n, '\n'));
  if (n > 0 && data[n - 1] != '\n') ++lines;
  return lines;
}

}  // namespace

gzfq::gzfq(const char* inputName, bool flag, dataSource* source)
    : source_(source), flag_(flag), line_(kLineCapacity), inputName_(inputName != nullptr ? inputName : "") {
  line_.zeroFill();
}

gzfq::~gzfq() {
  if (source_ != nullptr) source_->close();
}

void gzfq::report(std::string message) {
  std::fputs(message.c_str(), stderr);
  error_ = std::move(message);
}

bool gzfq::sourceFailed() {
  int code = 0;
  const char* message = source_->error(&code);
  if (code >= 0) return false;
  report("gzip error " + std::to_string(code) + " : " + (message != nullptr ? message : "") + " \n");
  return true;
}

bool gzfq::validateFirstPart(const uint8_t* data, uint64_t n) {
  // Only the first byte tells FASTQ from other text here. The first record
  // is then parsed like every other: any sequence letters are kept (blocks
  // store bases outside the reference alphabet as they are), and a broken
  // or wrapped record is refused naming its line and reason.
  if (n == 0 || data[0] != '@') {
    notFastq_ = true;
    report("Input file " + inputName_ + " does not appear to be a fastq file \n");
    return false;
  }
  firstPartValidated_ = true;
  const uint8_t* end = data + n;
  const auto* headerEnd = static_cast<const uint8_t*>(std::memchr(data, '\n', n));
  if (headerEnd == nullptr || headerEnd + 1 >= end) return true;
  const auto* seqEnd = static_cast<const uint8_t*>(std::memchr(headerEnd + 1, '\n', static_cast<size_t>(end - headerEnd - 1)));
  if (seqEnd == nullptr || seqEnd + 1 >= end || seqEnd[1] != '+') return true;
  const uint8_t* plusText = seqEnd + 2;
  const uint8_t* plusEnd = static_cast<const uint8_t*>(std::memchr(plusText, '\n', static_cast<size_t>(end - plusText)));
  if (plusEnd == nullptr) plusEnd = end;
  const size_t nameLength = static_cast<size_t>(headerEnd - data - 1);
  const size_t plusLength = static_cast<size_t>(plusEnd - plusText);
  // A record without a name tells no style: its '+' line is bare.
  if (nameLength > 0 && nameLength == plusLength && std::memcmp(data + 1, plusText, nameLength) == 0) qcommentDup_ = 1;
  return true;
}

int64_t gzfq::getPart(buffer_t* part, bool smallBuffers) {
  const uint64_t reserve = smallBuffers ? kPartReserveSmall : kPartReserve;
  part->len_filled = 0;
  if (part->max_capacity <= reserve) {
    report("FASTQ part buffer of " + std::to_string(part->max_capacity) + " bytes is too small\n");
    return -1;
  }
  const uint64_t request = part->max_capacity - reserve;
  const int64_t n = source_->read(part->buffer, request);
  if (n < 0) {
    if (!sourceFailed()) report("gzip error -1 : read error \n");
    return -1;
  }
  // A cut gzip file reports its damage after the data it could inflate.
  if (sourceFailed()) return -1;
  part->len_filled = static_cast<uint64_t>(n);
  if (static_cast<uint64_t>(n) == request && findNextRecord(part) < 0) return -1;
  // Extension lines count as consumed input too.
  uncompressedBytes_ += part->len_filled;
  // Checked on the whole first part, so that a first record longer than
  // the bulk request is still seen whole.
  if (part->len_filled > 0 && !firstPartValidated_ && !validateFirstPart(part->buffer, part->len_filled)) return -1;
  const int64_t position = source_->tello();
  const uint64_t before = gzippedBytes_.load(std::memory_order_relaxed);
  const uint64_t tello = position < 0 ? before : static_cast<uint64_t>(position);
  part->compressedBytes = tello - std::min(tello, before);
  gzippedBytes_.store(tello, std::memory_order_relaxed);
  return static_cast<int64_t>(part->len_filled);
}

int64_t gzfq::findNextRecord(buffer_t* part) {
  line_.reset();
  const uint64_t start = part->len_filled;
  auto endOfInput = [&]() -> int64_t {
    // The part starts at a record boundary: it is whole when its lines make
    // whole records.
    if (sourceFailed()) return -1;
    if (countLines(part->buffer, part->len_filled) % kLinesPerRecord == 0) return 0;
    report("Input file " + inputName_ + " ends with an incomplete sequence record\n");
    return -1;
  };
  // Rest of the line the cut fell in.
  if (append_newLine(part) < 0) return endOfInput();
  // Up to the next line that starts with '@'.
  for (;;) {
    const int64_t length = append_newLine(part);
    if (length < 0) return endOfInput();
    if (part->buffer[part->len_filled - static_cast<uint64_t>(length)] == '@') break;
  }
  // That '@' line was a header, or a quality line followed by the header.
  const int64_t length = append_newLine(part);
  if (length < 0) return endOfInput();
  const bool nextIsHeader = part->buffer[part->len_filled - static_cast<uint64_t>(length)] == '@';
  const int more = nextIsHeader ? 3 : 2;  // up to and including the quality line
  for (int i = 0; i < more; ++i)
    if (append_newLine(part) < 0) return endOfInput();
  return static_cast<int64_t>(part->len_filled - start);
}

int64_t gzfq::append_newLine(buffer_t* part) {
  const int64_t length = gzgetUntilEndLine();
  if (length <= 0) return -1;
  if (!part->write(line_.buffer, static_cast<uint64_t>(length))) {
    report("cannot grow the FASTQ part buffer\n");
    return -1;
  }
  return length;
}

int64_t gzfq::gzgetUntilEndLine() {
  line_.len_filled = 0;
  char* text = reinterpret_cast<char*>(line_.buffer);
  if (source_->gets(text, static_cast<int>(line_.max_capacity)) == nullptr) return -1;
  uint64_t length = std::strlen(text);
  while (length > 0 && text[length - 1] != '\n') {
    // A line longer than the buffer: double it and read on behind the text.
    const uint64_t capacity = line_.max_capacity;
    line_.len_filled = length;
    if (!line_.request_raw_data_space(capacity * 2 - length)) return -1;
    text = reinterpret_cast<char*>(line_.buffer);
    const uint64_t room = line_.max_capacity - length;
    if (source_->gets(text + length, static_cast<int>(std::min<uint64_t>(room, 1u << 30))) == nullptr) break;
    length += std::strlen(text + length);
  }
  line_.len_filled = length;
  return static_cast<int64_t>(length);
}

int gzfq::isFileFastq() {
  constexpr uint64_t kProbeBytes = 262144;
  buffer_t probe(2 * kProbeBytes);
  if (probe.max_capacity == 0) return -1;
  const int64_t n = source_->read(probe.buffer, kProbeBytes);
  if (n <= 0) {
    int code = 0;
    const char* message = source_->error(&code);
    if (code < 0 || n < 0) {
      std::fprintf(stderr, "gzip error %i : %s \n", code, message != nullptr ? message : "");
      return -1;
    }
    return 0;
  }
  const uint8_t* data = probe.buffer;
  const uint8_t* end = data + n;
  if (data[0] != '@') return 0;
  const auto* nl = static_cast<const uint8_t*>(std::memchr(data, '\n', static_cast<size_t>(n)));
  if (nl == nullptr || nl + 1 >= end || !isBaseLetter(nl[1])) return 0;
  const auto* nl2 = static_cast<const uint8_t*>(std::memchr(nl + 1, '\n', static_cast<size_t>(end - nl - 1)));
  if (nl2 == nullptr || nl2 + 1 >= end || nl2[1] != '+') return 0;
  return std::memchr(nl2 + 1, '\n', static_cast<size_t>(end - nl2 - 1)) != nullptr ? 1 : 0;
}

}  // namespace read_compression
