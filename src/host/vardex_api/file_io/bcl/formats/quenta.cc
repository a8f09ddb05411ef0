/*
 * Reads, checks, writes and dumps the headers of CBCL base-call files and turns their tile blocks
 * into call bytes. A header is parsed through a byte-reading callback, fed by positioned reads for
 * local files and by an IoFileReader's buffer queue otherwise; it yields the quality bins and, per
 * tile, the cluster count and compressed size, from which a tile's byte range is summed.
 * quenta_inflate_short_block inflates one gzip member with its CRC checked,
 * cbcl_earlyfilter_onebuffer keeps the bytes of clusters whose filter flag passes, and the nibble
 * expansions turn each 4-bit call into one byte. Headers are heap objects released with
 * free_quenta_header.
 */
#include "vardex_api/file_io/bcl/formats/quenta.h"

#include <emmintrin.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tmmintrin.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>

#include <zlib.h>

#include "infra/crypto/crc32_gzip.h"
#include "infra/storage/file_utils.h"
#include "infra/util/customer_log.h"
#include "infra/util/vardex_exception.h"
#include "vardex_api/buffer_queue.h"
#include "vardex_api/gzip_member_layout.h"
#include "vardex_api/file_io/bcl/run_records/bcl_conversion_settings.h"
#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"
#include "vardex_api/file_io/bcl/formats/filter_files.h"
#include "vardex_api/file_io/bcl/run_records/input_files.h"
#include "vardex_api/file_io/bcl/run_records/missing_files.h"
#include "vardex_api/file_io/bcl/run_records/work_items.h"
#include "vardex_api/file_io/io_file_reader.h"
#include "vardex_api/file_io/vardex_options.h"

// Messages name this unit and the line of each check as fixed constants:
// moving code does not change what users and their scripts see.
namespace {
constexpr const char* kSourceUnit = "vardex_api/file_io/bcl/quenta.cc";
}  // namespace

namespace {

// Quality scores travel in the upper six bits of a base-call byte.
constexpr uint32_t kMaxQualityScore = 63;

// Pulls bytes from a reader's queue; gives the buffers back as it goes and
// stops the reader when done, so only the header's first buffers are read.
class QueueByteSource {
 public:
  // Takes ownership of reader: the destructor stops and deletes it.
  explicit QueueByteSource(IoFileReader* reader) : m_reader(reader), m_queue(reader->GetBufferQueue()) {}
  ~QueueByteSource() {
    // The buffer still held is given back before the reader stops, so the queue gets back every
    // buffer it handed out.
    if (m_buf != nullptr) m_queue->ConsumerFreeBuffer(m_buf);
    m_reader->Exit();
    delete m_reader;
  }
  QueueByteSource(const QueueByteSource&) = delete;
  QueueByteSource& operator=(const QueueByteSource&) = delete;

  // Copies n bytes across buffer boundaries, fetching the next filled buffer whenever the current
  // one is used up; false when the data ends first, with dst partly written.
  bool Read(void* dst, size_t n) {
    auto* out = static_cast<uint8_t*>(dst);
    while (n > 0) {
      if (m_pos == m_end) {
        if (m_buf != nullptr) m_queue->ConsumerFreeBuffer(m_buf);
        m_buf = nullptr;
        // Set once the queue reported its final buffer or the stream ended, so no fetch is made
        // after the end.
        if (m_last) return false;
        uint8_t* b = nullptr;
        uint8_t* e = nullptr;
        int64_t tag = 0;
        m_last = m_queue->ConsumerGetFilledBuffer(&b, &e, &tag);
        // A null buffer or a non-zero tag is treated as the end of the data; a buffer that came
        // with a tag is still given back.
        if (b == nullptr || tag != 0) {
          if (b != nullptr) m_queue->ConsumerFreeBuffer(b);
          m_last = true;
          // A download that gave up is an error of the run, not a damaged
          // header.
          if (std::exception_ptr error = m_queue->StreamError()) std::rethrow_exception(error);
          return false;
        }
        m_buf = m_pos = b;
        m_end = e;
        continue;
      }
      // At most the rest of the current buffer per pass: n = 10 with 4 bytes left copies 4, then
      // fetches a buffer for the other 6.
      const size_t take = std::min(n, static_cast<size_t>(m_end - m_pos));
      memcpy(out, m_pos, take);
      out += take;
      m_pos += take;
      n -= take;
    }
    return true;
  }

 private:
  IoFileReader* m_reader;
  BufferQueue* m_queue;
  // m_buf is the buffer to give back; m_pos to m_end is its unread part.
  uint8_t* m_buf = nullptr;
  uint8_t* m_pos = nullptr;
  uint8_t* m_end = nullptr;
  bool m_last = false;
};

// Reads a local file's leading bytes with positioned reads: one read for
// the usual header, another only when the header runs past it. A read
// error ends the data like the end of the file does.
class PositionedByteSource {
 public:
  // Owns fd: the destructor closes it.
  explicit PositionedByteSource(int fd) : m_fd(fd) {}
  ~PositionedByteSource() { (void)close(m_fd); }
  PositionedByteSource(const PositionedByteSource&) = delete;
  PositionedByteSource& operator=(const PositionedByteSource&) = delete;

  bool Read(void* dst, size_t n) {
    // Fills only when the unread bytes fall short; with 4 unread and n = 8, Fill is asked for 4
    // more.
    if (m_buf.size() - m_pos < n && !Fill(n - (m_buf.size() - m_pos))) return false;
    memcpy(dst, m_buf.data() + m_pos, n);
    m_pos += n;
    return true;
  }

 private:
  // A header of a few hundred tiles fits the first read.
  static constexpr size_t kFirstRead = 16384;

