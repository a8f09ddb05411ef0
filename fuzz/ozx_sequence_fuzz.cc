// Sequence stream, read-length list and N-flag decoders of the compressed
// read format over arbitrary bytes: every input decodes or fails, never
// reads or writes out of bounds. The reference is a small packed file made
// once per process.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "read_compression/src/SequenceStream.h"
#include "read_compression/src/far.h"

using namespace read_compression;

namespace {

constexpr uint32_t kMaxReads = 64;
constexpr uint32_t kMaxReadLength = 4096;

const refBin& reference() {
  static std::unique_ptr<refBin> ref = [] {
    const std::string path = "/tmp/ozx_sequence_fuzz_refbin_" + std::to_string(getpid());
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    uint32_t x = 12345;
    for (int i = 0; i < 4096; ++i) {
      x = x * 1103515245u + 12345u;
      std::fputc(static_cast<int>(x >> 24), f);
    }
    std::fclose(f);
    auto r = std::make_unique<refBin>(path);
    if (r->loadBin(false) != refBin::kLoaded) std::abort();
    unlink(path.c_str());
    return r;
  }();
  return *ref;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const refBin& ref = reference();
  if (size < 2) return 0;
  const uint32_t reads = data[0] % kMaxReads + 1;
  buffer_t section;
  if (!section.write(data + 1, size - 1)) return 0;
  // The same bytes as a read-length list, then as a stream of those reads.
  std::vector<uint32_t> lengths;
  if (!decodeReadLengths(section, reads, kMaxReadLength, lengths)) {
    lengths.assign(reads, data[1] % 200);
  }
  if (lengths.size() != reads) std::abort();
  buffer_t bases, scratch;
  if (decodeSequenceStream(section, lengths, ref, bases, scratch)) {
    uint64_t total = 0;
    for (uint32_t l : lengths) total += l;
    if (bases.len_filled != total) std::abort();
  }
  NFlagStream flags;
  if (flags.unpack(section, reads) && flags.flags.len_filled != reads) std::abort();
  return 0;
}
