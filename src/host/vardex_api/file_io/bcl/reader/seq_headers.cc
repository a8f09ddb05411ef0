/*
 * Builds the FASTQ header line of every cluster of a range into fixed-width rows of a byte matrix.
 * header_info turns a settings group into the index-1 and index-2 letter windows it prints and a
 * pointer to its UMI ranges. seq_header_row_width takes the maximum of each part over all groups,
 * so one row width fits every cluster whatever its group. write_seq_headers builds the group infos
 * once per call and checks that every window fits its rows. For each cluster with a sample number,
 * it then writes the name through strcpy_sequenceName_short and, unless only the name is wanted,
 * the comment part. fill_buffer_whole_record puts a finished name in front of the rest of a
 * record.
 */
#include "vardex_api/file_io/bcl/reader/seq_headers.h"

#include <algorithm>
#include <cstring>

#include "infra/util/string_utils.h"
#include "infra/util/vardex_exception.h"
#include "vardex_api/file_io/bcl/run_records/bcl_flowcell_info.h"
#include "vardex_api/file_io/bcl/demux/demux_messages.h"

// Messages name this unit and the line of each check as fixed constants:
// moving code does not change what users and their scripts see.
namespace {
constexpr const char* kSourceUnit = "vardex_api/file_io/bcl/seq_headers.cc";
}  // namespace

namespace {

// Widest texts of the numeric fields: a signed 32-bit value with its sign,
// and the 16-bit control word.
constexpr int kInt32Chars = 11;
constexpr int kControlChars = 5;
// " 1:Y:" + control + ":" around the index part.
constexpr int kCommentFixedChars = 5 + kControlChars + 1;

// What one settings group puts into a header.
struct GroupHeaderInfo {
  const std::vector<umi_range_t>* umiRanges = nullptr;
  int start1 = 0;  // 0-based column of the used index-1 letters
  int length1 = 0;
  int start2 = 0;
  int length2 = 0;
};

// templateStart is 1-based, hence the minus one; a negative length counts as 0. Without an index
// read (loc -1) start and length stay 0, so the writer copies nothing for it.
GroupHeaderInfo header_info(const BCLSampleSettingsGroup& group) {
  GroupHeaderInfo info;
  info.umiRanges = &group.umiRanges;
  int loc1 = -1;
  int loc2 = -1;
  GetIndexLocsFromReadInfos(group.groupReadInfos, loc1, loc2);
  if (loc1 >= 0) {
    const ReadInfo& r = group.groupReadInfos[static_cast<size_t>(loc1)];
    info.start1 = r.templateStart - 1;
    info.length1 = std::max(0, r.templateLength);
  }
  if (loc2 >= 0) {
    const ReadInfo& r = group.groupReadInfos[static_cast<size_t>(loc2)];
    info.start2 = r.templateStart - 1;
    info.length2 = std::max(0, r.templateLength);
  }
  return info;
}

// One separator per range plus its letters plus one "r" for each reverse range: ranges of 8 and 6
// letters, the second reverse, give 2 + 8 + 6 + 1 = 17.
int umi_part_width(const std::vector<umi_range_t>& ranges) {
  if (ranges.empty()) return 0;
  int width = static_cast<int>(ranges.size());  // ":" and the "+" separators
  for (const umi_range_t& r : ranges) width += std::max(0, r.length) + (r.reverseComplemented ? 1 : 0);
  return width;
}

// The low two bits of a base-call byte pick the letter; a zero byte is written as 'N' instead.
const char kBaseLetters[4] = {'A', 'C', 'G', 'T'};

}  // namespace

void seq_headers_fail_empty_range() { demux_internal::fail_no_clusters(); }

