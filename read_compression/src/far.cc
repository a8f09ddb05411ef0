/*
 * Packs FASTA text into the two-bit reference file, unpacks packed bytes into letters, and loads
 * that file for placement. FAreader streams the plain or gzip FASTA in large chunks, skips header
 * lines and shifts each base's code into an accumulator, emitting a byte every fourth base. refBin
 * either reads the file and expands it to letters across threads, maps it read-only, or borrows a
 * library-wide copy. window() then serves letters straight from the unpacked copy, or decodes only
 * the packed bytes covering the request into the caller's scratch buffer.
 */
#include "read_compression/src/far.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "read_compression/src/globalContext.h"

namespace read_compression {

namespace {

constexpr unsigned kFastaReadBytes = 8u << 20;
constexpr unsigned kGzipBufferBytes = 1u << 20;
constexpr const char kLetters[] = "ACGT";

}  // namespace

FAreader::FAreader(const std::string& fastaPath, bool pack, const std::string& outputPath) {
  gzFile in = gzopen(fastaPath.c_str(), "rb");
  if (in == nullptr) {
    std::fprintf(stderr, "Error reading fasta file %s\n", fastaPath.c_str());
    return;
  }
  gzbuffer(in, kGzipBufferBytes);
  std::vector<uint8_t> packedOut;
  packedOut.reserve(2u << 20);
  std::vector<char> chunk(kFastaReadBytes);
  std::string line;
  // Line state is kept across chunks because a line can straddle two gzread calls; a '>' counts as
  // a header only at the start of a line.
  bool atLineStart = true;
  bool header = false;
  unsigned acc = 0;
  uint64_t count = 0;
  for (;;) {
    const int got = gzread(in, chunk.data(), kFastaReadBytes);
    if (got < 0) {
      std::fprintf(stderr, "Error reading fasta file %s\n", fastaPath.c_str());
      gzclose(in);
      return;
    }
    if (got == 0) break;
    for (int i = 0; i < got; ++i) {
      const uint8_t c = static_cast<uint8_t>(chunk[i]);
      if (c == '\n') {
        atLineStart = true;
        header = false;
        continue;
      }
      if (atLineStart) {
        header = c == '>';
        atLineStart = false;
      }
      if (header || !pack) continue;
      // The mask keeps only the last four codes, first base in the top bits: after A, C, G, T the
      // byte is 0b00011011.
      acc = ((acc << 2) | kBaseCode.code[c]) & 0xFF;
      if (++count % 4 == 0) packedOut.push_back(static_cast<uint8_t>(acc));
    }
  }
  gzclose(in);
  bases_ = count;
  if (!pack) {
    ok_ = true;
    return;
  }
  // A final partial byte is left-aligned: with count 6 the last two codes are shifted up by 8 - 4
  // = 4 bits, the older codes fall off on the cast, and the low bits stay zero (A).
  if (count % 4 != 0) packedOut.push_back(static_cast<uint8_t>(acc << (8 - 2 * (count % 4))));
  FILE* out = std::fopen(outputPath.c_str(), "wb");
  if (out == nullptr) {
    std::fprintf(stderr, "Error writing %s: %s\n", outputPath.c_str(), std::strerror(errno));
    return;
  }
  const bool written = std::fwrite(packedOut.data(), 1, packedOut.size(), out) == packedOut.size();
  // ok_ needs both a complete fwrite and a successful fclose, since buffered bytes may reach the
  // file only at close.
  ok_ = (std::fclose(out) == 0) && written;
  if (!ok_) std::fprintf(stderr, "Error writing %s: %s\n", outputPath.c_str(), std::strerror(errno));
}

void unpackReference(const uint8_t* packed, uint64_t size, char* out) {
  // Built once on first call, by thread-safe static initialisation; maps each byte to its four
  // letters, top bits first.
  static const auto table = [] {
    std::vector<std::array<char, 4>> t(256);
    for (int b = 0; b < 256; ++b) t[b] = {kLetters[b >> 6], kLetters[(b >> 4) & 3], kLetters[(b >> 2) & 3], kLetters[b & 3]};
    return t;
  }();
  // Each thread gets an equal share of bytes and the last also takes the remainder: with size 10
  // and 8 threads the share is 1, threads 0 to 6 take one byte each and thread 7 takes bytes 7 to
  // 9. The output ranges never overlap.
  const uint64_t share = static_cast<uint32_t>(size / kUnpackThreads);
  std::vector<std::thread> workers;
  for (int t = 0; t < kUnpackThreads; ++t) {
    const uint64_t from = t * share;
    const uint64_t to = t == kUnpackThreads - 1 ? size : (t + 1) * share;
    workers.emplace_back([packed, out, from, to] {
      for (uint64_t j = from; j < to; ++j) std::memcpy(out + 4 * j, table[packed[j]].data(), 4);
    });
  }
  for (auto& w : workers) w.join();
}

// fileSize is kept in packed bytes in both branches, so length() gives the base count either way.
bool refBin::loadShared(const SharedReference& shared, bool unpack) {
  identity = shared.identity;
  buffer_t view;
  if (unpack && shared.letters != nullptr) {
    view.buffer = reinterpret_cast<uint8_t*>(const_cast<char*>(shared.letters));  // borrowed, read-only
    view.len_filled = view.max_capacity = shared.letterCount;
    dna = buffer_t::borrow(view);
    fileSize = shared.letterCount / 4;
    unpacked = true;
  } else if (shared.packed != nullptr) {
    view.buffer = const_cast<uint8_t*>(shared.packed);  // borrowed, read-only
    view.len_filled = view.max_capacity = shared.packedSize;
    packedBytes = buffer_t::borrow(view);
    fileSize = shared.packedSize;
  } else {
    return false;
  }
  view.buffer = nullptr;
  return true;
}

refBin::refBin(const std::string& p) : path(p), dna(1u << 20) {
  for (int b = 0; b < 256; ++b) {
    unpackTable[b][0] = kLetters[b >> 6];
    unpackTable[b][1] = kLetters[(b >> 4) & 3];
    unpackTable[b][2] = kLetters[(b >> 2) & 3];
    unpackTable[b][3] = kLetters[b & 3];
  }
}

refBin::~refBin() {
  if (mapped) {
    munmap(packedBytes.buffer, fileSize);
    // The view was never ours to free.
    packedBytes = buffer_t::borrow(buffer_t());
  }
}

int refBin::loadBin(bool unpack) {
  std::string where = path;
  // The path is tried as given first, and only then looked up through globalContext::findFile.
  if (access(where.c_str(), R_OK) != 0) {
    where = globalContext::findFile(path, false, true);
    if (where.empty()) {
      std::fprintf(stderr, "dictionary file  '%s' not found\n", path.c_str());
      return kNotFound;
    }
  }
  const int fd = open(where.c_str(), O_RDONLY);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0) close(fd);
    std::fprintf(stderr, "dictionary file  '%s' not found\n", path.c_str());
    return kNotFound;
  }
  fileSize = static_cast<uint64_t>(st.st_size);
  // Reads the whole file, expands it to four letters per byte, hashes the packed bytes and then
  // drops them, so only the letters stay in memory.
  if (unpack) {
    packedBytes = buffer_t(fileSize);
    uint64_t got = 0;
    // read may return fewer bytes than asked, so it loops; a short file or a read error ends as
    // not found.
    while (got < fileSize) {
      const ssize_t n = read(fd, packedBytes.buffer + got, fileSize - got);
      if (n <= 0) break;
      got += static_cast<uint64_t>(n);
    }
    close(fd);
    if (got != fileSize) {
      std::fprintf(stderr, "dictionary file  '%s' not found\n", path.c_str());
      return kNotFound;
    }
    packedBytes.len_filled = fileSize;
    // One byte more than the letters is allocated; len_filled counts only the 4 x fileSize
    // letters.
    dna = buffer_t(4 * fileSize + 1);
    unpackReference(packedBytes.buffer, fileSize, reinterpret_cast<char*>(dna.buffer));
    identity = XXH64(packedBytes.buffer, fileSize, 0);
    dna.len_filled = 4 * fileSize;
    packedBytes = buffer_t();
    unpacked = true;
    return kLoaded;
  }
  // The mapping stays valid after the descriptor is closed, so fd is closed right away in both
  // outcomes.
  void* image = mmap(nullptr, fileSize, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (image == MAP_FAILED) {
    std::fprintf(stderr, "mmap failed %s \n", std::strerror(errno));
    return kMapFailed;
  }
  buffer_t view;
  view.buffer = static_cast<uint8_t*>(image);
  view.len_filled = fileSize;
  view.max_capacity = fileSize;
  packedBytes = buffer_t::borrow(view);
  view.buffer = nullptr;
  identity = XXH64(image, fileSize, 0);
  mapped = true;
  return kLoaded;
}

