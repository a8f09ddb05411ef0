// CBCL headers, tile blocks, nibble expansion and early filtering.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/assertion_matcher.h"
#include "support/test_support.h"
#include "vardex_api/file_io/bcl/run_records/bcl_conversion_settings.h"
#include "vardex_api/file_io/bcl/formats/quenta.h"
#include "vardex_api/file_io/bcl/run_folder_gen/run_folder_gen.h"

namespace {

using runfold_test::CbclTile;
using runfold_test::EncodeCbcl;
using runfold_test::EncodeCbclHeader;

// The header has two tiles: 1101 with 5 clusters and a 7-byte block, and 1102 with 4 clusters and
// a 3-byte block. The false flag leaves non_pf_clusters_excluded at 0, where the true flag below
// gives 1.
std::string ValidHeader() {
  return EncodeCbclHeader({CbclTile{1101, 5, std::string(7, 'x')}, CbclTile{1102, 4, std::string(3, 'y')}}, false);
}

// Returns null and sets *reason when the bytes do not form a valid header; the tests release every
// result with free_quenta_header.
quenta_header_t* Parse(const std::string& bytes, std::string* reason) {
  return parse_quenta_header_image(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), reason);
}

TEST(QuentaHeader, ParsesFieldsAndByteRanges) {
  std::string reason;
  // Bytes after header_size are ignored, so a header followed by tile data parses.
  quenta_header_t* h = Parse(ValidHeader() + "trailing tile blocks", &reason);
  ASSERT_NE(h, nullptr) << reason;
  // header_size is 81 for this two-tile header, and the on-disk size agrees with it.
  EXPECT_EQ(h->header_size, 17u + 32 + 32);
  EXPECT_EQ(quenta_header_size_on_disk(h), h->header_size);
  EXPECT_EQ(h->num_tile_records, 2u);
  uint64_t b, e;
  // Block offsets follow tile order: tile 1102 begins after tile 1101's 7 bytes, at header_size +
  // 7, and ends 3 bytes later at header_size + 10.
  quenta_get_tile_byterange(h, h->header_size, 1102, &b, &e);
  EXPECT_EQ(b, h->header_size + 7);
  EXPECT_EQ(e, h->header_size + 10);
  uint8_t q[4];
  quenta_get_4qvals(h, q);
  EXPECT_EQ(std::vector<int>(q, q + 4), (std::vector<int>{0, 12, 23, 37}));
  EXPECT_EQ(cluster_count_for_tile(h, 1101), 5u);
  // An absent tile counts 0 here, whereas cluster_count_for_tile asserts for one.
  EXPECT_EQ(quenta_clustercount(h, 9999), 0u);
  // Only tile 1101's 5 clusters come before 1102, and the surface total is 5 + 4 = 9.
  EXPECT_EQ(quenta_get_clustercount_up_to_and_excluding_tile(h, 1102), 5u);
  EXPECT_EQ(quenta_get_clustercount_in_surface(h), 9u);
  ExpectAssertion([&] { quenta_get_tile_byterange(h, h->header_size, 7, &b, &e); }, "t < num_tile_records -- ");
  ExpectAssertion([&] { (void)cluster_count_for_tile(h, 7); },
                  "tilerec -- Could not find tile 7 in cluster_count_for_tile\n");
  // The clone is independent: changing its record for tile 1101 leaves the original's compSize at
  // 7.
  quenta_header_t* c = clone_quenta_header(h);
  trec_update_size(find_tilerec(c, 1101), 3, 99);
  EXPECT_EQ(find_tilerec(h, 1101)->compSize, 7u);
  EXPECT_EQ(find_tilerec(c, 1101)->compSize, 99u);
  free_quenta_header(c);
  free_quenta_header(h);
  // Four-digit tile numbers, or five with a section digit.
  EXPECT_EQ(GenerateQuentaTileInt(1, 2, 1, -2, 14), 2114);
  // A section of 0 still adds a digit, giving 21014; only a negative value such as -2 gives the
  // four-digit form.
  EXPECT_EQ(GenerateQuentaTileInt(1, 2, 1, 3, 14), 21314);
  EXPECT_EQ(GenerateQuentaTileInt(1, 2, 1, 0, 14), 21014);
}