// Each part takes its own maximum across groups, so the width may exceed any single group's
// longest header. Example: prefix 10 and no UMIs gives 10 + 22 + 1 = 33 for the name. Index
// windows of 8 and 8 with index-2 letters add 11 + max(11, 17) = 28, so the result is 33 + 28 + 1
// = 62.
int seq_header_row_width(const FlowCellInfo& fc, size_t prefixLength, bool nameOnly, bool hasIndex2Letters) {
  int umi = 0;
  int index1 = 0;
  int index2 = 0;
  for (const BCLSampleSettingsGroup& group : fc.settingsGroups) {
    umi = std::max(umi, umi_part_width(group.umiRanges));
    const GroupHeaderInfo info = header_info(group);
    index1 = std::max(index1, info.length1);
    index2 = std::max(index2, info.length2);
  }
  int width = static_cast<int>(prefixLength) + 2 * kInt32Chars + 1 + umi;
  if (!nameOnly) {
    const int indexPart = index1 + 1 + (hasIndex2Letters ? index2 : 0);
    // The index part reserves at least an int32 text, because a group without index letters prints
    // a sample number there.
    width += kCommentFixedChars + std::max(kInt32Chars, indexPart);
  }
  return width + 1;  // the digit writer's terminating zero
}

// The first UMI range follows ':' and every later one '+'. range.start is 1-based. A null row
// yields 'N's, a row equal to an index row is copied as letters, and any other row is converted
// from base-call bytes.
int strcpy_sequenceName_short(char* dest, const std::string& prefix, cluster_position_t position,
                              const uint8_t* index1Row, const uint8_t* index2Row,
                              const std::vector<umi_range_t>& umiRanges, const uint8_t* const* readRows) {
  char* p = dest;
  std::memcpy(p, prefix.data(), prefix.size());
  p += prefix.size();
  p = itostr(position.first, p);
  *p++ = ':';
  p = itostr(position.second, p);
  char separator = ':';
  for (const umi_range_t& range : umiRanges) {
    *p++ = separator;
    separator = '+';
    if (range.reverseComplemented) *p++ = 'r';
    const uint8_t* row = readRows[range.read];
    const int length = std::max(0, range.length);
    if (row == nullptr) {
      std::memset(p, 'N', static_cast<size_t>(length));
    } else if (row == index1Row || row == index2Row) {
      std::memcpy(p, row + (range.start - 1), static_cast<size_t>(length));
    } else {
      const uint8_t* calls = row + (range.start - 1);
      for (int k = 0; k < length; ++k) p[k] = calls[k] == 0 ? 'N' : kBaseLetters[calls[k] & 3u];
    }
    p += length;
  }
  return static_cast<int>(p - dest);
}

