// Progress bar drawings: what a terminal sees.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "read_compression/src/ProgressBar.h"

namespace read_compression {
namespace {

// Checks the text ProgressBarTXT writes to a temporary file: drained rewinds the file and reads it
// whole, and drawings cuts that text at each carriage return into one redraw, which ends at the
// next carriage return or newline. The tests count the redraws and compare their exact text in
// three cases: a single slot; four threads each adding into its own slot, plus unslotted progress;
// and a total of zero.
std::string drained(FILE* f) {
  std::rewind(f);
  std::string s;
  for (int c; (c = std::fgetc(f)) != EOF;) s += static_cast<char>(c);
  return s;
}

std::vector<std::string> drawings(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = text.find('\r', pos)) != std::string::npos) {
    const size_t next = text.find_first_of("\r\n", pos + 1);
    out.push_back(text.substr(pos + 1, next - pos - 1));
    pos = next == std::string::npos ? text.size() : next;
  }
  return out;
}

TEST(ProgressBar, RedrawsEveryThousandthAndFinishesAtHundred) {
  FILE* f = std::tmpfile();
  ProgressBarTXT bar(f);
  bar.init(1'000'000, "Compressing file", 1);
  // 1,999 steps of 500 give 999,500 units. With one redraw per 1,000 units that is 999 redraws, so
  // the last one reads 99.9 % and only finish reaches 100.0%.
  for (int i = 0; i < 1999; ++i) bar.inc(500, 0);  // 999,500 units
  bar.finish();
  const std::string text = drained(f);
  std::fclose(f);
  const std::vector<std::string> d = drawings(text);
  ASSERT_EQ(d.size(), 1u + 999 + 1);  // init, one per 1,000 units, finish
  EXPECT_EQ(d.front(), "[Compressing file]  0.0  %  ");
  EXPECT_EQ(d[1], "[Compressing file]  0.1  %  ");
  EXPECT_EQ(d[999], "[Compressing file]  99.9 %  ");
  EXPECT_EQ(d.back(), "[Compressing file]  100.0%  ");
  EXPECT_EQ(text.back(), '\n');
}

TEST(ProgressBar, SlotsOfSeveralThreadsAddUp) {
  FILE* f = std::tmpfile();
  ProgressBarTXT bar(f);
  bar.init(4000, "Decompressing file", 4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&bar, t] {
      for (int i = 0; i < 250; ++i) bar.inc(3, t);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bar.current(), 3000u);
  // 3,000 slotted units plus 500 unslotted still fall short of the 4,000 total, yet finish draws
  // 100.0%.
  bar.addUnslotted(500);
  bar.finish();
  const std::string text = drained(f);
  std::fclose(f);
  EXPECT_NE(text.find("[Decompressing file]  100.0%  \n"), std::string::npos);
}

TEST(ProgressBar, EmptyTotalDrawsWithoutDividingByZero) {
  FILE* f = std::tmpfile();
  ProgressBarTXT bar(f);
  bar.init(0, "Computing checksum", 1);
  bar.inc(10, 0);
  bar.finish();
  const std::string text = drained(f);
  std::fclose(f);
  EXPECT_EQ(text, "\r[Computing checksum]  0.0  %  \n");
}

}  // namespace
}  // namespace read_compression
