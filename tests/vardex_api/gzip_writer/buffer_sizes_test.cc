/*
 * Tests the output buffer size functions against a table of file counts, and checks how
 * multisource_record_bufferizer splits records over the buffers its output function supplies.
 * Recorder hands out 8-byte buffers on request and records each buffer sent, with its record count
 * and last flag.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vardex_api/multisource_record_bufferizer.h"
#include "vardex_api/output_buffer_sizes.h"

namespace {

TEST(OutputBufferSizes, Table) {
  struct Case {
    int n;
    int persample, fout, uncomp;
  };
  // By the table, per-sample and fout sizes are 262144 and 1048576 up to 10000 files and 2048 and
  // 4096 above that; the uncompressed size is 4194304 for 1 to 4 files, 2097152 for 5, 4096 for
  // 4096 files and 1024 from 10000 up. The compressed size equals it in every row.
  const std::vector<Case> cases = {
      {1, 262144, 1048576, 4194304},     {4, 262144, 1048576, 4194304},   {5, 262144, 1048576, 2097152},
      {10000, 262144, 1048576, 1024},    {10001, 2048, 4096, 1024},       {16384, 2048, 4096, 1024},
      {16385, 2048, 4096, 1024},         {20000, 2048, 4096, 1024},       {4096, 262144, 1048576, 4096},
      {16383, 2048, 4096, 1024},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(persample_fastq_bufsize(c.n), c.persample) << c.n;
    EXPECT_EQ(mfcw_fout_bufsize(c.n), c.fout) << c.n;
    EXPECT_EQ(mfcw_uncomp_bufsize(c.n), c.uncomp) << c.n;
    EXPECT_EQ(mfcw_comp_bufsize(c.n), c.uncomp) << c.n;
  }
  EXPECT_EQ(next_power_of_two_32(1), 1u);
  // Rounds up to a power of two, and leaves exact powers unchanged.
  EXPECT_EQ(next_power_of_two_32(10001), 16384u);
  EXPECT_EQ(next_power_of_two_32(16384), 16384u);
}

// Buffers of 8 bytes from a list; records what the bufferizer sends.
struct Recorder {
  struct Sent {
    std::string bytes;
    uint32_t records;
    bool last;
  };
  std::vector<std::vector<uint8_t>> buffers;
  std::vector<Sent> sent;
  multisource_record_bufferizer bufferizer{[this](uint8_t** start, uint64_t filled, uint32_t records, bool last,
                                                  bool, bool wantNext, uint64_t* remaining) {
    // Nothing is recorded while no buffer has been handed out, unless this is the last call.
    if (*start != nullptr || last) {
      sent.push_back({std::string(reinterpret_cast<char*>(*start), filled), records, last});
    }
    // On request, a fresh 8-byte buffer is added to the list and its start and room are returned.
    if (wantNext) {
      buffers.emplace_back(8);
      *start = buffers.back().data();
      *remaining = 8;
    }
  }};
};

TEST(MultisourceRecordBufferizer, SplitsRecordsAcrossBuffersAndCountsEveryRecord) {
  Recorder r;
  const std::string a = "abcde", b = "0123456789xyz";
  r.bufferizer.addRecord(reinterpret_cast<const uint8_t*>(a.data()), a.size());
  r.bufferizer.addRecord(nullptr, 0);  // counted, borrows nothing
  r.bufferizer.addRecord(reinterpret_cast<const uint8_t*>(b.data()), b.size());
  r.bufferizer.flush(true, false, false);
  // "abcde" plus "012" fills the first 8 bytes, "3456789x" fills the second and "yz" is left for
  // the last; the empty record and "abcde" count in the first buffer, and b counts in the third,
  // where it ends.
  ASSERT_EQ(r.sent.size(), 3u);
  EXPECT_EQ(r.sent[0].bytes, "abcde012");
  EXPECT_EQ(r.sent[0].records, 2u);  // the split record is counted where it ends
  EXPECT_EQ(r.sent[1].bytes, "3456789x");
  EXPECT_EQ(r.sent[1].records, 0u);
  EXPECT_EQ(r.sent[2].bytes, "yz");
  EXPECT_EQ(r.sent[2].records, 1u);
  EXPECT_TRUE(r.sent[2].last);
  EXPECT_FALSE(r.sent[1].last);
}

TEST(MultisourceRecordBufferizer, EndWithoutAnyByteSendsOneEmptyLastBuffer) {
  Recorder r;
  // No record ever asks for a buffer, so the only send is the last one, with a null start, and no
  // buffer is created.
  r.bufferizer.flush(true, false, false);
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.sent[0].bytes, "");
  EXPECT_TRUE(r.sent[0].last);
  EXPECT_TRUE(r.buffers.empty());
}

}  // namespace
