// FASTQ part reader and threaded chunk reader over generated plain and gzip
// FASTQ: every record reaches exactly one consumer, bad input stops with the
// line it found wrong, pairs stay matched.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "read_compression/src/DataSource.h"
#include "read_compression/src/fq4.h"
#include "read_compression/src/fq4_iterators.h"
#include "read_compression/src/gzfq.h"
#include "read_compression/test_util.h"

namespace read_compression {
namespace {

// name holds the header line without its leading '@'.
struct Record {
  std::string name, seq, qual;
};

// parse assumes exactly four lines per record and drops the '+' line. A final line without a
// newline runs to the end of the string, and pos then passes the size, which ends the loop.
std::vector<Record> parse(const std::string& fastq) {
  std::vector<Record> out;
  size_t pos = 0;
  auto line = [&]() {
    size_t nl = fastq.find('\n', pos);
    if (nl == std::string::npos) nl = fastq.size();
    std::string l = fastq.substr(pos, nl - pos);
    pos = nl + 1;
    return l;
  };
  while (pos < fastq.size()) {
    Record r;
    r.name = line().substr(1);
    r.seq = line();
    line();
    r.qual = line();
    out.push_back(r);
  }
  return out;
}

// ---- gzfq ----

class PartReader {
 public:
  // The name given to gzfq is the one its error messages show. Members are destroyed in reverse
  // order, so reader_ goes before the source_ it points to.
  explicit PartReader(const std::string& content) {
    test::writeFile(dir_.file("in.fq"), content);
    EXPECT_TRUE(source_.open(dir_.file("in.fq").c_str()));
    reader_ = std::make_unique<gzfq>("in.fq", false, &source_);
  }
  // Reads parts of `request` bytes (small-buffer reserve) until the end.
  std::vector<std::string> parts(uint64_t request, int64_t* last) {
    // *last keeps getPart's final result: 0 at a clean end and -1 when the input was refused, as
    // the tests below expect.
    buffer_t part(kPartReserveSmall + request);
    std::vector<std::string> out;
    for (;;) {
      *last = reader_->getPart(&part, true);
      if (*last <= 0) return out;
      out.emplace_back(reinterpret_cast<char*>(part.buffer), part.len_filled);
    }
  }
  gzfq& reader() { return *reader_; }