  bool Fill(size_t missing) {
    if (m_ended) return false;
    const size_t have = m_buf.size();
    // At least the missing bytes; otherwise 16384 first and then as many as already held, so the
    // buffer doubles: 16384, 32768, 65536.
    const size_t want = std::max(missing, m_buf.empty() ? kFirstRead : have);
    m_buf.resize(have + want);
    size_t got = 0;
    while (got < want) {
      // Each read is placed at the end of the data held, so the file offset is never used and no
      // seek is needed.
      const ssize_t r = pread(m_fd, m_buf.data() + have + got, want - got, static_cast<off_t>(have + got));
      // An interrupted read is retried; an error or end of file (0) stops this and every later
      // fill.
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        m_ended = true;
        break;
      }
      got += static_cast<size_t>(r);
    }
    // The buffer is cut to the bytes read; success only needs the shortfall covered, not all of
    // want.
    m_buf.resize(have + got);
    return got >= missing;
  }

  int m_fd;
  std::vector<uint8_t> m_buf;
  size_t m_pos = 0;
  bool m_ended = false;
};

// Reports a failed strict-mode check under the given fixed line and does not return.
[[noreturn]] void CorruptionAbort(int line) {
  vardex_assert_fail_(kSourceUnit, line, "false", "Aborting (strict mode enabled)");
}

}  // namespace

// 17 fixed bytes (version 2, size 4, two widths 1 each, bin count 4, tile count 4, flag 1), 8 per
// bin and 16 per tile record: 4 bins and 100 tiles give 17 + 32 + 1600 = 1649.
uint64_t quenta_header_size_on_disk(const quenta_header_t* hdr) {
  return 17 + 8ull * hdr->qval_num_bins + 16ull * hdr->num_tile_records;
}

// Parses in file order, counting consumed bytes in pos; returns a new header owned by the caller,
// or null with a short reason in *reason.
quenta_header_t* parse_quenta_header(const std::function<bool(void*, size_t)>& read, std::string* reason) {
  auto hdr = std::make_unique<quenta_header_t>();
  uint64_t pos = 0;
  auto get = [&](void* dst, size_t n) {
    if (!read(dst, n)) return false;
    pos += n;
    return true;
  };
  auto fail = [&](const char* why) -> quenta_header_t* {
    *reason = why;
    return nullptr;
  };
  if (!get(&hdr->version, 2)) return fail("file truncated");
  // Only version 1 is accepted.
  if (hdr->version != 1) return fail("version unrecognized");
  uint8_t fixed[6];
  if (!get(fixed, 6)) return fail("file truncated");
  memcpy(&hdr->header_size, fixed, 4);
  hdr->bits_per_basecall = fixed[4];
  hdr->bits_per_qscore = fixed[5];
  // Two bits each give a 4-bit call: bits 0-1 the base, bits 2-3 the quality bin.
  if (hdr->bits_per_basecall != 2) return fail("# of bits per basecall must be 2");
  if (hdr->bits_per_qscore != 2) return fail("# of bits per qscore must be 2");
  if (!get(&hdr->qval_num_bins, 4)) return fail("file truncated");
  // Every field is read before it is trusted: a count that promises more
  // bytes than the header claims to have is a truncated header, not a
  // reason to allocate gigabytes.
  if (8ull * hdr->qval_num_bins > hdr->header_size) return fail("file truncated");
  hdr->qval_map.resize(hdr->qval_num_bins);
  // The entries are read straight into qval_map, 8 bytes each, matching the layout
  // write_quenta_header writes back.
  if (hdr->qval_num_bins > 0 && !get(hdr->qval_map.data(), 8ull * hdr->qval_num_bins))
    return fail("file truncated");
  if (!get(&hdr->num_tile_records, 4)) return fail("file truncated");
  if (16ull * hdr->num_tile_records > hdr->header_size) return fail("file truncated");
  hdr->tilerecs.resize(hdr->num_tile_records);
  if (hdr->num_tile_records > 0 && !get(hdr->tilerecs.data(), 16ull * hdr->num_tile_records))
    return fail("file truncated");
  if (!get(&hdr->non_pf_clusters_excluded, 1)) return fail("file truncated");
  // Bins are sorted, then must be exactly 0 .. n-1: {2, 0, 1} passes, {0, 2} fails at k = 1.
  std::sort(hdr->qval_map.begin(), hdr->qval_map.end(),
            [](const qval_entry& a, const qval_entry& b) { return a.bin < b.bin; });
  for (uint32_t k = 0; k < hdr->qval_num_bins; ++k)
    if (hdr->qval_map[k].bin != k) return fail("missing bins in quality scores");
  // A score must fit the six quality bits of a call byte.
  for (const qval_entry& q : hdr->qval_map)
    if (q.score > kMaxQualityScore) return fail("quality score above 63");
  // The bytes consumed must equal the stored size exactly; 4 bins and 100 tiles need header_size
  // 1649.
  if (pos != hdr->header_size) return fail("file too long");
  return hdr.release();
}

// Parses a memory image; the test size - at < n keeps every read inside it without overflowing.
quenta_header_t* parse_quenta_header_image(const uint8_t* data, size_t size, std::string* reason) {
  size_t at = 0;
  return parse_quenta_header(
      [&](void* dst, size_t n) {
        if (size - at < n) return false;
        memcpy(dst, data + at, n);
        at += n;
        return true;
      },
      reason);
}

