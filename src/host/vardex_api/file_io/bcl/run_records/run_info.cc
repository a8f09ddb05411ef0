#include "vardex_api/file_io/bcl/run_records/run_info.h"

#include <cstdint>
#include <limits>

#include <boost/lexical_cast.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "infra/storage/file_utils.h"
#include "infra/util/customer_log.h"
#include "infra/util/string_utils.h"
#include "vardex_api/file_io/bcl/run_records/text_format.h"
#include "vardex_api/file_io/bcl/run_records/tile_filter.h"
#include "vardex_api/run_exit.h"

using bcl_internal::format_text;
namespace pt = boost::property_tree;

namespace {

// Optional sign and decimal digits only; anything else raises the library's
// bad-conversion error.
int strict_int(const std::string& text) { return boost::lexical_cast<int>(text); }

// The most cycles a run may have in all. Runs have a few hundred (two reads
// of at most 301 cycles and two indexes); every tile holds one byte per
// cluster and cycle, so an absurd count would only exhaust memory.
constexpr int64_t kMaxRunCycles = 2048;

// A flow-cell layout count: a whole number within [smallest, largest],
// refused naming the field.
int layout_count(const pt::ptree& tree, const std::string& layout, const char* name, int smallest, int largest) {
  const std::string text = tree.get<std::string>(layout + name);
  // Blanks around the number were always accepted here.
  const size_t begin = text.find_first_not_of(" \t\r\n");
  const size_t end = text.find_last_not_of(" \t\r\n");
  int value = 0;
  try {
    value = strict_int(begin == std::string::npos ? text : text.substr(begin, end - begin + 1));
  } catch (const boost::bad_lexical_cast&) {
    run_error_exit(format_text("In RunInfo.xml file: '%s' value '%s' is not a whole number\n", name, text.c_str()));
  }
  if (value < smallest || value > largest) {
    run_error_exit(format_text("In RunInfo.xml file: '%s' value %d is not supported (it must lie between %d and %d)\n",
                               name, value, smallest, largest));
  }
  return value;
}

// Instrument and flow cell are written into every read name (and a line end
// there would split every FASTQ record): no control characters.
void check_name_field(const char* name, const std::string& value) {
  for (char c : value) {
    if (!infra::StringUtils::IsControlCharacter(static_cast<unsigned char>(c))) continue;
    run_error_exit(format_text("In RunInfo.xml file: '%s' value '%s' holds a control character\n", name,
                               infra::StringUtils::EscapeControlCharacters(value).c_str()));
  }
}

// The tree lists an element's attributes and comments as children named
// "<xmlattr>" and "<xmlcomment>"; only elements are entries of a list.
bool is_element(const pt::ptree::value_type& child) { return child.first.compare(0, 4, "<xml") != 0; }

// Runs one reader: its own run errors pass unchanged, anything else is
// logged with the file and rethrown.
template <typename Body>
void read_logged(const std::string& path, Body body) {
  try {
    body();
  } catch (const RunExit&) {
    throw;
  } catch (const std::exception& e) {
    clog_error("in file %s: %s\n", path.c_str(), e.what());
    throw;
  }
}

}  // namespace

