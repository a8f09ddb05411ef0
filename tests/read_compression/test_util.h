// Helpers shared by the read compression tests: temporary folders, files,
// generated FASTQ and gzip.
#pragma once

#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace read_compression::test {

// A folder of its own per test, removed afterwards.
class TempDir {
 public:
  // mkdtemp replaces the XXXXXX in place, so it needs a writable, NUL-terminated copy of the
  // template; the test aborts if no folder can be made.
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "rc_test_XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) std::abort();
    path_ = buf.data();
  }
  // The error_code overload keeps cleanup from throwing in a destructor; a failed removal is
  // ignored.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  [[nodiscard]] std::string file(const std::string& name) const { return path_ + "/" + name; }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Binary mode keeps bytes exactly as given; a failure to open or write is not reported.
inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A windowBits of 31 (15 + 16) asks zlib for a gzip wrapper. The output is sized to deflateBound
// plus slack so that a single Z_FINISH call completes, then trimmed to total_out.
inline std::string gzipString(const std::string& text, int level = 6) {
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, text.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// FASTQ records "@r<i> <tag>", random bases of length 20..150 (or fixed),
// qualities of the same length.
inline std::string makeFastq(uint64_t records, uint32_t seed, const std::string& tag = "1", int fixedLength = 0) {
  std::mt19937 rng(seed);
  std::string out;
  // N is one of the five choices, so generated reads contain Ns; the same seed always gives the
  // same text.
  static const char kBases[] = "ACGTN";
  for (uint64_t i = 0; i < records; ++i) {
    // Read length is 20 + (0..130), so 20 to 150, unless a fixed length is given.
    const int len = fixedLength > 0 ? fixedLength : 20 + static_cast<int>(rng() % 131);
    out += "@r" + std::to_string(i) + " " + tag + "\n";
    for (int j = 0; j < len; ++j) out += kBases[rng() % 5];
    out += "\n+\n";
    for (int j = 0; j < len; ++j) out += static_cast<char>('#' + rng() % 40);
    out += "\n";
  }
  return out;
}

}  // namespace read_compression::test
