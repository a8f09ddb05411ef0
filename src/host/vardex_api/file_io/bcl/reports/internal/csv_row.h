// One line of a CSV report, put together in a buffer of its own and handed to
// the report's stream with one write.
//
// The large reports (Index_Hopping_Counts.csv has a row per ordered pair of
// samples: about 147,000 rows per lane of 384 samples, with two fractions
// each) spent most of their time in printf's number formatting. std::to_chars
// prints the same characters several times faster: its fixed-precision form
// is defined as printf's "%.<n>f" in the C locale (exact decimal value of the
// double, ties rounded to even, "-" kept on a negative value that rounds to
// zero), and integers print as "%d"/"%ld" do.
//
// Each row is one fwrite, as each row was one fprintf: a row whose write
// fails logs "Error writing statistics file: <system error>" once and the
// report goes on. Stream buffering and the error state of the stream are the
// caller's, as with fprintf. The write locks the stream like fprintf did:
// the customer log flushes every open stream from whichever thread logs when
// it has no file of its own.
//
// Threads: a row object belongs to one writer; it keeps its buffer from row
// to row, so formatting allocates nothing once the longest row was seen.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace report_internal {

class CsvRow {
 public:
  // Most decimals a fraction is printed with.
  static constexpr int kMaxDecimals = 17;

  CsvRow() : line_(kInitialCapacity) {}

  // Each call adds one cell, after a comma unless it is the first of the row.
  // As is (an empty cell for ""):
  CsvRow& cell(std::string_view text) {
    char* out = room(text.size());
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    used_ += text.size();
    return *this;
  }
  // As "%ld":
  CsvRow& cell(int64_t value) {
    char* out = room(kMaxIntegerChars);
    used_ += static_cast<size_t>(std::to_chars(out, out + kMaxIntegerChars, value).ptr - out);
    return *this;
  }
  // As "%.<Decimals>f":
  template <int Decimals>
  CsvRow& fixed(double value) {
    static_assert(Decimals >= 0 && Decimals <= kMaxDecimals);
    append_fixed(value, Decimals);
    return *this;
  }

  // Ends the row with '\n', writes it to file and starts the next row.
  void write(FILE* file);
  // Drops the row so far.
  void clear() {
    used_ = 0;
    first_ = true;
  }

  // The row so far, without its line end.
  [[nodiscard]] std::string_view text() const { return std::string_view(line_.data(), used_); }

 private:
  static constexpr size_t kInitialCapacity = 256;
  static constexpr size_t kMaxIntegerChars = 20;  // sign and the 19 digits of INT64_MIN

  // Puts the comma before a cell that is not the first and returns where the
  // cell goes, with at least cellChars bytes free behind it (and one more for
  // the line end).
  char* room(size_t cellChars) {
    if (used_ + 2 + cellChars > line_.size()) line_.resize(2 * (used_ + 2 + cellChars));
    if (!first_) line_[used_++] = ',';
    first_ = false;
    return line_.data() + used_;
  }
  void append_fixed(double value, int decimals);

  std::vector<char> line_;
  size_t used_ = 0;
  bool first_ = true;
};

}  // namespace report_internal
