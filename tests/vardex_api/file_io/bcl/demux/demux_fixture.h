// Small in-memory flow cells for the demultiplexing, statistics and read-name
// tests: a run of reads Y<genomic>, I<window1>[, I<window2>], Y<genomic> with
// settings groups that each use part of the index cycles.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"

namespace demux_test {

// Index windows of one settings group. first1/len1 and first2/len2 place the used cycles inside
// index reads 1 and 2, and a length of 0 leaves that window unused. tol1 and tol2 are the mismatch
// tolerances copied into the group.
struct GroupDesc {
  GroupDesc() = default;
  GroupDesc(int f1, int l1, int f2 = 1, int l2 = 0, int t1 = 1, int t2 = 1, std::vector<umi_range_t> u = {})
      : first1(f1), len1(l1), first2(f2), len2(l2), tol1(t1), tol2(t2), umi(std::move(u)) {}
  int first1 = 1;  // 1-based first used cycle of index read 1
  int len1 = 0;    // used cycles of index read 1
  int first2 = 1;
  int len2 = 0;
  int tol1 = 1;
  int tol2 = 1;
  std::vector<umi_range_t> umi;
};

// window2 = 0: a run with one index read; window1 = 0 and window2 = 0: none.
inline FlowCellInfo make_flowcell(int window1, int window2, const std::vector<GroupDesc>& groups,
                                  int laneCount = 1, int genomic = 10) {
  FlowCellInfo fc;
  fc.laneCount = laneCount;
  fc.instrument = "M001";
  fc.flowcell = "FC1";
  std::vector<ReadInfo> reads;
  int cycle = 1;
  // Appends a read right after the previous one, with template and used spans covering all of it,
  // so the reads take consecutive cycles from 1.
  auto add = [&](int length, bool index) {
    ReadInfo r;
    r.startCycle = cycle;
    r.endCycle = cycle + length - 1;
    r.templateStart = 1;
    r.templateLength = length;
    r.usedStart = 1;
    r.usedLength = length;
    r.isIndexRead = index;
    reads.push_back(r);
    cycle += length;
  };
  add(genomic, false);
  if (window1 > 0) add(window1, true);
  if (window2 > 0) add(window2, true);
  add(genomic, false);
  fc.readInfos = reads;
  // Each group copies the run's reads and rewrites only the index reads: the first gets window 1
  // and the second gets window 2.
  for (const GroupDesc& desc : groups) {
    BCLSampleSettingsGroup g;
    g.barcodeMismatchesIndex1 = desc.tol1;
    g.barcodeMismatchesIndex2 = desc.tol2;
    g.groupReadInfos = reads;
    int k = 0;
    for (ReadInfo& r : g.groupReadInfos) {
      if (!r.isIndexRead) continue;
      ++k;
      r.templateStart = k == 1 ? desc.first1 : desc.first2;
      r.templateLength = k == 1 ? desc.len1 : desc.len2;
      r.usedStart = r.templateStart;
      r.usedLength = r.templateLength;
    }
    g.umiRanges = desc.umi;
    fc.settingsGroups.push_back(g);
  }
  // Lane vectors are sized laneCount + 1 so that lanes index from 1, and entry 0 stays empty. Each
  // lane's group list starts with a 0 at position 0, so a sample's group sits at its sample
  // number.
  const size_t lanes = static_cast<size_t>(laneCount) + 1;
  fc.sampleSettingsGroupByLane.assign(lanes, std::vector<int>{0});
  fc.sampleSettingsGroupByLane[0].clear();
  fc.sampleNumbersByLane.assign(lanes, {});
  fc.sampleIDsByLane.assign(lanes, {});
  fc.sampleBarcodesByLane1.assign(lanes, {});
  fc.sampleBarcodesByLane2.assign(lanes, {});
  return fc;
}

inline void add_sample(FlowCellInfo& fc, int lane, const std::string& index1, const std::string& index2,
                       int group = 0) {
  const size_t l = static_cast<size_t>(lane);
  // IDs and numbers count from 1 within the lane: the first sample is S1 with number 1.
  fc.sampleIDsByLane[l].push_back("S" + std::to_string(fc.sampleIDsByLane[l].size() + 1));
  fc.sampleNumbersByLane[l].push_back(static_cast<int>(fc.sampleIDsByLane[l].size()));
  fc.sampleBarcodesByLane1[l].push_back(index1);
  // The index-2 list stays empty on a single-index lane and grows with every sample once any
  // sample has an index 2.
  if (!index2.empty() || !fc.sampleBarcodesByLane2[l].empty()) fc.sampleBarcodesByLane2[l].push_back(index2);
  fc.sampleSettingsGroupByLane[l].push_back(group);
  if (lane > fc.maxSampleLane) fc.maxSampleLane = lane;
}

}  // namespace demux_test