// Example for the packed form with p 6 and n 5 in a long reference: first byte 1, last byte 1 + (5
// + 2 + 3) / 4 - 1 = 2, eight letters decoded, and the returned pointer starts two letters in, at
// position 6.
const char* refBin::window(uint64_t p, uint64_t n, buffer_t& scratch, uint64_t& available) const {
  const uint64_t total = length();
  available = p >= total ? 0 : std::min(n, total - p);
  if (unpacked) return reinterpret_cast<const char*>(dna.buffer) + p;
  scratch.reset();
  if (available == 0) return reinterpret_cast<const char*>(scratch.buffer);
  const uint64_t first = p / 4;
  const uint64_t last = std::min(fileSize - 1, first + (available + (p % 4) + 3) / 4 - 1);
  // A scratch buffer that cannot grow gives a null pointer and zero available.
  if (!scratch.request_raw_data_space(4 * (last - first + 1))) {
    available = 0;
    return nullptr;
  }
  for (uint64_t j = first; j <= last; ++j) std::memcpy(scratch.buffer + 4 * (j - first), unpackTable[packedBytes.buffer[j]], 4);
  scratch.len_filled = 4 * (last - first + 1);
  return reinterpret_cast<const char*>(scratch.buffer) + p % 4;
}

}  // namespace read_compression
