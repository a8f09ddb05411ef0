/*
 * Applies an OverrideCycles mask to the RunInfo.xml reads and prepares related read data.
 * parse_bases_mask splits the mask on ';' and hands each element, with its read and position, to
 * apply_element. apply_element parses letter-count pairs, rewrites the read's template and used
 * ranges in place, appends UMI ranges to the shared list and raises the four N-placement flags.
 * Any malformed element ends the run through run_error_exit. The other functions drop excluded
 * reads, blank genomic reads, write a plain mask from read lengths, or load adapter lines from a
 * file.
 */
#include "vardex_api/file_io/bcl/run_records/read_layout.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>

#include <boost/algorithm/string/split.hpp>

#include "vardex_api/file_io/bcl/run_records/text_format.h"
#include "vardex_api/run_exit.h"

using bcl_internal::format_text;

namespace {

const char kFormError[] =
    "Sample Sheet Error: in OverrideCycles: Input string must be in the form of <character><integer>\n";
const char kCountError[] =
    "Sample Sheet Error: in OverrideCycles: Integers must be greater than zero and less than or equal to the read "
    "length specified in RunInfo.xml\n";

// Per-read state of one layout element.
struct ElementState {
  bool ySeen = false;
  bool iSeen = false;
  bool uSeen = false;
  bool nAfterY = false;
  bool nAfterI = false;
  bool nAfterUGenomic = false;
  bool nAfterUIndex = false;
};

void apply_element(const std::string& element, int k, ReadInfo& read, std::vector<umi_range_t>& umis,
                   bool& nUsedBetweenYandU, bool& nUsedBetweenIandU, bool& nUsedBetweenUandUinGenomic,
                   bool& nUsedBetweenUandUinIndex) {
  // Cycles of the read, computed in 64 bits. Each count must be at most this, and all counts
  // together must equal it.
  const int64_t length = static_cast<int64_t>(read.endCycle) - read.startCycle + 1;
  const size_t firstUmi = umis.size();
  // pos is the 1-based position of the next letter within the read. N cycles advance it too, so
  // they shift later segments without adding to templateLength or usedLength.
  int64_t pos = 1;
  int64_t sum = 0;
  // Only the two lengths are reset; the letters below rebuild them.
  read.templateLength = 0;
  read.usedLength = 0;
  ElementState st;
  size_t i = 0;
  while (i < element.size()) {
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(element[i])));
    ++i;
    // Each letter needs at least one digit right after it, so "Y" alone or "YY5" fails with
    // kFormError.
    if (i >= element.size() || !std::isdigit(static_cast<unsigned char>(element[i]))) run_error_exit(kFormError);
    // Counts saturate: anything too large for the read fails the length check.
    int64_t count = 0;
    while (i < element.size() && std::isdigit(static_cast<unsigned char>(element[i]))) {
      count = std::min<int64_t>(count * 10 + (element[i] - '0'), std::numeric_limits<int32_t>::max() + int64_t{1});
      ++i;
    }
    if (count == 0) {
      run_error_exit(
          format_text("Sample Sheet Error: Invalid OverrideCycles integer value to character '%c'\n", letter));
    }
    // Checked per letter, before the sum check: in a 151-cycle read, "Y200" fails here rather than
    // as a wrong total.
    if (count > length) run_error_exit(kCountError);
    const int32_t count32 = static_cast<int32_t>(count);
    const int32_t pos32 = static_cast<int32_t>(pos);
    switch (letter) {
      case 'Y':
      case 'I': {
        const bool isY = letter == 'Y';
        if (isY && st.nAfterUGenomic) nUsedBetweenYandU = true;
        if (!isY && st.nAfterUIndex) nUsedBetweenIandU = true;
        if (isY && read.isIndexRead) {
          run_error_exit("Sample Sheet Error: in OverrideCycles: 'Y' can not be specified for an index read\n");
        }
        if (isY && st.ySeen) {
          run_error_exit(
              "Sample Sheet Error: in OverrideCycles: 'Y' can not be used more than once in the same read\n");
        }
        if (!isY && !read.isIndexRead) {
          run_error_exit(
              "Sample Sheet Error: in OverrideCycles: 'I' can not be specified for a non-index read\n");
        }
        if (!isY && st.iSeen) {
          run_error_exit(
              "Sample Sheet Error: in OverrideCycles: 'I' can not be used more than once in the same read\n");
        }
        // With "U8Y143" in a 151-cycle read, templateStart becomes 9 and templateLength 143, and
        // usedLength ends at 8 + 143 = 151.
        read.templateStart = pos32;
        read.templateLength = count32;
        if (!st.uSeen) read.usedStart = pos32;
        read.usedLength += count32;
        (isY ? st.ySeen : st.iSeen) = true;
        break;
      }
      case 'U':
        if (st.nAfterY) nUsedBetweenYandU = true;
        if (st.nAfterI) nUsedBetweenIandU = true;
        if (st.nAfterUGenomic) nUsedBetweenUandUinGenomic = true;
        if (st.nAfterUIndex) nUsedBetweenUandUinIndex = true;
        // Each U adds its own range, so several U segments in one read give several entries, all
        // tagged with the read's position k.
        umis.push_back(umi_range_t{k, pos32, count32, 0});
        if (!st.ySeen && !st.iSeen) read.usedStart = pos32;
        read.usedLength += count32;
        st.uSeen = true;
        break;
      case 'N':
        if (st.ySeen) st.nAfterY = true;
        if (st.iSeen) st.nAfterI = true;
        // An N after a U is filed by read kind. So U N U raises nUsedBetweenUandUinIndex in an
        // index read and nUsedBetweenUandUinGenomic in a genomic read.
        if (st.uSeen) (read.isIndexRead ? st.nAfterUIndex : st.nAfterUGenomic) = true;
        break;
      default:
        run_error_exit(format_text("Sample Sheet Error: Invalid OverrideCycles character '%c'\n", letter));
    }
    pos += count;
    sum += count;
  }
  // N cycles count toward the total, so "Y140N11" fills a 151-cycle read. An empty element fails
  // this check for any read of one or more cycles.
  if (sum != length) {
    run_error_exit(format_text(
        "Sample Sheet Error: in OverrideCycles: Read # %d specified does not add up to the %d bases expected from "
        "RunInfo.xml\n",
        k + 1, static_cast<int>(length)));
  }
  // Positions are mirrored within the read as length - start - count + 2. For a 10-cycle
  // reverse-complemented index read "I8U2", the template at 1 moves to 3 and the UMI at 9 moves to
  // 1.
  if (read.isIndexRead && read.isReverseComplement) {
    const int32_t l = static_cast<int32_t>(length);
    read.templateStart = l - read.templateStart - read.templateLength + 2;
    // Only the ranges this element added: ranges a caller kept in the list
    // from an earlier call were mirrored then.
    for (size_t u = firstUmi; u < umis.size(); ++u) {
      umis[u].start = l - umis[u].start - umis[u].length + 2;
      umis[u].reverseComplemented = 1;
    }
  }
}

}  // namespace