// A valid header damaged in one field gives the exact reason.
TEST(QuentaHeader, DamagedHeadersGiveTheirReason) {
  const std::string good = ValidHeader();
  // Copies the valid header and overwrites bytes at an offset without changing its length, so each
  // case damages one field.
  auto with = [&](size_t at, std::string bytes) {
    std::string s = good;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  // Setting the second bin to 2 gives bins 0, 2, 2, 3 with bin 1 missing, and 64 is one past the
  // highest quality score allowed.
  const uint32_t one = 1, two = 2, big = 64;
  std::string unsortedBins = good;  // bins 1, 0, 2, 3 are accepted
  // Writing 1 at offset 12 and 0 at offset 20 swaps the first two bin numbers; the parser needs
  // each bin present, not in order.
  memcpy(&unsortedBins[12], &one, 4);
  uint32_t zero = 0;
  memcpy(&unsortedBins[20], &zero, 4);
  struct Case {
    std::string bytes;
    const char* reason;  // null: valid
  } cases[] = {
      {good.substr(0, 1), "file truncated"},
      {with(0, std::string("\x02\x00", 2)), "version unrecognized"},
      {good.substr(0, 5), "file truncated"},
      {with(6, "\x03"), "# of bits per basecall must be 2"},
      {with(7, "\x01"), "# of bits per qscore must be 2"},
      {good.substr(0, good.size() - 1), "file truncated"},
      {good.substr(0, 30), "file truncated"},
      {with(20, std::string(reinterpret_cast<const char*>(&two), 4)), "missing bins in quality scores"},
      {with(24, std::string(reinterpret_cast<const char*>(&big), 4)), "quality score above 63"},
      {with(2, std::string(reinterpret_cast<const char*>(&big), 1)), "file too long"},
      {unsortedBins, nullptr},
  };
  // The version sits in two bytes at offset 0, header_size in four at offset 2, and the bits per
  // basecall and per qscore at 6 and 7. Cuts at 1, 5 and 30 bytes and one byte short all report
  // truncation. Writing 64 into the low byte of header_size makes it smaller than the fields,
  // which is reported as file too long.
  for (const Case& c : cases) {
    std::string reason;
    quenta_header_t* h = Parse(c.bytes, &reason);
    if (c.reason == nullptr) {
      EXPECT_NE(h, nullptr) << reason;
    } else {
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(reason, c.reason);
    }
    free_quenta_header(h);
  }
  // header_size one byte larger than the fields.
  std::string longer = good;
  // The extra byte x is supplied so the failure comes from the size mismatch rather than
  // truncation, with the same reason as a header_size below the fields.
  const uint32_t size = static_cast<uint32_t>(good.size() + 1);
  memcpy(&longer[2], &size, 4);
  std::string reason;
  EXPECT_EQ(Parse(longer + "x", &reason), nullptr);
  EXPECT_EQ(reason, "file too long");
}

// Reading from disk agrees with parsing the same bytes, for headers within
// and beyond the first read and cuts on either side of it.
TEST(QuentaHeader, ReadFromDiskMatchesParsedImage) {
  runfold_test::TempDir dir;
  std::vector<CbclTile> many;
  // There are 2000 tiles with t % 7 clusters and t % 5 block bytes, so some tiles have no clusters
  // and an empty block.
  for (uint32_t t = 0; t < 2000; ++t) many.push_back(CbclTile{1101 + t, t % 7, std::string(t % 5, 'z')});
  const std::string big = EncodeCbclHeader(many, true);  // 32 KiB of tile records
  const std::string small = ValidHeader();
  std::string blocks;
  for (const CbclTile& t : many) blocks += t.block;
  // The cases are a small header with 40000 trailing bytes, the large header alone and with its
  // blocks, cuts just below, at and above 16384 bytes and one byte short, a 9-byte file and an
  // empty one.
  const std::vector<std::string> files = {
      small,
      small + std::string(40000, 'b'),
      big,
      big + blocks,
      big.substr(0, 16383),
      big.substr(0, 16384),
      big.substr(0, 16385),
      big.substr(0, big.size() - 1),
      small.substr(0, 9),
      "",
  };
  for (size_t k = 0; k < files.size(); ++k) {
    const std::string path = dir.file("h" + std::to_string(k) + ".cbcl");
    runfold_test::WriteFile(path, files[k]);
    std::string reason;
    quenta_header_t* parsed = Parse(files[k], &reason);
    // Seeded with 9 so that a failed read visibly resets the size to 0.
    uint64_t size = 9;
    testing::internal::CaptureStderr();
    quenta_header_t* read = read_quenta_header(path, false, &size);
    const std::string err = testing::internal::GetCapturedStderr();
    // Parsing the same bytes decides the expected outcome: on failure the read must fail too, with
    // size 0 and a warning quoting the parse reason.
    if (parsed == nullptr) {
      EXPECT_EQ(read, nullptr) << k;
      EXPECT_EQ(size, 0u) << k;
      EXPECT_NE(err.find("WARNING: cbcl file is corrupt (" + reason + "?): " + path + "\n"), std::string::npos)
          << k << ": " << err;
    } else {
      ASSERT_NE(read, nullptr) << k << ": " << err;
      EXPECT_EQ(err, "") << k;
      EXPECT_EQ(size, parsed->header_size) << k;
      // The two headers are compared by writing both out and comparing the bytes, which covers
      // every field at once.
      FILE* a = fopen(dir.file("a.bin").c_str(), "wb");
      FILE* b = fopen(dir.file("b.bin").c_str(), "wb");
      EXPECT_EQ(write_quenta_header(parsed, a), 0);
      EXPECT_EQ(write_quenta_header(read, b), 0);
      fclose(a);
      fclose(b);
      EXPECT_EQ(runfold_test::ReadFile(dir.file("b.bin")), runfold_test::ReadFile(dir.file("a.bin"))) << k;
    }
    free_quenta_header(parsed);
    free_quenta_header(read);
  }
}

TEST(QuentaHeader, ReadReportsMissingAndCorruptFiles) {
  runfold_test::TempDir dir;
  uint64_t size = 7;
  testing::internal::CaptureStderr();
  // With strict false, a missing file gives null, size 0 and a warning rather than an assertion.
  EXPECT_EQ(read_quenta_header(dir.file("none.cbcl"), false, &size), nullptr);
  EXPECT_EQ(size, 0u);
  runfold_test::WriteFile(dir.file("bad.cbcl"), ValidHeader().substr(0, 20));
  EXPECT_EQ(read_quenta_header(dir.file("bad.cbcl"), false, &size), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("WARNING: Missing cbcl file '" + dir.file("none.cbcl") +
                     "': no-calls used for missing cycle across the lane+surface\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("WARNING: cbcl file is corrupt (file truncated?): " + dir.file("bad.cbcl") + "\n"),
            std::string::npos)
      << err;
  testing::internal::CaptureStderr();
  // With strict true, the same corrupt file prints an error instead of the warning and then
  // asserts.
  ExpectAssertion([&] { (void)read_quenta_header(dir.file("bad.cbcl"), true, &size); }, "false -- ");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("ERROR: cbcl file is corrupt (file truncated?)"),
            std::string::npos);

  // A full file with one gzipped tile block. The true flag sets non_pf_clusters_excluded, which
  // the checker confirms by returning 1.
  runfold_test::WriteFile(dir.file("ok.cbcl"), EncodeCbcl({CbclTile{1101, 2, runfold_test::Gzip("ab")}}, true));
  quenta_header_t* h = read_quenta_header(dir.file("ok.cbcl"), true, &size);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(size, h->header_size);
  EXPECT_EQ(h->non_pf_clusters_excluded, 1);
  EXPECT_EQ(assert_hdr_pf_clusters_excluded_equals(h, 1), 1);

  // Writing gives back the same bytes; printing names every field.
  FILE* f = fopen(dir.file("w.bin").c_str(), "wb");
  EXPECT_EQ(write_quenta_header(h, f), 0);
  fclose(f);
  // The rewritten header equals the file's first size bytes, the part before the tile blocks.
  EXPECT_EQ(runfold_test::ReadFile(dir.file("w.bin")), runfold_test::ReadFile(dir.file("ok.cbcl")).substr(0, size));
  f = fopen(dir.file("p.txt").c_str(), "w");
  print_quenta_header(h, f);
  fclose(f);
  // The printout lists the flag and then each bin; bin 0 has score 0.
  EXPECT_NE(runfold_test::ReadFile(dir.file("p.txt"))
                .find("non_pf_clusters_excluded: 1\n  qvalBin bin: 0, score: 0\n"),
            std::string::npos);
  free_quenta_header(h);
}

// Each output byte packs the bin's quality value above the 2-bit base, as in 30 * 4 + 0 = 120 and
// 20 * 4 + 1 = 81, while bin 0 gives the no-call 0 whatever the base.
TEST(NibbleExpansion, ExpandsAndChecksTheCallCount) {
  const uint8_t q[4] = {0, 10, 20, 30};
  const uint8_t packed[2] = {0x9C, 0x03};
  uint8_t out[8];
  uint8_t* end = nullptr;
  // 0x9C: low nibble C (bin 3, A) -> 120, high 9 (bin 2, C) -> 81; 0x03 low: bin 0 -> no-call.
  ASSERT_EQ(cbcl_nibble_expansion_onebuffer(q, 3, out, out + 8, packed, 2, 1, 1, 1101, 1, false, &end), 0);
  EXPECT_EQ(end - out, 3);
  EXPECT_EQ(std::vector<int>(out, out + 3), (std::vector<int>{120, 81, 0}));
  // Two source bytes hold four nibbles, so a count of 3 (the last nibble padding) or 4 is
  // accepted.
  ASSERT_EQ(cbcl_nibble_expansion_onebuffer(q, 4, out, out + 8, packed, 2, 1, 1, 1101, 1, false, &end), 0);
  EXPECT_EQ(end - out, 4);
  // A null, empty source gives no output and success, even with a count of 4.
  EXPECT_EQ(cbcl_nibble_expansion_onebuffer(q, 4, out, out + 8, nullptr, 0, 1, 1, 1101, 1, false, &end), 0);
  EXPECT_EQ(end, out);

  testing::internal::CaptureStderr();
  // Counts of 2 and 6 fit neither 3 nor 4 and return 1. The warning prints the nibble count
  // against twice the source size, then the lane, surface, tile and cycle taken from the
  // arguments.
  EXPECT_EQ(cbcl_nibble_expansion_onebuffer(q, 2, out, out + 8, packed, 2, 1, 2, 1101, 7, false, &end), 1);
  EXPECT_EQ(cbcl_nibble_expansion_onebuffer(q, 6, out, out + 8, packed, 2, 1, 2, 1101, 7, false, &end), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("WARNING: Corruption Detected: byte count doesn't match filter file during nibble expansion:\n"
                     "    nibblesInSrc != size_t((srcSize << 1) - 1): nibblesInSrc: 2, srcSize*2: 4\n"
                     "    Corruption is at lane 1, surface 2, tile 1101, cycle 7: no-calls used for this "
                     "tile-cycle-surface\n"),
            std::string::npos)
      << err;
  testing::internal::CaptureStderr();
  // Strict mode turns the same mismatch into an assertion.
  ExpectAssertion(
      [&] { (void)cbcl_nibble_expansion_onebuffer(q, 2, out, out + 8, packed, 2, 1, 2, 1101, 7, true, &end); },
      "false -- Aborting (strict mode enabled)");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("cycle 7: Aborting (strict mode enabled)\n"),
            std::string::npos);
}

