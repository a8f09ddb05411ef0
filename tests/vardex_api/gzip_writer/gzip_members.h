// Test helpers for gzip output: split a file into its members and inflate
// each, and run the system's gzip integrity check on a file.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <zlib.h>

#include <string>
#include <vector>

extern char** environ;

namespace gzip_test {

struct Members {
  bool ok = false;                    // every byte belongs to a complete member
  std::vector<std::string> contents;  // inflated bytes of each member, in order
  std::vector<size_t> compressedSizes;

  std::string Joined() const {
    std::string all;
    for (const std::string& c : contents) all += c;
    return all;
  }
};

inline Members SplitMembers(const std::string& file) {
  Members m;
  size_t pos = 0;
  std::vector<unsigned char> out(1 << 16);
  while (pos < file.size()) {
    z_stream s{};
    if (inflateInit2(&s, 31) != Z_OK) return m;
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file.data() + pos));
    s.avail_in = static_cast<uInt>(file.size() - pos);
    std::string content;
    int rc = Z_OK;
    while (rc == Z_OK) {
      s.next_out = out.data();
      s.avail_out = static_cast<uInt>(out.size());
      rc = inflate(&s, Z_NO_FLUSH);
      content.append(reinterpret_cast<char*>(out.data()), out.size() - s.avail_out);
      if (rc == Z_BUF_ERROR && s.avail_in == 0) break;
    }
    const size_t used = file.size() - pos - s.avail_in;
    inflateEnd(&s);
    if (rc != Z_STREAM_END) return m;
    m.contents.push_back(std::move(content));
    m.compressedSizes.push_back(used);
    pos += used;
  }
  m.ok = true;
  return m;
}

// Exit status of `gzip -t path` (0: the file is sound).
inline int GzipTest(const std::string& path) {
  const char* argv[] = {"gzip", "-t", path.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "gzip", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace gzip_test