void ParseBCLRunInfoFile(const std::string& path, int& laneCount, int& surfaceCount, int& swathCount, int& tileCount,
                         int& sectionPerLane, int& lanePerSection, int& runNumber, std::string& instrument,
                         std::string& flowcell, std::vector<ReadInfo>& readInfos, bool& fiveDigitTiles,
                         std::vector<std::string>& runInfoTiles) {
  if (!infra::FileUtils::FileExists(path)) {
    run_error_exit(format_text("RunInfo.xml does not exist at %s\n", path.c_str()));
  }
  read_logged(path, [&] {
    pt::ptree tree;
    pt::read_xml(path, tree);
    const std::string layout = "RunInfo.Run.FlowcellLayout.<xmlattr>.";
    // Tile numbers are written with one digit each for surface and swath and
    // two for the tile, lane folders with three digits; a run has a lane.
    laneCount = layout_count(tree, layout, "LaneCount", 1, 999);
    surfaceCount = layout_count(tree, layout, "SurfaceCount", 0, 9);
    swathCount = layout_count(tree, layout, "SwathCount", 0, 9);
    tileCount = layout_count(tree, layout, "TileCount", 0, 99);
    sectionPerLane = tree.get_optional<int>(layout + "SectionPerLane").value_or(-2);
    lanePerSection = tree.get_optional<int>(layout + "LanePerSection").value_or(-2);
    fiveDigitTiles =
        tree.get<std::string>("RunInfo.Run.FlowcellLayout.TileSet.<xmlattr>.TileNamingConvention", "") == "FiveDigit";
    runNumber = tree.get<int>("RunInfo.Run.<xmlattr>.Number");
    instrument = tree.get<std::string>("RunInfo.Run.Instrument");
    flowcell = tree.get<std::string>("RunInfo.Run.Flowcell");
    check_name_field("Instrument", instrument);
    check_name_field("Flowcell", flowcell);

    int64_t nextCycle = 1;
    int genomicReads = 0;
    int indexReads = 0;
    for (const pt::ptree::value_type& child : tree.get_child("RunInfo.Run.Reads")) {
      if (!is_element(child)) continue;
      const int numCycles = strict_int(child.second.get<std::string>("<xmlattr>.NumCycles"));
      readInfos.emplace_back();
      const int number = strict_int(child.second.get<std::string>("<xmlattr>.Number"));
      if (number != static_cast<int>(readInfos.size())) {
        run_error_exit("In RunInfo.xml file: expect Reads entries to be in order starting with 1\n");
      }
      if (numCycles <= 0) {
        run_error_exit(
            "In RunInfo.xml file: every 'Reads' entry must have a 'NumCycles' value greater than zero\n");
      }
      if (numCycles > kMaxRunCycles) {
        run_error_exit(format_text("In RunInfo.xml file: 'NumCycles' value %d of read %d is not supported (the reads "
                                   "may have at most %d cycles in all)\n",
                                   numCycles, number, static_cast<int>(kMaxRunCycles)));
      }
      if (nextCycle + numCycles - 1 > kMaxRunCycles) {
        run_error_exit(format_text("In RunInfo.xml file: the 'NumCycles' values of the reads add up to %lld cycles, "
                                   "more than the %d supported\n",
                                   static_cast<long long>(nextCycle + numCycles - 1), static_cast<int>(kMaxRunCycles)));
      }
      ReadInfo& read = readInfos.back();
      read.startCycle = static_cast<int32_t>(nextCycle);
      read.endCycle = static_cast<int32_t>(nextCycle + numCycles - 1);
      read.templateLength = numCycles;
      read.usedLength = numCycles;
      nextCycle += numCycles;
      read.isIndexRead = child.second.get<std::string>("<xmlattr>.IsIndexedRead") == "Y";
      if (read.isIndexRead) {
        ++indexReads;
        if (genomicReads > 1) {
          run_error_exit(
              "In RunInfo.xml file: additional index reads cannot be specified after both genomic reads\n");
        }
      } else {
        ++genomicReads;
      }
      const boost::optional<std::string> reverse = child.second.get_optional<std::string>("<xmlattr>.IsReverseComplement");
      if (reverse) {
        read.isReverseComplement = *reverse == "Y";
        if (read.isIndexRead && read.isReverseComplement) {
          clog_info(
              "Index Read %d is marked as Reverse Complement in RunInfo.xml: The barcode and UMI outputs will be "
              "output in Reverse Complement of Sample Sheet inputs.\n",
              indexReads);
        }
      }
    }
    if (readInfos.empty()) run_error_exit("In RunInfo.xml file: 'Reads' must list at least one read\n");

    if (const boost::optional<pt::ptree&> tiles = tree.get_child_optional("RunInfo.Run.FlowcellLayout.TileSet.Tiles")) {
      for (const pt::ptree::value_type& tile : *tiles) {
        if (is_element(tile)) runInfoTiles.push_back(tile.second.data());
      }
    }
    // The layout's counts decide which tiles are looked for: a listed tile
    // beyond them would be dropped without a word.
    for (const std::string& name : runInfoTiles) {
      tile_name_t t;
      if (!parse_tile_name(name, fiveDigitTiles, t)) continue;
      if (t.lane > laneCount || t.surface > surfaceCount || t.swath > swathCount || t.tile > tileCount) {
        run_error_exit(format_text("In RunInfo.xml file: tile '%s' lies outside the flow-cell layout (LaneCount %d, "
                                   "SurfaceCount %d, SwathCount %d, TileCount %d)\n",
                                   name.c_str(), laneCount, surfaceCount, swathCount, tileCount));
      }
    }
  });
}

