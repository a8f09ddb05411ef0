/*
 * Checks the image description queries of a board: the version string for each image kind and the
 * list of flash image files for each platform. It also checks the cluster and stream lines built
 * from a fake image, both as line vectors and as printed two-column text. A stream line can carry
 * a reservation name and user supplied by the query installed with SetStreamReservationQuery. The
 * fixture clears that query on tear-down so one test's query does not reach the next. Each board
 * function given a null board fails its "board" check.
 */
#include "veva/core/veva_image_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "veva/veva_test_support.h"

namespace {

using testing::ElementsAre;
using veva::IpDriver;
using veva_test::ExpectVevaError;
using veva_test::FakeBoard;
using veva_test::kIntfFile;

class ImageInfoTest : public veva_test::HardwareLayerTest {
 protected:
  void TearDown() override {
    (void)veva::SetStreamReservationQuery(nullptr);
    HardwareLayerTest::TearDown();
  }
  // Instance 0 of an AXI card with a per-engine image: stream 0 routed to
  // cluster 0 engine 1, stream 1 with hidden AFU names, stream 2 routed to
  // cluster 1 engine 3, stream 3 unrouted; cluster 0 with two engines,
  // cluster 1 with one, cluster 2 with none.
  static void DescribeImage(FakeBoard& board, int arch) {
    std::vector<IpDriver::stream_desc_t> streams(4);
    streams[0] = {0x3, 0, 0, 1, 0};
    streams[1] = {0x3, 0, 0, 0, IpDriver::kNoAfuNames};
    streams[2] = {0x10, 0, 1, 3, 2};
    streams[3] = {0, 0, IpDriver::kNotRouted, IpDriver::kNotRouted, 3};
    std::vector<IpDriver::cluster_desc_t> clusters(3);
    // engine_afus holds one AFU bit mask per engine, and engine_versions holds the matching values
    // printed as 8-digit hex. For example, 0x60c sets bits 2, 3, 9 and 10, and 0x8010 sets HMM (4)
    // and DeepKPZ (15).
    clusters[0].engine_afus = {0x1, 0x60c};
    clusters[0].engine_versions = {10, 0xdeadbeef};
    clusters[1].engine_afus = {0x8010};
    clusters[1].engine_versions = {0x20};
    board.SetImage(arch, streams, clusters);
  }
  // Reservation query for ClusterAndStreamLines. Only vstream 2 reports a holder: a non-zero
  // return fills name and user, and 0 means not reserved.
  static int Reserved(int vstream, std::string& name, std::string& user) {
    if (vstream != 2) return 0;
    name = "aligner";
    user = "ops";
    return 4242;
  }
};

TEST_F(ImageInfoTest, VersionForEachImageKind) {
  FakeBoard board(6, 0);
  const struct {
    int kind;
    std::string text;
  } cases[] = {{1, "0x07021624"}, {2, "0x07021624"}, {3, "0x07021620"}, {4, "0x07021620"},
               {5, "0x07021620"}, {6, "0x00000000"}, {0, ""},           {7, ""},
               {-1, ""}};
  // Kinds 1 to 6 have a version, while 0, 7 and -1 give an empty string instead of an error.
  for (const auto& c : cases) EXPECT_EQ(veva::VEVA_GetVersionForImage(&board, c.kind), c.text) << c.kind;
  // A board of a type past the table cannot be built at all.
  ExpectVevaError([] { FakeBoard pastTable(12, 0); }, "src/host/veva/veva_board", " -- Invalid board type 12");
}

TEST_F(ImageInfoTest, NullBoardFailsEveryBoardFunction) {
  std::vector<std::string> lines;
  ExpectVevaError([] { (void)veva::VEVA_GetVersionForImage(nullptr, 1); }, kIntfFile, " -- board -- ");
  ExpectVevaError([&] { veva::VEVA_GetBitstreamClustersInfo(nullptr, lines); }, kIntfFile, " -- board -- ");
  ExpectVevaError([&] { veva::VEVA_GetBitstreamStreamsInfo(nullptr, lines); }, kIntfFile, " -- board -- ");
  ExpectVevaError([] { veva::VEVA_PrintBitstreamInfo(nullptr); }, kIntfFile, " -- board -- ");
}

TEST_F(ImageInfoTest, FlashImageFiles) {
  // The stale entry shows that each call replaces the vector instead of appending to it.
  std::vector<std::string> files = {"stale"};
  const std::string dir = root() + "/opt/talvek/bitstream/";
  // Every supported platform that is not a cloud instance: "aws" adds none.
  veva::VEVA_GetBitstreamFiles(nullptr, files);
  EXPECT_THAT(files, ElementsAre(dir + "01.011.608/01011300.0006.mcs", dir + "07.021.624/18101306.mcs"));
  // A board given explicitly yields only the file for its own type.
  FakeBoard nohw(8, 0), alibaba(5, 1);
  veva::VEVA_GetBitstreamFiles(&nohw, files);
  EXPECT_THAT(files, ElementsAre(dir + "00.000.000/00000000.mcs"));
  veva::VEVA_GetBitstreamFiles(&alibaba, files);
  EXPECT_THAT(files, ElementsAre(dir + "06.011.253/0133C971.mcs"));
}

TEST_F(ImageInfoTest, ClusterAndStreamLines) {
  FakeBoard board(3, 0);
  DescribeImage(board, 21);
  (void)veva::SetStreamReservationQuery(&Reserved);
  std::vector<std::string> lines = {"stale"};
  veva::VEVA_GetBitstreamClustersInfo(&board, lines);
  // Each engine yields a header line with board, cluster, engine and version, then a line of AFU
  // names. Cluster 2 has no engines and adds no lines.
  EXPECT_THAT(lines, ElementsAre("  B0 C0 E0, 0x0000000a", "DNA mapper",
                                 "  B0 C0 E1, 0xdeadbeef", "VBAM loopback,Simple loopback,DNA config,RNA config",
                                 "  B0 C1 E0, 0x00000020", "HMM,DeepKPZ"));
  veva::VEVA_GetBitstreamStreamsInfo(&board, lines);
  // S1 has hidden names and shows "n/a". Unrouted S3 shows "not used" with an empty name line.
  // Only S2 gets the bracketed holder from Reserved.
  EXPECT_THAT(lines, ElementsAre("  B0 S0 -> C0 E1", "DNA mapper,RNA mapper",
                                 "  B0 S1 -> C0 E0", "n/a",
                                 "  B0 S2 -> C1 E3 [aligner, ops]", "HMM",
                                 "  B0 S3 -> not used", ""));
}

// On instance 2, stream 2 is looked up as vstream 34, not as 2, so the bracket appears only when
// the query is asked for that number.
TEST_F(ImageInfoTest, StreamsOfAnotherBoardInstanceAskForTheirOwnVstream) {
  FakeBoard board(3, 2);
  DescribeImage(board, 30);
  (void)veva::SetStreamReservationQuery(
      [](int vstream, std::string& name, std::string& user) {
        name = "p" + std::to_string(vstream);
        user = "u";
        return vstream == 34 ? 1 : 0;
      });
  std::vector<std::string> lines;
  veva::VEVA_GetBitstreamStreamsInfo(&board, lines);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "  B2 S0 -> C0 E1");
  EXPECT_EQ(lines[4], "  B2 S2 -> C1 E3 [p34, u]");
}