quenta_header_t* read_quenta_header(const std::string& path, bool strict, uint64_t* size) {
  *size = 0;
  // A missing file goes to the missing-file policy and gives null with *size 0.
  if (!run_input_exists(path)) {
    log_missing_bcl_file(strict, "Missing cbcl file", CbclBCLFileFormat, path);
    return nullptr;
  }
  std::string reason;
  quenta_header_t* hdr = nullptr;
  // A lane reads hundreds of these small headers before its first tile:
  // local files take plain positioned reads rather than a reader thread
  // with its buffers each.
  if (infra::FileUtils::GetHostType(path) == infra::FileUtils::kHostLocal &&
      !VardexOptions::linuxnative_asio_input.load()) {
    // O_CLOEXEC keeps the descriptor out of any child process.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      log_missing_bcl_file(strict, "Could not open cbcl file", CbclBCLFileFormat, path);
      return nullptr;
    }
    PositionedByteSource source(fd);
    hdr = parse_quenta_header([&](void* dst, size_t n) { return source.Read(dst, n); }, &reason);
  } else {
    IoFileReader* reader = nullptr;
    try {
      // Small buffers: only the header is wanted, the tile blocks are read
      // later, tile by tile.
      reader = new IoFileReader(path, 4, 65536);
    } catch (const ReaderStartError&) {
      throw;  // not a missing file: the run lacks memory or threads and fails
    } catch (const VardexException&) {
      // Any other reader failure counts as a file that could not be opened.
      reader = nullptr;
    }
    if (reader == nullptr) {
      log_missing_bcl_file(strict, "Could not open cbcl file", CbclBCLFileFormat, path);
      return nullptr;
    }
    // From here the source owns the reader and stops it when parsing ends, whatever the outcome.
    QueueByteSource source(reader);
    hdr = parse_quenta_header([&](void* dst, size_t n) { return source.Read(dst, n); }, &reason);
  }
  // A header that does not parse is corrupt: error and assertion in strict mode, otherwise a
  // warning and null.
  if (hdr == nullptr) {
    if (strict) {
      clog_error("cbcl file is corrupt (%s?): %s\n", reason.c_str(), path.c_str());
      VARDEX_ASSERT_AT(kSourceUnit, 238, false);
    }
    clog_warning("cbcl file is corrupt (%s?): %s\n", reason.c_str(), path.c_str());
    return nullptr;
  }
  *size = hdr->header_size;
  return hdr;
}

// Writes the layout the parser reads: 12 fixed bytes, the bins, the tile count, the tile records
// and the flag byte, each write asserted complete; returns 0.
int write_quenta_header(const quenta_header_t* hdr, FILE* f) {
  uint8_t fixed[12];
  memcpy(fixed, &hdr->version, 2);
  memcpy(fixed + 2, &hdr->header_size, 4);
  fixed[6] = hdr->bits_per_basecall;
  fixed[7] = hdr->bits_per_qscore;
  memcpy(fixed + 8, &hdr->qval_num_bins, 4);
  size_t count_written = fwrite(fixed, sizeof fixed, 1, f);
  VARDEX_ASSERT_AT(kSourceUnit, 255, count_written == 1);
  const size_t qval_array_size = hdr->qval_map.size();
  count_written = qval_array_size ? fwrite(hdr->qval_map.data(), sizeof(qval_entry), qval_array_size, f) : 0;
  VARDEX_ASSERT_AT(kSourceUnit, 258, count_written == qval_array_size);
  count_written = fwrite(&hdr->num_tile_records, 4, 1, f);
  VARDEX_ASSERT_AT(kSourceUnit, 260, count_written == 1);
  const size_t tilerecs_array_size = hdr->tilerecs.size();
  count_written = tilerecs_array_size ? fwrite(hdr->tilerecs.data(), sizeof(tilerec_t), tilerecs_array_size, f) : 0;
  VARDEX_ASSERT_AT(kSourceUnit, 263, count_written == tilerecs_array_size);
  count_written = fwrite(&hdr->non_pf_clusters_excluded, 1, 1, f);
  VARDEX_ASSERT_AT(kSourceUnit, 265, count_written == 1);
  return 0;
}

void print_quenta_header(const quenta_header_t* hdr, FILE* f) {
  fprintf(f, "QuentaHeader:\n\n");
  fprintf(f, "version: %hu\n", hdr->version);
  fprintf(f, "header_size: %u\n", hdr->header_size);
  fprintf(f, "bits_per_basecall: %hhu\n", hdr->bits_per_basecall);
  fprintf(f, "bits_per_qscore: %hhu\n", hdr->bits_per_qscore);
  fprintf(f, "qval_num_bins: %u\n", hdr->qval_num_bins);
  fprintf(f, "num_tile_records: %u\n", hdr->num_tile_records);
  fprintf(f, "non_pf_clusters_excluded: %hhu\n", hdr->non_pf_clusters_excluded);
  for (const qval_entry& q : hdr->qval_map) fprintf(f, "  qvalBin bin: %u, score: %u\n", q.bin, q.score);
  for (const tilerec_t& t : hdr->tilerecs)
    fprintf(f, "  tile: tile_num: %u, num_clusters: %u, uncompSize: %u, compSize: %u\n", t.tile_num, t.num_clusters,
            t.uncompSize, t.compSize);
}

// Prints the fixed gzip member header: signature (first two bytes in host order), method, flags,
// modification time at byte 4, extra flags and OS byte.
void print_quenta_gzip_header(const uint8_t* gz10, FILE* f) {
  uint16_t sig;
  uint32_t mtime;
  memcpy(&sig, gz10, 2);
  memcpy(&mtime, gz10 + 4, 4);
  fprintf(f, "  signature: 0x%x\n", sig);
  fprintf(f, "  comp.method: %hhu\n", gz10[2]);
  fprintf(f, "  flags: %hhu\n", gz10[3]);
  fprintf(f, "  mod-date: %u\n", mtime);
  fprintf(f, "  extra flags: %hhu\n", gz10[8]);
  fprintf(f, "  os-type: %hhu\n", gz10[9]);
}

// Copy-constructs a new header; release it with free_quenta_header.
quenta_header_t* clone_quenta_header(const quenta_header_t* hdr) { return new quenta_header_t(*hdr); }

