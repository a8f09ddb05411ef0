// Test data of the compressed-file tests: a reference with its index saved
// where the library looks them up, and a FASTQ generator whose reads come
// mostly from that reference (with mismatches, N bases, both strands), so
// every coding of the format is exercised.
#pragma once

#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "read_compression/src/APIMirel.h"
#include "read_compression/src/compactDNA.h"
#include "read_compression/src/ozx_format.h"
#include "tests/read_compression/reference_fixture.h"

namespace read_compression::test {

// The fixture's reference as "refbin" and its index as "mirel_index_V2" in
// one folder, named to the library.
struct OzxReferenceFiles {
  ReferenceFixture fx;
  std::string refbin;
  std::string index;

  OzxReferenceFiles() {
    refbin = fx.dir.file("refbin");
    index = fx.dir.file("mirel_index_V2");
    std::ofstream out(index, std::ios::binary);
    EXPECT_TRUE(fx.index->save(out));
    out.close();
    MIREL_setRefName(refbin.c_str());
    MIREL_setIndexName(index.c_str());
  }
};

enum class Names { kTokenized, kPlain, kRepeatedOnPlusLine };
enum class Quals { kBinned, kQ40, kRaw };

struct FastqShape {
  uint64_t records = 0;
  int fixedLength = 0;  // 0: lengths 40..151
  Names names = Names::kTokenized;
  Quals quals = Quals::kQ40;
  uint32_t seed = 1;
};

inline std::string qualities(std::mt19937& rng, const std::string& bases, Quals kind) {
  std::string q(bases.size(), 'F');
  static const char kBinnedLevels[] = ",:F";
  int walk = 30;
  for (size_t i = 0; i < bases.size(); ++i) {
    switch (kind) {
      case Quals::kBinned:
        q[i] = bases[i] == 'N' ? '#' : kBinnedLevels[rng() % 3];
        break;
      case Quals::kQ40:
        walk = std::min(40, std::max(2, walk + static_cast<int>(rng() % 5) - 2));
        q[i] = bases[i] == 'N' ? '#' : static_cast<char>('!' + walk);
        break;
      case Quals::kRaw:
        q[i] = static_cast<char>('!' + rng() % 94);
        break;
    }
  }
  return q;
}

inline std::string readName(std::mt19937& rng, uint64_t i, Names kind) {
  if (kind == Names::kPlain) {
    static const char kChars[] = "abcdefghijKLMNOP_-.#";
    std::string s;
    const int n = 3 + static_cast<int>(rng() % 25);
    for (int k = 0; k < n; ++k) s += kChars[rng() % (sizeof kChars - 1)];
    return s;
  }
  return "SIM:1:FCX:" + std::to_string(1 + i % 4) + ":" + std::to_string(1101 + i / 5000) + ":" +
         std::to_string(rng() % 30000) + ":" + std::to_string(i) + " 1:N:0:ACGTAC";
}

// Bases of one read: mostly a reference window (either strand, a few
// mismatches, sometimes N), sometimes random.
inline std::string readBases(std::mt19937& rng, const std::string& ref, int len) {
  std::string s;
  const uint32_t kind = rng() % 20;
  if (kind < 2) {
    s = randomBases(rng, static_cast<size_t>(len));
  } else {
    const size_t at = 1 + rng() % (ref.size() - static_cast<size_t>(len) - 2);
    s = ref.substr(at, static_cast<size_t>(len));
    const int mismatches = static_cast<int>(rng() % 4);
    for (int m = 0; m < mismatches; ++m) s[rng() % s.size()] = "ACGT"[rng() % 4];
    if (rng() % 2 == 0) {
      std::string rc(s.size(), 'A');
      computeRevComp(s.data(), rc.data(), static_cast<int>(s.size()));
      s = rc;
    }
  }
  if (kind == 19) {
    const int ns = 1 + static_cast<int>(rng() % 3);
    for (int m = 0; m < ns; ++m) s[rng() % s.size()] = 'N';
  }
  return s;
}

inline std::string makeOzxFastq(const std::string& ref, const FastqShape& shape) {
  std::mt19937 rng(shape.seed);
  std::string out;
  out.reserve(shape.records * 380);
  for (uint64_t i = 0; i < shape.records; ++i) {
    const int len = shape.fixedLength > 0 ? shape.fixedLength : 40 + static_cast<int>(rng() % 112);
    const std::string name = readName(rng, i, shape.names);
    const std::string bases = readBases(rng, ref, len);
    out += "@" + name + "\n" + bases + "\n+";
    if (shape.names == Names::kRepeatedOnPlusLine) out += name;
    out += "\n" + qualities(rng, bases, shape.quals) + "\n";
  }
  return out;
}

// Inflates one or more concatenated gzip members.
inline std::string gunzipString(const std::string& in) {
  std::string out;
  size_t used = 0;
  while (used < in.size()) {
    z_stream zs{};
    if (inflateInit2(&zs, 31) != Z_OK) return out;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + used));
    zs.avail_in = static_cast<uInt>(in.size() - used);
    char buf[65536];
    int rc = Z_OK;
    while (rc == Z_OK) {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = inflate(&zs, Z_NO_FLUSH);
      out.append(buf, sizeof buf - zs.avail_out);
    }
    used += in.size() - used - zs.avail_in;
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) break;
  }
  return out;
}