// Architecture 20 carries no engine description. Both queries empty the vector, and printing shows
// only the two section headers.
TEST_F(ImageInfoTest, ClassicImagesHaveNoEngineDescription) {
  FakeBoard board(3, 0);
  DescribeImage(board, 20);
  std::vector<std::string> lines = {"stale"};
  veva::VEVA_GetBitstreamClustersInfo(&board, lines);
  EXPECT_TRUE(lines.empty());
  lines = {"stale"};
  veva::VEVA_GetBitstreamStreamsInfo(&board, lines);
  EXPECT_TRUE(lines.empty());
  testing::internal::CaptureStdout();
  veva::VEVA_PrintBitstreamInfo(&board);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Clusters information:\nStreams information:\n");
}

TEST_F(ImageInfoTest, PrintedPairsStandInTwoColumns) {
  FakeBoard board(3, 0);
  DescribeImage(board, 21);
  testing::internal::CaptureStdout();
  veva::VEVA_PrintBitstreamInfo(&board);
  // Within the streams section each label is padded to a common width before the colon. No query
  // is installed here, so S2 has no bracket.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Clusters information:\n"
            "  B0 C0 E0, 0x0000000a: DNA mapper\n"
            "  B0 C0 E1, 0xdeadbeef: VBAM loopback,Simple loopback,DNA config,RNA config\n"
            "  B0 C1 E0, 0x00000020: HMM,DeepKPZ\n"
            "Streams information:\n"
            "  B0 S0 -> C0 E1    : DNA mapper,RNA mapper\n"
            "  B0 S1 -> C0 E0    : n/a\n"
            "  B0 S2 -> C1 E3    : HMM\n"
            "  B0 S3 -> not used : \n");
}

}  // namespace
