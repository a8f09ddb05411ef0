/*
 * Extracts facts about a list of reads: how many are genomic, the i-th index read, and the lengths
 * or list positions of the first two genomic or index reads. The four Get...FromReadInfos
 * functions all go through first_two_of_kind. It scans the list in order and uses a small take
 * function to pick either templateLength or the read's position. A third read of the requested
 * kind ends the run with a run error.
 */
#include "vardex_api/file_io/bcl/run_records/read_info.h"

#include "infra/util/vardex_exception.h"
#include "vardex_api/run_exit.h"

// Messages name this unit and the line of each check as fixed constants:
// moving code does not change what users and their scripts see.
namespace {
constexpr const char* kSourceUnit = "vardex_api/file_io/bcl/read_info.cc";
}  // namespace

namespace {

// Collects the first two reads of one kind; `onThird` is the run error for a
// third one.
template <typename Take>
void first_two_of_kind(const std::vector<ReadInfo>& readInfos, bool indexReads, const char* onThird, Take take,
                       int& first, int& second, int none) {
  // Outputs start at none (0 for lengths, -1 for positions), so a kind with fewer than two reads
  // leaves the rest at that value. For reads Y151, I8, I10, Y151 this gives index lengths 8 and
  // 10, index positions 1 and 2, and genomic positions 0 and 3.
  first = none;
  second = none;
  int seen = 0;
  for (size_t i = 0; i < readInfos.size(); ++i) {
    if (readInfos[i].isIndexRead != indexReads) continue;
    ++seen;
    if (seen == 1) {
      first = take(readInfos[i], static_cast<int>(i));
    } else if (seen == 2) {
      second = take(readInfos[i], static_cast<int>(i));
    } else {
      run_error_exit(onThird);
    }
  }
}

int template_length(const ReadInfo& read, int) { return read.templateLength; }
int list_position(const ReadInfo&, int position) { return position; }

const char kTooManyReads[] = "bcl conversion supports up to two sequencing reads or two index reads only\n";

}  // namespace

int NumNonIndexReads(const std::vector<ReadInfo>& readInfos) {
  int count = 0;
  for (const ReadInfo& read : readInfos) count += read.isIndexRead ? 0 : 1;
  return count;
}

const ReadInfo& GetIthIndexRead(const std::vector<ReadInfo>& readInfos, int i) {
  int seen = 0;
  for (const ReadInfo& read : readInfos) {
    // seen only grows on index reads, because && skips the increment otherwise; an i of 0 or less
    // never matches.
    if (read.isIndexRead && ++seen == i) return read;
  }
  VARDEX_ASSERT_AT(kSourceUnit, 47, false);
  return readInfos.front();  // not reached
}

void GetIndexLengthsFromReadInfos(const std::vector<ReadInfo>& readInfos, int& first, int& second) {
  first_two_of_kind(readInfos, true, kTooManyReads, template_length, first, second, 0);
}

void GetSeqLengthsFromReadInfos(const std::vector<ReadInfo>& readInfos, int& first, int& second) {
  first_two_of_kind(readInfos, false, kTooManyReads, template_length, first, second, 0);
}

void GetIndexLocsFromReadInfos(const std::vector<ReadInfo>& readInfos, int& first, int& second) {
  first_two_of_kind(readInfos, true, "bcl conversion supports up to two index reads only\n", list_position, first,
                    second, -1);
}

void GetSeqLocsFromReadInfos(const std::vector<ReadInfo>& readInfos, int& first, int& second) {
  first_two_of_kind(readInfos, false, "bcl conversion supports up to two sequencing reads only\n", list_position,
                    first, second, -1);
}
