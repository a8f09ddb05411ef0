// Feeds arbitrary text to the two small languages of the command line and
// sample sheet: OverrideCycles layouts (on a 151/8/8/151 run, the second
// index read optionally reverse-complemented) and --tiles expressions. Their
// user errors (RunExit, Assertion) are accepted; a crash, a sanitizer report
// or a layout that points outside its read is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "infra/util/sys_logger.h"
#include "infra/util/vardex_exception.h"
#include "vardex_api/file_io/bcl/run_records/read_layout.h"
#include "vardex_api/file_io/bcl/run_records/tile_filter.h"
#include "vardex_api/run_exit.h"

namespace {

std::vector<ReadInfo> Reads(bool reverse) {
  const int cycles[4] = {151, 8, 8, 151};
  std::vector<ReadInfo> reads;
  int next = 1;
  for (int i = 0; i < 4; ++i) {
    ReadInfo r;
    r.startCycle = next;
    r.endCycle = next + cycles[i] - 1;
    r.templateLength = r.usedLength = cycles[i];
    r.isIndexRead = i == 1 || i == 2;
    r.isReverseComplement = reverse && i == 2;
    next += cycles[i];
    reads.push_back(r);
  }
  return reads;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

void Layout(const std::string& mask, bool reverse) {
  std::vector<ReadInfo> reads = Reads(reverse);
  std::vector<umi_range_t> umis;
  bool a, b, c, d;
  try {
    parse_bases_mask(mask, reads, umis, a, b, c, d);
  } catch (const RunExit&) {
    return;
  }
  for (const ReadInfo& r : reads) {
    const int length = r.endCycle - r.startCycle + 1;
    Check(r.usedLength >= 0 && r.usedLength <= length);
    Check(r.templateLength == 0 || (r.templateStart >= 1 && r.templateStart + r.templateLength - 1 <= length));
  }
  for (const umi_range_t& u : umis) {
    const ReadInfo& r = reads.at(static_cast<size_t>(u.read));
    Check(u.start >= 1 && u.start + u.length - 1 <= r.endCycle - r.startCycle + 1);
  }
}

void Tiles(const std::string& expression, bool fiveDigit) {
  std::vector<std::string> tiles = {"1_1101", "1_2212", "2_1101", "12_1101", "3_11101", "x"};
  std::vector<tile_range_t> terms;
  try {
    parse_tile_re(expression, terms, fiveDigit);
    FilterTileList(tiles, terms, {});
  } catch (const Assertion&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (SysLogger::SetSinkForTesting([](int, const std::string&) {}), true);
  (void)quiet;
  if (size == 0) return 0;
  const bool flag = (data[0] & 1) != 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  Layout(text, flag);
  Tiles(text, flag);
  return 0;
}
