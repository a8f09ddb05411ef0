// Job status record: moves keep the numbers, only the message moves away;
// the fatal path prints the message and ends the process with status 1.
#include <gtest/gtest.h>

#include <utility>

#include "read_compression/src/mirel_status.h"

namespace read_compression {
namespace {

TEST(StatusRecord, MoveTakesTheMessageAndCopiesTheRest) {
  mirel_return_status_t a = mirel_return_status_t::error("disk full\n");
  a.uncompressedSize = 10;
  a.inputSize = 20;
  a.outputSize = 30;
  a.elapsed = 1.5;
  a.fileInfo.records = 7;
  mirel_return_status_t b(std::move(a));
  EXPECT_EQ(b.message, "disk full\n");
  EXPECT_EQ(b.code, MIREL_STATUS_ERROR);
  EXPECT_EQ(b.fileInfo.records, 7u);
  // The moved-from record keeps its numbers and code, not its message.
  EXPECT_TRUE(a.message.empty());
  EXPECT_EQ(a.code, MIREL_STATUS_ERROR);
  EXPECT_EQ(a.outputSize, 30u);
  mirel_return_status_t c;
  c = std::move(b);
  EXPECT_EQ(c.elapsed, 1.5);
  EXPECT_EQ(c.message, "disk full\n");
}

TEST(StatusRecord, WarningWithSuccessPrintsNothing) {
  mirel_return_status_t s;
  s.message = "warning only";
  testing::internal::CaptureStderr();
  s.printCheck_exitOnError(false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(s.ok());
}

TEST(StatusRecordDeathTest, ErrorEndsTheProcessWithItsMessage) {
  EXPECT_EXIT(mirel_return_status_t::error("Error opening out.fq\n").printCheck_exitOnError(true),
              ::testing::ExitedWithCode(1), "Error opening out.fq");
}

}  // namespace
}  // namespace read_compression
