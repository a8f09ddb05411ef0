/*
 * Tests RefcountedToken in two forms. One holds a BufferPool buffer, which goes back to the pool
 * when its last copy goes. The other is a hardware token counted per stream in a process-wide
 * TokenRefcounts table, and its last drop hands the token to that table's recycler. HwTokenTest
 * points each stream's table at a Recorder so a test can see which tokens were recycled and how
 * often. The checks cover copy and assignment counting, the 255-reference cap, a missing recycler,
 * the effect of setting a recycler, the hang report and how many tables exist.
 */
#include "veva/connection/refcounted_token.h"

#include <memory>
#include <sstream>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "veva/connection/connection_test_support.h"

namespace {

using testing::HasSubstr;
using veva::RefcountedToken;
using veva::TokenRefcounts;
using veva_conn_test::ExpectVevaError;
using veva_conn_test::kTokenFile;

// Renders a token through its stream operator so the tests can compare its text form.
std::string Printed(const RefcountedToken& t) {
  std::ostringstream os;
  os << t;
  return os.str();
}

// One borrowed 4096-byte buffer is shared by tokens a, b and c, and the pool counts it as borrowed
// until the last holder lets go; clearing b alone leaves it borrowed.
TEST(RefcountedTokenTest, PoolBufferGoesBackOnceAtTheLastReference) {
  BufferPool pool(2, 4096);
  uint8_t* buffer = pool.borrow(false, false);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(pool.getTotalBorrowed(), 4096u);
  {
    RefcountedToken a(&pool, buffer);
    RefcountedToken b(a);
    EXPECT_EQ(Printed(a), "(Buffer refcount: 2)");
    {
      RefcountedToken c;
      EXPECT_EQ(Printed(c), " (resource: 0/invalid)");
      c = b;
      c = c;  // self-assignment keeps the count
      c = a;  // the same resource: one added, one removed
      EXPECT_EQ(Printed(a), "(Buffer refcount: 3)");
    }
    b.Clear();
    EXPECT_TRUE(b.Empty());
    EXPECT_EQ(pool.getTotalBorrowed(), 4096u);
  }
  // Leaving the scope destroys a, the last holder, which returns the buffer, so the borrowed total
  // falls to 0.
  EXPECT_EQ(pool.getTotalBorrowed(), 0u);
}

// Records the tokens recycled to it.
class Recorder : public veva::TokenRecycler {
 public:
  void RecycleToken(uint64_t token) override { tokens.push_back(token); }
  std::vector<uint64_t> tokens;
};

class HwTokenTest : public testing::Test {
 protected:
  // Each test uses a stream of its own: the tables live for the process.
  TokenRefcounts* Table(uint8_t stream) {
    // The table for a stream is the one every token on that stream counts in, so the recycler set
    // here receives the tokens of the whole test.
    TokenRefcounts* t = TokenRefcounts::Instance(stream);
    t->SetRxRecycler(&recorder);
    return t;
  }
  Recorder recorder;
};

// Two tokens built separately from value 77 on stream 40 share one count in the table, so the
// count reaches 3 with the copy. Clearing first and second recycles nothing; the recycler gets 77
// exactly once, when copy, the last reference, goes out of scope.
TEST_F(HwTokenTest, SeparateTokensShareOneCountAndRecycleOnce) {
  TokenRefcounts* table = Table(40);
  {
    RefcountedToken first(77, 40);
    RefcountedToken second(77, 40);
    RefcountedToken copy(second);
    EXPECT_EQ(table->CountOf(77), 3u);
    EXPECT_EQ(Printed(first), " (tok: 77, streamID: 40)");
    first.Clear();
    second.Clear();
    EXPECT_TRUE(recorder.tokens.empty());
  }
  EXPECT_EQ(recorder.tokens, std::vector<uint64_t>{77});
  EXPECT_EQ(table->CountOf(77), 0u);
}

// The count stops at 255. A 256th reference, whether copied or newly constructed, raises the
// wraparound error and leaves the count at 255.
TEST_F(HwTokenTest, The256thReferenceFails) {
  TokenRefcounts* table = Table(41);
  std::vector<RefcountedToken> refs;
  refs.reserve(256);
  refs.emplace_back(5, 41);
  // The front plus 254 copies make 255 references.
  for (int i = 1; i < 255; ++i) refs.push_back(refs.front());
  EXPECT_EQ(table->CountOf(5), 255u);
  ExpectVevaError([&] { RefcountedToken extra(refs.front()); }, kTokenFile, "Token refcount wraparound");
  ExpectVevaError([&] { RefcountedToken extra(5, 41); }, kTokenFile, "Token refcount wraparound");
  EXPECT_EQ(table->CountOf(5), 255u);
  refs.clear();
  // Clearing the vector drops all 255 references, and token 5 is recycled once.
  EXPECT_EQ(recorder.tokens, std::vector<uint64_t>{5});
}

// Token 9 is made while the recorder is set, and 10 and 11 after the recycler is removed. Dropping
// the last reference to 10 with no recycler raises an error. Setting a recycler again clears every
// count, so neither 9 nor 10 is recycled afterwards.
TEST_F(HwTokenTest, WithoutRecyclerTheLastDropFailsAndAfterAResetNothingIsRecycled) {
  TokenRefcounts* table = Table(42);
  auto token = std::make_unique<RefcountedToken>(9, 42);
  table->SetRxRecycler(nullptr);
  auto kept = std::make_unique<RefcountedToken>(10, 42);
  ExpectVevaError([&] { kept->Clear(); }, kTokenFile, "Make sure you call SetRxRecycler");
  // The same failure in a destructor is reported and does not escape.
  auto doomed = std::make_unique<RefcountedToken>(11, 42);
  testing::internal::CaptureStdout();
  EXPECT_NO_THROW(doomed.reset());
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Make sure you call SetRxRecycler"));
  table->SetRxRecycler(&recorder);  // forgets every count
  token.reset();                    // nothing to recycle any more
  kept.reset();
  EXPECT_TRUE(recorder.tokens.empty());
}

// A receive slot's hang report: one line per held token and their total,
// which a new recycler brings back to nothing.
TEST_F(HwTokenTest, SlotDumpCountsHeldTokensUntilTheRecyclerChanges) {
  TokenRefcounts* table = Table(44);
  auto seven = std::make_unique<RefcountedToken>(7, 44);
  auto sevenAgain = std::make_unique<RefcountedToken>(7, 44);
  auto nine = std::make_unique<RefcountedToken>(9, 44);
  std::ostringstream os;
  table->DumpHangInfo(os);
  const std::string first = os.str();
  EXPECT_THAT(first, testing::StartsWith("Token Refcounter 44\n"));
  EXPECT_THAT(first, testing::EndsWith(" TOTAL: 3\n\n"));
  std::vector<std::string> counts;
  std::istringstream lines(first);
  // Keeps only the per-token lines; the check does not rely on their order in the report.
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  count[", 0) == 0) counts.push_back(line);
  }
  EXPECT_THAT(counts, testing::UnorderedElementsAre("  count[7] = 2", "  count[9] = 1"));

  // Setting the recycler, even to the same recorder, clears the counts. The report then shows a
  // total of 0, and the resets below recycle nothing.
  table->SetRxRecycler(&recorder);
  std::ostringstream after;
  table->DumpHangInfo(after);
  EXPECT_EQ(after.str(), "Token Refcounter 44\n TOTAL: 0\n\n");
  seven.reset();
  sevenAgain.reset();
  nine.reset();
  EXPECT_TRUE(recorder.tokens.empty());
}

// Besides the report lines, asking for a stream beyond the existing tables grows the set. Stream
// 200 gives at least 201 tables, and 255, the highest uint8_t stream, gives exactly 256.
TEST_F(HwTokenTest, HangReportAndTableGrowth) {
  TokenRefcounts* table = Table(43);
  RefcountedToken a(5, 43);
  RefcountedToken b(a);
  RefcountedToken c(9, 43);
  std::ostringstream os;
  table->DumpHangInfo(os);
  EXPECT_THAT(os.str(), HasSubstr("Token Refcounter 43\n"));
  EXPECT_THAT(os.str(), HasSubstr("  count[5] = 2\n"));
  EXPECT_THAT(os.str(), HasSubstr("  count[9] = 1\n"));
  EXPECT_THAT(os.str(), HasSubstr(" TOTAL: 3\n\n"));
  EXPECT_EQ(table->GetDumpableClass(), "TokenRefcounts");
  EXPECT_TRUE(table->IsRegistered());
  (void)TokenRefcounts::Instance(200);
  EXPECT_GE(TokenRefcounts::InstanceCount(), 201u);
  (void)TokenRefcounts::Instance(255);
  EXPECT_EQ(TokenRefcounts::InstanceCount(), 256u);
}

}  // namespace
