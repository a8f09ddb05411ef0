// The compressor writes the gzip header and trailer itself around a raw
// deflate stream; its members must be the very bytes zlib's own gzip wrapper
// writes, and it must never write past the capacity it is given.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "infra/util/vardex_exception.h"
#include "support/quiet_system_log.h"
#include "support/random_bytes.h"
#include "vardex_api/gzipper_software_compress.h"

namespace {

testing::Environment* const kQuiet = testing::AddGlobalTestEnvironment(new runfold_test::QuietSystemLog);

// FASTQ records of 151 bases with binned qualities, about `size` bytes.
std::string FastqLike(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  static const char kBases[] = "ACGTN";
  static const char kQuals[] = "F:,#";
  std::string out;
  for (int n = 0; out.size() < size; ++n) {
    out += "@M0:12:FC1:1:1101:" + std::to_string(1000 + rng() % 30000) + ":" + std::to_string(n) + " 1:N:0:ACGTACGT\n";
    for (int i = 0; i < 151; ++i) out += kBases[rng() % 100 < 99 ? rng() % 4 : 4];
    out += "\n+\n";
    for (int i = 0; i < 151; ++i) out += kQuals[rng() % 100 < 85 ? 0 : 1 + rng() % 3];
    out += '\n';
  }
  out.resize(size);
  return out;
}

// The member zlib writes with its own gzip wrapper, and its bound.
struct Reference {
  std::string member;
  uint64_t bound = 0;
};

Reference ZlibMember(const std::string& in, int level) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  Reference r;
  r.bound = deflateBound(&s, in.size());
  r.member.assign(r.bound, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = reinterpret_cast<Bytef*>(&r.member[0]);
  s.avail_out = static_cast<uInt>(r.member.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  r.member.resize(s.total_out);
  (void)deflateEnd(&s);
  return r;
}

constexpr size_t kGuard = 64;
constexpr char kGuardByte = '\xA5';

// Compresses into a buffer of capacity bytes followed by a guard region;
// returns the member, or the error text in *error. The guard must survive.
std::string CompressGuarded(GzipMemberCompressor& c, const std::string& in, uint64_t capacity, std::string* error) {
  std::string buf(capacity + kGuard, kGuardByte);
  std::string member;
  try {
    const uint64_t n = c.Compress(reinterpret_cast<const uint8_t*>(in.data()), in.size(),
                                  reinterpret_cast<uint8_t*>(&buf[0]), capacity);
    member = buf.substr(0, n);
  } catch (const CompressionError& e) {
    *error = e.whatmsg();
  }
  EXPECT_EQ(buf.substr(capacity), std::string(kGuard, kGuardByte)) << "written past the capacity " << capacity;
  return member;
}

std::vector<std::string> Inputs() {
  return {"", "A", runfold_test::RandomBytes(100000, 3), FastqLike(300000, 4), FastqLike(5000, 5),
          std::string(70000, 'C'), runfold_test::RandomBytes(17, 6)};
}

// One compressor per level makes every member in turn, so the reuse through
// deflateReset is covered as well.
TEST(GzipMemberBytes, IdenticalToZlibsOwnWrapper) {
  const std::vector<std::string> inputs = Inputs();
  for (int level : {1, 6, 9}) {
    GzipMemberCompressor c(level);
    for (size_t i = 0; i < inputs.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "level " << level << " input " << i);
      const Reference want = ZlibMember(inputs[i], level);
      EXPECT_EQ(c.Bound(inputs[i].size()), want.bound);
      std::string error;
      EXPECT_EQ(CompressGuarded(c, inputs[i], c.Bound(inputs[i].size()), &error), want.member);
      EXPECT_EQ(error, "");
    }
  }
  EXPECT_EQ(ZlibMember("", 1).member.size(), 20u);
  EXPECT_EQ(gzip_member_bound(123456), ZlibMember(std::string(123456, 'x'), 1).bound);
}

// Exactly the member's size suffices; one byte less fails with the error,
// leaves the bytes past the capacity alone, and the compressor goes on.
TEST(GzipMemberBytes, CapacityOneByteShortFailsWithoutOverrun) {
  for (int level : {1, 9}) {
    GzipMemberCompressor c(level);
    for (const std::string& in : Inputs()) {
      SCOPED_TRACE(testing::Message() << "level " << level << " size " << in.size());
      const std::string want = ZlibMember(in, level).member;
      std::string error;
      EXPECT_EQ(CompressGuarded(c, in, want.size() - 1, &error), "");
      EXPECT_EQ(error, "Insufficient output space to deflate buffer");
      error.clear();
      EXPECT_EQ(CompressGuarded(c, in, want.size(), &error), want);
      EXPECT_EQ(error, "");
    }
    // Room for less than a header and trailer.
    for (uint64_t capacity : {0, 1, 9, 10, 17, 18}) {
      std::string error;
      EXPECT_EQ(CompressGuarded(c, "", capacity, &error), "");
      EXPECT_EQ(error, "Insufficient output space to deflate buffer") << capacity;
    }
  }
}

}  // namespace