// Clusters with a negative sample number get no header and their headerLengths entry is left as
// resize found it. sampleNumbers and the index and read rows are indexed by i, positions by
// positionOffset + i, filter and control by start + i.
void write_seq_headers(const FlowCellInfo& fc, int lane, char* rows, int width, std::vector<int32_t>& headerLengths,
                       bool nameOnly, const std::string& prefix, const int32_t* sampleNumbers, const uint8_t* filter,
                       const std::vector<uint16_t>& control, demux_rows_view index1, demux_rows_view index2,
                       const cluster_position_t* positions, const std::vector<int>& perLaneSampleNumbers,
                       bool secondRead, int start, int end, int positionOffset,
                       const std::vector<demux_rows_view>& readRows) {
  const int clusters = end - start;
  if (clusters < 1) demux_internal::fail_no_clusters();
  // control is indexed by the cluster's number in the tile, so it needs at least end entries.
  VARDEX_ASSERT_AT(kSourceUnit, 116, control.empty() || control.size() >= static_cast<size_t>(end),
                   "control words of ", control.size(), " clusters for a range ending at ", end);
  headerLengths.resize(static_cast<size_t>(clusters));

  // Per call, not per cluster: what each settings group writes.
  std::vector<GroupHeaderInfo> infos;
  infos.reserve(fc.settingsGroups.size());
  for (const BCLSampleSettingsGroup& group : fc.settingsGroups) {
    infos.push_back(header_info(group));
    const GroupHeaderInfo& info = infos.back();
    // Every row the headers copy from must hold the columns they take.
    VARDEX_ASSERT_AT(kSourceUnit, 127,
                     index1.empty() || info.length1 == 0 ||
                         (info.start1 >= 0 && info.start1 + info.length1 <= index1.rowLength),
                     "index-1 letters beyond their rows");
    VARDEX_ASSERT_AT(kSourceUnit, 129,
                     index2.empty() || info.length2 == 0 ||
                         (info.start2 >= 0 && info.start2 + info.length2 <= index2.rowLength),
                     "index-2 letters beyond their rows");
    for (const umi_range_t& r : group.umiRanges) {
      VARDEX_ASSERT_AT(kSourceUnit, 132, r.read >= 0 && static_cast<size_t>(r.read) < readRows.size(),
                       "UMI range of read ", r.read, " without read rows");
      const demux_rows_view& rows = readRows[static_cast<size_t>(r.read)];
      VARDEX_ASSERT_AT(kSourceUnit, 135,
                       rows.empty() || (r.start >= 1 && r.start - 1 + r.length <= rows.rowLength),
                       "UMI range beyond the rows of read ", r.read);
    }
  }
  // Maps a sample number (0 Undetermined, k the k-th sample) to its settings group; sample 3 uses
  // groups[3].
  const std::vector<int>& groups = LaneEntry(fc.sampleSettingsGroupByLane, lane);
  // Filled again for each cluster, so the vector is allocated once per call rather than per
  // cluster.
  std::vector<const uint8_t*> rowPointers(readRows.size(), nullptr);
  const char readDigit = secondRead ? '2' : '1';

  for (int i = 0; i < clusters; ++i) {
    const int32_t s = sampleNumbers[i];
    if (s < 0) continue;
    VARDEX_ASSERT_AT(kSourceUnit, 146, static_cast<size_t>(s) < groups.size(), "sample number ", s,
                     " beyond lane ", lane);
    const size_t g = static_cast<size_t>(groups[static_cast<size_t>(s)]);
    VARDEX_ASSERT_AT(kSourceUnit, 148, g < infos.size(), "settings group ", g, " does not exist");
    const GroupHeaderInfo& info = infos[g];
    for (size_t r = 0; r < readRows.size(); ++r) rowPointers[r] = readRows[r].empty() ? nullptr : readRows[r].row(i);
    const uint8_t* index1Row = index1.empty() ? nullptr : index1.row(i);
    const uint8_t* index2Row = index2.empty() ? nullptr : index2.row(i);

    char* out = rows + static_cast<size_t>(i) * static_cast<size_t>(width);
    char* p = out + strcpy_sequenceName_short(out, prefix, positions[positionOffset + i], index1Row, index2Row,
                                              *info.umiRanges, rowPointers.data());
    if (!nameOnly) {
      const size_t t = static_cast<size_t>(start + i);
      *p++ = ' ';
      *p++ = readDigit;
      *p++ = ':';
      *p++ = (filter != nullptr && filter[t] == 0) ? 'Y' : 'N';
      *p++ = ':';
      p = itostr(static_cast<uint32_t>(control.empty() ? 0u : control[t]), p);
      *p++ = ':';
      const bool has1 = index1Row != nullptr && info.length1 > 0;
      const bool has2 = index2Row != nullptr && info.length2 > 0;
      if (has1) {
        std::memcpy(p, index1Row + info.start1, static_cast<size_t>(info.length1));
        p += info.length1;
      }
      if (has2) {
        if (has1) *p++ = '+';
        std::memcpy(p, index2Row + info.start2, static_cast<size_t>(info.length2));
        p += info.length2;
      }
      // With no index letters the sample number goes here: Undetermined (s == 0) prints 0, and s
      // == 2 prints perLaneSampleNumbers[1].
      if (!has1 && !has2) {
        int32_t number = 0;
        if (s > 0) {
          VARDEX_ASSERT_AT(kSourceUnit, 180, static_cast<size_t>(s - 1) < perLaneSampleNumbers.size(),
                           "no sample number for sample ", s);
          number = perLaneSampleNumbers[static_cast<size_t>(s - 1)];
        }
        p = itostr(number, p);
      }
    }
    // The length stops at the last character and excludes the terminating zero that itostr writes,
    // which the extra byte of the row width makes room for.
    headerLengths[static_cast<size_t>(i)] = static_cast<int32_t>(p - out);
  }
}

namespace fastq {
// dest must hold nameLength + restLength + 2 bytes, for the '@' and the line feed.
size_t fill_buffer_whole_record(char* dest, const char* name, size_t nameLength, const char* rest,
                                size_t restLength) {
  char* p = dest;
  *p++ = '@';
  std::memcpy(p, name, nameLength);
  p += nameLength;
  *p++ = '\n';
  std::memcpy(p, rest, restLength);
  p += restLength;
  return static_cast<size_t>(p - dest);
}
}  // namespace fastq
