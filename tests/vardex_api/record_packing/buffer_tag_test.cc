/*
 * Tests compose_metadata, which packs a file handle, a buffer sequence number, a last flag and a
 * queue number into one int64_t, and extract_metadata, which unpacks them. The maxima 4194303
 * (2^22−1), 34359738367 (2^35−1) and 63 (2^6−1), plus one bit for last, fill exactly 64 bits. A
 * value past its maximum or below zero fails an assertion that names the field.
 */
#include <gtest/gtest.h>

#include "support/assertion_matcher.h"
#include "vardex_api/multifile_compress_metadata.h"

namespace {

TEST(BufferTag, RoundTripsAtTheFieldBoundaries) {
  struct Case {
    int file;
    int64_t seq;
    bool last;
    int queue;
  } cases[] = {
      {0, 0, false, 0},       {3, 5, true, 2},         {4194303, 0, false, 0},
      {0, 34359738367, false, 0}, {0, 0, false, 63}, {4194303, 34359738367, true, 63},
  };
  for (const Case& c : cases) {
    const int64_t tag = compose_metadata(c.file, c.seq, c.last, c.queue);
    // The last flag sits in the sign bit, so a tag is negative exactly when last is set.
    EXPECT_EQ(tag < 0, c.last);
    int file, queue;
    int64_t seq;
    bool last;
    extract_metadata(tag, &file, &seq, &last, &queue);
    EXPECT_EQ(file, c.file);
    EXPECT_EQ(seq, c.seq);
    EXPECT_EQ(last, c.last);
    EXPECT_EQ(queue, c.queue);
  }
  // The exact value fixes the bit layout, so changing the order or width of the fields fails here.
  EXPECT_EQ(static_cast<uint64_t>(compose_metadata(3, 5, true, 2)), 0x80000000500000C2ull);
}

TEST(BufferTag, ValuesOutsideTheirFieldAreRefused) {
  // Each case is one past a field's maximum or one below zero, and is checked against its message.
  ExpectAssertion([] { (void)compose_metadata(4194304, 0, false, 0); },
                  " -- file_handle <= (int)MAX_FILENUM -- Number of output files has reached its maximum of 4194303");
  ExpectAssertion([] { (void)compose_metadata(0, 34359738368, false, 0); },
                  " -- buffer_sequence_number <= (int64_t)MAX_BUFNUM -- Number of output buffers per file has reached "
                  "its maximum of 34359738367. buffer_sequence_number is 34359738368");
  ExpectAssertion([] { (void)compose_metadata(0, 0, false, 64); },
                  " -- queueNum <= (int64_t)MAX_QUEUENUM -- Number of compression threads (thus queues) cannot exceed 64");
  ExpectAssertion([] { (void)compose_metadata(-1, 0, false, 0); },
                  " -- file_handle >= 0 -- Output file handle must not be negative: -1");
  ExpectAssertion([] { (void)compose_metadata(0, -1, false, 0); },
                  " -- buffer_sequence_number >= 0 -- Output buffer sequence number must not be negative: -1");
  ExpectAssertion([] { (void)compose_metadata(0, 0, false, -1); },
                  " -- queueNum >= 0 -- Compression queue number must not be negative: -1");
}

}  // namespace