 private:
  test::TempDir dir_;
  dataSourceFile source_;
  std::unique_ptr<gzfq> reader_;
};

TEST(FastqPartReader, PartsEndAfterWholeRecords) {
  const std::string fq = test::makeFastq(500, 21);
  // Requests of 50 and 333 bytes are shorter than many records, yet each part must still hold only
  // whole 4-line records.
  for (uint64_t request : {50u, 333u, 4096u, 1u << 20}) {
    PartReader r(fq);
    int64_t last = 0;
    const std::vector<std::string> parts = r.parts(request, &last);
    EXPECT_EQ(last, 0);
    std::string joined;
    for (const std::string& p : parts) {
      EXPECT_EQ(p[0], '@');
      EXPECT_EQ(p.back(), '\n');
      EXPECT_EQ(std::count(p.begin(), p.end(), '\n') % 4, 0) << request;
      joined += p;
    }
    EXPECT_EQ(joined, fq) << request;
    // The uncompressed byte count must match the input length exactly.
    EXPECT_EQ(r.reader().get_nb_bytes_read_uncompressed(), fq.size());
  }
}

TEST(FastqPartReader, CutBeforeAQualityLineStartingWithAt) {
  // The cut falls right before a quality line that starts with '@'.
  const std::string fq = "@a\nACGT\n+\n@III\n@b\nACGT\n+\n@@@@\n@c\nAC\n+\nII\n";
  PartReader r(fq);
  int64_t last = 0;
  const std::vector<std::string> parts = r.parts(10, &last);
  ASSERT_FALSE(parts.empty());
  // With a 10-byte request the cut falls inside record a, yet the part ends after record b.
  // Neither quality line that starts with '@' is taken as a record start.
  EXPECT_EQ(parts[0], "@a\nACGT\n+\n@III\n@b\nACGT\n+\n@@@@\n");
  std::string joined;
  for (const std::string& p : parts) joined += p;
  EXPECT_EQ(joined, fq);
}

TEST(FastqPartReader, InputEndingInsideOrAfterItsLastRecord) {
  // whole is 26 bytes, and record a ends at byte 15. Cutting to 20 stops after "AC" in b's
  // sequence; cutting to 23 stops right after b's '+' line. Both must give -1 and the
  // incomplete-record message.
  const std::string whole = "@a\nACGT\n+\nIIII\n@b\nAC\n+\nII\n";
  struct Case {
    const char* what;
    std::string content;
    uint64_t request;
    int64_t last;
  } cases[] = {
      {"request filled inside the complete last record", whole, whole.size() - 3, 0},
      {"request ends exactly at the end", whole, whole.size(), 0},
      {"last record without newline", whole.substr(0, whole.size() - 1), 20, 0},
      {"cut inside the last record's sequence", whole.substr(0, 20), 17, -1},
      {"cut after the last record's '+' line", whole.substr(0, 23), 17, -1},
  };
  for (const Case& c : cases) {
    PartReader r(c.content);
    int64_t last = 0;
    testing::internal::CaptureStderr();
    const std::vector<std::string> parts = r.parts(c.request, &last);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(last, c.last) << c.what;
    if (c.last == 0) {
      std::string joined;
      for (const std::string& p : parts) joined += p;
      EXPECT_EQ(joined, c.content) << c.what;
      EXPECT_EQ(err, "") << c.what;
    } else {
      EXPECT_EQ(err, "Input file in.fq ends with an incomplete sequence record\n") << c.what;
    }
  }
}

// Only an input that does not start like a FASTQ record is "not FASTQ";
// a first record that starts like one is the record parser's to judge,
// as every later record is (so letters outside ACGTN pass, and a broken
// record is refused naming its line).
TEST(FastqPartReader, FirstPartMustLookLikeFastq) {
  // Only the two inputs whose first byte is not '@' are refused here. The ones without a '+' line,
  // or with a lone name, pass getPart with 0; FQ4reader refuses those further down.
  struct Case {
    const char* content;
    bool fastq;
  } cases[] = {
      {">chr1\nACGT\n", false},
      {"hello\nworld\n", false},
      {"@r\nXYZ\n+\nIII\n", true},
      {"@r\n.CGT\n+\nIIII\n", true},
      {"@r\nACGT\nIIII\n", true},
      {"@r", true},
      {"@r\n\n+\n\n", true},
      {"@r\nnacgt\n+\nIIIII\n", true},
  };
  for (const Case& c : cases) {
    PartReader r(c.content);
    int64_t last = 0;
    testing::internal::CaptureStderr();
    (void)r.parts(1000, &last);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.fastq) {
      EXPECT_EQ(last, 0) << c.content;
    } else {
      EXPECT_EQ(last, -1) << c.content;
      EXPECT_EQ(err, "Input file in.fq does not appear to be a fastq file \n") << c.content;
    }
  }
  PartReader empty("");
  // last starts at 1 to show that empty input really writes 0 into it. Empty input also produces
  // no parts and no message.
  int64_t last = 1;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(empty.parts(1000, &last).empty());
  EXPECT_EQ(last, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(FastqPartReader, PlusLineRepeatingTheName) {
  const std::pair<const char*, int> cases[] = {
      {"@r1 x\nAC\n+r1 x\nII\n", 1},
      {"@r1 x\nAC\n+\nII\n", 0},
      {"@r1 x\nAC\n+r1 y\nII\n", 0},
  };
  for (const auto& [content, dup] : cases) {
    PartReader r(content);
    int64_t last = 0;
    (void)r.parts(1000, &last);
    // qcommentDup is 1 only when the '+' line repeats the whole header text. A bare '+' or
    // different text gives 0.
    EXPECT_EQ(r.reader().qcommentDup(), dup) << content;
  }
}

TEST(FastqPartReader, LinesLongerThanTheLineBuffer) {
  const std::string seq(20000, 'A'), qual(20000, 'I');
  // Each record is 3 + 20,001 + 2 + 20,001 = 40,007 bytes. A 100-byte request cuts inside record
  // a, and one part still ends up holding all 80,014 bytes.
  const std::string fq = "@a\n" + seq + "\n+\n" + qual + "\n@b\n" + seq + "\n+\n" + qual + "\n";
  PartReader r(fq);
  int64_t last = 0;
  const std::vector<std::string> parts = r.parts(100, &last);
  ASSERT_EQ(last, 0);
  // The cut falls in the first record; the part ends after the next one.
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0], fq);
}

// ---- FQ4reader ----

struct Input {
  // dir is declared first so it is destroyed last. reader is destroyed before the source it was
  // given.
  test::TempDir dir;
  std::unique_ptr<dataSource> source;
  std::unique_ptr<FQ4reader> reader;
};

std::unique_ptr<Input> openReader(const std::string& content, bool gzip, bool small, const std::string& name = "in") {
  auto in = std::make_unique<Input>();
  const std::string path = in->dir.file(name);
  // One source type serves both plain and gzip files. name reaches the reader and appears in its
  // error messages as "input file in".
  test::writeFile(path, gzip ? test::gzipString(content, 1) : content);
  in->source = std::make_unique<dataSourceFileGZ>();
  EXPECT_TRUE(in->source->open(path.c_str()));
  in->reader = std::make_unique<FQ4reader>(name.c_str(), false, in->source.get(), small);
  return in;
}

// Four consumers take batches (exact and not) and return them; every record
// must arrive once, whole.
void consumeWithFourThreads(FQ4reader& reader, const std::vector<Record>& expected) {
  // A vector of atomics cannot be resized, so it is sized once to the record count.
  std::vector<std::atomic<int>> seen(expected.size());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      FQ_chunk batch;
      // Threads ask for 1,000, 4,000, 7,000 and 10,000 records. Even-numbered threads pass true as
      // the third argument and odd ones false.
      const int size = 1000 + 3000 * t;
      while (reader.getSequences(&batch, size, t % 2 == 0) > 0) {
        for (int k = 0; k < batch.count; ++k) {
          const seq_t& s = batch.at(k);
          const std::string name(s.name);
          // The record index is read from the name's digits, from its second character up to the
          // first space.
          const size_t index = std::stoul(name.substr(1, name.find(' ') - 1));
          // name_len counts the terminator, hence the + 1.
          if (index >= expected.size() || expected[index].name != name || expected[index].seq != s.seq ||
              expected[index].qual != s.qual || s.name_len != static_cast<int>(name.size()) + 1 ||
              s.seq_len != static_cast<int>(expected[index].seq.size())) {
            ++wrong;
            continue;
          }
          ++seen[index];
        }
        // Each batch is handed back before the next request, so the reader can reuse its records.
        reader.liberateSeqtChunk(&batch.at(0), batch.count);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  int missing = 0, twice = 0;
  for (auto& s : seen) {
    missing += s.load() == 0;
    twice += s.load() > 1;
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(twice, 0);
  // A clean run must end with inputFailed false; errorMessage is printed if it is not.
  EXPECT_FALSE(reader.inputFailed()) << reader.errorMessage();
}

TEST(FastqChunkReader, EveryRecordSeenOnceByFourConsumers) {
  struct Case {
    uint64_t records;
    bool gzip, small;
  } cases[] = {
      {25000, false, true},  // several 2 MiB chunks
      {25000, true, true},
      {50000, true, false},  // more than one 8 MiB chunk
      {3, false, false},
  };
  for (const Case& c : cases) {
    const std::string fq = test::makeFastq(c.records, static_cast<uint32_t>(c.records));
    auto in = openReader(fq, c.gzip, c.small);
    consumeWithFourThreads(*in->reader, parse(fq));
    EXPECT_EQ(in->reader->get_nb_bytes_read_uncompressed(), fq.size());
    if (c.gzip) {
      // The compressed byte count is checked only for gzip input.
      EXPECT_GT(in->reader->get_nb_bytes_read_gzipped(), 0u);
    }
  }
}

TEST(FastqChunkReader, LastRecordWithoutNewlineAndEmptyInput) {
  std::string fq = test::makeFastq(1000, 5);
  // The last record loses its newline, and parse still reads it as whole.
  fq.pop_back();
  auto in = openReader(fq, false, true);
  consumeWithFourThreads(*in->reader, parse(fq));

  auto empty = openReader("", false, true);
  FQ_chunk batch;
  // Empty input returns 0 records and is not a failure.
  EXPECT_EQ(empty->reader->getSequences(&batch), 0);
  EXPECT_EQ(batch.count, 0);
  EXPECT_FALSE(empty->reader->inputFailed());
}

TEST(FastqChunkReader, BadRecordsStopWithTheirLine) {
  const std::string good = test::makeFastq(10, 8);  // 40 lines
  struct Case {
    const char* what;
    std::string content;
    std::string message;
  } cases[] = {
      {"no '+' line", good + "@x\nACGT\n-\nIIII\n",
       "\nInvalid fastq record in input file in, line 43 (expected '+' not found for beginning of fastq record third "
       "line)\n"},
      {"quality of another length", good + "@x\nACGT\n+\nIII\n",
       "\nInvalid fastq record in input file in, line 44  (size of sequence and quality fields differ)\n"},
      {"no '@'", good + "x\nACGT\n+\nIIII\n",
       "\nInvalid fastq record in input file in, line 41 (expected '@' not found for beginning of new record)\n"},
      {"cut inside the last record", good + "@x\nACGT\n",
       "\nInvalid fastq record in input file in, line 41 (the input ends inside this record)\n"},
      {"not FASTQ", ">chr1\nACGT\n", "Input file in does not appear to be a fastq file \n"},
      {"first record wrapped", "@x\nACGT\nACGT\n+\nIIII\nIIII\n" + good,
       "\nInvalid fastq record in input file in, line 3 (expected '+' not found for beginning of fastq record third "
       "line)\n"},
      {"first record without its '+' line", "@r\nACGT\nIIII\n",
       "\nInvalid fastq record in input file in, line 3 (expected '+' not found for beginning of fastq record third "
       "line)\n"},
      {"a lone name", "@r", "\nInvalid fastq record in input file in, line 1 (the input ends inside this record)\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    auto in = openReader(c.content, false, true);
    // The batches are drained and returned until getSequences stops. The captured stderr is
    // discarded, and only errorMessage is compared.
    FQ_chunk batch;
    while (in->reader->getSequences(&batch, 100, false) > 0) in->reader->liberateSeqtChunk(&batch.at(0), batch.count);
    (void)testing::internal::GetCapturedStderr();
    EXPECT_TRUE(in->reader->inputFailed()) << c.what;
    EXPECT_EQ(in->reader->errorMessage(), c.message) << c.what;
  }
}

TEST(FastqChunkReader, CutGzipFileIsAnError) {
  const std::string gz = test::gzipString(test::makeFastq(20000, 12), 1);
  test::TempDir dir;
  // Dropping the last 100 bytes of the gzip stream must make the reader report failure.
  test::writeFile(dir.file("cut.fq.gz"), gz.substr(0, gz.size() - 100));
  dataSourceFileGZ src;
  ASSERT_TRUE(src.open(dir.file("cut.fq.gz").c_str()));
  testing::internal::CaptureStderr();
  FQ4reader reader("cut.fq.gz", false, &src, true);
  FQ_chunk batch;
  while (reader.getSequences(&batch, 5000, false) > 0) reader.liberateSeqtChunk(&batch.at(0), batch.count);
  (void)testing::internal::GetCapturedStderr();
  EXPECT_TRUE(reader.inputFailed());
}

TEST(FastqChunkReader, PairedBatchesStayMatched) {
  const uint64_t records = 25000;
  const std::string fq1 = test::makeFastq(records, 1, "1"), fq2 = test::makeFastq(records, 2, "2");
  auto in1 = openReader(fq1, true, true, "r1");
  auto in2 = openReader(fq2, false, true, "r2");
  const std::vector<Record> e1 = parse(fq1), e2 = parse(fq2);
  std::vector<std::atomic<int>> seen(records);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Each thread has its own iterator over the two shared readers. Successive advance calls
      // give read 1 and then read 2 of a pair.
      FQPEI_iterator it(in1->reader.get(), in2->reader.get(), 5000);
      for (it.advance(); !it.ended(); it.advance()) {
        const seq_t& r1 = it.current();
        const uint64_t id = it.getChunkId();
        it.advance();
        const seq_t& r2 = it.current();
        const std::string n1(r1.name), n2(r2.name);
        const size_t index = std::stoul(n1.substr(1, n1.find(' ') - 1));
        // A pair is right only if both reads come from the same chunk id and carry the names and
        // sequences recorded for the same index.
        if (it.getChunkId() != id || index >= records || e1[index].name != n1 || e2[index].name != n2 ||
            e1[index].seq != r1.seq || e2[index].seq != r2.seq) {
          ++wrong;
          continue;
        }
        ++seen[index];
      }
      // Any error left in the iterator counts as a wrong result.
      if (!it.error().empty()) ++wrong;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  int missing = 0;
  // Counting every value other than 1 catches both missing and repeated pairs.
  for (auto& s : seen) missing += s.load() != 1;
  EXPECT_EQ(missing, 0);
}

TEST(FastqChunkReader, PairsOfDifferentLengthsAreAnError) {
  // Uneven counts, including an empty first file, must end with kPairCountMismatch. Each pair
  // takes two advances, so there are at most 2 × min steps.
  for (const auto& [n1, n2] : {std::pair<uint64_t, uint64_t>{1000, 999}, {999, 1000}, {0, 5}}) {
    auto in1 = openReader(test::makeFastq(n1, 1), false, true, "r1");
    auto in2 = openReader(test::makeFastq(n2, 2), false, true, "r2");
    FQPEI_iterator it(in1->reader.get(), in2->reader.get(), 300);
    uint64_t steps = 0;
    for (it.advance(); !it.ended(); it.advance()) ++steps;
    EXPECT_EQ(it.error(), kPairCountMismatch) << n1 << "/" << n2;
    EXPECT_LE(steps, 2 * std::min(n1, n2));
  }
}

// The shortest records: a 2 MiB chunk holds 262,144 of them, so three
// chunks fill the small record ring twice over.
std::string tinyRecords(uint64_t n) {
  std::string out;
  // Each record is 8 bytes with an empty name; 800,000 of them make 6,400,000 bytes.
  for (uint64_t i = 0; i < n; ++i) out += "@\nA\n+\nI\n";
  return out;
}

TEST(FastqChunkReader, TinyRecordsFlowThroughTheSmallRing) {
  const uint64_t records = 800000;
  auto in = openReader(tinyRecords(records), false, true);
  std::atomic<uint64_t> seen{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      FQ_chunk batch;
      while (in->reader->getSequences(&batch, 10000, t % 2 == 0) > 0) {
        seen += static_cast<uint64_t>(batch.count);
        in->reader->liberateSeqtChunk(&batch.at(0), batch.count);
      }
    });
  for (auto& t : threads) t.join();
  // Every one of the 800,000 records must be counted exactly once across the four threads.
  EXPECT_EQ(seen.load(), records);
  EXPECT_FALSE(in->reader->inputFailed());
}

TEST(FastqChunkReader, StoppingEarlyDoesNotHang) {
  // The consumer takes one batch and leaves while the parser waits for ring
  // space: destruction must not wait for the rest of the input.
  auto in = openReader(tinyRecords(800000), false, true);
  FQ_chunk batch;
  // One batch of up to 10 records is taken and never returned. The parser is then left waiting for
  // ring space.
  ASSERT_GT(in->reader->getSequences(&batch, 10, true), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The test passes only if destroying the reader here returns while the parser waits.
  in->reader.reset();
}

}  // namespace
}  // namespace read_compression
