/*
 * Builds, saves and attaches the reference k-mer index. processRefBin rolls a k-mer value along
 * the unpacked reference and keeps sampled k-mers as seeds. It then sorts the seeds by value,
 * drops values that repeat too often, and inserts each kept value with its first position into a
 * new hashCM1. MappedFile and openIndexImage give the read-only path, in which the table borrows
 * the mapped cells. The k-mer size passes through globalContext::kmer_size, which a table load
 * sets, so setK must run after the load.
 */
#include "read_compression/src/index.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <istream>
#include <ostream>
#include <vector>

#include "read_compression/src/far.h"
#include "read_compression/src/globalContext.h"

namespace read_compression {

namespace {

struct Seed {
  uint64_t kmer;
  int32_t position;
};

constexpr size_t kSeedReserve = 100000000;

double nowMs() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return tv.tv_sec * 1000.0 + tv.tv_usec / 1000.0;
}

}  // namespace

MappedFile::~MappedFile() {
  if (data_ != nullptr) munmap(data_, size_);
}

mirel_return_status_t MappedFile::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0) close(fd);
    return mirel_return_status_t::error("Cannot open mirel index\n");
  }
  size_ = static_cast<uint64_t>(st.st_size);
  // mmap of length zero fails with EINVAL, so an empty file is reported that way without calling
  // mmap.
  void* image = size_ == 0 ? MAP_FAILED : mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
  // Closing the descriptor does not remove the mapping; it stays until munmap in the destructor.
  close(fd);
  if (image == MAP_FAILED) {
    std::fprintf(stderr, "mmap failed %s \n", std::strerror(size_ == 0 ? EINVAL : errno));
    size_ = 0;
    return mirel_return_status_t::error("load index mmap error\n");
  }
  data_ = static_cast<uint8_t*>(image);
  return mirel_return_status_t{};
}

mirel_return_status_t openIndexImage(const std::string& path, MappedFile& image, indexRef& index) {
  mirel_return_status_t st = image.open(path);
  if (!st.ok()) return st;
  if (!index.load_data(image.data(), image.size())) return mirel_return_status_t::error("Cannot open mirel index\n");
  return st;
}

indexRef::indexRef(const refBin* reference) : reference_(reference) {
  setK(static_cast<uint32_t>(globalContext::kmer_size));
}

void indexRef::setK(uint32_t k) {
  k_ = k;
  // Shifting by 64 is undefined, so a k of 32 or more keeps all bits; k = 22 gives (1 << 44) - 1.
  kmerMask_ = k >= 32 ? ~uint64_t{0} : (uint64_t{1} << (2 * k)) - 1;
}

bool indexRef::processRefBin(uint64_t requestedCapacity, bool verbose) {
  const double start = nowMs();
  table_ = std::make_unique<hashCM1>(requestedCapacity);
  table_->setKmerSize(k_);
  indexedPositions_ = 0;
  std::vector<Seed> seeds;
  // A reference that is not unpacked gives L = 0 and so an empty table.
  const uint64_t L = reference_->unpacked ? reference_->dna.len_filled : 0;
  seeds.reserve(std::min<uint64_t>(kSeedReserve, L / 4 + 16));
  if (verbose) {
    std::printf("------- Phase 1   KMERSIZE = %i  KFILTER %i ---------------\n", static_cast<int>(k_),
                static_cast<int>(kIndexSamplingMask));
    std::printf("concat len %u \n", static_cast<unsigned>(L));
  }
  const uint8_t* dna = reference_->dna.buffer;
  if (L >= k_) {
    uint64_t value = 0;
    // The first k bases fill the window without being sampled. With i = k, the first k-mer tested
    // starts at k - k + 1 = 1, so every stored position is nonzero, which hashCM1 needs because
    // value 0 marks an empty cell.
    for (uint32_t i = 0; i < k_; ++i) value = (value * 4 + kBaseCode.code[dna[i]]) & kmerMask_;
    for (uint64_t i = k_; i < L; ++i) {
      value = (value * 4 + kBaseCode.code[dna[i]]) & kmerMask_;
      if ((hash1(value) & kIndexSamplingMask) == 0) {
        seeds.push_back({value, static_cast<int32_t>(i - k_ + 1)});
        ++indexedPositions_;
      }
    }
  }
  if (verbose) {
    std::printf("\n---------------time first step  %.2f msec  --------------\n", nowMs() - start);
    std::printf("------- Phase 1  done  %lu hits  (%.2f %% ) ---------------\n", static_cast<unsigned long>(seeds.size()),
                L == 0 ? 0.0 : static_cast<double>(seeds.size()) / static_cast<double>(L));
  }
  // stable_sort keeps equal values in increasing position order, so seeds[i] below holds the
  // smallest position of its run.
  std::stable_sort(seeds.begin(), seeds.end(), [](const Seed& a, const Seed& b) { return a.kmer < b.kmer; });
  if (verbose) std::printf("------- Sorting  done---------------");
  uint64_t distinct = 0, unique = 0, kept = 0;
  for (size_t i = 0; i < seeds.size();) {
    size_t j = i + 1;
    while (j < seeds.size() && seeds[j].kmer == seeds[i].kmer) ++j;
    const size_t run = j - i;
    ++distinct;
    if (run == 1) ++unique;
    // A run of 40 equal seeds is kept and a run of 41 is dropped.
    if (run <= static_cast<size_t>(kMaxKmerOccurrences)) {
      if (!table_->insert(seeds[i].kmer, static_cast<uint32_t>(seeds[i].position))) {
        std::fprintf(stderr, " error hashP:  table full %lu  \n", static_cast<unsigned long>(table_->capacity()));
        // The partly filled table stays in table_.
        return false;
      }
      ++kept;
    }
    i = j;
  }
  if (verbose) {
    const double d = distinct == 0 ? 1.0 : static_cast<double>(distinct);
    std::printf("kmers kept/total   %i / %i    %6.2f %%\n", static_cast<int>(kept), static_cast<int>(distinct), kept / d);
    std::printf("with uniq pos      %i         %6.2f %%\n", static_cast<int>(unique), unique / d);
    std::printf("nb posi indexed kept/ total   %lu / %lu \n", static_cast<unsigned long>(kept),
                static_cast<unsigned long>(indexedPositions_));
    const float lf = table_->load_factor();
    std::printf("hashM1 load factor %.3f  nb keys %lu\n", lf, static_cast<unsigned long>(table_->keyCount()));
  }
  // During the scan this counted sampled positions; from here it holds the number of distinct
  // k-mers inserted.
  indexedPositions_ = kept;
  return true;
}

bool indexRef::save(std::ostream& out) const { return table_ != nullptr && table_->save(out); }

bool indexRef::load(std::istream& in) {
  // The placeholder is replaced by the file's table, or by the one-cell empty table on failure; k
  // is reread either way.
  table_ = std::make_unique<hashCM1>(10);
  const bool ok = table_->load(in);
  setK(static_cast<uint32_t>(globalContext::kmer_size));
  return ok;
}

bool indexRef::load_data(const uint8_t* image, uint64_t size) {
  table_ = std::make_unique<hashCM1>(10);
  // On failure k is not reread.
  if (!table_->load_data(image, size)) return false;
  setK(static_cast<uint32_t>(globalContext::kmer_size));
  return true;
}

}  // namespace read_compression
