/*
 * Tests the RunInfo.xml reader, the config.xml tile-selection reader and run-folder type
 * detection. Each test writes XML text or empty marker files into a temporary directory, runs the
 * reader, and compares the filled fields, the thrown message and the captured stderr or stdout.
 * RunInfoXml builds a full valid document from three replaceable fragments, so each case changes
 * one piece only. Two failure kinds are kept apart. A RunExit carries a fixed rule message and is
 * checked by RunExitMessage. The XML library's own exception is checked by LoggedLibraryError,
 * which expects it logged with the file path and passed on unchanged.
 */
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include "run_records_test_util.h"
#include "support/test_support.h"
#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"
#include "vardex_api/file_io/bcl/run_records/run_info.h"

namespace {

using run_records_test::RunExitMessage;
using runfold_test::TempDir;
using runfold_test::WriteFile;

// Four reads with an XML comment between them: the comment must be skipped, so the reader yields 4
// ReadInfos. Read 3 is the second index read and is marked reverse complement, which produces the
// "Index Read 2" notice on stdout. Totals: 151 + 8 + 8 + 151 = 318 cycles.
const char kReads[] =
    "      <Read Number=\"1\" NumCycles=\"151\" IsIndexedRead=\"N\"/>\n"
    "      <!-- comments are not reads -->\n"
    "      <Read Number=\"2\" NumCycles=\"8\" IsIndexedRead=\"Y\"/>\n"
    "      <Read Number=\"3\" NumCycles=\"8\" IsIndexedRead=\"Y\" IsReverseComplement=\"Y\"/>\n"
    "      <Read Number=\"4\" NumCycles=\"151\" IsIndexedRead=\"N\" IsReverseComplement=\"N\"/>\n";

// A full layout, including SectionPerLane and LanePerSection, which the reader returns as 3 and 2;
// OptionalValues drops or breaks them to get -2.
const char kLayout[] =
    "LaneCount=\"2\" SurfaceCount=\"2\" SwathCount=\"3\" TileCount=\"12\" SectionPerLane=\"3\" LanePerSection=\"2\"";

// Four-digit naming with a comment inside Tiles: only the three Tile elements reach runInfoTiles,
// in document order.
const char kTileSet[] =
    "      <TileSet TileNamingConvention=\"FourDigit\">\n"
    "        <Tiles><!-- nor tiles --><Tile>1_1101</Tile><Tile>2_1102</Tile><Tile>1_2101</Tile></Tiles>\n"
    "      </TileSet>\n";

// With the defaults the document is valid. Run Number 42, the flowcell and the instrument are
// fixed, so every case can check runNumber == 42 even after a failure.
std::string RunInfoXml(const std::string& reads = kReads, const std::string& layout = kLayout,
                       const std::string& tileSet = kTileSet) {
  // Fragments are spliced in verbatim: `layout` goes inside the FlowcellLayout start tag, so it
  // must be attribute text; `tileSet` follows that tag and may be empty.
  return "<?xml version=\"1.0\"?>\n<RunInfo Version=\"5\">\n  <Run Id=\"run_1\" Number=\"42\">\n"
         "    <Flowcell>HFLOWCELL</Flowcell>\n    <Instrument>INSTR01</Instrument>\n    <Date>2026-01-01</Date>\n"
         "    <Reads>\n" +
         reads + "    </Reads>\n    <FlowcellLayout " + layout + ">\n" + tileSet +
         "    </FlowcellLayout>\n  </Run>\n</RunInfo>\n";
}

// Runs a reader that must fail with the XML library's error; checks that the
// error was logged with the file and returns its message.
template <typename F>
std::string LoggedLibraryError(const std::string& path, F&& call) {
  // Capture starts before the call so that the log line written on failure can be searched
  // afterwards.
  testing::internal::CaptureStderr();
  std::string what;
  try {
    call();
    // Reached only when the call returned without throwing.
    ADD_FAILURE() << "no error";
  } catch (const RunExit& e) {
    // A RunExit means the reader turned the problem into its own exit instead of passing on the
    // library error, so it fails the test.
    ADD_FAILURE() << "run error instead: " << e.what();
  } catch (const std::exception& e) {
    what = e.what();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  // The logged line must carry the path and exactly the message that was thrown.
  EXPECT_NE(err.find("ERROR: in file " + path + ": " + what + "\n"), std::string::npos) << err;
  // Empty when nothing or a RunExit was thrown, so the caller's substring check fails as well.
  return what;
}

// Gathers the many out-parameters of ParseBCLRunInfoFile into one FlowCellInfo, so tests compare a
// single struct.
void Parse(const std::string& path, FlowCellInfo& fc) {
  ParseBCLRunInfoFile(path, fc.laneCount, fc.surfaceCount, fc.swathCount, fc.tileCount, fc.sectionPerLane,
                      fc.lanePerSection, fc.runNumber, fc.instrument, fc.flowcell, fc.readInfos, fc.fiveDigitTiles,
                      fc.runInfoTiles);
}

// Each test gets a fresh temporary directory, and path_ names RunInfo.xml inside it.
class RunInfoTest : public testing::Test {
 protected:
  // Overwrites the same file each time and returns its path, so a case can pass Write(...)
  // straight to Parse.
  std::string Write(const std::string& xml) {
    WriteFile(path_, xml);
    return path_;
  }
  TempDir dir_;
  // Members initialise in declaration order, so dir_ exists before file() is called on it;
  // swapping the two declarations would break that.
  std::string path_ = dir_.file("RunInfo.xml");
};

TEST_F(RunInfoTest, ReadsAValidFile) {
  FlowCellInfo fc;
  // The reverse-complement notice goes to stdout, not stderr.
  testing::internal::CaptureStdout();
  Parse(Write(RunInfoXml()), fc);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(fc.laneCount, 2);
  EXPECT_EQ(fc.surfaceCount, 2);
  EXPECT_EQ(fc.swathCount, 3);
  EXPECT_EQ(fc.tileCount, 12);
  EXPECT_EQ(fc.sectionPerLane, 3);
  EXPECT_EQ(fc.lanePerSection, 2);
  EXPECT_EQ(fc.runNumber, 42);
  EXPECT_EQ(fc.instrument, "INSTR01");
  EXPECT_EQ(fc.flowcell, "HFLOWCELL");
  EXPECT_FALSE(fc.fiveDigitTiles);
  EXPECT_EQ(fc.runInfoTiles, (std::vector<std::string>{"1_1101", "2_1102", "1_2101"}));
  ASSERT_EQ(fc.readInfos.size(), 4u);
  // Cycle ranges run on across all reads, index reads included. Read 1 is 1..151, read 2 starts at
  // 152 and its 8 cycles end at 159, read 3 is 160..167, and read 4 is 168..318 (168 + 151 - 1).
  const int ranges[4][2] = {{1, 151}, {152, 159}, {160, 167}, {168, 318}};
  for (int i = 0; i < 4; ++i) {
    const ReadInfo& r = fc.readInfos[static_cast<size_t>(i)];
    EXPECT_EQ(r.startCycle, ranges[i][0]);
    EXPECT_EQ(r.endCycle, ranges[i][1]);
    // Starts stay at 1 and the used length equals the template length: the reader applies no
    // masking.
    EXPECT_EQ(r.templateStart, 1);
    EXPECT_EQ(r.usedStart, 1);
    EXPECT_EQ(r.templateLength, ranges[i][1] - ranges[i][0] + 1);
    EXPECT_EQ(r.usedLength, r.templateLength);
    // Reads at i = 1 and i = 2 are the index reads. Only i = 2 has IsReverseComplement="Y"; read
    // 4's explicit "N" gives false, as does a missing attribute.
    EXPECT_EQ(r.isIndexRead, i == 1 || i == 2);
    EXPECT_EQ(r.isReverseComplement, i == 2);
  }
  // Sum of all reads: 151 + 8 + 8 + 151.
  EXPECT_EQ(fc.NumCycles(), 318);
  EXPECT_NE(out.find("Index Read 2 is marked as Reverse Complement in RunInfo.xml: The barcode and UMI outputs will be "
                     "output in Reverse Complement of Sample Sheet inputs.\n"),
            std::string::npos)
      << out;
}

TEST_F(RunInfoTest, OptionalValues) {
  struct Case {
    std::string layout;
    std::string tileSet;
    int sectionPerLane, lanePerSection;
    bool fiveDigit;
    size_t tiles;
  };
  // Leaves out both optional attributes and pads LaneCount with blanks. Layout values accept
  // blanks, unlike NumCycles="151 ", which DamagedFilesRaiseTheLibraryError shows is refused.
  const std::string base = "LaneCount=\" 2 \" SurfaceCount=\"2\" SwathCount=\"3\" TileCount=\"12\"";
  // Cases in order: missing values give -2. A non-numeric "x" gives -2 while its sibling value 4
  // is still read. An empty tile set gives no tiles and four-digit naming. The naming convention
  // is matched case-sensitively, so "fivedigit" stays false. A TileSet without Tiles gives zero
  // tiles rather than an error.
  const Case cases[] = {
      {base, kTileSet, -2, -2, false, 3},
      {base + " SectionPerLane=\"x\" LanePerSection=\"4\"", "", -2, 4, false, 0},
      {base, "<TileSet TileNamingConvention=\"fivedigit\"/>", -2, -2, false, 0},
      {base, "<TileSet TileNamingConvention=\"FiveDigit\"><Tiles><Tile>1_11101</Tile></Tiles></TileSet>", -2, -2,
       true, 1},
  };
  for (const Case& c : cases) {
    FlowCellInfo fc;
    Parse(Write(RunInfoXml(kReads, c.layout, c.tileSet)), fc);
    EXPECT_EQ(fc.laneCount, 2);  // blanks around a layout value are accepted
    EXPECT_EQ(fc.sectionPerLane, c.sectionPerLane) << c.layout;
    EXPECT_EQ(fc.lanePerSection, c.lanePerSection) << c.layout;
    EXPECT_EQ(fc.fiveDigitTiles, c.fiveDigit) << c.tileSet;
    EXPECT_EQ(fc.runInfoTiles.size(), c.tiles) << c.tileSet;
  }
}

// Cycles are taken as text so that zero, negative and oversized values can be written.
std::string Read(int number, const std::string& cycles, const char* index) {
  return "<Read Number=\"" + std::to_string(number) + "\" NumCycles=\"" + cycles + "\" IsIndexedRead=\"" + index +
         "\"/>";
}

TEST_F(RunInfoTest, ReadOrderAndPlacementErrors) {
  struct Case {
    std::string reads;
    std::string message;
    size_t readsKept;
  };
  // A gap (1 then 3) and a wrong first number (2 first) give the same message.
  const std::string order = "In RunInfo.xml file: expect Reads entries to be in order starting with 1\n";
  // readsKept shows that the offending read is already appended when the error is raised; for
  // example, 1 then 3 keeps 2 and 2 then 1 keeps 1. An oversized value is refused on its own size
  // at the read that carries it, before any total. 1024 + 1024 + 1 = 2049 fails the total rule,
  // not the placement rule that its trailing index read would also break.
  const Case cases[] = {
      {Read(1, "151", "N") + Read(3, "8", "Y"), order, 2},
      {Read(2, "151", "N") + Read(1, "8", "Y"), order, 1},
      {Read(1, "151", "N") + Read(2, "0", "Y"),
       "In RunInfo.xml file: every 'Reads' entry must have a 'NumCycles' value greater than zero\n", 2},
      {Read(1, "-3", "N"), "In RunInfo.xml file: every 'Reads' entry must have a 'NumCycles' value greater than zero\n",
       1},
      {Read(1, "151", "N") + Read(2, "151", "N") + Read(3, "8", "Y"),
       "In RunInfo.xml file: additional index reads cannot be specified after both genomic reads\n", 3},
      {"", "In RunInfo.xml file: 'Reads' must list at least one read\n", 0},
      {Read(1, "2000000000", "N") + Read(2, "2000000000", "N"),
       "In RunInfo.xml file: 'NumCycles' value 2000000000 of read 1 is not supported (the reads may have at most 2048 "
       "cycles in all)\n",
       1},
      {Read(1, "151", "N") + Read(2, "10000000", "Y"),
       "In RunInfo.xml file: 'NumCycles' value 10000000 of read 2 is not supported (the reads may have at most 2048 "
       "cycles in all)\n",
       2},
      {Read(1, "1024", "N") + Read(2, "1024", "N") + Read(3, "1", "Y"),
       "In RunInfo.xml file: the 'NumCycles' values of the reads add up to 2049 cycles, more than the 2048 "
       "supported\n",
       3},
  };
  for (const Case& c : cases) {
    FlowCellInfo fc;
    testing::internal::CaptureStderr();
    // The returned message must match exactly, and the same text must follow "ERROR: " on stderr.
    EXPECT_EQ(RunExitMessage([&] { Parse(Write(RunInfoXml(c.reads)), fc); }), c.message) << c.reads;
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ERROR: " + c.message), std::string::npos);
    EXPECT_EQ(fc.readInfos.size(), c.readsKept) << c.reads;
    // Run Number is read before the reads, so it survives every read error.
    EXPECT_EQ(fc.runNumber, 42);  // fields read before the failure keep their values
  }
}

TEST_F(RunInfoTest, IndexReadsMayStandBeforeBetweenAndAfterTheFirstGenomicRead) {
  // An index read is refused only after both genomic reads; the last list, one genomic read
  // followed by an index read, is accepted.
  for (const std::string& reads : {Read(1, "151", "N") + Read(2, "8", "Y") + Read(3, "8", "Y") + Read(4, "151", "N"),
                                   Read(1, "8", "Y") + Read(2, "151", "N") + Read(3, "151", "N"),
                                   Read(1, "151", "N") + Read(2, "10", "Y")}) {
    FlowCellInfo fc;
    Parse(Write(RunInfoXml(reads)), fc);
    EXPECT_FALSE(fc.readInfos.empty());
  }
  // The element name of a read does not matter; "+151" is a number.
  FlowCellInfo fc;
  Parse(Write(RunInfoXml("<Entry Number=\"1\" NumCycles=\"+151\" IsIndexedRead=\"N\"/>")), fc);
  // End cycle 151 = start 1 + 151 - 1.
  EXPECT_EQ(fc.readInfos.at(0).endCycle, 151);
}

TEST_F(RunInfoTest, MissingFile) {
  FlowCellInfo fc;
  // The parent directory does not exist either. Absence is reported as a RunExit naming the path,
  // not as a library error.
  const std::string path = dir_.file("none/RunInfo.xml");
  testing::internal::CaptureStderr();
  EXPECT_EQ(RunExitMessage([&] { Parse(path, fc); }), "RunInfo.xml does not exist at " + path + "\n");
  (void)testing::internal::GetCapturedStderr();
}

// Damaged files: the XML library's error is logged with the path and thrown
// on unchanged.
TEST_F(RunInfoTest, DamagedFilesRaiseTheLibraryError) {
  struct Case {
    std::string xml;
    std::string what;  // part of the library's message
  };
  // Both helpers change only the first occurrence in the valid document, and each fragment used
  // below must be present in it.
  const std::string valid = RunInfoXml();
  auto without = [&valid](const std::string& part) {
    std::string xml = valid;
    xml.erase(xml.find(part), part.size());
    return xml;
  };
  auto replaced = [&valid](const std::string& from, const std::string& to) {
    std::string xml = valid;
    xml.replace(xml.find(from), from.size(), to);
    return xml;
  };
  // Missing required nodes give "No such node" with the property path. The IsIndexedRead path is
  // relative to the read element, not the document root. An empty number, a trailing blank, a
  // letter or a word in a read field fail conversion. Truncated or unclosed XML gives a parser
  // message that names the file.
  const Case cases[] = {
      {without("    <Flowcell>HFLOWCELL</Flowcell>\n"), "No such node (RunInfo.Run.Flowcell)"},
      {without(" Number=\"42\""), "No such node (RunInfo.Run.<xmlattr>.Number)"},
      {without(" TileCount=\"12\""), "No such node (RunInfo.Run.FlowcellLayout.<xmlattr>.TileCount)"},
      {without(" IsIndexedRead=\"Y\" IsReverseComplement=\"Y\""), "No such node (<xmlattr>.IsIndexedRead)"},
      {replaced("Number=\"42\"", "Number=\"\""), "conversion of data to type"},
      {replaced("NumCycles=\"151\"", "NumCycles=\"151 \""), "bad lexical cast"},
      {replaced("NumCycles=\"151\"", "NumCycles=\"15a\""), "bad lexical cast"},
      {replaced("Read Number=\"2\"", "Read Number=\"two\""), "bad lexical cast"},
      {valid.substr(0, valid.size() / 2), "RunInfo.xml"},  // truncated XML
      {replaced("<Reads>", "<Reads"), "RunInfo.xml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FlowCellInfo fc;
    Write(c.xml);
    // Each case rewrites path_ before the reader opens it.
    const std::string what = LoggedLibraryError(path_, [&] { Parse(path_, fc); });
    EXPECT_NE(what.find(c.what), std::string::npos) << what;
  }
}

TEST_F(RunInfoTest, GeometryTheNamesCannotExpressIsRefused) {
  struct Case {
    std::string layout;
    std::string message;
  };
  // Bounds follow the digits a tile name gives each field: surface and swath 0..9, tile 0..99,
  // lane 1..999. Non-numeric and fractional layout values become a RunExit "not a whole number",
  // not a library error.
  const Case cases[] = {
      {"LaneCount=\"2\" SurfaceCount=\"2\" SwathCount=\"10\" TileCount=\"12\"",
       "In RunInfo.xml file: 'SwathCount' value 10 is not supported (it must lie between 0 and 9)\n"},
      {"LaneCount=\"2\" SurfaceCount=\"12\" SwathCount=\"1\" TileCount=\"12\"",
       "In RunInfo.xml file: 'SurfaceCount' value 12 is not supported (it must lie between 0 and 9)\n"},
      {"LaneCount=\"2\" SurfaceCount=\"2\" SwathCount=\"1\" TileCount=\"100\"",
       "In RunInfo.xml file: 'TileCount' value 100 is not supported (it must lie between 0 and 99)\n"},
      {"LaneCount=\"-1\" SurfaceCount=\"2\" SwathCount=\"1\" TileCount=\"12\"",
       "In RunInfo.xml file: 'LaneCount' value -1 is not supported (it must lie between 1 and 999)\n"},
      {"LaneCount=\"1000\" SurfaceCount=\"2\" SwathCount=\"1\" TileCount=\"12\"",
       "In RunInfo.xml file: 'LaneCount' value 1000 is not supported (it must lie between 1 and 999)\n"},
      {"LaneCount=\"0\" SurfaceCount=\"2\" SwathCount=\"1\" TileCount=\"12\"",
       "In RunInfo.xml file: 'LaneCount' value 0 is not supported (it must lie between 1 and 999)\n"},
      {"LaneCount=\"two\" SurfaceCount=\"2\" SwathCount=\"1\" TileCount=\"12\"",
       "In RunInfo.xml file: 'LaneCount' value 'two' is not a whole number\n"},
      {"LaneCount=\"2\" SurfaceCount=\"2\" SwathCount=\"1\" TileCount=\"1.5\"",
       "In RunInfo.xml file: 'TileCount' value '1.5' is not a whole number\n"},
  };
  for (const Case& c : cases) {
    FlowCellInfo fc;
    testing::internal::CaptureStderr();
    EXPECT_EQ(RunExitMessage([&] { Parse(Write(RunInfoXml(kReads, c.layout)), fc); }), c.message);
    (void)testing::internal::GetCapturedStderr();
  }
  // Lanes of two digits are expressible.
  FlowCellInfo fc;
  // The upper bounds themselves are accepted: 12 lanes, 9 surfaces, 9 swaths, 99 tiles.
  Parse(Write(RunInfoXml(kReads, "LaneCount=\"12\" SurfaceCount=\"9\" SwathCount=\"9\" TileCount=\"99\"")), fc);
  EXPECT_EQ(fc.laneCount, 12);
}

std::string ConfigXml(const std::string& selection) {
  // Wraps the selection in BaseCallAnalysis/Run/TileSelection; the first error case shows that
  // TileSelection is required.
  return "<?xml version=\"1.0\"?>\n<BaseCallAnalysis>\n  <Run Name=\"BaseCalls\">\n    <TileSelection>\n" +
         selection + "    </TileSelection>\n  </Run>\n</BaseCallAnalysis>\n";
}

TEST(ConfigXml, TileSelectionByLane) {
  TempDir dir;
  const std::string path = dir.file("config.xml");
  std::vector<std::vector<int>> tiles;
  // The file has not been written yet.
  ParseConfigXMLFile(path, tiles);  // missing: nothing changes
  EXPECT_TRUE(tiles.empty());

  // Index "2" and "+2" name the same lane. The Sample child is ignored, and blanks around a tile
  // number are accepted.
  WriteFile(path, ConfigXml("<!-- lane 2 only --><Lane Index=\"2\"><Sample>s</Sample><Tile>1101</Tile><Tile> 2203 </Tile></Lane>\n"
                            "<Lane Index=\"+2\"><Tile>1102</Tile></Lane>\n"));
  ParseConfigXMLFile(path, tiles);
  // The vector grows to highest index + 1 = 3, leaving lanes 0 and 1 empty; tiles from both Lane
  // elements are appended in document order.
  ASSERT_EQ(tiles.size(), 3u);
  EXPECT_TRUE(tiles[0].empty());
  EXPECT_TRUE(tiles[1].empty());
  EXPECT_EQ(tiles[2], (std::vector<int>{1101, 2203, 1102}));
}

TEST(ConfigXml, Errors) {
  TempDir dir;
  const std::string path = dir.file("config.xml");
  // One vector is reused across cases, since each is expected to fail.
  std::vector<std::vector<int>> tiles;
  struct Case {
    std::string xml;
    std::string what;
  };
  // A missing TileSelection or Index gives "No such node". A blank after the Index number fails
  // the cast, unlike a blank around a tile number. A letter inside a tile fails data conversion.
  const Case cases[] = {
      {"<?xml version=\"1.0\"?>\n<BaseCallAnalysis><Run/></BaseCallAnalysis>\n",
       "No such node (BaseCallAnalysis.Run.TileSelection)"},
      {ConfigXml("<Lane><Tile>1101</Tile></Lane>"), "No such node (<xmlattr>.Index)"},
      {ConfigXml("<Lane Index=\"1 \"><Tile>1101</Tile></Lane>"), "bad lexical cast"},
      {ConfigXml("<Lane Index=\"1\"><Tile>11x01</Tile></Lane>"), "conversion of data to type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(path, c.xml);
    const std::string what = LoggedLibraryError(path, [&] { ParseConfigXMLFile(path, tiles); });
    EXPECT_NE(what.find(c.what), std::string::npos) << what;
  }
  // Lane Index must lie in 0..999, unlike LaneCount's 1..999. Values outside it, up to INT_MAX,
  // give a RunExit naming config.xml.
  for (const char* index : {"-1", "1000", "2147483647"}) {
    WriteFile(path, ConfigXml(std::string("<Lane Index=\"") + index + "\"><Tile>1101</Tile></Lane>"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(RunExitMessage([&] { ParseConfigXMLFile(path, tiles); }),
              std::string("In config.xml file: lane 'Index' ") + index +
                  " is not supported (it must lie between 0 and 999)\n");
    (void)testing::internal::GetCapturedStderr();
  }
}

TEST(DetectSeqType, ProbesTheRunFolder) {
  struct Case {
    std::vector<std::string> files;
    int lane;
    SeqType kind;
    bool compressed;
  };
  // Paths are relative to the run folder.
  const std::string bc = "Data/Intensities/BaseCalls/";
  const std::string in = "Data/Intensities/";
  // Cases in order: a per-lane bgzf file wins over a cbcl file when both are present. A cbcl file
  // alone gives Cbcl. An s.locs file wins over per-tile clocs. A clocs file wins over a locs file.
  // A bcl with no position file gives NoPositions. ".gz" or bgzf names set compressed, while a
  // bare ".bcl" clears it. Lane 12 is looked up as L012 and s_12.
  const Case cases[] = {
      {{bc + "L001/0001.bcl.bgzf", bc + "L001/C1.1/L001_1.cbcl"},
       kDetectSeqTypeAnyLane,
       PerLaneBgzfSeqType,
       true},
      {{bc + "L001/C1.1/L001_1.cbcl"}, 1, CbclSeqType, true},
      {{bc + "L002/C1.1/s_2_1101.bcl.gz", in + "s.locs", in + "L002/s_2_1101.clocs"},
       2,
       PerTileSingleLocsSeqType,
       true},
      {{bc + "L001/C1.1/s_1_1101.bcl", in + "s.locs"},
       kDetectSeqTypeAnyLane,
       PerTileSingleLocsSeqType,
       false},
      {{bc + "L001/C1.1/s_1_1101.bcl", in + "L001/s_1_1101.clocs", in + "L001/s_1_1101.locs"},
       1,
       PerTileClocsSeqType,
       false},
      {{bc + "L001/C1.1/s_1_1101.bcl", in + "L001/s_1_1101.locs"}, 1, PerTileLocsSeqType, false},
      {{bc + "L001/C1.1/s_1_1101.bcl"}, 1, PerTileNoPositionsSeqType, false},
      {{bc + "L012/C1.1/s_12_1101.bcl.gz", in + "L012/s_12_1101.locs"}, 12, PerTileLocsSeqType, true},
  };
  for (const Case& c : cases) {
    TempDir run;
    for (const std::string& f : c.files) {
      const std::string path = run.file(f);
      // Parent directories are created first; the files stay empty because only their presence is
      // probed.
      boost::filesystem::create_directories(path.substr(0, path.rfind('/')));
      WriteFile(path, "");
    }
    // Starts at the opposite of the expected value, so the check proves DetectSeqType writes it.
    bool compressed = !c.compressed;
    EXPECT_EQ(DetectSeqType(run.path(), c.lane, compressed), c.kind) << c.files[0];
    EXPECT_EQ(compressed, c.compressed) << c.files[0];
  }
  TempDir empty;
  bool compressed = false;
  testing::internal::CaptureStderr();
  // An empty folder probed for any lane reports lane 1 in the message.
  EXPECT_EQ(RunExitMessage([&] { (void)DetectSeqType(empty.path(), kDetectSeqTypeAnyLane, compressed); }),
            "Could not find essential bcl files for lane 1 of " + empty.path() + "\n");
  (void)testing::internal::GetCapturedStderr();
}

}  // namespace
