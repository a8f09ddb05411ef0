/*
 * Tests gzip inflation and deflation over buffer queues. One part is a shared thread pool that
 * inflates several jobs, each reading gzip members from one queue and writing the inflated bytes
 * to another. Another is an inline call that inflates exactly one member from memory into memory.
 * The last is whole-stream deflate and inflate run in the calling thread. Local helpers build gzip
 * data with zlib directly, feed it in chosen piece sizes and drain the outputs, so every result is
 * compared with its source text. Feeders and drainers get their own threads because the small
 * buffer pools make whichever side runs ahead wait.
 */
#include "vardex_api/zlib_inflate.h"

#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vardex_api/buffer_queue.h"

namespace {

// One gzip member of raw; header: zlib's default one when null.
std::string Gzip(const std::string& raw, gz_header* header = nullptr) {
  z_stream s{};
  // windowBits 31 (15 plus 16) makes zlib write a gzip wrapper; level 6 and memLevel 9 only trade
  // speed against memory.
  EXPECT_EQ(deflateInit2(&s, 6, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  if (header != nullptr) {
    EXPECT_EQ(deflateSetHeader(&s, header), Z_OK);
  }
  // deflateBound plus slack for the optional header fields, so that one Z_FINISH call can finish
  // the member.
  std::string out(deflateBound(&s, raw.size()) + 32, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  s.avail_in = static_cast<uInt>(raw.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

std::string Gunzip(const std::string& gz) {
  z_stream s{};
  // 31 accepts the gzip wrapper only.
  EXPECT_EQ(inflateInit2(&s, 31), Z_OK);
  std::string out;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  s.avail_in = static_cast<uInt>(gz.size());
  char buf[4096];
  int rc;
  do {
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    rc = inflate(&s, Z_NO_FLUSH);
    out.append(buf, sizeof buf - s.avail_out);
    // A member ended with input left, so the stream is reset and decoding goes on; back-to-back
    // members come out as one stream.
    if (rc == Z_STREAM_END && s.avail_in > 0) {
      inflateReset(&s);
      rc = Z_OK;
    }
  } while (rc == Z_OK);
  inflateEnd(&s);
  return out;
}

std::string RandomText(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, 'A');
  // The same seed gives the same text, so each case's expected output can be rebuilt.
  for (auto& c : s) c = "ACGT"[rng() % 4];
  return s;
}

// Feeds `data` into `q` in pieces of `chunk` bytes (the last piece flagged),
// or ends with an extra empty flagged buffer when emptyTail is set.
void Feed(BufferQueue& q, const std::string& data, size_t chunk, bool emptyTail = false) {
  size_t pos = 0;
  // do-while so that empty data still puts one buffer, flagged last unless an empty tail follows.
  do {
    uint8_t *b, *e;
    q.ProducerGetEmptyBuffer(&b, &e);
    // Each piece is bounded by the chunk, the bytes left and the buffer's capacity; with chunk 7
    // and 4096-byte buffers, every buffer carries at most 7 bytes.
    const size_t n = std::min(chunk, std::min<size_t>(data.size() - pos, static_cast<size_t>(e - b)));
    std::memcpy(b, data.data() + pos, n);
    pos += n;
    const bool last = pos == data.size() && !emptyTail;
    q.ProducerPutFilledBuffer(b, b + n, last, 0);
  } while (pos < data.size());
  if (emptyTail) {
    uint8_t *b, *e;
    q.ProducerGetEmptyBuffer(&b, &e);
    q.ProducerPutFilledBuffer(b, b, true, 0);
  }
}

struct Drained {
  std::string bytes;
  // -1 until the flagged buffer arrives, then that buffer's tag.
  int64_t lastTag = -1;
  // Whether every buffer before the flagged one held exactly bufSize bytes.
  bool allFullBeforeLast = true;
};

Drained Drain(BufferQueue& q, size_t bufSize) {
  Drained d;
  for (;;) {
    uint8_t *b, *e;
    int64_t tag = 0;
    // Blocks until a buffer is filled; each buffer, the flagged one included, is freed once
    // copied.
    const bool last = q.ConsumerGetFilledBuffer(&b, &e, &tag);
    if (b != nullptr) d.bytes.append(reinterpret_cast<char*>(b), static_cast<size_t>(e - b));
    if (!last && static_cast<size_t>(e - b) != bufSize) d.allFullBeforeLast = false;
    q.ConsumerFreeBuffer(b);
    if (last) {
      d.lastTag = tag;
      return d;
    }
  }
}

TEST(ZlibSharedThreadsTest, ManyMembersAcrossBufferBoundariesInflateToOneStream) {
  // Cases: (number of jobs, threads, input chunk, empty trailing buffer,
  // size of each member's text). The pool polls and sleeps when starved, so
  // tiny chunks get small texts to keep the test quick.
  struct Case {
    int jobs, threads;
    size_t chunk;
    bool emptyTail;
    size_t piece;
  };
  // Chunk 7 cuts headers and trailers across buffers, and emptyTail makes a job learn of end of
  // input only from an empty buffer.
  const Case cases[] = {
      {1, 1, 7, false, 150}, {5, 2, 1000, false, 3000}, {3, 8, 4096, true, 3000}, {4, 1, 333, true, 3000}};
  for (const Case& c : cases) {
    std::vector<std::string> raw, gz;
    std::vector<std::unique_ptr<BufferQueue>> in, out;
    zlib_sharedthreads* pool = zlib_sharedthreads_inflate_init();
    for (int j = 0; j < c.jobs; ++j) {
      std::string r, g;
      for (int m = 0; m < 6; ++m) {  // block-gzip style: members back to back
        // Member sizes grow by 997 and differ by job; for the first case, job 0's texts are 150,
        // 1147, 2144, 3141, 4138 and 5135 bytes.
        std::string piece = RandomText(c.piece + 997 * m + j, 17 * j + m);
        r += piece;
        g += Gzip(piece);
      }
      g += Gzip("");  // an empty end-of-file member
      raw.push_back(r);
      gz.push_back(g);
      in.push_back(NewBufferQueueWithBufferPool(64, 4096));
      // Two 2048-byte output buffers: a job stalls until its drainer frees one, and each buffer
      // before the last must come back full.
      out.push_back(NewBufferQueueWithBufferPool(2, 2048));
      zlib_sharedthreads_addjob(pool, *in.back(), *out.back(), "job" + std::to_string(j));
    }
    zlib_sharedthreads_startjobs(pool, c.threads, true);
    std::vector<std::thread> feeders, drainers;
    std::vector<Drained> results(c.jobs);
    for (int j = 0; j < c.jobs; ++j) {
      feeders.emplace_back([&, j] { Feed(*in[j], gz[j], c.chunk, c.emptyTail); });
      drainers.emplace_back([&, j] { results[j] = Drain(*out[j], 2048); });
    }
    for (auto& t : feeders) t.join();
    for (auto& t : drainers) t.join();
    zlib_sharedthreads_deinit(pool);
    for (int j = 0; j < c.jobs; ++j) {
      EXPECT_EQ(results[j].bytes, raw[j]) << "job " << j << " chunk " << c.chunk;
      // Tag 0 on the flagged buffer marks a job that ended without error.
      EXPECT_EQ(results[j].lastTag, 0);
      EXPECT_TRUE(results[j].allFullBeforeLast);
    }
  }
}

TEST(ZlibSharedThreadsTest, CorruptMemberEndsOnlyThatJobWithTagOne) {
  std::string good = RandomText(20000, 1);
  std::string gzGood = Gzip(good);
  std::string gzBad = Gzip(RandomText(20000, 2));
  // Two bytes XORed in the middle of the deflate data.
  gzBad[gzBad.size() / 2] ^= 0x55;
  gzBad[gzBad.size() / 2 + 1] ^= 0x55;
  std::string truncated = Gzip(RandomText(5000, 3));
  // Dropping 10 bytes removes the 8-byte trailer and the end of the deflate data.
  truncated.resize(truncated.size() - 10);

  auto inA = NewBufferQueueWithBufferPool(2, 1024), outA = NewBufferQueueWithBufferPool(2, 1024);
  auto inB = NewBufferQueueWithBufferPool(2, 1024), outB = NewBufferQueueWithBufferPool(2, 1024);
  auto inC = NewBufferQueueWithBufferPool(2, 1024), outC = NewBufferQueueWithBufferPool(2, 1024);
  zlib_sharedthreads* pool = zlib_sharedthreads_inflate_init();
  zlib_sharedthreads_addjob(pool, *inA, *outA, "good");
  zlib_sharedthreads_addjob(pool, *inB, *outB, "bad");
  zlib_sharedthreads_addjob(pool, *inC, *outC, "short");
  // One thread serves all three jobs, so a failing job must not hold up the good one.
  zlib_sharedthreads_startjobs(pool, 1, false);
  Drained a, b, c;
  std::thread fa([&] { Feed(*inA, gzGood, 1024); }), fb([&] { Feed(*inB, gzBad, 1024); }),
      fc([&] { Feed(*inC, truncated, 1024); });
  std::thread da([&] { a = Drain(*outA, 1024); }), db([&] { b = Drain(*outB, 1024); }),
      dc([&] { c = Drain(*outC, 1024); });
  fa.join(), fb.join(), fc.join(), da.join(), db.join(), dc.join();
  zlib_sharedthreads_deinit(pool);
  EXPECT_EQ(a.bytes, good);
  EXPECT_EQ(a.lastTag, 0);
  // The bad and short jobs end with tag 1 on their flagged buffer; their bytes are not checked.
  EXPECT_EQ(b.lastTag, 1);
  EXPECT_EQ(c.lastTag, 1);
}

TEST(ZlibSharedThreadsTest, MoreThreadsThanJobsAndNoJobs) {
  zlib_sharedthreads* empty = zlib_sharedthreads_inflate_init();
  zlib_sharedthreads_startjobs(empty, 4, true);
  // With no jobs, no thread is started.
  EXPECT_TRUE(empty->threads.empty());
  zlib_sharedthreads_deinit(empty);

  auto in = NewBufferQueueWithBufferPool(2, 512), out = NewBufferQueueWithBufferPool(2, 512);
  zlib_sharedthreads* pool = zlib_sharedthreads_inflate_init();
  zlib_sharedthreads_addjob(pool, *in, *out, "one");
  zlib_sharedthreads_startjobs(pool, 6, true);
  // Six threads requested for one job gives one thread.
  EXPECT_EQ(pool->threads.size(), 1u);
  const std::string raw = RandomText(5000, 9);
  std::thread f([&] { Feed(*in, Gzip(raw), 512); });
  Drained d = Drain(*out, 512);
  f.join();
  zlib_sharedthreads_deinit(pool);
  EXPECT_EQ(d.bytes, raw);
}

TEST(ZlibInlineTest, ExactlyOneCompleteMemberThatFits) {
  const std::string raw = RandomText(10000, 4);
  const std::string one = Gzip(raw);
  std::vector<uint8_t> out(raw.size() + 10);
  // Takes the input by value because the call needs non-const pointers into it; n receives the
  // inflated size.
  auto run = [&](std::string in, size_t outCap, uint64_t* n) {
    return zlib_inflate_inthread_inline(reinterpret_cast<uint8_t*>(in.data()),
                                        reinterpret_cast<uint8_t*>(in.data()) + in.size(), out.data(),
                                        out.data() + outCap, *n, "t", nullptr, false);
  };
  uint64_t n = 0;
  // 0 only for a single whole member that fits in the output.
  EXPECT_EQ(run(one, out.size(), &n), 0);
  EXPECT_EQ(n, raw.size());
  EXPECT_EQ(std::string(out.begin(), out.begin() + n), raw);
  EXPECT_EQ(run(one + Gzip("ACGT"), out.size(), &n), 1);  // second member
  EXPECT_EQ(n, raw.size());
  EXPECT_EQ(run(one, raw.size() - 1, &n), 1);  // output too small
  EXPECT_EQ(run(one.substr(0, one.size() - 5), out.size(), &n), 1);  // truncated
  EXPECT_EQ(run(std::string(), out.size(), &n), 1);  // no member at all
}

// A member whose header carries the header CRC (FHCRC) and a file name.
std::string GzipWithHeaderCrc(const std::string& raw) {
  gz_header h{};
  // The name is stored right after the 10-byte fixed header, and hcrc adds a 2-byte CRC of the
  // header after it.
  char name[] = "s_1_1101.bcl";
  h.name = reinterpret_cast<Bytef*>(name);
  h.hcrc = 1;
  return Gzip(raw, &h);
}

// The trailer's CRC-32 and length are checked for every member, whichever
// side (zlib or the inflate call) computes them; a damaged trailer fails the
// call with zlib's words for it.
TEST(ZlibInlineTest, DamagedTrailerOrHeaderFails) {
  const std::string raw = RandomText(70000, 6);
  // Ten spare bytes, so output room is never the cause of a failure.
  std::vector<uint8_t> out(raw.size() + 10);
  auto run = [&](std::string in, uint64_t* n, bool report) {
    return zlib_inflate_inthread_inline(reinterpret_cast<uint8_t*>(in.data()),
                                        reinterpret_cast<uint8_t*>(in.data()) + in.size(), out.data(),
                                        out.data() + out.size(), *n, "c1.bcl.gz", nullptr, report);
  };
  // Flips bit 0x10 of the byte fromEnd bytes before the end. The gzip trailer's last 8 bytes are
  // the CRC-32 and then the length, so 8 hits the CRC's first byte and 4 hits the length's first
  // byte.
  auto flip = [](std::string g, size_t fromEnd) {
    g[g.size() - fromEnd] = static_cast<char>(g[g.size() - fromEnd] ^ 0x10);
    return g;
  };
  struct Case {
    const char* what;
    std::string gz;
    int result;
    const char* message;  // expected in the report, or null
  };
  const std::string plain = Gzip(raw);
  const std::string hcrc = GzipWithHeaderCrc(raw);
  gz_header nameOnly{};
  char name[] = "s_1_1101.bcl";
  nameOnly.name = reinterpret_cast<Bytef*>(name);
  const std::string named = Gzip(raw, &nameOnly);
  // A copy of the header-CRC member; changing a name byte leaves its stored header CRC wrong.
  std::string badHeader = hcrc;
  badHeader[12] = static_cast<char>(badHeader[12] ^ 0x01);  // a byte of the file name
  const Case cases[] = {
      {"good member", plain, 0, nullptr},
      {"data CRC", flip(plain, 8), 1, "incorrect data check"},
      {"length", flip(plain, 4), 1, "incorrect length check"},
      {"good member with header CRC", hcrc, 0, nullptr},
      {"data CRC, header CRC present", flip(hcrc, 7), 1, "incorrect data check"},
      {"header under its CRC", badHeader, 1, "header crc mismatch"},
      {"good member with a file name", named, 0, nullptr},
      {"length, file name present", flip(named, 2), 1, "incorrect length check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t n = 0;
    // Captures stderr so the report can be compared exactly; a good member must print nothing.
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(c.gz, &n, true), c.result);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.message != nullptr) {
      EXPECT_EQ(err, std::string("zlib error in file 'c1.bcl.gz' during inflate iterate: ") + c.message + "\n");
    } else {
      EXPECT_EQ(err, "");
      EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<ptrdiff_t>(n)), raw);
    }
    EXPECT_EQ(run(c.gz, &n, false), c.result);  // quiet when reporting is off
  }
  // Damaged deflate data fails whatever zlib makes of it.
  uint64_t n = 0;
  // 30 from the end lies in the deflate data before the trailer, and plain.size() - 12 from the
  // end is byte 12, just past the 10-byte header.
  for (size_t fromEnd : {size_t{30}, plain.size() / 2, plain.size() - 12})
    EXPECT_EQ(run(flip(plain, fromEnd), &n, false), 1) << fromEnd;
}

TEST(ZlibInThreadTest, InflateAndDeflateWholeStreams) {
  const std::string raw = RandomText(50000, 5);
  // rawQ's two buffers make the feeder wait for deflate, while gzQ never runs out, so deflate
  // finishes before anything drains it.
  auto rawQ = NewBufferQueueWithBufferPool(2, 4096), gzQ = NewBufferQueueWithInfiniteBuffers(4096);
  std::thread f([&] { Feed(*rawQ, raw, 4096); });
  // Runs to completion in this thread while the feeder supplies the input.
  EXPECT_EQ(zlib_deflate(*rawQ, *gzQ, "d", nullptr, true), 0);
  f.join();
  Drained gz = Drain(*gzQ, 4096);
  // zlib's own inflate confirms the output is ordinary gzip.
  EXPECT_EQ(Gunzip(gz.bytes), raw);

  auto gzIn = NewBufferQueueWithBufferPool(2, 1000), rawOut = NewBufferQueueWithInfiniteBuffers(3000);
  std::thread g([&] { Feed(*gzIn, gz.bytes, 1000); });
  // Inflates the deflated stream back with 1000-byte input and 3000-byte output buffers.
  EXPECT_EQ(zlib_inflate(*gzIn, *rawOut, "i", nullptr, true), 0);
  g.join();
  EXPECT_EQ(Drain(*rawOut, 3000).bytes, raw);
}

}  // namespace