TEST(EarlyFilter, KeepsPassingClustersAndChecksSizes) {
  // A cluster is kept when bit 0 of its flag is set, so flags 1 and 3 keep calls 10 and 12.
  const std::vector<uint8_t> filter = {1, 0, 3, 2};
  const uint8_t calls[5] = {10, 11, 12, 13, 14};
  uint8_t out[5];
  uint8_t* end = nullptr;
  ASSERT_EQ(cbcl_earlyfilter_onebuffer(filter, out, out + 5, calls, 4, 1, 1, 1101, 2, false, &end), 0);
  EXPECT_EQ(std::vector<int>(out, end), (std::vector<int>{10, 12}));
  testing::internal::CaptureStderr();
  // Five calls against four flags and three against four both return 1, each with its own warning.
  // The shorter input's warning is checked together with the lane, surface, tile and cycle line
  // that follows it.
  EXPECT_EQ(cbcl_earlyfilter_onebuffer(filter, out, out + 5, calls, 5, 1, 1, 1101, 2, false, &end), 1);
  EXPECT_EQ(cbcl_earlyfilter_onebuffer(filter, out, out + 5, calls, 3, 1, 1, 1101, 2, false, &end), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("WARNING: Corruption Detected: bcl input larger than filter data suggests during PF "
                     "filtering:\n    bcl buffer ends at 5 bytes, filter data at 4\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("WARNING: Corruption Detected: bcl input size does not match filter data size during PF "
                     "filtering:\n    bcl buffer ends at 3 bytes, filter data at 4\n    Corruption is at lane 1, "
                     "surface 1, tile 1101, cycle 2: no-calls used for this tile-cycle-surface\n"),
            std::string::npos)
      << err;
}

