/*
 * Derives input and output file names for compression and decompression from the options in
 * globalContext, and finds the directory of the running executable or of the loaded module.
 * Compressed names replace the input's last extension with a compressed one, or for paired input
 * use the common prefix of both base names. Decompressed names strip up to two extensions and add
 * a suffix. In each name builder an explicit output name wins over the derived one, and an output
 * directory then replaces the directory part. Names recorded in an archive pass through
 * safeRecordedName, so only a plain base name can become an output file.
 */
#include "read_compression/src/fname.h"

#include <libgen.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "read_compression/src/globalContext.h"

namespace read_compression {
namespace {

constexpr const char* kCompressedSuffix = ".fastq.ozx";
constexpr const char* kCompressedExt = "fastq.ozx";
constexpr const char* kCompressedGzExt = "ozx";
constexpr const char* kFromStdinName = "compressed_from_stdin.fastq.ozx";
constexpr const char* kPairedFallback = "paired_input";
constexpr const char* kDecSuffix = ".dec";
constexpr const char* kDec1Suffix = "_1.dec";
constexpr const char* kDec2Suffix = "_2.dec";
constexpr const char* kU1Suffix = "_u.fastq";
constexpr const char* kU1PairSuffix = "_1_u.fastq";
constexpr const char* kU2PairSuffix = "_2_u.fastq";
constexpr const char* kDecompFromStdin = "decomp_from_stdin";
constexpr const char* kMate1Suffix = "_1";
constexpr const char* kMate2Suffix = "_2";
constexpr const char* kGzSuffix = ".gz";
constexpr const char* kGzExt = "gz";
// Longest executable path resolved from /proc/self/exe.
constexpr int kMaxExecPath = 4096;
constexpr int kModuleLookupAttempts = 5;
// Width of printProgress's bar.
constexpr int kProgressWidth = 60;

// Splits a path into its directory part (with its "/") and its base name.
void splitPath(const std::string& path, std::string* dir, std::string* base) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    dir->clear();
    *base = path;
  } else {
    *dir = path.substr(0, slash + 1);
    *base = path.substr(slash + 1);
  }
}

// The base name without its last extension, when it has one that does not
// start the name (".bashrc" keeps its name).
bool stripLastExtension(const std::string& base, std::string* stem) {
  const size_t dot = base.rfind('.');
  // Example: "reads.fastq.gz" gives "reads.fastq"; a name with no dot, or whose only dot is its
  // first character, returns false.
  if (dot == std::string::npos || dot == 0) return false;
  *stem = base.substr(0, dot);
  return true;
}

std::string withSlash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace

// basename may modify its argument, so it gets a NUL-terminated copy; an empty name is returned as
// is rather than passed to basename.
std::string fnameManager::baseFname(std::string name) {
  if (name.empty()) return name;
  std::vector<char> copy(name.begin(), name.end());
  copy.push_back('\0');
  return std::string(::basename(copy.data()));
}

