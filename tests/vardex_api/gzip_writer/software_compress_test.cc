/*
 * Checks softwareCompress, which turns one input buffer into one gzip member, across threads and
 * at the edges of the output capacity, and checks that requests for hardware engines give null
 * handles.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "gzip_members.h"
#include "support/assertion_matcher.h"
#include "support/quiet_system_log.h"
#include "support/random_bytes.h"
#include "vardex_api/gzipper_hw.h"
#include "vardex_api/gzipper_software_compress.h"

namespace {

testing::Environment* const kQuiet = testing::AddGlobalTestEnvironment(new runfold_test::QuietSystemLog);

// Sizes the output to the given capacity, compresses into it and trims the result to the byte
// count that softwareCompress returns.
std::string Compress(const std::string& in, uint64_t capacity) {
  std::string out(capacity, '\0');
  const uint64_t n = softwareCompress(reinterpret_cast<const uint8_t*>(in.data()), in.size(),
                                      reinterpret_cast<uint8_t*>(&out[0]), capacity, 1);
  out.resize(n);
  return out;
}

// Turns a CompressionError into its message text, or "no error" when fn returns normally, so a
// test can compare the outcome as a plain string.
template <typename Fn>
std::string CompressionErrorText(Fn fn) {
  try {
    fn();
  } catch (const CompressionError& e) {
    return e.whatmsg();
  }
  return "no error";
}

TEST(SoftwareCompress, EmptyInputIsOneTwentyByteMember) {
  const std::string member = Compress("", 64);
  EXPECT_EQ(member.size(), 20u);
  const gzip_test::Members m = gzip_test::SplitMembers(member);
  ASSERT_TRUE(m.ok);
  ASSERT_EQ(m.contents.size(), 1u);
  EXPECT_EQ(m.contents[0], "");
  // A null input with length 0 is allowed as well.
  uint8_t out[64];
  EXPECT_EQ(softwareCompress(nullptr, 0, out, sizeof out, 1), 20u);
}

// Each thread counts failures in its own slot, so no counter is shared while the threads run. The
// counts are compared only after every thread has joined.
TEST(SoftwareCompress, MembersInflateToTheirInputOnManyThreadsAtOnce) {
  // Text-like and incompressible inputs, each given exactly the bound.
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 20; ++i) {
        std::string in = (i % 2) ? runfold_test::RandomBytes(70000 + 977 * i, t * 100 + i)
                                 : std::string(50000 + 313 * i, static_cast<char>('A' + i % 4));
        const std::string member = Compress(in, gzip_member_bound(in.size()));
        const gzip_test::Members m = gzip_test::SplitMembers(member);
        if (!m.ok || m.contents.size() != 1 || m.contents[0] != in) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST(SoftwareCompress, IncompressibleInputInASameSizeBufferFails) {
  const std::string in = runfold_test::RandomBytes(100000, 7);
  // Random bytes do not shrink, so an output the size of the input cannot also hold the gzip
  // framing.
  EXPECT_EQ(CompressionErrorText([&] { (void)Compress(in, in.size()); }),
            "Insufficient output space to deflate buffer");
  // The stream is usable again afterwards.
  EXPECT_EQ(gzip_test::SplitMembers(Compress("abc", 64)).contents, std::vector<std::string>{"abc"});
  // The per-sample CBCL capacity (input + 64) holds a small incompressible input.
  const std::string small = runfold_test::RandomBytes(1000, 8);
  EXPECT_EQ(gzip_test::SplitMembers(Compress(small, small.size() + 64)).Joined(), small);
}

// The init call returns null, and both deinit functions must accept that null handle.
TEST(HardwareEngines, RequestsYieldNullHandles) {
  EXPECT_EQ(gz_hw_comp_bq_init(4, nullptr, 1 << 20, nullptr, 1 << 20), nullptr);
  gz_hw_comp_bq_deinit(nullptr);
  gz_hw_decomp_deinit(nullptr);
}

}  // namespace
