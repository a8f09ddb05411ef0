// ReadInfo: one read of a run (genomic or index), as RunInfo.xml lists it and
// as an OverrideCycles layout rewrites it; umi_range_t: one UMI segment of a
// read. Both are plain values, copied freely.
//
// Cycle numbers are 1-based and counted over the whole run; positions inside
// a read are 1-based and counted from the read's first cycle. Readers choose
// between the two layouts of a read: (templateStart, templateLength) is the
// output segment (the Y or I cycles), (usedStart, usedLength) spans every
// cycle used at all (Y or I plus the U cycles).
//
// The read-list functions below only read their list; none keeps a
// reference. They are safe to call from any thread on a list nobody changes.
#pragma once

#include <cstdint>
#include <vector>

struct ReadInfo {
  int32_t startCycle = 0;      // first cycle of the read in the run
  int32_t endCycle = 0;        // last cycle, inclusive
  int32_t templateStart = 1;   // 1-based start of the Y or I segment in the read
  int32_t templateLength = 0;  // cycles of that segment
  int32_t usedStart = 1;       // 1-based start of the first Y, I or U segment
  int32_t usedLength = 0;      // Y or I cycles plus every U cycle
  bool isIndexRead = false;
  bool isReverseComplement = false;
};

// One UMI segment of a read.
struct umi_range_t {
  int32_t read = 0;    // position of the read in the list the layout was applied to
  int32_t start = 0;   // 1-based position of the segment within the read
  int32_t length = 0;  // number of UMI cycles
  int32_t reverseComplemented = 0;  // 1 when start was mirrored for a reverse-complemented index read
};

// Number of reads of the list that are not index reads.
[[nodiscard]] int NumNonIndexReads(const std::vector<ReadInfo>& readInfos);

// The i-th index read of the list, counting index reads from 1; an
// assertion failure when the list has fewer than i.
[[nodiscard]] const ReadInfo& GetIthIndexRead(const std::vector<ReadInfo>& readInfos, int i);

// templateLength of the first and second index read (0 for a missing one).
// A third index read is a run error ("bcl conversion supports up to two
// sequencing reads or two index reads only"): logged, then RunExit(1).
void GetIndexLengthsFromReadInfos(const std::vector<ReadInfo>& readInfos, int& first, int& second);
// The same for genomic reads.
void GetSeqLengthsFromReadInfos(const std::vector<ReadInfo>& readInfos, int& first, int& second);

// List positions (from 0) of the first and second index read, -1 for a
// missing one; a third index read is a run error (logged, then RunExit(1)).
void GetIndexLocsFromReadInfos(const std::vector<ReadInfo>& readInfos, int& first, int& second);
// The same for genomic reads.
void GetSeqLocsFromReadInfos(const std::vector<ReadInfo>& readInfos, int& first, int& second);