std::string fnameManager::getPathName(const std::string& name) {
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

// Leaves result untouched when ext is given and differs from the text after the last dot;
// otherwise drops the last extension unless the last dot leads the name. ("a.fastq.gz", "gz")
// gives "a.fastq"; ("a.fastq", "gz") changes nothing.
void fnameManager::removeExtension(std::string name, std::string& result, const std::string& ext) {
  const size_t d = name.rfind('.');
  const std::string after = d == std::string::npos ? std::string() : name.substr(d + 1);
  if (!ext.empty() && ext != after) return;
  if (d == std::string::npos || d == 0 || (d == 1 && name[0] == '.')) {
    result = name;
  } else {
    result = name.substr(0, d);
  }
}

// Accepts only a base name that is not empty, "." or "..", and holds no control characters;
// anything else yields the empty string, which callers treat as refusal.
std::string fnameManager::safeRecordedName(const std::string& name) {
  const std::string base = baseFname(name);
  if (base.empty() || base == "." || base == ".." || base.find('/') != std::string::npos) return std::string();
  for (unsigned char c : base)
    if (c < 0x20 || c == 0x7F) return std::string();
  return base;
}

void fnameManager::generateCompressedName(std::string& result) {
  globalContext& c = *ctx_;
  // Reading stdin with no input path gives a fixed name in the working directory.
  if (c.stdinInput && c.inputPath.empty()) {
    result = kFromStdinName;
  } else if (c.pairedInput) {
    const std::string b1 = baseFname(c.inputPath);
    const std::string b2 = baseFname(c.inputPath2);
    // Example: "run_1.fq" and "run_2.fq" share "run_", the trailing underscore is dropped, and the
    // name is "run.fastq.ozx" in the first file's directory.
    size_t n = 0;
    while (n < b1.size() && n < b2.size() && b1[n] == b2[n]) ++n;
    std::string common = b1.substr(0, n);
    if (!common.empty() && common.back() == '_') common.pop_back();
    if (common.empty()) common = kPairedFallback;
    result = getPathName(c.inputPath) + common + kCompressedSuffix;
  } else {
    // Extensions are those of the file's own name, never of a folder.
    std::string dir;
    std::string base;
    splitPath(c.inputPath, &dir, &base);
    const size_t dot = base.rfind('.');
    // A path ending in '/' gives the bare compressed extension inside that directory.
    if (base.empty()) {
      result = dir + kCompressedExt;
    } else if (dot == std::string::npos) {
      result = dir + base + kCompressedSuffix;
    } else {
      const std::string ext = base.substr(dot + 1);
      // The stem keeps its dot, and any extension containing "gz" takes the short compressed
      // extension: "x.fq.gz" gives "x.fq.ozx", while "x.fq" gives "x.fastq.ozx".
      result = dir + base.substr(0, dot + 1) + (ext.find(kGzExt) != std::string::npos ? kCompressedGzExt : kCompressedExt);
    }
  }
  if (!c.outputName.empty()) result = c.outputName;
  if (!c.outputDirectory.empty()) {
    // The directory is normalised in the shared context itself, so later name builders also see
    // the trailing slash.
    c.outputDirectory = withSlash(c.outputDirectory);
    result = c.outputDirectory + baseFname(result);
  }
}

void fnameManager::generateOutDeCompressedNames(std::string& result1, std::string& result2) {
  globalContext& c = *ctx_;
  std::string dir;
  std::string base;
  splitPath(c.inputPath, &dir, &base);
  std::string s1;
  std::string s2;
  // The number of extensions picks the suffix: "a" and "a.ozx" both give "a.dec", and
  // "a.fastq.ozx" gives "a_u.fastq", or "a_1_u.fastq" and "a_2_u.fastq" for paired output.
  if (!stripLastExtension(base, &s1)) {
    result1 = dir + base + (c.pairedOutput ? kDec1Suffix : kDecSuffix);
    if (c.pairedOutput) result2 = dir + base + kDec2Suffix;
  } else if (!stripLastExtension(s1, &s2)) {
    result1 = dir + s1 + (c.pairedOutput ? kDec1Suffix : kDecSuffix);
    if (c.pairedOutput) result2 = dir + s1 + kDec2Suffix;
  } else {
    result1 = dir + s2 + (c.pairedOutput ? kU1PairSuffix : kU1Suffix);
    if (c.pairedOutput) result2 = dir + s2 + kU2PairSuffix;
  }
  // stdin input replaces only the first name.
  if (c.stdinInput) result1 = kDecompFromStdin;
  if (!c.outputName.empty()) {
    if (!c.pairedOutput) {
      result1 = c.outputName;
    } else if (!c.outputName2.empty()) {
      result1 = c.outputName;
      result2 = c.outputName2;
    } else {
      result1 = c.outputName + kMate1Suffix;
      result2 = c.outputName + kMate2Suffix;
    }
  }
  if (!c.outputDirectory.empty()) {
    const std::string d = withSlash(c.outputDirectory);
    result1 = d + baseFname(result1);
    if (c.pairedOutput) result2 = d + baseFname(result2);
  }
  // The gzip suffix is added only to derived names, never to an explicit output name.
  if (c.outputName.empty() && c.gzipOutput) {
    result1 += kGzSuffix;
    result2 += kGzSuffix;
  }
}

bool fnameManager::generateOutDeCompressedOrignalNamesFQ(std::string rec1, std::string rec2, std::string& result1,
                                                         std::string& result2) {
  globalContext& c = *ctx_;
  // Set only when gzip output was explicitly turned off; a recorded "x.fastq.gz" is then restored
  // as "x.fastq".
  const bool dropGz = c.gzipOutputSet && !c.gzipOutput;
  auto restored = [&](const std::string& recorded, std::string& out) {
    const std::string safe = safeRecordedName(recorded);
    if (safe.empty()) return false;
    out = safe;
    if (dropGz) removeExtension(safe, out, kGzExt);
    return true;
  };
  // A single output name for paired output is split into _1 and _2 variants and written back to
  // the context, so later calls see both names.
  if (c.pairedOutput && !c.outputName.empty()) {
    if (c.outputName2.empty()) {
      c.outputName2 = c.outputName + kMate2Suffix;
      c.outputName = c.outputName + kMate1Suffix;
    }
    result1 = c.outputName;
    result2 = c.outputName2;
  } else if (c.pairedOutput) {
    // A recorded name that safeRecordedName refuses makes the whole call return false.
    if (!restored(rec1, result1) || !restored(rec2, result2)) return false;
  } else if (!c.outputName.empty()) {
    result1 = c.outputName;
  } else if (!restored(rec1, result1)) {
    return false;
  }
  if (!c.outputDirectory.empty()) {
    c.outputDirectory = withSlash(c.outputDirectory);
    result1 = c.outputDirectory + baseFname(result1);
    result2 = c.outputDirectory + baseFname(result2);
  }
  return true;
}

// Returns -1 when /proc/self/exe cannot be resolved or the path is longer than kMaxExecPath. When
// capacity is too small it returns the needed length without copying; otherwise it returns the
// copied length. The copy is not NUL-terminated, and dirLength is the offset of the last '/'.
int fnameManager::wai_getExecutablePath(char* dest, int capacity, int* dirLength) {
  char resolved[PATH_MAX];
  if (::realpath("/proc/self/exe", resolved) == nullptr) return -1;
  const int length = static_cast<int>(std::strlen(resolved));
  if (length > kMaxExecPath) return -1;
  if (capacity < length) return length;
  std::memcpy(dest, resolved, static_cast<size_t>(length));
  if (dirLength != nullptr) {
    const char* slash = std::strrchr(resolved, '/');
    *dirLength = slash == nullptr ? 0 : static_cast<int>(slash - resolved);
  }
  return length;
}

std::string fnameManager::whereami_exec() {
  // The first call only sizes the buffer and the second fills it; the returned directory excludes
  // the final slash.
  const int length = wai_getExecutablePath(nullptr, 0, nullptr);
  if (length <= 0) return std::string();
  std::vector<char> path(static_cast<size_t>(length) + 1, '\0');
  int dirLength = 0;
  if (wai_getExecutablePath(path.data(), length, &dirLength) != length) return std::string();
  return std::string(path.data(), static_cast<size_t>(dirLength));
}

int fnameManager::wai_getModulePath(char* dest, int capacity, int* dirLength) {
  // The caller's return address lies inside the module's code, so the mapping line whose range
  // contains it names the module file.
  const auto address = reinterpret_cast<uintptr_t>(__builtin_extract_return_addr(__builtin_return_address(0)));
  // The maps file is read again, up to kModuleLookupAttempts times, when no line matches.
  for (int attempt = 0; attempt < kModuleLookupAttempts; ++attempt) {
    FILE* maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr) return -1;
    char line[kMaxExecPath];
    while (std::fgets(line, sizeof line, maps) != nullptr) {
      unsigned long low = 0, high = 0, offset = 0;
      unsigned major = 0, minor = 0, inode = 0;
      char perms[5] = {};
      char file[kMaxExecPath] = {};
      if (std::sscanf(line, "%lx-%lx %4s %lx %x:%x %u %4095s\n", &low, &high, perms, &offset, &major, &minor,
                      &inode, file) != 8)
        continue;
      if (address < low || address > high) continue;
      std::fclose(maps);
      char resolved[PATH_MAX];
      if (::realpath(file, resolved) == nullptr) return -1;
      const int length = static_cast<int>(std::strlen(resolved));
      if (capacity < length) return length;
      std::memcpy(dest, resolved, static_cast<size_t>(length));
      if (dirLength != nullptr) {
        const char* slash = std::strrchr(resolved, '/');
        *dirLength = slash == nullptr ? 0 : static_cast<int>(slash - resolved);
      }
      return length;
    }
    std::fclose(maps);
  }
  return -1;
}

void fnameManager::printProgress(double fraction) {
  static const std::string bars(kProgressWidth, '|');
  const double clamped = fraction < 0 ? 0 : (fraction > 1 ? 1 : fraction);
  const int n = static_cast<int>(clamped * kProgressWidth);
  const int pct = static_cast<int>(fraction * 100);
  // The leading '\r' redraws the same terminal line: a fraction of 0.5 prints " 50%" with 30 bars
  // padded by 30 spaces.
  std::printf("\r%3d%% [%.*s%*s]", pct, n, bars.c_str(), kProgressWidth - n, "");
  std::fflush(stdout);
}

}  // namespace read_compression
