/*
 * Builds a synthetic base-call run folder for tests and writes it to disk. MakeRun fills a
 * GeneratedRun in memory: flowcell info, then for each tile its pass-filter flags, cluster
 * positions and per-cycle calls drawn from a generator seeded by desc.seed, and finally the
 * indexes and adapters that Plant writes over those calls. WriteRun then writes RunInfo.xml, the
 * optional sample sheet and config.xml, the position and filter files, and the cycle files in the
 * layout desc.layout selects. GenerateRunFolder calls the two in that order. Each call byte holds
 * quality times 4 plus a base index in ACGT order, and 0 means no-call.
 */
#include "vardex_api/file_io/bcl/run_folder_gen/run_folder_gen.h"

#include <zlib.h>

#include <boost/filesystem.hpp>
#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>

#include "support/test_support.h"

namespace runfold_test {

namespace {

// Writes the value's four bytes in host byte order. PutF does the same with the float's bit
// pattern.
void Put32(std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }
void PutF(std::string& s, float v) { s.append(reinterpret_cast<const char*>(&v), 4); }

// Creates the parent folders first, so a file anywhere below the run root can be written in one
// call.
void WriteAt(const std::string& path, const std::string& bytes) {
  boost::filesystem::create_directories(boost::filesystem::path(path).parent_path());
  WriteFile(path, bytes);
}

// Maps a call byte to a CBCL 4-bit code made of the quality bin index times 4 plus the base. A
// no-call maps to 0. Only bins 1 to 3 are searched, so bin 0 is left to the no-call. For example,
// quality kQualityScores[2] with base T (3) gives 2*4+3 = 11.
uint8_t Nibble(uint8_t call) {
  if (call == 0) return 0;
  const uint8_t q = call >> 2;
  for (uint8_t b = 1; b < 4; ++b)
    if (kQualityScores[b] == q) return static_cast<uint8_t>(b * 4 + (call & 3));
  throw std::invalid_argument("call quality outside the CBCL bins");
}

// The run folder's file names, written from the layouts' description and not
// taken from the converter's own path builders: a conversion of a generated
// run then also checks the names the converter looks for.
//   lane folder     L<lane, 3 digits>/
//   tile prefix     s_<lane>_<tile number>.  (TileNumber: 1101, or 11201
//                   with a section digit)
//   cycle files     C<cycle>.1/<tile prefix>bcl      one per tile (BCL)
//                   C<cycle>.1/<tile prefix>bcl.gz   one per tile (gzip BCL)
//                   C<cycle>.1/L<lane>_<surface>.cbcl  one per surface (CBCL)
//                   <cycle, 4 digits>.bcl.bgzf       one per lane (block gzip)
// all cycle files below the base-calls folder's lane folder.
std::string Digits(int value, int width) {
  // Pads with zeros on the left and never cuts a value short: Digits(7, 3) is "007" and
  // Digits(1234, 3) is "1234".
  std::string text = std::to_string(value);
  return std::string(text.size() < static_cast<size_t>(width) ? width - text.size() : 0, '0') + text;
}

std::string LaneFolder(int lane) { return "L" + Digits(lane, 3) + "/"; }

// Cycles 1 .. numCycles of one lane: for the per-tile layouts the files of
// the tile with tilePrefix, for CBCL those of the surface.
std::vector<std::string> CycleFilePaths(const std::string& baseCalls, BCLFileFormat layout, int lane, int numCycles,
                                        int surface, const std::string& tilePrefix) {
  // The result holds one path per cycle, with cycle c at index c-1. WriteRun relies on this when
  // it indexes paths by a 0-based cycle.
  std::vector<std::string> paths;
  const std::string laneDir = baseCalls + LaneFolder(lane);
  for (int c = 1; c <= numCycles; ++c) {
    const std::string cycleDir = laneDir + "C" + std::to_string(c) + ".1/";
    switch (layout) {
      // This layout has one file per lane and cycle, so surface and tilePrefix are not used here.
      case AggregatedBgzfBCLFileFormat:
        paths.push_back(laneDir + Digits(c, 4) + ".bcl.bgzf");
        break;
      case CbclBCLFileFormat:
        paths.push_back(cycleDir + "L" + Digits(lane, 3) + "_" + std::to_string(surface) + ".cbcl");
        break;
      case NonaggregatedCompressedBCLFileFormat:
        paths.push_back(cycleDir + tilePrefix + "bcl.gz");
        break;
      // Covers the uncompressed per-tile layout and any other layout value.
      default:
        paths.push_back(cycleDir + tilePrefix + "bcl");
        break;
    }
  }
  return paths;
}

}  // namespace

// The encoding is a 32-bit cluster count followed by one call byte per cluster.
std::string EncodeBcl(const std::vector<uint8_t>& calls) {
  std::string s;
  Put32(s, static_cast<uint32_t>(calls.size()));
  s.append(calls.begin(), calls.end());
  return s;
}

// Per zlib, windowBits 31 (15 + 16) asks for a gzip wrapper. A single deflate call with Z_FINISH
// can finish the stream because the buffer is at least deflateBound bytes, plus a margin of 32.
// Any other result throws runtime_error.
std::string Gzip(const std::string& data, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  // Cuts the buffer down to the bytes deflate actually wrote.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Concatenates independent gzip members, each compressing at most memberBytes of input. With 10
// bytes and memberBytes 4, the members hold 4, 4 and 2 bytes. Empty data gives an empty string
// with no member at all.
std::string BlockGzip(const std::string& data, size_t memberBytes) {
  std::string out;
  for (size_t at = 0; at < data.size(); at += memberBytes) out += Gzip(data.substr(at, memberBytes));
  return out;
}

// The layout is two fixed words, 0 and 3, then the cluster count, then one flag byte per cluster.
std::string EncodeFilter(const std::vector<uint8_t>& flags) {
  std::string s;
  Put32(s, 0);
  Put32(s, 3);
  Put32(s, static_cast<uint32_t>(flags.size()));
  s.append(flags.begin(), flags.end());
  return s;
}

// Positions are held as integers X = x*10 + 1000, so (X - 1000) / 10 turns them back into the
// floats that MakeRun drew. For example, X = 1290 is written as 29.0.
std::string EncodeLocs(const std::vector<std::pair<int32_t, int32_t>>& positions) {
  std::string s;
  Put32(s, 1);
  PutF(s, 1.0f);
  Put32(s, static_cast<uint32_t>(positions.size()));
  for (const auto& p : positions) {
    PutF(s, static_cast<float>((p.first - 1000) / 10.0));
    PutF(s, static_cast<float>((p.second - 1000) / 10.0));
  }
  return s;
}

// The records follow each other with no header or count. WriteRun passes each tile's number and
// cluster count.
std::string EncodeBci(const std::vector<std::pair<uint32_t, uint32_t>>& records) {
  std::string s;
  for (const auto& r : records) {
    Put32(s, r.first);
    Put32(s, r.second);
  }
  return s;
}

// Packs two codes per byte: an even index goes in the low nibble and an odd index in the high one.
// With 3 calls the result is 2 bytes, and the last byte's high nibble stays 0.
std::string PackNibbles(const std::vector<uint8_t>& calls) {
  std::string s((calls.size() + 1) / 2, '\0');
  for (size_t i = 0; i < calls.size(); ++i)
    s[i / 2] = static_cast<char>(static_cast<uint8_t>(s[i / 2]) | (Nibble(calls[i]) << (4 * (i & 1))));
  return s;
}

// The header holds a 16-bit version, a 32-bit header size, two bytes of 2, a bin count of 4, a
// pair of (bin, quality) for each bin, and the tile count. Each tile then gets a 16-byte record of
// number, cluster count, packed size and block size, and one flag byte ends the header. The size
// word is the header's own length: 2+4+1+1+4 + 32 + 4 + 16n + 1 = 49 + 16n, so 81 for two tiles.
std::string EncodeCbclHeader(const std::vector<CbclTile>& tiles, bool nonPfExcluded) {
  std::string s;
  const uint16_t version = 1;
  s.append(reinterpret_cast<const char*>(&version), 2);
  Put32(s, static_cast<uint32_t>(17 + 8 * 4 + 16 * tiles.size()));
  s.push_back(2);
  s.push_back(2);
  Put32(s, 4);
  for (uint32_t b = 0; b < 4; ++b) {
    Put32(s, b);
    Put32(s, kQualityScores[b]);
  }
  Put32(s, static_cast<uint32_t>(tiles.size()));
  for (const CbclTile& t : tiles) {
    Put32(s, t.tileNum);
    Put32(s, t.numClusters);
    Put32(s, (t.numClusters + 1) / 2);
    Put32(s, static_cast<uint32_t>(t.block.size()));
  }
  s.push_back(nonPfExcluded ? 1 : 0);
  return s;
}

// Reads back only headers shaped like EncodeCbclHeader's output. The bin count sits at offset 8,
// the tile count right after the bin pairs, and the records start at 16 + 8*bins. Any read past
// the end throws invalid_argument.
std::vector<CbclTile> DecodeCbcl(const std::string& file, bool* nonPfExcluded) {
  auto u32 = [&](size_t at) {
    if (at + 4 > file.size()) throw std::invalid_argument("CBCL file cut short");
    uint32_t v;
    std::memcpy(&v, file.data() + at, 4);
    return v;
  };
  const size_t bins = u32(8);
  const size_t count = u32(12 + 8 * bins);
  size_t record = 16 + 8 * bins;
  size_t block = u32(2);
  // The size word at offset 2 must point just past the records and the flag byte. With 4 bins and
  // 2 tiles that is 48 + 32 + 1 = 81. So the flag is the header's last byte, and the blocks start
  // there.
  if (block != record + 16 * count + 1 || block > file.size()) throw std::invalid_argument("not a generated CBCL header");
  *nonPfExcluded = file[block - 1] != 0;
  std::vector<CbclTile> tiles;
  for (size_t t = 0; t < count; ++t, record += 16) {
    const uint32_t size = u32(record + 12);
    if (block + size > file.size()) throw std::invalid_argument("CBCL block past the end");
    // Keeps each record's tile number and cluster count and skips its packed-size word. Blocks are
    // taken back to back in record order, using the sizes at offset 12 of each record.
    tiles.push_back(CbclTile{u32(record), u32(record + 4), file.substr(block, size)});
    block += size;
  }
  return tiles;
}

// The header's block sizes are taken from the same tiles, so each block must already be in its
// final form before this call.
std::string EncodeCbcl(const std::vector<CbclTile>& tiles, bool nonPfExcluded) {
  std::string s = EncodeCbclHeader(tiles, nonPfExcluded);
  for (const CbclTile& t : tiles) s += t.block;
  return s;
}

// Returns 1 plus the lengths of all reads before the given one. For reads 10, 4, 4, 10, read index
// 2 starts at cycle 1 + 10 + 4 = 15. An index past the end counts every read.
int ReadFirstCycle(const RunFolderDesc& desc, size_t read) {
  int cycle = 1;
  for (size_t r = 0; r < read && r < desc.reads.size(); ++r) cycle += desc.reads[r].first;
  return cycle;
}

// Writes letters over one cluster's calls from firstCycle onward. at() throws out_of_range if the
// letters run past the last cycle or the cluster does not exist. When keepNoCalls is set, existing
// no-calls are left in place, which is how adapters are planted.
void PlantSequence(GeneratedTile& tile, int cluster, int firstCycle, const std::string& letters, bool keepNoCalls) {
  for (size_t i = 0; i < letters.size(); ++i) {
    uint8_t& b = tile.calls.at(static_cast<size_t>(firstCycle - 1) + i).at(static_cast<size_t>(cluster));
    if (keepNoCalls && b == 0) continue;
    const char* base = std::strchr("ACGT", letters[i]);
    if (letters[i] == 'N') {
      b = 0;
    } else if (base != nullptr && letters[i] != '\0') {
      // Keeps the call's existing quality and changes only the base. A no-call takes the quality
      // kQualityScores[3] instead.
      const uint8_t quality = b == 0 ? kQualityScores[3] : static_cast<uint8_t>(b >> 2);
      b = static_cast<uint8_t>(quality * 4 + (base - "ACGT"));
    } else {
      throw std::invalid_argument(std::string("cannot plant letter ") + letters[i]);
    }
  }
}

// Letters other than A, C, G and T stay as they are: "ACGN" becomes "NCGT".
std::string ReverseComplement(const std::string& letters) {
  std::string out(letters.rbegin(), letters.rend());
  for (char& c : out) c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : c == 'T' ? 'A' : c;
  return out;
}

// Writes flag 1 for a pass and 0 for a fail. MakeRun's random passes use 1 or 3, and the CBCL
// writer tests only bit 0.
void SetPassFilter(GeneratedTile& tile, int cluster, bool pass) {
  tile.filter.at(static_cast<size_t>(cluster)) = pass ? 1 : 0;
}

namespace {

// Substitutes `count` distinct positions of the concatenated indexes.
void Substitute(std::string& index1, std::string& index2, int count, std::mt19937& rng) {
  // Chooses count distinct positions by shuffling every index of the joined strings, and caps
  // count at the total length. Each chosen position becomes N with chance 1/4, or else a different
  // base. The shuffle draws from rng even when count is 0, so the rng keeps the same sequence of
  // draws.
  const size_t total = index1.size() + index2.size();
  if (total == 0) return;
  std::vector<size_t> positions(total);
  for (size_t i = 0; i < total; ++i) positions[i] = i;
  std::shuffle(positions.begin(), positions.end(), rng);
  for (int m = 0; m < count && static_cast<size_t>(m) < total; ++m) {
    const size_t p = positions[static_cast<size_t>(m)];
    char& c = p < index1.size() ? index1[p] : index2[p - index1.size()];
    if (rng() % 4 == 0) {
      c = 'N';
    } else {
      const char* others = "ACGT";
      char sub = c;
      while (sub == c) sub = others[rng() % 4];
      c = sub;
    }
  }
}

// Plants the samples' indexes and the adapters of desc.plant.
void Plant(GeneratedRun& run, const RunFolderDesc& desc) {
  const PlantDesc& ps = desc.plant;
  const bool anyAdapter = !ps.adapters[0].empty() || !ps.adapters[1].empty();
  if (desc.samples.empty() && !anyAdapter) return;
  // Uses a generator of its own, seeded from desc.seed, so the planting draws are kept apart from
  // MakeRun's generator.
  std::mt19937 rng(desc.seed * 2654435761u + 97u);
  // Returns values in [0, 1) in steps of 1e-6.
  auto uniform = [&]() { return static_cast<double>(rng() % 1000000u) / 1000000.0; };
  std::vector<size_t> indexReads, genomicReads;
  for (size_t r = 0; r < desc.reads.size(); ++r) (desc.reads[r].second ? indexReads : genomicReads).push_back(r);
  for (GeneratedTile& tile : run.tiles) {
    std::vector<int> laneSamples;
    // A sample with lane 0 counts as belonging to every lane.
    for (size_t s = 0; s < desc.samples.size(); ++s)
      if (desc.samples[s].lane == 0 || desc.samples[s].lane == tile.item.lane) laneSamples.push_back(static_cast<int>(s));
    const int n = static_cast<int>(tile.filter.size());
    for (int c = 0; c < n; ++c) {
      PlantedCluster& pc = tile.planted[static_cast<size_t>(c)];
      // For each cluster, the code draws u and a sample, then picks the case from the cumulative
      // shares. With shares 0.7, 0.1, 0.05 and 0.05, u = 0.83 gives two mismatches, u = 0.87 gives
      // a hop, and u of 0.9 or more plants nothing and leaves pc unchanged.
      if (!laneSamples.empty() && !indexReads.empty()) {
        const double u = uniform();
        const int s = laneSamples[rng() % laneSamples.size()];
        const SampleDesc& sample = desc.samples[static_cast<size_t>(s)];
        std::string i1 = sample.index, i2 = sample.index2;
        int s2 = s;
        int mismatches = -1;
        if (u < ps.exactShare) {
          mismatches = 0;
        } else if (u < ps.exactShare + ps.oneMismatchShare) {
          mismatches = 1;
        } else if (u < ps.exactShare + ps.oneMismatchShare + ps.twoMismatchShare) {
          mismatches = 2;
        } else if (u < ps.exactShare + ps.oneMismatchShare + ps.twoMismatchShare + ps.hoppedShare) {
          // A partner with another index 1 and another index 2.
          std::vector<int> partners;
          for (int o : laneSamples) {
            const SampleDesc& other = desc.samples[static_cast<size_t>(o)];
            if (!other.index2.empty() && !i2.empty() && other.index != i1 && other.index2 != i2) partners.push_back(o);
          }
          if (!partners.empty()) {
            s2 = partners[rng() % partners.size()];
            i2 = desc.samples[static_cast<size_t>(s2)].index2;
            mismatches = 0;
          }
        }
        if (mismatches >= 0) {
          Substitute(i1, i2, mismatches, rng);
          // Reverse-complements a sequence planted into a read whose 1-based number is listed in
          // reverseComplementReads, the same list that RunInfoXml marks.
          auto asRead = [&](size_t read, const std::string& seq) {
            const int number = static_cast<int>(read) + 1;
            const auto& rcReads = desc.reverseComplementReads;
            return std::find(rcReads.begin(), rcReads.end(), number) != rcReads.end() ? ReverseComplement(seq) : seq;
          };
          if (!i1.empty())
            PlantSequence(tile, c, ReadFirstCycle(desc, indexReads[0]) + ps.indexOffset1, asRead(indexReads[0], i1));
          // Index 2 is planted only when the run has a second index read.
          if (!i2.empty() && indexReads.size() > 1)
            PlantSequence(tile, c, ReadFirstCycle(desc, indexReads[1]) + ps.indexOffset2, asRead(indexReads[1], i2));
          pc.sample = s;
          // A cluster with no index 2 records sample2 as -1. A hopped cluster records the partner.
          pc.sample2 = i2.empty() ? -1 : s2;
          pc.mismatches = mismatches;
        }
      }
      // Handles at most the first two genomic reads. An empty adapter is skipped before uniform()
      // runs, so it uses no draw. Otherwise the adapter is planted with chance adapterShare.
      for (size_t g = 0; g < 2 && g < genomicReads.size(); ++g) {
        const std::string& adapter = ps.adapters[g];
        if (adapter.empty() || uniform() >= ps.adapterShare) continue;
        const int length = desc.reads[genomicReads[g]].first - ps.adapterOffset;
        if (length <= 0) continue;
        // The start is random within the read after adapterOffset, and the adapter is cut at the
        // read's end. For a 10-cycle read with offset 2, length is 8. With at = 5 the adapter
        // starts at position 7 of the read, and at most 3 letters are planted.
        const int at = static_cast<int>(rng() % static_cast<uint32_t>(length));
        const size_t planted = std::min(adapter.size(), static_cast<size_t>(length - at));
        PlantSequence(tile, c, ReadFirstCycle(desc, genomicReads[g]) + ps.adapterOffset + at, adapter.substr(0, planted),
                      true);
        pc.adapterAt[g] = ps.adapterOffset + at;
      }
    }
  }
}

}  // namespace

// A column is written only when some sample fills it. The index column is also written when
// sh.indexColumn is set. V2 adds FileFormatVersion and an optional [Reads] section, and it always
// writes its settings section, even when that section is empty.
std::string SampleSheetText(const RunFolderDesc& desc) {
  const SampleSheetDesc& sh = desc.sheet;
  const bool v2 = sh.dialect == SheetDialect::V2;
  bool laneColumn = false, project = false, index1 = sh.indexColumn, index2 = false;
  for (const SampleDesc& s : desc.samples) {
    laneColumn = laneColumn || s.lane != 0;
    project = project || !s.project.empty();
    index1 = index1 || !s.index.empty();
    index2 = index2 || !s.index2.empty();
  }
  std::string text = "[Header]\n";
  if (v2) text += "FileFormatVersion,2\n";
  for (const auto& kv : sh.header) text += kv.first + "," + kv.second + "\n";
  if (v2 && sh.writeReads) {
    text += "[Reads]\n";
    // Genomic and index reads are counted apart: reads 10, 4, 4, 10 give Read1Cycles,
    // Index1Cycles, Index2Cycles and Read2Cycles.
    int genomic = 0, index = 0;
    for (const auto& r : desc.reads)
      text += (r.second ? "Index" + std::to_string(++index) : "Read" + std::to_string(++genomic)) + "Cycles," +
              std::to_string(r.first) + "\n";
  }
  if (!sh.settings.empty() || v2) {
    text += v2 ? "[Runfold_Settings]\n" : "[Settings]\n";
    for (const auto& kv : sh.settings) text += kv.first + "," + kv.second + "\n";
  }
  text += v2 ? "[Runfold_Data]\n" : "[Data]\n";
  std::vector<std::string> header;
  if (laneColumn) header.push_back("Lane");
  header.push_back("Sample_ID");
  if (project) header.push_back("Sample_Project");
  if (index1) header.push_back("index");
  if (index2) header.push_back("index2");
  header.insert(header.end(), sh.extraColumns.begin(), sh.extraColumns.end());
  auto line = [&](const std::vector<std::string>& cells) {
    for (size_t i = 0; i < cells.size(); ++i) text += (i == 0 ? "" : ",") + cells[i];
    text += "\n";
  };
  line(header);
  for (const SampleDesc& s : desc.samples) {
    std::vector<std::string> cells;
    if (laneColumn) cells.push_back(std::to_string(s.lane));
    cells.push_back(s.id);
    if (project) cells.push_back(s.project);
    if (index1) cells.push_back(s.index);
    if (index2) cells.push_back(s.index2);
    // A sample with fewer extra cells than there are extra columns gets empty cells, so every row
    // matches the header's width.
    for (size_t i = 0; i < sh.extraColumns.size(); ++i) cells.push_back(i < s.extraCells.size() ? s.extraCells[i] : "");
    line(cells);
  }
  return text;
}

// With a section, surface 1, swath 1, section 2 and tile 1 give 11201. Without one they give 1101.
int TileNumber(const WorkItem& item) {
  if (item.section >= 0) return item.top * 10000 + item.swath * 1000 + item.section * 100 + item.tile;
  return item.top * 1000 + item.swath * 100 + item.tile;
}

namespace {

// Every tile of the desc in walk order: lane, surface, swath, section, tile.
std::vector<WorkItem> WalkTiles(const RunFolderDesc& desc) {
  std::vector<WorkItem> items;
  // When desc.sections is 0 or less, the walk makes one pass per swath and marks the section as
  // -2, so TileNumber uses the four-digit form.
  const int sections = std::max(1, desc.sections);
  for (int lane = 1; lane <= desc.lanes; ++lane)
    for (int s = 1; s <= desc.surfaces; ++s)
      for (int w = 1; w <= desc.swaths; ++w)
        for (int section = 1; section <= sections; ++section)
          for (int t = 1; t <= desc.tilesPerSwath; ++t)
            items.push_back(WorkItem{lane, s, w, t, desc.sections > 0 ? section : -2, -2, -1});
  return items;
}

}  // namespace

// Lists each lane's tiles in the four-digit form (surface, swath, tile) even when the tiles have
// sections, because no section digit is written here.
std::string ConfigXml(const RunFolderDesc& desc) {
  std::string text = "<?xml version=\"1.0\"?>\n<BaseCallAnalysis>\n  <Run>\n    <TileSelection>\n";
  for (int lane = 1; lane <= desc.lanes; ++lane) {
    text += "      <Lane Index=\"" + std::to_string(lane) + "\">\n";
    for (const WorkItem& wi : WalkTiles(desc))
      if (wi.lane == lane)
        text += "        <Tile>" + std::to_string(wi.top * 1000 + wi.swath * 100 + wi.tile) + "</Tile>\n";
    text += "      </Lane>\n";
  }
  return text + "    </TileSelection>\n  </Run>\n</BaseCallAnalysis>\n";
}

// The tile list is written only when runInfoTileList is set, as lane_tilenumber. Reads are
// numbered from 1, and reads listed in reverseComplementReads get IsReverseComplement. With
// sections, the layout carries SectionPerLane and the FiveDigit naming.
std::string RunInfoXml(const RunFolderDesc& desc) {
  std::string tiles;
  if (desc.runInfoTileList) {
    tiles = "\n        <Tiles>\n";
    for (const WorkItem& wi : WalkTiles(desc))
      tiles += "          <Tile>" + std::to_string(wi.lane) + "_" + std::to_string(TileNumber(wi)) + "</Tile>\n";
    tiles += "        </Tiles>\n      ";
  }
  std::string reads;
  int number = 1;
  for (const auto& r : desc.reads) {
    const bool rc = std::find(desc.reverseComplementReads.begin(), desc.reverseComplementReads.end(), number) !=
                    desc.reverseComplementReads.end();
    reads += "      <Read Number=\"" + std::to_string(number++) + "\" NumCycles=\"" + std::to_string(r.first) +
             "\" IsIndexedRead=\"" + (r.second ? "Y" : "N") + "\"" + (rc ? " IsReverseComplement=\"Y\"" : "") +
             "/>\n";
  }
  return "<?xml version=\"1.0\"?>\n<RunInfo Version=\"5\">\n  <Run Id=\"gen_run\" Number=\"1\">\n"
         "    <Flowcell>GENFLOWCELL</Flowcell>\n    <Instrument>GEN01</Instrument>\n    <Date>2026-01-01</Date>\n"
         "    <Reads>\n" +
         reads + "    </Reads>\n    <FlowcellLayout LaneCount=\"" + std::to_string(desc.lanes) +
         "\" SurfaceCount=\"" + std::to_string(desc.surfaces) + "\" SwathCount=\"" + std::to_string(desc.swaths) +
         "\" TileCount=\"" + std::to_string(desc.tilesPerSwath) + "\"" +
         (desc.sections > 0 ? " SectionPerLane=\"" + std::to_string(desc.sections) + "\"" : std::string()) +
         ">\n      <TileSet TileNamingConvention=\"" + (desc.sections > 0 ? "FiveDigit" : "FourDigit") + "\">" + tiles + "</TileSet>\n    </FlowcellLayout>\n  </Run>\n</RunInfo>\n";
}

// Items come back in the order of tiles, which is WalkTiles order.
std::vector<WorkItem> GeneratedRun::LaneItems(int lane) const {
  std::vector<WorkItem> items;
  for (const GeneratedTile& t : tiles)
    if (t.item.lane == lane) items.push_back(t.item);
  return items;
}

// Finds the tile by WorkItem equality with a linear search, and throws out_of_range when no tile
// matches.
const GeneratedTile& GeneratedRun::Tile(const WorkItem& wi) const {
  for (const GeneratedTile& t : tiles)
    if (t.item == wi) return t;
  throw std::out_of_range("no such tile");
}

GeneratedRun MakeRun(const std::string& dir, const RunFolderDesc& desc) {
  GeneratedRun run;
  run.root = dir + "/run";
  FlowCellInfo& fc = run.fc;
  fc.intensitiesDir = run.root + "/Data/Intensities/";
  fc.baseCallsDir = run.root + "/Data/Intensities/BaseCalls/";
  fc.bclFileFormat = desc.layout;
  // Only the uncompressed per-tile layout counts as not compressed. The bgzf layout alone uses
  // filter file format 1.
  fc.bclCompressed = desc.layout != NonaggregatedUncompressedBCLFileFormat;
  fc.positionFileFormat = desc.positionFormat;
  fc.filterFileFormat = desc.layout == AggregatedBgzfBCLFileFormat ? 1 : 0;
  fc.laneCount = desc.lanes;
  fc.surfaceCount = desc.surfaces;
  fc.swathCount = desc.swaths;
  fc.tileCount = desc.tilesPerSwath;
  fc.sectionPerLane = fc.lanePerSection = -2;
  if (desc.sections > 0) {
    fc.fiveDigitTiles = true;
    fc.sectionPerLane = desc.sections;
  }
  // Reads take consecutive cycles, so numCycles is the sum of all read lengths.
  int cycle = 1;
  for (const auto& r : desc.reads) {
    ReadInfo ri;
    ri.startCycle = cycle;
    ri.endCycle = cycle + r.first - 1;
    ri.templateLength = ri.usedLength = r.first;
    ri.isIndexRead = r.second;
    fc.readInfos.push_back(ri);
    cycle += r.first;
  }
  const int numCycles = cycle - 1;
  fc.maxSampleLane = desc.lanes;
  // The lane tables are indexed by lane number only after SizeLaneTables. Each lane gets one
  // sample, "S<lane>", whose sample number equals its lane.
  fc.SizeLaneTables();
  for (int lane = 1; lane <= desc.lanes; ++lane) {
    fc.sampleIDsByLane[static_cast<size_t>(lane)] = {"S" + std::to_string(lane)};
    fc.sampleNumbersByLane[static_cast<size_t>(lane)] = {lane};
  }
  // Draws happen in a fixed order for each tile: filter flags, bins, offsets, then calls. Adding
  // or reordering a draw changes the data of every later tile.
  std::mt19937 rng(desc.seed);
  auto next = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  size_t k = 0;
  for (const WorkItem& item : WalkTiles(desc)) {
    GeneratedTile tile;
    // Cluster counts repeat in a cycle over the tiles: counts {5, 7} over three tiles give 5, 7,
    // 5.
    const int n = desc.clusterCounts[k++ % desc.clusterCounts.size()];
    tile.item = item;
    if (desc.layout == AggregatedBgzfBCLFileFormat) tile.item.numClusters = n;
    tile.filter.resize(static_cast<size_t>(n));
    for (auto& f : tile.filter)
      f = static_cast<uint8_t>(desc.failOneIn != 0 && next(desc.failOneIn) == 0 ? 0 : 1 + 2 * next(2));  // 1 or 3 pass
    // Clusters sorted by clocs bin, so that a clocs file (which lists
    // clusters bin by bin) keeps cluster order.
    std::vector<uint32_t> clusterBins(static_cast<size_t>(n));
    for (auto& b : clusterBins) b = next(200);
    std::sort(clusterBins.begin(), clusterBins.end());
    for (int c = 0; c < n; ++c) {
      const uint32_t bin = clusterBins[static_cast<size_t>(c)];
      const int32_t dx = static_cast<int32_t>(next(250)), dy = static_cast<int32_t>(next(250));
      // Bins lie on a grid with 82 columns, 25 units apart, and dx/10 places the cluster inside
      // its bin. Bin 83 with dx 40 and dy 10 is at column 1, row 1: x = 29 and y = 26, stored as
      // 1290 and 1260.
      const int32_t X = static_cast<int32_t>((static_cast<float>(dx) / 10.0f + 25.0f * (bin % 82)) * 10.0f + 1000.0f);
      const int32_t Y = static_cast<int32_t>((static_cast<float>(dy) / 10.0f + 25.0f * (bin / 82)) * 10.0f + 1000.0f);
      tile.positions.emplace_back(X, Y);
      // Packs the bin into bits 16 and up, dx into bits 8 to 15 and dy into bits 0 to 7. dx and dy
      // are below 250, so each fits in one byte.
      tile.clocs.push_back(bin << 16 | static_cast<uint32_t>(dx) << 8 | static_cast<uint32_t>(dy));
    }
    tile.calls.resize(static_cast<size_t>(numCycles));
    for (auto& row : tile.calls) {
      row.resize(static_cast<size_t>(n));
      for (auto& b : row)
        b = desc.noCallOneIn != 0 && next(desc.noCallOneIn) == 0
                ? 0
                : static_cast<uint8_t>(kQualityScores[1 + next(3)] * 4 + next(4));
    }
    // One s.locs serves every tile: all tiles share the first one's layout.
    if (desc.positionFormat == 2 && !run.tiles.empty()) {
      if (run.tiles.front().positions.size() != tile.positions.size())
        throw std::invalid_argument("s.locs needs one cluster count for every tile");
      tile.positions = run.tiles.front().positions;
      tile.clocs = run.tiles.front().clocs;
    }
    // Holds one record per cluster, which Plant fills in.
    tile.planted.resize(static_cast<size_t>(n));
    run.tiles.push_back(std::move(tile));
  }
  Plant(run, desc);
  return run;
}

void WriteRun(const GeneratedRun& run, const RunFolderDesc& desc) {
  const FlowCellInfo& fc = run.fc;
  int numCycles = 0;
  // Counts the cycles again from desc.reads. This matches MakeRun when both are given the same
  // desc.
  for (const auto& r : desc.reads) numCycles += r.first;
  WriteAt(run.root + "/RunInfo.xml", RunInfoXml(desc));
  if (desc.writeSampleSheet) WriteAt(run.root + "/SampleSheet.csv", SampleSheetText(desc));
  if (desc.configXml) WriteAt(fc.baseCallsDir + "config.xml", ConfigXml(desc));
  const std::string& bc = fc.baseCallsDir;
  for (int lane = 1; lane <= desc.lanes; ++lane) {
    const std::string laneFolder = LaneFolder(lane);
    std::vector<const GeneratedTile*> laneTiles;
    for (const GeneratedTile& t : run.tiles)
      if (t.item.lane == lane) laneTiles.push_back(&t);
    // Positions.
    if (desc.positionFormat == 3 || desc.positionFormat == 2) {
      std::vector<std::pair<int32_t, int32_t>> all;
      for (const GeneratedTile* t : laneTiles) all.insert(all.end(), t->positions.begin(), t->positions.end());
      if (desc.positionFormat == 3)
        WriteAt(fc.intensitiesDir + laneFolder + "s_" + std::to_string(lane) + ".locs", EncodeLocs(all));
      else if (lane == 1)
        WriteAt(fc.intensitiesDir + "s.locs", EncodeLocs(run.tiles.front().positions));
    }
    for (const GeneratedTile* t : laneTiles) {
      const std::string prefix = "s_" + std::to_string(lane) + "_" + std::to_string(TileNumber(t->item)) + ".";
      if (desc.positionFormat == 1) WriteAt(fc.intensitiesDir + laneFolder + prefix + "locs", EncodeLocs(t->positions));
      // The clocs file starts with a byte of 1 and a bin count of 200. Each bin then gets a count
      // byte followed by its (dx, dy) pairs. MakeRun sorted the clusters by bin, so reading the
      // file bin by bin gives back the cluster order.
      if (desc.positionFormat == 0) {
        std::string s(1, '\1');
        // Rebuild each cluster's bin from its position.
        std::vector<std::vector<std::pair<uint8_t, uint8_t>>> binned(200);
        for (uint32_t v : t->clocs)
          binned[v >> 16].emplace_back(static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v));
        Put32(s, 200);
        for (const auto& b : binned) {
          s.push_back(static_cast<char>(b.size()));
          for (const auto& d : b) {
            s.push_back(static_cast<char>(d.first));
            s.push_back(static_cast<char>(d.second));
          }
        }
        WriteAt(fc.intensitiesDir + laneFolder + prefix + "clocs", s);
      }
      // Every layout except bgzf has a filter file for each tile.
      if (desc.layout != AggregatedBgzfBCLFileFormat)
        WriteAt(bc + laneFolder + prefix + "filter", EncodeFilter(t->filter));
    }
    std::vector<std::string> paths;
    if (desc.layout == AggregatedBgzfBCLFileFormat) {
      // The bgzf layout joins all the lane's tiles into one filter file and one file per cycle, in
      // tile order. The bci records give each tile's number and cluster count in that same order,
      // so a reader can split the joined data again.
      std::vector<uint8_t> laneFilter;
      std::vector<std::pair<uint32_t, uint32_t>> bci;
      for (const GeneratedTile* t : laneTiles) {
        laneFilter.insert(laneFilter.end(), t->filter.begin(), t->filter.end());
        bci.emplace_back(static_cast<uint32_t>(TileNumber(t->item)),
                         static_cast<uint32_t>(t->filter.size()));
      }
      WriteAt(bc + laneFolder + "s_" + std::to_string(lane) + ".filter", EncodeFilter(laneFilter));
      WriteAt(bc + laneFolder + "s_" + std::to_string(lane) + ".bci", EncodeBci(bci));
      paths = CycleFilePaths(bc, desc.layout, lane, numCycles, 1, "");
      for (int c = 0; c < numCycles; ++c) {
        std::vector<uint8_t> all;
        for (const GeneratedTile* t : laneTiles)
          all.insert(all.end(), t->calls[static_cast<size_t>(c)].begin(), t->calls[static_cast<size_t>(c)].end());
        WriteAt(paths[static_cast<size_t>(c)], BlockGzip(EncodeBcl(all), desc.bgzfMemberBytes));
      }
    } else if (desc.layout == CbclBCLFileFormat) {
      // The CBCL layout writes one file per surface and cycle, with a block for each tile on that
      // surface.
      for (int s = 1; s <= desc.surfaces; ++s) {
        paths = CycleFilePaths(bc, desc.layout, lane, numCycles, s, "");
        for (int c = 0; c < numCycles; ++c) {
          // From the 1-based cycle cbclFilteredFromCycle onward, clusters whose filter bit 0 is
          // clear are dropped and the header flag is set. With a value of 3, cycles 3 and later
          // are filtered. Each block's cluster count is the number of calls it keeps.
          const bool filtered = desc.cbclFilteredFromCycle > 0 && c + 1 >= desc.cbclFilteredFromCycle;
          std::vector<CbclTile> blocks;
          for (const GeneratedTile* t : laneTiles) {
            if (t->item.top != s) continue;
            std::vector<uint8_t> calls;
            const auto& row = t->calls[static_cast<size_t>(c)];
            for (size_t i = 0; i < row.size(); ++i)
              if (!filtered || (t->filter[i] & 1)) calls.push_back(row[i]);
            blocks.push_back(CbclTile{static_cast<uint32_t>(TileNumber(t->item)),
                                      static_cast<uint32_t>(calls.size()), Gzip(PackNibbles(calls))});
          }
          WriteAt(paths[static_cast<size_t>(c)], EncodeCbcl(blocks, filtered));
        }
      }
    } else {
      // The per-tile layouts write one file per tile and cycle, gzipped only for the compressed
      // layout.
      for (const GeneratedTile* t : laneTiles) {
        const std::string prefix = "s_" + std::to_string(lane) + "_" + std::to_string(TileNumber(t->item)) + ".";
        paths = CycleFilePaths(bc, desc.layout, lane, numCycles, 1, prefix);
        for (int c = 0; c < numCycles; ++c) {
          const std::string bcl = EncodeBcl(t->calls[static_cast<size_t>(c)]);
          WriteAt(paths[static_cast<size_t>(c)], desc.layout == NonaggregatedCompressedBCLFileFormat ? Gzip(bcl) : bcl);
        }
      }
    }
  }
}

// The returned run matches the files on disk, so tests can compare the converter's output against
// its calls, filter flags and planted records.
GeneratedRun GenerateRunFolder(const std::string& dir, const RunFolderDesc& desc) {
  GeneratedRun run = MakeRun(dir, desc);
  WriteRun(run, desc);
  return run;
}

}  // namespace runfold_test
