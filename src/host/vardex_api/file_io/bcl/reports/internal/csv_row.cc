#include "vardex_api/file_io/bcl/reports/internal/csv_row.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "vardex_api/file_io/bcl/demux/bcl_stats.h"

namespace report_internal {

namespace {

// Longest "%.<kMaxDecimals>f" text: sign, the 309 integer digits of DBL_MAX,
// point and decimals.
constexpr size_t kMaxFixedChars = 1 + DBL_MAX_10_EXP + 1 + 1 + CsvRow::kMaxDecimals;

// "0." and kMaxDecimals zeros.
constexpr char kZero[] = "0.00000000000000000";
static_assert(sizeof kZero == 2 + CsvRow::kMaxDecimals + 1);

}  // namespace

void CsvRow::append_fixed(double value, int decimals) {
  char* out = room(kMaxFixedChars);
  // Most fractions of the pair rows are 0 (few pairs hop): no conversion.
  if (value == 0.0 && !std::signbit(value)) {
    const size_t length = decimals == 0 ? 1 : 2 + static_cast<size_t>(decimals);
    std::memcpy(out, kZero, length);
    used_ += length;
    return;
  }
  used_ += static_cast<size_t>(
      std::to_chars(out, out + kMaxFixedChars, value, std::chars_format::fixed, decimals).ptr - out);
}

void CsvRow::write(FILE* file) {
  line_[used_++] = '\n';
  if (std::fwrite(line_.data(), 1, used_, file) != used_) code_check(-1);
  clear();
}

}  // namespace report_internal