TEST(QuentaHeaderTable, UnfilteredCyclesAndEmptyTiles) {
  runfold_test::TempDir dir;
  // Builds a one-tile header for tile 1101 with the given cluster count and exclusion flag; the
  // caller owns the result.
  auto make = [](bool excluded, uint32_t clusters) {
    std::string reason;
    const std::string bytes = EncodeCbclHeader({CbclTile{1101, clusters, "zz"}}, excluded);
    return parse_quenta_header_image(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &reason);
  };
  FlowCellInfo fc;
  fc.bclFileFormat = CbclBCLFileFormat;
  fc.baseCallsDir = dir.path() + "/";
  ReadInfo r;
  r.startCycle = 1;
  r.endCycle = 4;
  fc.readInfos = {r};
  BCLConversionSettings settings;
  WorkItem wi{1, 1, 1, 1, -2, -2, -1};
  WorkItem other{1, 1, 1, 2, -2, -2, -1};
  // There is one entry per cycle 1 to 4: no header, an unfiltered header with 5 clusters, and two
  // headers with non-PF clusters excluded, holding 3 and 0 clusters.
  quenta_header_table table(4);
  table[0] = {{nullptr, 0}};
  table[1] = {{make(false, 5), 0}};
  table[2] = {{make(true, 3), 0}};
  table[3] = {{make(true, 0), 0}};
  // The result is 2 here, and only entries 0 and 1 lack the exclusion flag.
  EXPECT_EQ(get_num_unfiltered_cycles(table, 1), 2);
  // Cycle 3's filtered header records 3 clusters, so the tile is not empty even though cycle 4
  // records 0.
  EXPECT_FALSE(quenta_tile_has_zero_clusters(fc, settings, table, wi));
  // Absent from the filtered header: missing, not empty (the loader reports
  // it and gives no-calls); recorded with no cluster: empty.
  EXPECT_FALSE(quenta_tile_has_zero_clusters(fc, settings, table, other));
  // With cycle 3 also at 0 clusters, the tile counts as empty.
  table[2][0].first->tilerecs[0].num_clusters = 0;
  EXPECT_TRUE(quenta_tile_has_zero_clusters(fc, settings, table, wi));
  table[2][0].first->tilerecs[0].num_clusters = 3;
  free_quenta_header(table[2][0].first);
  table[2][0].first = nullptr;
  // Only the last cycle is filtered (excluded from the search): the filter file decides.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(quenta_tile_has_zero_clusters(fc, settings, table, wi));  // no filter file
  (void)testing::internal::GetCapturedStderr();
  free_quenta_header_v(table);
  EXPECT_TRUE(table.empty());
  // Outside the CBCL format the answer is false, even with an empty table.
  fc.bclFileFormat = NonaggregatedUncompressedBCLFileFormat;
  EXPECT_FALSE(quenta_tile_has_zero_clusters(fc, settings, table, wi));
}