inline MIREL_parameter_t quietParams(int threads) {
  MIREL_parameter_t p;
  MIREL_getDefaultParams(&p);
  p.nb_threads = threads;
  p.verbosity = 0;
  p.gzip_level = -1;
  return p;
}

// Compresses `text` fed through MIREL_writeInputData in random slices.
inline MIREL_result_t compressFromSlices(const std::string& out, const std::string& text, int threads, uint32_t seed) {
  mirelFile* f = MIREL_openFile(out.c_str(), "wf");
  MIREL_parameter_t p = quietParams(threads);
  MIREL_result_t started = MIREL_startCompressFromBuffer(f, &p);
  if (started.error != 0) {
    (void)MIREL_closeFile(f);
    return started;
  }
  std::mt19937 rng(seed);
  for (size_t at = 0; at < text.size();) {
    const size_t n = std::min<size_t>(text.size() - at, 1 + rng() % 150000);
    if (MIREL_writeInputData(f, text.data() + at, n).error != 0) break;
    at += n;
  }
  return MIREL_closeFile(f);
}

// Decompresses into caller buffers; output 2 is drained on a second thread.
// The result is MIREL_closeFile's (the job's outcome); `readFailed`, when
// given, tells whether MIREL_read reported the failure. A read that failed
// under a close that succeeded is an error of its own.
inline MIREL_result_t decompressToBuffers(const std::string& path, int threads, bool interleave, std::string* out1,
                                          std::string* out2, bool* readFailed = nullptr) {
  mirelFile* f = MIREL_openFile(path.c_str(), "r");
  MIREL_parameter_t p = quietParams(threads);
  p.interleave_output = interleave ? 1 : 0;
  MIREL_result_t r = MIREL_startDecompressToBuffer(f, &p);
  if (r.error != 0) {
    (void)MIREL_closeFile(f);
    return r;
  }
  const bool two = MIREL_inputIsInterleaved(f) == 1 && !interleave;
  std::atomic<bool> failed{false};
  auto drain = [f, &failed](int output, std::string* into) {
    char buf[70000];
    for (;;) {
      const size_t n = MIREL_read(f, buf, sizeof buf, output);
      if (n == MIREL_READ_ERROR) {
        failed = true;
        return;
      }
      if (n == 0) return;
      into->append(buf, n);
    }
  };
  std::thread second;
  if (two) second = std::thread(drain, 2, out2);
  drain(1, out1);
  if (second.joinable()) second.join();
  MIREL_result_t closed = MIREL_closeFile(f);
  if (readFailed != nullptr) *readFailed = failed;
  if (failed && closed.error == 0) {
    closed.error = 1;
    std::snprintf(closed.message, sizeof closed.message, "MIREL_read failed under a close that succeeded");
  }
  return closed;
}

// Replaces the first FASTQ name recorded in the first block of a compressed
// file by another of the same length and makes the block's checksum anew.
// False when the file has no such name.
inline bool rewriteRecordedName(const std::string& path, const std::string& from, const std::string& to) {
  std::string bytes = readFile(path);
  auto* block = reinterpret_cast<uint8_t*>(bytes.data());
  BlockHeader h;
  std::string error;
  if (from.size() != to.size() || !decodeBlockHeader(block, bytes.size(), &h, &error) || !h.has(kFlagFileNames))
    return false;
  const size_t at = bytes.find(from + '\0', kBlockHeaderLength);
  if (at == std::string::npos || at >= h.storedLength()) return false;
  bytes.replace(at, from.size(), to);
  // The checksum covers the header and every section but the read lengths,
  // which are stored last.
  BlockChecksum sum;
  sum.addHeader(block, kBlockHeaderLength);
  sum.addSection(block + kBlockHeaderLength, h.storedLength() - kBlockHeaderLength - h.sectionLength[kSectionReadLengths]);
  h.checksum = sum.digest();
  encodeBlockHeader(h, block);
  writeFile(path, bytes);
  return true;
}

}  // namespace read_compression::test
