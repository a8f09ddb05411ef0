// indexRef: the k-mer index of the reference (k = 22 by default). Only
// k-mers whose sampling hash has its three low bits zero are indexed, each
// with its smallest reference position, and k-mers seen more than 40 times
// among the sampled positions are left out; position 0 is never indexed.
//
// The index is built from an unpacked refBin (processRefBin) and saved, or
// attached to a saved index image in memory (load_data), which the owner
// keeps mapped while the index lives. openIndexImage maps an index file and
// checks it; a file that cannot be opened or is not a valid index gives
// "Cannot open mirel index\n".
//
// After building or attaching, the index is read-only: any number of
// workers may look k-mers up and place reads (compactDNA.h) at once.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "read_compression/src/hashCM1.h"
#include "read_compression/src/mirel_status.h"

namespace read_compression {

class refBin;

// Sampling mask of the dictionary build; reads are looked up with 31 first
// and 7 on the second attempt.
constexpr uint32_t kIndexSamplingMask = 7;
constexpr uint32_t kFirstAttemptSamplingMask = 31;
// K-mers seen more often than this are not indexed.
constexpr int kMaxKmerOccurrences = 40;
// Default table request of the dictionary job (2.5 GiB of cells).
constexpr uint64_t kDefaultDictMaxSize = 440000000;

// A read-only mapping of a whole file; unmapped on destruction.
class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  [[nodiscard]] const uint8_t* data() const { return data_; }
  [[nodiscard]] uint64_t size() const { return size_; }
  // Maps `path`; on failure the status carries the job's message.
  [[nodiscard]] mirel_return_status_t open(const std::string& path);

 private:
  uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

class indexRef {
 public:
  explicit indexRef(const refBin* reference);
  indexRef(const indexRef&) = delete;
  indexRef& operator=(const indexRef&) = delete;

  // Builds the table from the unpacked reference. False when the table is
  // full (" error hashP:  table full %lu  \n" was printed).
  [[nodiscard]] bool processRefBin(uint64_t requestedCapacity, bool verbose);
  [[nodiscard]] bool save(std::ostream& out) const;
  [[nodiscard]] bool load(std::istream& in);
  [[nodiscard]] bool load_data(const uint8_t* image, uint64_t size);
  [[nodiscard]] bool getKmerInfoM1(uint64_t kmer, uint32_t* position) const {
    return table_ != nullptr && table_->get(kmer, position);
  }

  [[nodiscard]] uint32_t k() const { return k_; }
  [[nodiscard]] uint64_t kmerMask() const { return kmerMask_; }
  [[nodiscard]] uint64_t indexedPositions() const { return indexedPositions_; }
  [[nodiscard]] const hashCM1* table() const { return table_.get(); }
  [[nodiscard]] const refBin* reference() const { return reference_; }

 private:
  void setK(uint32_t k);

  uint32_t k_;
  uint64_t indexedPositions_ = 0;
  std::unique_ptr<hashCM1> table_;
  uint64_t kmerMask_ = 0;
  const refBin* reference_;
};

// Maps the index file at `path` and attaches it to `index`; the mapping
// must outlive the index.
[[nodiscard]] mirel_return_status_t openIndexImage(const std::string& path, MappedFile& image, indexRef& index);

}  // namespace read_compression