void parse_bases_mask(const std::string& mask, std::vector<ReadInfo>& reads, std::vector<umi_range_t>& umis,
                      bool& nUsedBetweenYandU, bool& nUsedBetweenIandU, bool& nUsedBetweenUandUinGenomic,
                      bool& nUsedBetweenUandUinIndex) {
  // The four flags are cleared once per mask and then only set, so each tells whether its pattern
  // occurs in any read. umis is appended to, not cleared.
  nUsedBetweenYandU = nUsedBetweenIandU = nUsedBetweenUandUinGenomic = nUsedBetweenUandUinIndex = false;
  // Empty elements stay: "Y151;;I8" describes three reads.
  std::vector<std::string> elements;
  boost::algorithm::split(elements, mask, [](char c) { return c == ';'; });
  if (elements.size() != reads.size()) {
    run_error_exit(format_text(
        "Sample Sheet Error: in OverrideCycles %s: The number of reads specified in OverrideCycles must match the "
        "number of reads in the RunInfo.xml\n",
        mask.c_str()));
  }
  // Element k applies to reads[k], matched by order alone.
  for (size_t k = 0; k < elements.size(); ++k) {
    apply_element(elements[k], static_cast<int>(k), reads[k], umis, nUsedBetweenYandU, nUsedBetweenIandU,
                  nUsedBetweenUandUinGenomic, nUsedBetweenUandUinIndex);
  }
}

std::string GenerateBaseMask(const std::vector<ReadInfo>& reads) {
  std::string mask;
  for (size_t i = 0; i < reads.size(); ++i) {
    if (i > 0) mask += '-';
    // Genomic reads are written with a lower-case 'y': reads of 151, 8, 8 and 151 cycles, the
    // middle two index reads, give "y151-I8-I8-y151".
    mask += reads[i].isIndexRead ? 'I' : 'y';
    mask += std::to_string(reads[i].endCycle - reads[i].startCycle + 1);
  }
  return mask;
}

void eliminate_excluded_umi_entries(std::vector<ReadInfo>& reads, std::vector<umi_range_t>& umis,
                                    const std::vector<int>& excludedReads) {
  // excludedReads holds positions in the list as it was before any erase.
  auto excluded = [&excludedReads](int position) {
    return std::find(excludedReads.begin(), excludedReads.end(), position) != excludedReads.end();
  };
  // UMI ranges of excluded reads are removed first, matched on their read field.
  umis.erase(std::remove_if(umis.begin(), umis.end(), [&](const umi_range_t& u) { return excluded(u.read); }),
             umis.end());
  // Erasing from the back keeps the positions of reads not yet visited, so each excluded position
  // still names the read it named in the original list.
  for (size_t i = reads.size(); i-- > 0;) {
    if (excluded(static_cast<int>(i))) reads.erase(reads.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

// Index reads are left as they are. Each genomic read keeps its cycles but gets empty template and
// used segments at position 1.
void negate_genomic_reads(std::vector<ReadInfo>& reads) {
  for (ReadInfo& read : reads) {
    if (read.isIndexRead) continue;
    read.templateStart = 1;
    read.templateLength = 0;
    read.usedStart = 1;
    read.usedLength = 0;
  }
}

void read_adapter_sequence(const std::string& path, std::vector<std::string>& sequences) {
  // The unique_ptr closes the file when the function returns.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "r"), &std::fclose);
  if (!file) run_error_exit(format_text("Cannot open adapter sequence file for reading: %s\n", path.c_str()));
  char line[1024];
  while (std::fgets(line, sizeof line, file.get()) != nullptr) {
    // Lines starting with '>' are skipped. Every other line is appended with its trailing newline
    // removed, so a blank line adds an empty sequence, and entries already in sequences are kept.
    if (line[0] == '>') continue;
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    sequences.push_back(text);
  }
}
