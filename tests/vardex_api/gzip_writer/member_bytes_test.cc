// The compressor writes the gzip header and trailer itself around the
// engine's raw deflate data; its members must hold exactly their input,
// stay within zlib's level-1 size on FASTQ text, and never run past the
// capacity they are given.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gzip_members.h"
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

// zlib's own level-1 member of in: the size every member must stay within.
size_t ZlibLevelOneSize(const std::string& in) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, 1, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&s, in.size()), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = reinterpret_cast<Bytef*>(&out[0]);
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  const size_t n = s.total_out;
  (void)deflateEnd(&s);
  return n;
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
    EXPECT_LE(n, capacity);
    member = buf.substr(0, n);
  } catch (const CompressionError& e) {
    *error = e.whatmsg();
  }
  EXPECT_EQ(buf.substr(capacity), std::string(kGuard, kGuardByte)) << "written past the capacity " << capacity;
  return member;
}

std::vector<std::string> Inputs() {
  return {"", "A", runfold_test::RandomBytes(100000, 3), FastqLike(300000, 4), FastqLike(5000, 5),
          std::string(70000, 'C'), runfold_test::RandomBytes(17, 6), runfold_test::RandomBytes(65535 * 3, 7)};
}

// zlib's default header with the extra flags of the level (4 for the fastest).
std::string ExpectedHeader(int level) {
  return std::string("\x1f\x8b\x08\0\0\0\0\0", 8) + static_cast<char>(level <= 1 ? 4 : 0) + '\x03';
}

// One compressor per level makes every member in turn, so the reuse of its
// tables is covered as well; each member gets exactly the bound.
TEST(GzipMemberBytes, MembersHoldTheirInputWithinTheBoundAtEveryLevel) {
  const std::vector<std::string> inputs = Inputs();
  for (int level : {0, 1, 2, 3}) {
    GzipMemberCompressor c(level);
    for (size_t i = 0; i < inputs.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "level " << level << " input " << i);
      EXPECT_EQ(c.Bound(inputs[i].size()), gzip_member_bound(inputs[i].size()));
      std::string error;
      const std::string member = CompressGuarded(c, inputs[i], c.Bound(inputs[i].size()), &error);
      EXPECT_EQ(error, "");
      const gzip_test::Members m = gzip_test::SplitMembers(member);
      ASSERT_TRUE(m.ok);
      EXPECT_EQ(m.contents, std::vector<std::string>{inputs[i]});
      EXPECT_EQ(member.substr(0, 10), ExpectedHeader(level));
    }
  }
  GzipMemberCompressor c(1);
  std::string error;
  EXPECT_EQ(CompressGuarded(c, "", 64, &error).size(), 20u);
}

// Level 1 is what the writers use: on FASTQ text its members are no larger
// than zlib's level 1 members of the same bytes.
TEST(GzipMemberBytes, LevelOneIsNoLargerThanZlibsLevelOneOnFastq) {
  GzipMemberCompressor c(1);
  for (unsigned seed : {11u, 12u}) {
    for (size_t size : {size_t{65536}, size_t{1} << 20}) {
      const std::string in = FastqLike(size, seed);
      std::string error;
      const std::string member = CompressGuarded(c, in, c.Bound(in.size()), &error);
      EXPECT_LE(member.size(), ZlibLevelOneSize(in)) << size;
    }
  }
}

// Any capacity short of what the member needs fails with the error and
// leaves the bytes past it alone; the compressor goes on afterwards. Input
// the engine cannot shrink is stored, so it fits in the stored size.
TEST(GzipMemberBytes, ShortCapacityFailsWithoutOverrun) {
  for (int level : {0, 1, 3}) {
    GzipMemberCompressor c(level);
    for (const std::string& in : Inputs()) {
      SCOPED_TRACE(testing::Message() << "level " << level << " size " << in.size());
      std::string error;
      const size_t size = CompressGuarded(c, in, c.Bound(in.size()), &error).size();
      ASSERT_GT(size, 0u);
      for (uint64_t capacity : {uint64_t{0}, uint64_t{size / 2}, uint64_t{size - 1}, uint64_t{size + 7}}) {
        error.clear();
        const std::string member = CompressGuarded(c, in, capacity, &error);
        if (capacity < size) {
          EXPECT_EQ(member, "") << capacity;
          EXPECT_EQ(error, "Insufficient output space to deflate buffer") << capacity;
        } else {
          EXPECT_EQ(gzip_test::SplitMembers(member).contents, std::vector<std::string>{in}) << capacity;
        }
      }
    }
    // Room for less than a header and trailer.
    for (uint64_t capacity : {0, 1, 9, 10, 17, 18, 19}) {
      std::string error;
      EXPECT_EQ(CompressGuarded(c, "", capacity, &error), "");
      EXPECT_EQ(error, "Insufficient output space to deflate buffer") << capacity;
    }
  }
}

TEST(GzipMemberBytes, LevelOutsideTheEnginesRangeFails) {
  for (int level : {-1, 4, 9}) {
    try {
      GzipMemberCompressor c(level);
      ADD_FAILURE() << "level " << level << " accepted";
    } catch (const CompressionError& e) {
      EXPECT_EQ(std::string(e.whatmsg()), "Could not initialize zlib stream");
    }
  }
}

}  // namespace