void ParseConfigXMLFile(const std::string& path, std::vector<std::vector<int>>& configTilesByLane) {
  if (!infra::FileUtils::FileExists(path)) return;
  read_logged(path, [&] {
    pt::ptree tree;
    pt::read_xml(path, tree);
    for (const pt::ptree::value_type& laneNode : tree.get_child("BaseCallAnalysis.Run.TileSelection")) {
      if (!is_element(laneNode)) continue;
      const int lane = strict_int(laneNode.second.get<std::string>("<xmlattr>.Index"));
      // Lane folders carry three digits; a larger or negative index names no
      // lane and would only make the table huge or index before its start.
      if (lane < 0 || lane > 999) {
        run_error_exit(format_text("In config.xml file: lane 'Index' %d is not supported (it must lie between 0 and 999)\n",
                                   lane));
      }
      if (static_cast<size_t>(lane) >= configTilesByLane.size()) configTilesByLane.resize(static_cast<size_t>(lane) + 1);
      for (const pt::ptree::value_type& tile : laneNode.second) {
        if (tile.first == "Tile") configTilesByLane[static_cast<size_t>(lane)].push_back(tile.second.get_value<int>());
      }
    }
  });
}

SeqType DetectSeqType(const std::string& runFolder, int lane, bool& compressed) {
  const int probeLane = lane == kDetectSeqTypeAnyLane ? 1 : lane;
  const std::string laneDir = format_text("L%03d", probeLane);
  const std::string tile = format_text("s_%d_1101", probeLane);
  const std::string intensities = runFolder + "/Data/Intensities";
  const std::string baseCalls = intensities + "/BaseCalls";
  const std::string cycleDir = baseCalls + "/" + laneDir + "/C1.1/";
  if (infra::FileUtils::FileExists(baseCalls + "/" + laneDir + "/0001.bcl.bgzf")) {
    compressed = true;
    return PerLaneBgzfSeqType;
  }
  if (infra::FileUtils::FileExists(cycleDir + laneDir + "_1.cbcl")) {
    compressed = true;
    return CbclSeqType;
  }
  if (infra::FileUtils::FileExists(cycleDir + tile + ".bcl" + ".gz")) {
    compressed = true;
  } else if (infra::FileUtils::FileExists(cycleDir + tile + ".bcl")) {
    compressed = false;
  } else {
    run_error_exit(
        format_text("Could not find essential bcl files for lane %d of %s\n", probeLane, runFolder.c_str()));
  }
  if (infra::FileUtils::FileExists(intensities + "/s.locs")) return PerTileSingleLocsSeqType;
  if (infra::FileUtils::FileExists(intensities + "/" + laneDir + "/" + tile + ".clocs"))
    return PerTileClocsSeqType;
  if (infra::FileUtils::FileExists(intensities + "/" + laneDir + "/" + tile + ".locs"))
    return PerTileLocsSeqType;
  return PerTileNoPositionsSeqType;
}
