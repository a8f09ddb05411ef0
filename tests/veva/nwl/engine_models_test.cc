// The software engine models: the compression model's jobs inflate on their
// own with zlib, the decompression model's output equals gzip's, and both
// hand out and take back packets by token.
#include <zlib.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "veva/nwl/compression_model.h"
#include "veva/nwl/decompression_model.h"
#include "veva/nwl/nwl_packet.h"
#include "veva/nwl/packet_iter.h"
#include "veva/veva_test_support.h"

namespace {

using veva::CompressionModel;
using veva::DecompressionModel;
using veva::DmaConstants;
using veva::DmaPacketConsumer;
using veva::JobInfo;
using veva::PacketIter;
using veva::S2CPacketInfo;
using veva_test::ExpectVevaError;
namespace w = veva::nwl_word;
using Bytes = std::vector<uint8_t>;

// Output buffers in both models are expected to hold this many bytes: 1 MiB packets are full, and
// a 3.5 MiB result splits into three full packets plus one of half this size.
constexpr uint64_t kMiB = 1048576;
// ExpectVevaError matches a thrown error against these source paths plus the message tail each
// test gives.
const std::string kCompFile = "src/host/veva/nwl/compression_model";
const std::string kDecompFile = "src/host/veva/nwl/decompression_model";

// Text-like data: deflate shrinks it, but not to nothing.
Bytes Words(std::size_t n, unsigned seed) {
  // The seeded mt19937 makes every call with the same n and seed give the same bytes. The last
  // word is cut short so that the output is exactly n bytes long.
  static const char* kWords[] = {"ACGT", "TTAG", "GGC", "CATTAG", "AAAA", "GATTACA", "\n", "@read:"};
  std::mt19937 rng(seed);
  Bytes out;
  out.reserve(n);
  while (out.size() < n) {
    // The modulus is the word count, so every word in the table can be picked.
    const char* word = kWords[rng() % 8];
    for (const char* c = word; *c != 0 && out.size() < n; ++c) out.push_back(static_cast<uint8_t>(*c));
  }
  return out;
}

// Each byte is the low eight bits of one mt19937 draw, so deflate cannot shrink the result. This
// forces compressed output to be at least as large as the input.
Bytes Random(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Sends one job through the model packet by packet, as the send path cuts it.
void SendJob(DmaPacketConsumer& model, Bytes& job, uint16_t jobId, int64_t packetSize, unsigned stream,
             DmaConstants::EngineType engine, bool lastJob = false) {
  // PacketIter cuts the job into packets of at most packetSize bytes, and the stream control word
  // goes on each of them. ConsumePacket's result is ignored, so errors only surface through thrown
  // exceptions.
  PacketIter it(packetSize);
  it.UserControl() = w::StreamControlWord(engine, stream);
  it.AssignJob(JobInfo{jobId, job.data(), static_cast<uint32_t>(job.size()), true, lastJob});
  S2CPacketInfo p;
  while (it.GetNextPacket(p)) {
    (void)model.ConsumePacket(p.packet, p.bytes, p.userControl);
    it.Advance();
  }
}

// Takes packets up to the job's last one; copies their data and recycles them.
std::vector<DmaPacketConsumer::Buffer_t> ReceiveJob(DmaPacketConsumer& model, Bytes* data) {
  // Empty packets are kept and recycled as well, because the models hand them out when they are
  // holding input back. The data is copied before RecycleToken, since the buffer may be reused
  // once its token is returned.
  std::vector<DmaPacketConsumer::Buffer_t> packets;
  for (;;) {
    DmaPacketConsumer::Buffer_t p = model.ProvidePacket();
    if (p.length != 0) data->insert(data->end(), p.data, p.data + p.length);
    packets.push_back(p);
    EXPECT_EQ(model.RecycleToken(p.tokenId), 0);
    if (p.lastPacket) return packets;
  }
}

// Inflates one whole zlib stream; fails the test unless it ends exactly.
Bytes Inflate(const Bytes& in) {
  // inflateInit expects the zlib wrapper, not gzip. A result that ends in Z_BUF_ERROR or a data
  // error exits the loop and fails the Z_STREAM_END check.
  z_stream s{};
  EXPECT_EQ(inflateInit(&s), Z_OK);
  Bytes out;
  Bytes chunk(1 << 16);
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  int r = Z_OK;
  while (r == Z_OK) {
    s.next_out = chunk.data();
    s.avail_out = static_cast<uInt>(chunk.size());
    r = inflate(&s, Z_NO_FLUSH);
    // Only the bytes inflate wrote this round, from chunk start up to next_out, are appended.
    out.insert(out.end(), chunk.data(), s.next_out);
    if (r == Z_BUF_ERROR && s.avail_in == 0) break;
  }
  EXPECT_EQ(r, Z_STREAM_END) << "the job is not a complete zlib stream";
  EXPECT_EQ(s.avail_in, 0u);
  inflateEnd(&s);
  return out;
}

Bytes GzipMember(const Bytes& in) {
  z_stream s{};
  // A windowBits of 31 (15 plus 16) makes zlib write a gzip wrapper, so each call yields one
  // complete gzip member.
  EXPECT_EQ(deflateInit2(&s, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The output is sized above deflateBound, so a single Z_FINISH call always finishes the stream.
  // It is then trimmed to total_out.
  Bytes out(deflateBound(&s, in.size()) + 64);
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

Bytes Concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes EofBlock() { return Bytes(veva::DeflateEOF::data, veva::DeflateEOF::data + veva::DeflateEOF::len); }

// What gzip makes of the file.
Bytes GunzipWithTool(const Bytes& file) {
  // The gzip binary must be on PATH. A nonzero exit from pclose, for example when the input is
  // corrupt, fails the test.
  runfold_test::TempDir dir;
  const std::string path = dir.path() + "/in.gz";
  runfold_test::WriteFile(path, std::string(file.begin(), file.end()));
  FILE* p = ::popen(("gzip -dc < " + path).c_str(), "r");
  EXPECT_NE(p, nullptr);
  Bytes out;
  uint8_t buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.insert(out.end(), buf, buf + n);
  EXPECT_EQ(::pclose(p), 0);
  return out;
}

TEST(CompressionModelTest, AJobCutIntoPacketsInflatesToItsInput) {
  CompressionModel model(2);
  Bytes job = Words(5 * kMiB, 1);
  // Five 1 MiB input packets go to stream 2 as job 0 under model 2.
  SendJob(model, job, 0, static_cast<int64_t>(kMiB), 2, DmaConstants::COMPRESSOR);
  Bytes compressed;
  const auto packets = ReceiveJob(model, &compressed);
  EXPECT_EQ(Inflate(compressed), job);
  // Each input packet yields at least one output packet, so five packets in means at least five
  // out.
  ASSERT_GE(packets.size(), 5u);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // Tokens start at 0 in a new model and rise by one per packet handed out.
    EXPECT_EQ(packets[i].tokenId, i);
    EXPECT_EQ(packets[i].jobId, 0);
    // Stream bits in every packet, job 0 or not.
    EXPECT_EQ(packets[i].statusBits, 2ULL << 52);
    EXPECT_EQ(packets[i].lastPacket, i + 1 == packets.size());
  }
}

TEST(CompressionModelTest, EachJobOfAStreamInflatesOnItsOwn) {
  // Two jobs are sent on the same stream, and only the second is flagged as the stream's last job.
  CompressionModel model(1);
  Bytes first = Words(700000, 2);
  Bytes second = Words(300000, 3);
  SendJob(model, first, 1, 256 * 1024, 1, DmaConstants::COMPRESSOR);
  SendJob(model, second, 2, 256 * 1024, 1, DmaConstants::COMPRESSOR, true);
  Bytes a, b;
  const auto pa = ReceiveJob(model, &a);
  const auto pb = ReceiveJob(model, &b);
  // Each job must be a complete zlib stream of its own; the first cannot continue into the second.
  EXPECT_EQ(Inflate(a), first);
  EXPECT_EQ(Inflate(b), second);
  EXPECT_EQ(pa.back().jobId, 1);
  EXPECT_FALSE(pa.back().lastInStream);
  EXPECT_EQ(pb.back().jobId, 2);
  EXPECT_TRUE(pb.back().lastInStream);
  // Tokens run on across jobs.
  EXPECT_EQ(pb.front().tokenId, pa.back().tokenId + 1);
}

TEST(CompressionModelTest, HeldBackInputGivesEmptyPacketsAndLargeOutputSpills) {
  CompressionModel model(0);
  Bytes small = Words(100, 4);
  // The control word is built by hand so that the two 100-byte packets form one job that is
  // neither ended nor last.
  const uint64_t start = w::StreamControlWord(DmaConstants::COMPRESSOR, 0) | w::kStartOfJob | (9ULL << 16);
  (void)model.ConsumePacket(small.data(), small.size(), start);
  (void)model.ConsumePacket(small.data(), small.size(), start & ~w::kStartOfJob);
  const auto header = model.ProvidePacket();
  const auto held = model.ProvidePacket();
  // The model is holding back deflate input here. The first packet carries only the two header
  // bytes, and the second comes out empty but with a valid buffer and token.
  EXPECT_EQ(header.length, 2u);  // the zlib header goes out at once
  EXPECT_EQ(held.length, 0u);
  EXPECT_NE(held.data, nullptr);
  EXPECT_FALSE(held.lastPacket);
  EXPECT_EQ(model.RecycleToken(held.tokenId), 0);
  EXPECT_EQ(model.RecycleToken(header.tokenId), 0);

  // Incompressible data: one packet's output fills whole buffers first.
  Bytes noise = Random(3 * kMiB, 5);
  (void)model.ConsumePacket(noise.data(), noise.size(), (start & ~w::kStartOfJob) | w::kEndOfJob);
  Bytes out;
  const auto packets = ReceiveJob(model, &out);
  // 3 MiB of incompressible input fills at least three whole 1 MiB buffers before the tail is
  // written, so at least four packets come out.
  ASSERT_GE(packets.size(), 4u);
  for (std::size_t i = 0; i + 1 < packets.size(); ++i) {
    EXPECT_EQ(packets[i].length, kMiB);
    EXPECT_FALSE(packets[i].lastPacket);
  }
  // The two-byte header packet was recycled without being copied, so its length-2 content is put
  // back here to give Inflate a whole stream.
  Bytes whole = {0x78, 0x9c};
  whole.insert(whole.end(), out.begin(), out.end());
  EXPECT_EQ(Inflate(whole), Concat({small, small, noise}));
}

TEST(CompressionModelTest, RecyclingAnUnknownTokenFails) {
  CompressionModel model(0);
  Bytes data = Words(1000, 6);
  SendJob(model, data, 3, 4096, 0, DmaConstants::COMPRESSOR);
  const auto p = model.ProvidePacket();
  // The first recycle succeeds. A second recycle of the same token fails just as a token never
  // handed out does.
  EXPECT_EQ(model.RecycleToken(p.tokenId), 0);
  ExpectVevaError([&] { (void)model.RecycleToken(p.tokenId); }, kCompFile,
                  " line 134 -- Could not remove software compression token 0");
  ExpectVevaError([&] { (void)model.RecycleToken(77); }, kCompFile,
                  "Could not remove software compression token 77");
}

// A block-gzip file: members of 64 KiB of text each, then the end-of-file block.
Bytes BlockGzip(const Bytes& text, Bytes* members) {
  // A 65536-byte chunk size gives members of 64 KiB. The last member takes the remainder, for
  // example 3.5 MiB makes 56 members.
  std::vector<Bytes> parts;
  for (std::size_t at = 0; at < text.size(); at += 65536) {
    const std::size_t n = std::min<std::size_t>(65536, text.size() - at);
    parts.push_back(GzipMember(Bytes(text.begin() + at, text.begin() + at + n)));
  }
  *members = Concat(parts);
  // *members gets the members alone, and only the returned file ends with the end-of-file block.
  parts.push_back(EofBlock());
  return Concat(parts);
}

TEST(DecompressionModelTest, BlockGzipJobGivesWhatGzipGives) {
  // 3.5 MiB of text is expected to decompress into 1 MiB + 1 MiB + 1 MiB + 512 KiB.
  const Bytes text = Words(3 * kMiB + kMiB / 2, 7);
  Bytes members;
  Bytes file = BlockGzip(text, &members);
  const Bytes expected = GunzipWithTool(file);
  ASSERT_EQ(expected, text);
  // Input packet sizes of 100000 bytes (cutting members apart), 1 MiB, and the whole file in one
  // packet must all give the same output packets. This shows that output cutting depends only on
  // the output buffer size.
  for (int64_t packetSize : {int64_t{100000}, int64_t{1} << 20, static_cast<int64_t>(file.size())}) {
    SCOPED_TRACE(packetSize);
    DecompressionModel model(3);
    SendJob(model, file, 4, packetSize, 3, DmaConstants::DECOMPRESSOR, true);
    Bytes out;
    const auto packets = ReceiveJob(model, &out);
    EXPECT_EQ(out, expected);
    ASSERT_EQ(packets.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(packets[i].length, kMiB);
    EXPECT_EQ(packets[3].length, kMiB / 2);
    for (const auto& p : packets) {
      EXPECT_EQ(p.statusBits, 3ULL << 52);
      EXPECT_EQ(p.jobId, 4);
      EXPECT_TRUE(p.lastInStream);
    }
  }
}

TEST(DecompressionModelTest, EndOfFileBlockAloneEndsTheJob) {
  const Bytes text = Words(5000, 8);
  DecompressionModel model(1);
  Bytes member = GzipMember(text);
  Bytes eof = EofBlock();
  // The control word is built by hand so that the member and the end-of-file block arrive as
  // separate packets of one job.
  const uint64_t word = w::StreamControlWord(DmaConstants::DECOMPRESSOR, 1) | (2ULL << 16);
  (void)model.ConsumePacket(member.data(), member.size(), word | w::kStartOfJob);
  (void)model.ConsumePacket(eof.data(), eof.size(), word | w::kEndOfJob);
  Bytes out;
  const auto packets = ReceiveJob(model, &out);
  EXPECT_EQ(out, text);
  // 5000 bytes fit one buffer, and the end-of-file block adds no extra packet.
  EXPECT_EQ(packets.size(), 1u);
}

// Output of exactly one buffer must not be followed by an extra empty packet.
TEST(DecompressionModelTest, OutputEndingOnABufferBoundaryIsOnePacket) {
  const Bytes text = Words(kMiB, 9);
  Bytes member = GzipMember(text);
  DecompressionModel model(0);
  SendJob(model, member, 1, static_cast<int64_t>(member.size()), 0, DmaConstants::DECOMPRESSOR);
  Bytes out;
  const auto packets = ReceiveJob(model, &out);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].length, kMiB);
  EXPECT_EQ(out, text);
}

TEST(DecompressionModelTest, EmptyLastPacketAfterAMemberStillEndsTheJob) {
  const Bytes text = Words(3000, 10);
  Bytes member = GzipMember(text);
  DecompressionModel model(2);
  const uint64_t word = w::StreamControlWord(DmaConstants::DECOMPRESSOR, 2) | (6ULL << 16);
  (void)model.ConsumePacket(member.data(), member.size(), word | w::kStartOfJob);
  (void)model.ConsumePacket(nullptr, 0, word | w::kEndOfJob);
  Bytes out;
  (void)ReceiveJob(model, &out);
  EXPECT_EQ(out, text);
}

TEST(DecompressionModelTest, BadInputFailsInsteadOfHanging) {
  const Bytes text = Words(200000, 11);
  Bytes member = GzipMember(text);
  const uint64_t word = w::StreamControlWord(DmaConstants::DECOMPRESSOR, 0) | (1ULL << 16);
  struct Case {
    const char* name;
    std::vector<std::pair<Bytes, uint64_t>> packets;
    std::string tail;
  };
  // Half of a member is cut off, so the job ends in the middle of it.
  Bytes truncated(member.begin(), member.begin() + static_cast<std::ptrdiff_t>(member.size() / 2));
  Bytes zlibFormat;
  {
    // compress() writes the zlib wrapper rather than gzip, which the decompression model must
    // reject.
    uLongf n = compressBound(text.size());
    zlibFormat.resize(n);
    EXPECT_EQ(compress(zlibFormat.data(), &n, text.data(), text.size()), Z_OK);
    zlibFormat.resize(n);
  }
  const std::vector<Case> cases = {
      {"job ends inside a member",
       {{truncated, word | w::kStartOfJob | w::kEndOfJob}},
       " line 160 -- Job ended inside a gzip member"},
      {"zlib format", {{zlibFormat, word | w::kStartOfJob | w::kEndOfJob}}, " line 133 -- zlib data error"},
      {"end-of-file block inside the job",
       {{Concat({member, EofBlock()}), word | w::kStartOfJob}},
       "zlib stream makes no progress with 28 bytes of input left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecompressionModel model(0);
    std::size_t i = 0;
    for (const auto& packet : c.packets) {
      Bytes data = packet.first;
      const uint64_t control = packet.second;
      // Only the final packet of each case is expected to throw; earlier packets are sent plainly.
      if (++i < c.packets.size()) {
        (void)model.ConsumePacket(data.data(), data.size(), control);
      } else {
        ExpectVevaError([&] { (void)model.ConsumePacket(data.data(), data.size(), control); }, kDecompFile,
                        c.tail);
      }
    }
    // The model takes the next job afterwards.
    Bytes again = member;
    // Packets left over from the failed job (IDs other than 2) are recycled and skipped. Only job
    // 2's data is compared.
    SendJob(model, again, 2, 65536, 0, DmaConstants::DECOMPRESSOR);
    Bytes out;
    for (;;) {
      const auto p = model.ProvidePacket();
      if (p.jobId == 2 && p.length != 0) out.insert(out.end(), p.data, p.data + p.length);
      (void)model.RecycleToken(p.tokenId);
      if (p.lastPacket && p.jobId == 2) break;
    }
    EXPECT_EQ(out, text);
  }
}

TEST(DecompressionModelTest, RecyclingAnUnknownTokenFails) {
  DecompressionModel model(0);
  // A token never handed out cannot be recycled.
  ExpectVevaError([&] { (void)model.RecycleToken(5); }, kDecompFile,
                  " line 225 -- Could not remove software decompression token 5");
}

}  // namespace
