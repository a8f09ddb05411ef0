/*
 * Reads conversion output back for checks: GunzipFile inflates a whole gzip file of one or more
 * concatenated members into text, ParseFastq splits that text into four-line records, and
 * ListFiles gives the sorted relative paths of the files below a folder. The functions share no
 * state, and each can be called on its own.
 */
#include "acceptance/fastq_files.h"

#include <zlib.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <fstream>
#include <sstream>

namespace runfold_acceptance {

bool GunzipFile(const std::string& path, std::string* text, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open " + path;
    return false;
  }
  std::ostringstream raw;
  raw << in.rdbuf();
  const std::string data = raw.str();
  text->clear();
  size_t at = 0;
  std::string chunk(1 << 16, '\0');
  while (at < data.size()) {
    z_stream z{};
    // 16 + MAX_WBITS makes zlib expect a gzip header and trailer. Each member gets a fresh stream,
    // so an empty file yields empty text and true.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
      *error = "inflateInit2 failed";
      return false;
    }
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + at));
    z.avail_in = static_cast<uInt>(data.size() - at);
    int rc = Z_OK;
    while (rc == Z_OK) {
      z.next_out = reinterpret_cast<Bytef*>(&chunk[0]);
      z.avail_out = static_cast<uInt>(chunk.size());
      rc = inflate(&z, Z_NO_FLUSH);
      text->append(chunk.data(), chunk.size() - z.avail_out);
      // When no input is left and zlib wants more, the member is truncated. Breaking here leaves
      // rc short of Z_STREAM_END, so the error below is reported.
      if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
    }
    // These are the bytes this member consumed. Advancing past them reaches the next member.
    const size_t used = data.size() - at - z.avail_in;
    inflateEnd(&z);
    if (rc != Z_STREAM_END) {
      *error = path + ": gzip member at byte " + std::to_string(at) + " is damaged or truncated";
      return false;
    }
    at += used;
  }
  return true;
}

bool ParseFastq(const std::string& text, std::vector<FastqRecord>* records, std::string* error) {
  records->clear();
  size_t at = 0;
  auto line = [&](std::string* out) {
    const size_t end = text.find('\n', at);
    // A last line with no line feed counts as missing, so the record is reported as cut short.
    if (end == std::string::npos) return false;
    *out = text.substr(at, end - at);
    at = end + 1;
    return true;
  };
  while (at < text.size()) {
    FastqRecord r;
    std::string plus, head;
    if (!line(&head) || !line(&r.sequence) || !line(&plus) || !line(&r.quality)) {
      *error = "record " + std::to_string(records->size()) + " is cut short";
      return false;
    }
    // The separator line must be exactly "+". A repeated name, as in "+name", is refused.
    if (head.empty() || head[0] != '@' || plus != "+" || r.sequence.size() != r.quality.size()) {
      *error = "record " + std::to_string(records->size()) + " is malformed: " + head;
      return false;
    }
    r.name = head.substr(1);
    records->push_back(std::move(r));
  }
  return true;
}

std::vector<std::string> ListFiles(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> files;
  namespace fs = boost::filesystem;
  if (!fs::exists(dir)) return files;
  for (fs::recursive_directory_iterator it(dir), end; it != end; ++it) {
    if (!fs::is_regular_file(it->status())) continue;
    const std::string p = it->path().string();
    if (p.size() >= suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0)
      files.push_back(p.substr(dir.size() + 1));
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace runfold_acceptance