void free_quenta_header(quenta_header_t* hdr) { delete hdr; }

// Frees the header of each entry in each cycle, then empties the table.
void free_quenta_header_v(quenta_header_table& table) {
  for (auto& cycle : table)
    for (auto& entry : cycle) free_quenta_header(entry.first);
  table.clear();
}

// Linear search in record order: the first record of the tile, or null.
const tilerec_t* find_tilerec(const quenta_header_t* hdr, uint32_t tile) {
  for (const tilerec_t& t : hdr->tilerecs)
    if (t.tile_num == tile) return &t;
  return nullptr;
}

tilerec_t* find_tilerec(quenta_header_t* hdr, uint32_t tile) {
  return const_cast<tilerec_t*>(find_tilerec(static_cast<const quenta_header_t*>(hdr), tile));
}

void trec_update_size(tilerec_t* rec, uint32_t count, uint32_t compSize) {
  rec->num_clusters = count;
  rec->uncompSize = count;
  rec->compSize = compSize;
}

namespace {

// Negative window bits make zlib inflate raw deflate data with no wrapper; the gzip header and
// trailer are handled here.
constexpr int kRawDeflateWindowBits = -15;

// Bytes of the member's header, or 0 when [in, inEnd) does not start with one.
size_t gzip_header_bytes(const uint8_t* in, const uint8_t* inEnd) {
  // Walks the optional fields the flags name: the extra field's 2-byte little-endian length plus
  // its data, the zero-terminated name and comment, and a 2-byte header CRC; a name "ab" adds 3
  // bytes.
  const size_t n = static_cast<size_t>(inEnd - in);
  if (n < gzip_member::kFixedHeaderSize || in[0] != gzip_member::kMagic1 || in[1] != gzip_member::kMagic2 ||
      in[2] != gzip_member::kMethodDeflate)
    return 0;
  const uint8_t flags = in[3];
  size_t at = gzip_member::kFixedHeaderSize;
  if (flags & gzip_member::kFlagExtra) {
    if (at + 2 > n) return 0;
    at += 2 + (static_cast<size_t>(in[at]) | static_cast<size_t>(in[at + 1]) << 8);
  }
  for (const uint8_t flag : {gzip_member::kFlagName, gzip_member::kFlagComment}) {
    if ((flags & flag) == 0) continue;
    while (at < n && in[at] != 0) ++at;
    ++at;  // the terminating zero
  }
  if (flags & gzip_member::kFlagHeaderCrc) at += 2;
  // Zero also when the header takes every byte, since deflate data must follow.
  return at < n ? at : 0;
}

}  // namespace

// Inflates one gzip member in a single call into [out, outEnd); 0 only when the stream ends, the
// output has expectedBytes bytes and its CRC matches the stored one, 1 otherwise. outBytes holds
// what was produced even on failure.
int quenta_inflate_short_block(const uint8_t* in, const uint8_t* inEnd, uint8_t* out, uint8_t* outEnd,
                               uint64_t expectedBytes, uint64_t& outBytes) {
  outBytes = 0;
  const size_t header = gzip_header_bytes(in, inEnd);
  if (header == 0) return 1;
  z_stream z{};
  if (inflateInit2(&z, kRawDeflateWindowBits) != Z_OK) return 1;
  z.next_in = const_cast<Bytef*>(in + header);
  z.avail_in = static_cast<uInt>(inEnd - in - static_cast<ptrdiff_t>(header));
  z.next_out = out;
  z.avail_out = static_cast<uInt>(outEnd - out);
  // Z_FINISH in one call: anything but Z_STREAM_END, an output buffer too small included, is a
  // failure.
  const int result = inflate(&z, Z_FINISH);
  outBytes = z.total_out;
  // The input left after the deflate stream is the gzip trailer; it is captured before inflateEnd.
  const size_t trailer = z.avail_in;
  const uint8_t* t = z.next_in;
  inflateEnd(&z);
  if (result != Z_STREAM_END) return 1;
  if (trailer < gzip_member::kCrcBytes || trailer >= gzip_member::kCrcBytes + gzip_member::kLengthBytes)
    return 1;
  if (outBytes != expectedBytes || gzip_member::LoadLe32(t) != infra::crc32_gzip(0, out, outBytes)) return 1;
  for (size_t i = gzip_member::kCrcBytes; i < trailer; ++i)
    if (t[i] != static_cast<uint8_t>(outBytes >> (8 * (i - gzip_member::kCrcBytes)))) return 1;
  return 0;
}

// The number matched against tile_num: surface 1, swath 2, section 3, tile 4 give 12304; without a
// section, 1204. The lane is not used.
int GenerateQuentaTileInt(int /*lane*/, int surface, int swath, int section, int tile) {
  if (section >= 0) return surface * 10000 + swath * 1000 + section * 100 + tile;
  return surface * 1000 + swath * 100 + tile;
}

// Tile blocks follow the header back to back in record order: with header 1649 and earlier blocks
// of 500 and 700 bytes, the tile spans [2849, 2849 + compSize). An unrecorded tile fails the
// assertion.
void quenta_get_tile_byterange(const quenta_header_t* hdr, uint64_t headerSize, uint32_t tile, uint64_t* begin,
                               uint64_t* end) {
  uint64_t at = headerSize;
  uint32_t t = 0;
  const uint32_t num_tile_records = static_cast<uint32_t>(hdr->tilerecs.size());
  while (t < num_tile_records && hdr->tilerecs[t].tile_num != tile) at += hdr->tilerecs[t++].compSize;
  VARDEX_ASSERT_AT(kSourceUnit, 397, t < num_tile_records);
  *begin = at;
  *end = at + hdr->tilerecs[t].compSize;
}

