// A small hand-built run for the report tests: reads Y10 I4 I4 Y10 (or
// without index reads), lane 1 with three samples, lane 2 with one, and
// statistics whose every number is chosen so that the expected report texts
// can be worked out by hand.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "infra/util/vardex_exception.h"
#include "vardex_api/file_io/bcl/run_records/bcl_conversion_settings.h"
#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"
#include "vardex_api/file_io/bcl/demux/bcl_stats.h"
#include "vardex_api/file_io/bcl/demux/demux_map.h"

namespace report_test {

inline ReadInfo make_read(int start, int length, bool index) {
  ReadInfo r;
  r.startCycle = start;
  r.endCycle = start + length - 1;
  r.templateLength = length;
  r.usedLength = length;
  r.isIndexRead = index;
  return r;
}

// indexReads: 0, 1 or 2 index reads of 4 cycles between two genomic reads
// of 10.
inline FlowCellInfo make_flowcell(int indexReads, int laneCount = 2) {
  FlowCellInfo fc;
  fc.instrument = "M001";
  fc.flowcell = "FC1";
  fc.runNumber = 123;
  fc.laneCount = laneCount;
  int cycle = 1;
  fc.readInfos.push_back(make_read(cycle, 10, false));
  cycle += 10;
  for (int i = 0; i < indexReads; ++i, cycle += 4) fc.readInfos.push_back(make_read(cycle, 4, true));
  fc.readInfos.push_back(make_read(cycle, 10, false));
  const size_t lanes = static_cast<size_t>(laneCount) + 1;
  fc.sampleIDsByLane.assign(lanes, {});
  fc.sampleNumbersByLane.assign(lanes, {});
  fc.sampleBarcodesByLane1.assign(lanes, {});
  fc.sampleBarcodesByLane2.assign(lanes, {});
  fc.sampleProjectsByLane.assign(lanes, {});
  fc.sampleSettingsGroupByLane.assign(lanes, std::vector<int>{0});
  return fc;
}

inline void add_sample(FlowCellInfo& fc, int lane, const std::string& id, const std::string& index1,
                       const std::string& index2) {
  const size_t l = static_cast<size_t>(lane);
  fc.sampleIDsByLane[l].push_back(id);
  fc.sampleNumbersByLane[l].push_back(static_cast<int>(fc.sampleIDsByLane[l].size()));
  fc.sampleBarcodesByLane1[l].push_back(index1);
  if (!index2.empty()) fc.sampleBarcodesByLane2[l].push_back(index2);
  fc.sampleSettingsGroupByLane[l].push_back(0);
  if (lane > fc.maxSampleLane) fc.maxSampleLane = lane;
}

// A sample record with the quality and clipped-at-cycle vectors of reads
// Y10 [I4 I4] Y10.
inline bcl_sample_stats_t make_sample(size_t reads) {
  bcl_sample_stats_t s;
  s.perReadQualityMetrics.resize(reads);
  s.numReadsClippedAtCycle_r1.resize(11);
  s.numReadsClippedAtCycle_r2.resize(11);
  return s;
}

// The dual-index run of the report tests.
struct DualRun {
  BCLConversionSettings settings;
  FlowCellInfo fc = make_flowcell(2);
  bcl_stats_t stats;
  bcl_pregenerated_data demux;

  DualRun() {
    add_sample(fc, 1, "S1", "AAAA", "CCCC");
    add_sample(fc, 1, "S2", "GGGG", "TTTT");
    add_sample(fc, 1, "S3", "ACGT", "TGCA");
    fc.sampleProjectsByLane[1] = {"P1", "", "P3"};
    add_sample(fc, 2, "S4", "CCCC", "AAAA");

    stats.lane_stats.resize(2);
    std::vector<bcl_sample_stats_t>& l1 = stats.lane_stats[0].sample_stats;
    l1.assign(4, make_sample(4));
    // Undetermined: 8 reads, all counted as perfect (every Undetermined cluster).
    l1[0].readsByTile = {{1101, 5}, {1102, 3}};
    l1[0].perfectIndexReads = 8;
    l1[0].perReadQualityMetrics[0] = {80, 8, 1000, 0};
    l1[0].numReadsClippedAtCycle_r1[5] = 3;
    l1[0].numReadsClippedAtCycle_r2[9] = 1;
    // S1: 60 reads, 2 of them failed the filter.
    l1[1].readsByTile = {{1101, 40}, {1102, 20}};
    l1[1].failedReadsByTile = {{1101, 2}};
    l1[1].perfectIndexReads = 50;
    l1[1].oneMismatchIndexReads = 6;
    l1[1].perReadQualityMetrics[0] = {600, 540, 21000, 0};
    l1[1].perReadQualityMetrics[1] = {240, 200, 7200, 0};
    l1[1].perReadQualityMetrics[3] = {600, 300, 18000, 0};
    l1[1].numReadsClippedAtCycle_r1[10] = 50;
    l1[1].numReadsClippedAtCycle_r1[4] = 10;
    l1[1].numReadsClippedAtCycle_r2[10] = 60;
    // S2: 25 reads, 1 failed (on a tile where it has no reads booked).
    l1[2].readsByTile = {{1101, 25}};
    l1[2].failedReadsByTile = {{1102, 1}};
    l1[2].perfectIndexReads = 20;
    l1[2].oneMismatchIndexReads = 5;
    // S3: 7 reads.
    l1[3].readsByTile = {{1101, 7}};
    l1[3].perfectIndexReads = 7;
    l1[3].perReadQualityMetrics[0] = {70, 23, 2345, 0};
    l1[3].numReadsClippedAtCycle_r1[0] = 7;
    // Lane 1 total: 8 + 60 + 25 + 7 = 100.
    stats.lane_stats[0].indexHoppingCounts = {{{0, 1}, 4}, {{2, 0}, 1}, {{1, 1}, 9}};
    stats.lane_stats[0].unknownBarcodeLength1 = 4;
    stats.lane_stats[0].unknownBarcodeLength2 = 4;

    std::vector<bcl_sample_stats_t>& l2 = stats.lane_stats[1].sample_stats;
    l2.assign(2, make_sample(4));
    l2[1].readsByTile = {{1101, 10}};
    l2[1].perfectIndexReads = 10;

    demux.demuxMaps.resize(3);
    auto udi = std::make_shared<demux_map_t>();
    udi->indextype = 2;
    auto shared = std::make_shared<demux_map_t>();
    shared->indextype = 1;
    demux.demuxMaps[1] = udi;
    demux.demuxMaps[2] = shared;
  }
};

// What a writer prints into a stream, captured in memory.
// The stream is closed and its memory freed also when the writer raises.
inline std::string render(const std::function<void(FILE*)>& writer) {
  struct Memstream {
    char* data = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&data, &size);
    ~Memstream() {
      if (f != nullptr) std::fclose(f);
      std::free(data);
    }
  } m;
  writer(m.f);
  std::fclose(m.f);
  m.f = nullptr;
  return std::string(m.data, m.size);
}

// The text of the Assertion that f raises, or "no assertion".
inline std::string assertion_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const Assertion& e) {
    return e.what();
  }
  return "no assertion";
}

}  // namespace report_test