// Random calls and flag patterns against a plain reference, for lengths
// around the 16-byte groups, with the output in its own buffer (exact room,
// and room for the kept bytes only) and in place over the input.
TEST(EarlyFilter, MatchesReferenceOverRandomPatterns) {
  std::mt19937 rng(11);
  const std::vector<size_t> lengths = {0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 100, 1001, 4099};
  enum Pattern { kAllPass, kNonePass, kHalf, kMostPass, kAnyFlagByte, kRuns };
  for (size_t n : lengths) {
    for (int pattern = kAllPass; pattern <= kRuns; ++pattern) {
      std::vector<uint8_t> filter(n), calls(n);
      for (auto& c : calls) c = static_cast<uint8_t>(rng());
      bool run = false;
      for (auto& f : filter) {
        switch (pattern) {
          case kAllPass: f = 1; break;
          case kNonePass: f = 0; break;
          case kHalf: f = rng() % 2; break;
          case kMostPass: f = rng() % 10 != 0; break;
          // The flag can be any byte value, and the reference keeps a call on bit 0 alone.
          case kAnyFlagByte: f = static_cast<uint8_t>(rng()); break;
          default:
            // About one flag in 20 toggles between 3 and 2, giving long stretches that are kept or
            // dropped.
            if (rng() % 20 == 0) run = !run;
            f = run ? 3 : 2;
        }
      }
      std::vector<uint8_t> expected;
      for (size_t i = 0; i < n; ++i) {
        if (filter[i] & 1) expected.push_back(calls[i]);
      }
      const std::string where = "n " + std::to_string(n) + " pattern " + std::to_string(pattern);
      // Guard bytes after the writable room must stay untouched, which shows nothing is written
      // past the end.
      constexpr uint8_t kGuard = 0xA5;
      // Room equal to the input and room for only the kept bytes must both suffice.
      for (size_t room : {n, expected.size()}) {
        std::vector<uint8_t> out(room + 32, kGuard);
        uint8_t* end = nullptr;
        ASSERT_EQ(cbcl_earlyfilter_onebuffer(filter, out.data(), out.data() + room, calls.data(), n, 1, 1, 1101, 3,
                                             false, &end),
                  0)
            << where;
        EXPECT_EQ(std::vector<uint8_t>(out.data(), end), expected) << where << " room " << room;
        EXPECT_EQ(std::vector<uint8_t>(out.begin() + static_cast<std::ptrdiff_t>(room), out.end()),
                  std::vector<uint8_t>(32, kGuard))
            << where << " room " << room;
      }
      // In place, the output pointer equals the input, so kept calls move down over ones already
      // read.
      std::vector<uint8_t> inPlace = calls;
      uint8_t* end = nullptr;
      ASSERT_EQ(cbcl_earlyfilter_onebuffer(filter, inPlace.data(), inPlace.data() + n, inPlace.data(), n, 1, 1, 1101,
                                           3, false, &end),
                0)
          << where;
      EXPECT_EQ(std::vector<uint8_t>(inPlace.data(), end), expected) << where << " in place";
    }
  }
}

}  // namespace