// Each overload opens a reader limited to the tile's byte range; they differ in where buffers come
// from: count buffers of size bytes, a shared pool, or a given queue and pool with an optional
// reader thread pool.
IoFileReader* newIoFileReaderOnQuentaTile(const std::string& path, const quenta_header_t* hdr, uint64_t headerSize,
                                          uint32_t tile, unsigned count, unsigned long size) {
  uint64_t begin, end;
  quenta_get_tile_byterange(hdr, headerSize, tile, &begin, &end);
  return new IoFileReader(path, count, size, begin, end);
}

IoFileReader* newIoFileReaderOnQuentaTile(const std::string& path, const quenta_header_t* hdr, uint64_t headerSize,
                                          uint32_t tile, BufferPool* pool) {
  uint64_t begin, end;
  quenta_get_tile_byterange(hdr, headerSize, tile, &begin, &end);
  return new IoFileReader(path, pool, begin, end);
}

IoFileReader* newIoFileReaderOnQuentaTile(const std::string& path, const quenta_header_t* hdr, uint64_t headerSize,
                                          uint32_t tile, BufferQueue* queue, BufferPool* pool, ThreadPool* readers) {
  uint64_t begin, end;
  quenta_get_tile_byterange(hdr, headerSize, tile, &begin, &end);
  if (readers != nullptr) return new IoFileReader(path, queue, pool, begin, end, readers);
  return new IoFileReader(path, queue, pool, begin, end);
}

void quenta_get_4qvals(const quenta_header_t* hdr, uint8_t qvals[4]) {
  // Exactly four bins are required; the parser sorted them, so entry i is bin i.
  VARDEX_ASSERT_AT(kSourceUnit, 424, hdr->qval_num_bins == 4);
  for (int i = 0; i < 4; ++i) qvals[i] = static_cast<uint8_t>(hdr->qval_map[static_cast<size_t>(i)].score);
}

uint8_t quenta_translate(const quenta_header_t* hdr, uint8_t nibble) {
  // Bits 2-3 pick the bin, bits 0-1 give the base; nibble 14 with bin 3 scored 37 gives 37 * 4 + 2
  // = 150. A zero score or a missing bin gives 0, a no-call.
  const uint32_t bin = (nibble >> 2) & 3u;
  if (bin >= hdr->qval_map.size()) return 0;
  const uint32_t score = hdr->qval_map[bin].score;
  return score == 0 ? 0 : static_cast<uint8_t>(score * 4 + (nibble & 3u));
}

namespace {

// Byte pairs for every packed byte: low nibble first. Built per block from
// the header's four scores (256 entries, far below a block's cost).
void BuildExpansionTable(const uint8_t qvals[4], uint8_t table[256][2]) {
  // Low nibble first: with scores {0, 11, 25, 37}, byte 0x96 gives {11 * 4 + 2 = 46, 25 * 4 + 1 =
  // 101}.
  uint8_t nib[16];
  for (int v = 0; v < 16; ++v) {
    const uint8_t score = qvals[(v >> 2) & 3];
    nib[v] = score == 0 ? 0 : static_cast<uint8_t>(score * 4 + (v & 3));
  }
  for (int b = 0; b < 256; ++b) {
    table[b][0] = nib[b & 15];
    table[b][1] = nib[b >> 4];
  }
}

void ExpandWithTable(const uint8_t table[256][2], const uint8_t* src, uint8_t* dst, size_t n) {
  // n counts calls: n/2 whole bytes give two each, and an odd n takes only the low nibble of one
  // more byte, so n = 5 reads 3 bytes.
  const size_t pairs = n / 2;
  for (size_t i = 0; i < pairs; ++i) memcpy(dst + 2 * i, table[src[i]], 2);
  if (n & 1) dst[n - 1] = table[src[pairs]][0];
}

}  // namespace

// Expands a packed block of s bytes to n call bytes at dst. A null source writes nothing and
// succeeds. A size mismatch or too little room is reported as corruption, ending the run in strict
// mode, otherwise returning 1.
int cbcl_nibble_expansion_onebuffer(const uint8_t qvals[4], size_t n, uint8_t* dst, uint8_t* dstEnd,
                                    const uint8_t* src, size_t s, int lane, int surface, int tile, int cycle,
                                    bool strict, uint8_t** outEnd) {
  if (src == nullptr) {
    *outEnd = dst;
    return 0;
  }
  const size_t nibblesInSrc = n;
  // A block must carry exactly the expected calls: the last high nibble may
  // be empty for an odd count, nothing more. A shorter block would leave the
  // tile's last clusters without calls, so it is corrupt too.
  const bool exact = 2 * s == n || 2 * s == n + 1;
  // n = 7 accepts only s = 4, n = 8 only s = 4; s = 3 for n = 7 is corrupt.
  if (!exact || static_cast<size_t>(dstEnd - dst) < n) {
    const char* head =
        "Corruption Detected: byte count doesn't match filter file during nibble expansion:\n"
        "    nibblesInSrc != size_t((srcSize << 1) - 1): nibblesInSrc: %lu, srcSize*2: %lu\n"
        "    Corruption is at lane %d, surface %d, tile %d, cycle %d: %s";
    if (strict) {
      clog_error(head, static_cast<unsigned long>(nibblesInSrc), static_cast<unsigned long>(2 * s), lane, surface,
                 tile, cycle, "Aborting (strict mode enabled)\n");
      CorruptionAbort(479);
    }
    clog_warning(head, static_cast<unsigned long>(nibblesInSrc), static_cast<unsigned long>(2 * s), lane, surface,
                 tile, cycle, "no-calls used for this tile-cycle-surface\n");
    // The warning says no-calls are used for this tile-cycle; *outEnd is not set on this path.
    return 1;
  }
  uint8_t table[256][2];
  BuildExpansionTable(qvals, table);
  ExpandWithTable(table, src, dst, n);
  *outEnd = dst + n;
  return 0;
}

namespace {

// Bit k set when cluster k of a 16-cluster group passes the filter (bit 0
// of its flag).
inline unsigned PassMask16(const uint8_t* filter) {
  // Shifting 64-bit lanes left by 7 moves bit 0 of each byte to its top bit, and movemask gathers
  // those 16 top bits.
  const __m128i f = _mm_loadu_si128(reinterpret_cast<const __m128i*>(filter));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_slli_epi64(f, 7)));
}

// For each 8-bit pass mask: the source positions of the kept bytes, in
// order, and how many there are.
struct CompactionTable {
  // index[m] lists the kept positions of an 8-byte half, zero-padded, for pshufb to gather them to
  // the front: mask 0b00100101 gives {0, 2, 5} and count 3.
  alignas(16) uint8_t index[256][16];
  uint8_t count[256];
  CompactionTable() : index(), count() {
    for (unsigned m = 0; m < 256; ++m) {
      uint8_t k = 0;
      for (uint8_t b = 0; b < 8; ++b) {
        if ((m >> b) & 1) index[m][k++] = b;
      }
      count[m] = k;
    }
  }
};
const CompactionTable kCompaction;
// Tested once at start-up: the shuffle path runs only where the CPU has SSSE3.
const bool kHasSsse3 = __builtin_cpu_supports("ssse3") != 0;

// Each group is loaded before anything is stored and out never runs ahead
// of the read position, so dst may equal src (compaction in place).
// n is a multiple of 16 and dst has room for n bytes.
uint8_t* CompactBlocksPlain(const uint8_t* filter, const uint8_t* src, uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; i += 16) {
    const unsigned mask = PassMask16(filter + i);
    // A group with no passing cluster writes nothing.
    if (mask == 0) continue;
    uint8_t group[16];
    memcpy(group, src + i, 16);
    if (mask == 0xFFFF) {
      memcpy(out, group, 16);
      out += 16;
      continue;
    }
    // Every byte is written but out moves only for kept ones, so a dropped byte is overwritten by
    // the next.
    for (unsigned b = 0; b < 16; ++b) {
      *out = group[b];
      out += (mask >> b) & 1;
    }
  }
  return out;
}

__attribute__((target("ssse3"))) uint8_t* CompactBlocksShuffle(const uint8_t* filter, const uint8_t* src,
                                                                 uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; i += 16) {
    const unsigned mask = PassMask16(filter + i);
    if (mask == 0) continue;
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    if (mask == 0xFFFF) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), s);
      out += 16;
      continue;
    }
    // Each half is compacted by its own table row and stored as a full 8 bytes; out then moves
    // only by the kept count, and the spare bytes are overwritten later.
    const unsigned lo = mask & 0xFF;
    const unsigned hi = mask >> 8;
    const __m128i lowKept =
        _mm_shuffle_epi8(s, _mm_load_si128(reinterpret_cast<const __m128i*>(kCompaction.index[lo])));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), lowKept);
    out += kCompaction.count[lo];
    // The high half is shifted down so the same 8-position table serves it.
    const __m128i highKept = _mm_shuffle_epi8(_mm_srli_si128(s, 8),
                                              _mm_load_si128(reinterpret_cast<const __m128i*>(kCompaction.index[hi])));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), highKept);
    out += kCompaction.count[hi];
  }
  return out;
}

}  // namespace

// Keeps, in order, the bytes of clusters whose filter flag has bit 0 set. The block must have
// exactly one byte per flag; a mismatch is reported as corruption, ending the run in strict mode,
// otherwise returning 1.
int cbcl_earlyfilter_onebuffer(const std::vector<uint8_t>& filter, uint8_t* dst, uint8_t* dstEnd,
                               const uint8_t* src, size_t m, int lane, int surface, int tile, int cycle, bool strict,
                               uint8_t** outEnd) {
  const size_t f = filter.size();
  const char* tail = strict ? "Aborting (strict mode enabled)\n" : "no-calls used for this tile-cycle-surface\n";
  if (m > f || m < f) {
    const char* head =
        m > f ? "Corruption Detected: bcl input larger than filter data suggests during PF filtering:\n"
                "    bcl buffer ends at %lu bytes, filter data at %lu\n"
                "    Corruption is at lane %d, surface %d, tile %d, cycle %d: %s"
              : "Corruption Detected: bcl input size does not match filter data size during PF filtering:\n"
                "    bcl buffer ends at %lu bytes, filter data at %lu\n"
                "    Corruption is at lane %d, surface %d, tile %d, cycle %d: %s";
    if (strict) {
      clog_error(head, static_cast<unsigned long>(m), static_cast<unsigned long>(f), lane, surface, tile, cycle, tail);
      CorruptionAbort(583);
    }
    clog_warning(head, static_cast<unsigned long>(m), static_cast<unsigned long>(f), lane, surface, tile, cycle, tail);
    return 1;
  }
  uint8_t* out = dst;
  size_t i = 0;
  // The block loops store whole 8- or 16-byte groups past the kept bytes,
  // so they need room for every input byte; a tighter buffer takes the
  // byte loop, which writes only kept bytes.
  if (static_cast<size_t>(dstEnd - dst) >= m) {
    // Largest multiple of 16: m = 1000 sends 992 bytes through the block loop and 8 through the
    // byte loop.
    i = m - m % 16;
    out = kHasSsse3 ? CompactBlocksShuffle(filter.data(), src, out, i) : CompactBlocksPlain(filter.data(), src, out, i);
  }
  // With room for fewer than m bytes, i stays 0 and every byte comes here; out counts each kept
  // byte, so too small a buffer fails the assertion below.
  for (; i < m; ++i) {
    if ((filter[i] & 1) == 0) continue;
    if (out < dstEnd) *out = src[i];
    ++out;
  }
  VARDEX_ASSERT_AT(kSourceUnit, 602, out <= dstEnd);
  *outEnd = out;
  return 0;
}

// Expands n calls with the header's first four scores (0 for absent bins), without the size checks
// of cbcl_nibble_expansion_onebuffer.
void quenta_nibble_expansion(const quenta_header_t* hdr, const uint8_t* src, uint8_t* dst, size_t n) {
  uint8_t qvals[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < 4 && i < hdr->qval_map.size(); ++i) qvals[i] = static_cast<uint8_t>(hdr->qval_map[i].score);
  uint8_t table[256][2];
  BuildExpansionTable(qvals, table);
  ExpandWithTable(table, src, dst, n);
}

// Counts the leading cycles whose header for the surface does not exclude non-passing clusters, a
// cycle without one counting too; flags 0, 0, 1, 1 give 2.
int get_num_unfiltered_cycles(const quenta_header_table& table, int surface) {
  int u = 0;
  for (const auto& cycle : table) {
    // Through the cast, surface 0 or below wraps to a huge index and reads as no header.
    const quenta_header_t* hdr = static_cast<size_t>(surface - 1) < cycle.size() ? cycle[surface - 1].first : nullptr;
    if (hdr != nullptr && hdr->non_pf_clusters_excluded != 0) break;
    ++u;
  }
  return u;
}

namespace {

const quenta_header_t* HeaderAt(const quenta_header_table& table, int cycleIndex, int surface) {
  const auto& cycle = table[static_cast<size_t>(cycleIndex)];
  return static_cast<size_t>(surface - 1) < cycle.size() ? cycle[surface - 1].first : nullptr;
}

}  // namespace

// Decides whether the work item's tile has no clusters; only CBCL runs can say so. From the first
// filtered cycle on, the first header recording the tile decides. Headers without a record mean
// not empty. Without any header, no unfiltered cycles means empty; otherwise the tile's filter
// file decides, and a failed load or all-zero flags mean empty.
bool quenta_tile_has_zero_clusters(const FlowCellInfo& fc, const BCLConversionSettings& settings,
                                   const quenta_header_table& table, const WorkItem& wi) {
  if (fc.bclFileFormat != CbclBCLFileFormat) return false;
  const int u = get_num_unfiltered_cycles(table, wi.top);
  const int numCycles = fc.NumCycles();
  // No cycle excludes non-passing clusters, so no header gives a filtered count; the tile is taken
  // as not empty.
  if (u >= numCycles) return false;
  const uint32_t tileInt = static_cast<uint32_t>(GenerateQuentaTileInt(wi.lane, wi.top, wi.swath, wi.section, wi.tile));
  // The scan ends before the final cycle and at the end of the table: 10 cycles with a 12-entry
  // table scan up to cycle 8.
  const int last = std::min(numCycles - 1, static_cast<int>(table.size()));
  bool sawHeader = false;
  for (int c = u; c < last; ++c) {
    const quenta_header_t* hdr = HeaderAt(table, c, wi.top);
    if (hdr == nullptr) continue;
    sawHeader = true;
    // A tile the file does not record is missing, not empty: the loader
    // reports each such cycle and gives it no-calls.
    const tilerec_t* rec = find_tilerec(hdr, tileInt);
    if (rec != nullptr) return rec->num_clusters == 0;
  }
  if (sawHeader) return false;
  if (u == 0) return true;
  // Reached only when no filtered cycle had a header; the filter file is read once, if any
  // unfiltered cycle has a header for the surface.
  for (int c = 0; c < u && c < static_cast<int>(table.size()); ++c) {
    if (HeaderAt(table, c, wi.top) == nullptr) continue;
    std::string path;
    ProduceFilterFilePath(fc.baseCallsDir, wi.lane, wi.top, wi.swath, wi.tile, path, wi.section);
    std::vector<uint8_t> flags;
    if (LoadFilterFile(fc.filterFileFormat, flags, path, settings.strictMode) == kFilterLoadFailed) return true;
    // Any non-zero flag byte counts as a cluster, not only bit 0.
    return std::none_of(flags.begin(), flags.end(), [](uint8_t b) { return b != 0; });
  }
  return true;
}

// 0 for an unrecorded tile, where cluster_count_for_tile ends the run.
uint32_t quenta_clustercount(const quenta_header_t* hdr, uint32_t tile) {
  const tilerec_t* rec = find_tilerec(hdr, tile);
  return rec ? rec->num_clusters : 0;
}

uint32_t cluster_count_for_tile(const quenta_header_t* hdr, uint32_t tile) {
  const tilerec_t* tilerec = find_tilerec(hdr, tile);
  VARDEX_ASSERT_AT(kSourceUnit, 672, tilerec, "Could not find tile ", tile, " in cluster_count_for_tile\n");
  return tilerec->num_clusters;
}

// Clusters of the records before the tile: counts 100 and 200 before it give 300. The tile must be
// recorded.
uint64_t quenta_get_clustercount_up_to_and_excluding_tile(const quenta_header_t* hdr, uint32_t tile) {
  uint64_t sum = 0;
  uint32_t t = 0;
  const uint32_t num_tile_records = static_cast<uint32_t>(hdr->tilerecs.size());
  while (t < num_tile_records && hdr->tilerecs[t].tile_num != tile) sum += hdr->tilerecs[t++].num_clusters;
  VARDEX_ASSERT_AT(kSourceUnit, 681, t < num_tile_records);
  return sum;
}

uint64_t quenta_get_clustercount_in_surface(const quenta_header_t* hdr) {
  if (hdr == nullptr) return 0;
  uint64_t sum = 0;
  for (const tilerec_t& t : hdr->tilerecs) sum += t.num_clusters;
  return sum;
}

// 1 with the outputs untouched when the tile is unrecorded; 0 with its three fields otherwise.
int cbcl_tile_info(const quenta_header_t* hdr, uint32_t tile, uint32_t* numClusters, uint32_t* compSize,
                   uint32_t* uncompSize) {
  const tilerec_t* rec = find_tilerec(hdr, tile);
  if (rec == nullptr) return 1;
  *numClusters = rec->num_clusters;
  *compSize = rec->compSize;
  *uncompSize = rec->uncompSize;
  return 0;
}

// Counts occurrences of sampleId in sampleIds; the header is not used.
int num_clusters_with_sampleid(const quenta_header_t* /*hdr*/, const std::vector<int>& sampleIds, int sampleId) {
  return static_cast<int>(std::count(sampleIds.begin(), sampleIds.end(), sampleId));
}

uint8_t assert_hdr_pf_clusters_excluded_equals(const quenta_header_t* hdr, uint8_t value) {
  VARDEX_ASSERT_AT(kSourceUnit, 707, hdr->non_pf_clusters_excluded == value);
  return hdr->non_pf_clusters_excluded;
}

void dump_quenta_cbcl(const std::string& cbclPath, const std::string& outDir) {
  const size_t last_slash_pos = cbclPath.rfind('/');
  const long last_slash = last_slash_pos == std::string::npos ? -1 : static_cast<long>(last_slash_pos);
  VARDEX_ASSERT_AT(kSourceUnit, 714, last_slash > 0);
  const size_t sec_pos = cbclPath.rfind('/', static_cast<size_t>(last_slash) - 1);
  const long sec_last_slash = sec_pos == std::string::npos ? -1 : static_cast<long>(sec_pos);
  VARDEX_ASSERT_AT(kSourceUnit, 717, sec_last_slash > 0);
  const std::string cycleDir = cbclPath.substr(static_cast<size_t>(sec_last_slash) + 1,
                                               static_cast<size_t>(last_slash - sec_last_slash - 1));
  const std::string fileName = cbclPath.substr(static_cast<size_t>(last_slash) + 1);
  const std::string dir = outDir + "/" + cycleDir;
  // The result is ignored: an existing folder is reused, and a failure shows when the log is
  // opened.
  mkdir(dir.c_str(), 0770);
  const std::string logPath = dir + "/" + fileName + ".log";
  FILE* log = fopen(logPath.c_str(), "w");
  CLOG_ASSERT_AT(kSourceUnit, 725, log != nullptr, "Failed to open-write file '%s'\n", logPath.c_str());
  uint64_t headerSize = 0;
  // Read in strict mode, so a corrupt header ends the dump.
  quenta_header_t* hdr = read_quenta_header(cbclPath, true, &headerSize);
  print_quenta_header(hdr, log);
  FILE* in = fopen(cbclPath.c_str(), "rb");
  VARDEX_ASSERT_AT(kSourceUnit, 730, in != nullptr);
  // Blocks start at the stored header size, in record order, as in quenta_get_tile_byterange.
  const int result = fseek(in, static_cast<long>(hdr->header_size), SEEK_SET);
  VARDEX_ASSERT_AT(kSourceUnit, 732, result == 0);
  std::vector<uint8_t> block;
  for (const tilerec_t& t : hdr->tilerecs) {
    const size_t compressed_size = t.compSize;
    block.resize(compressed_size);
    const size_t bytes_read = compressed_size ? fread(block.data(), 1, compressed_size, in) : 0;
    VARDEX_ASSERT_AT(kSourceUnit, 738, bytes_read == compressed_size);
    const std::string blockPath = dir + "/" + fileName + "." + std::to_string(t.tile_num) + ".gz";
    FILE* out = fopen(blockPath.c_str(), "wb");
    CLOG_ASSERT_AT(kSourceUnit, 741, out != nullptr, "Failed to open-write file '%s'\n", blockPath.c_str());
    const size_t written = compressed_size ? fwrite(block.data(), 1, compressed_size, out) : 0;
    fclose(out);
    VARDEX_ASSERT_AT(kSourceUnit, 744, written == compressed_size);
    fprintf(log, "%d gzip header:\n", static_cast<int>(t.tile_num));
    // A block shorter than the 10-byte fixed gzip header gets a heading only.
    if (compressed_size >= 10) print_quenta_gzip_header(block.data(), log);
  }
  fclose(in);
  fclose(log);
  free_quenta_header(hdr);
}

// Dumps one CBCL file under outRoot/<run name>. The run name is runPath's last component, trailing
// slashes ignored: /data/run7/ gives run7. outRoot is rebuilt rooted at "/" without empty
// components: out//dumps/ gives /out/dumps. With create the folder is made, and a failure is only
// printed.
void dump_all_cbcls(const std::string& cbclPath, const std::string& runPath, const std::string& outRoot,
                    bool create) {
  std::string runName;
  {
    size_t end = runPath.size();
    while (end > 0 && runPath[end - 1] == '/') --end;
    const size_t begin = runPath.rfind('/', end == 0 ? 0 : end - 1);
    runName = runPath.substr(begin == std::string::npos ? 0 : begin + 1,
                             end - (begin == std::string::npos ? 0 : begin + 1));
  }
  std::string out;
  size_t at = 0;
  while (at <= outRoot.size()) {
    const size_t next = outRoot.find('/', at);
    const std::string part = outRoot.substr(at, next == std::string::npos ? std::string::npos : next - at);
    if (!part.empty()) out += "/" + part;
    if (next == std::string::npos) break;
    at = next + 1;
  }
  out += "/" + runName;
  if (create && mkdir(out.c_str(), 0770) != 0) fprintf(stderr, "%s: %s\n", out.c_str(), strerror(errno));
  dump_quenta_cbcl(cbclPath, out);
}
