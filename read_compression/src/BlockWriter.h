// BlockWriter: turns the reads one compression worker prepared into finished
// blocks of the compressed file and writes them to the job's compressed sink
// in block order.
//
// The worker fills the raw streams read by read (names into `names.names`,
// qualities into `quals.quals` / `quals.qualsN`, bases into `rawBases`, one
// N flag per read into `nflags.flags`, the counts) and places each read's
// sequence record into slot() before addRecord(). Every eight records the
// group is laid into the sequence stream; when the block holds
// `blockCapacity` reads, flushBuffer() compresses every stream, optionally
// decodes the block again (verification: a stream that does not decode to
// its input is stored in its plain safe form), builds the header, waits
// until the context's next block to write is this block's id, and writes
// the header and sections under the sink's mutex. finish() packs what is
// left.
//
// Failures (a codec or sink failure, or the job aborted while the block
// waited for its turn) make the calls return false; the writer then marks
// the job aborted so that no other worker waits for a block that will never
// come. One writer per worker thread; the context, the sink and the block
// order are shared and locked inside.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <xxhash.h>
#include <zstd.h>

#include "read_compression/src/HeaderCompression.h"
#include "read_compression/src/QualCompression.h"
#include "read_compression/src/SequenceStream.h"
#include "read_compression/src/common_types.h"
#include "read_compression/src/compactDNA.h"
#include "read_compression/src/globalContext.h"
#include "read_compression/src/ozx_format.h"

namespace read_compression {

class BlockReader;

// Reads per block; a paired job doubles it so that a block holds whole pairs.
constexpr int32_t kBlockCapacity = 50000;
// The sequence stream of a full block of short reads fits without growing.
constexpr uint64_t kSequenceStreamCapacity = uint64_t{1} << 20;
// Zstd levels of the read-length section and of raw bases in safe mode.
constexpr int kReadLengthZstdLevel = 5;
constexpr int kSafeSequenceZstdLevel = 7;
// Name of an input whose base name is empty, recorded in the first block.
constexpr const char* kUndefinedInputName = "undefined_name";

class BlockWriter {
 public:
  explicit BlockWriter(globalContext* ctx);
  // Packs and writes pending reads (as finish() does) unless the writer
  // failed; then frees everything.
  ~BlockWriter();
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  // The record slot the worker fills next.
  [[nodiscard]] compactDNA& slot() { return *slots_[groupCount]; }
  // Takes the filled slot; packs the group when eight are full.
  [[nodiscard]] bool addRecord();
  [[nodiscard]] bool flush8();
  [[nodiscard]] bool flushBuffer();
  // Packs a partial group and writes a partial block.
  [[nodiscard]] bool finish();
  // The trailer of a job: header and file-information record.
  [[nodiscard]] bool computeMetadataBlock(buffer_t& dst, const mirelFileInfo_t& info);

  // ---- raw streams, filled by the worker ----
  buffer_t rawBases{1024};
  HeaderCompression names;
  QualCompression quals;
  NFlagStream nflags;
  uint32_t baseCount = 0;
  uint32_t plusLineBytes = 0;
  // FASTQ bytes the block's records were read from.
  uint64_t textBytes = 0;
  // The block holds the last record of the first (second) input and that
  // record's last line had no line break.
  bool firstInputUnterminated = false;
  bool secondInputUnterminated = false;

  // ---- block state ----
  uint64_t blockId = 0;
  int32_t blockCapacity = kBlockCapacity;
  bool paired = false;
  int32_t groupCount = 0;
  int32_t readsInBlock = 0;
  uint64_t packedCount = 0;
  uint64_t packedBytes = 0;
  // Blocks this writer has written (a single worker numbers its blocks so).
  uint64_t blocksWritten = 0;
  int32_t reserveSize = 0;
  commonStats* statistics = nullptr;
  // Header of the last block built (tests look at it).
  BlockHeader header;

 private:
  [[nodiscard]] bool fail();
  [[nodiscard]] bool verify();
  void computeHeader(bool withChecksum);
  // The block's sections, indexed by OzxSection.
  [[nodiscard]] std::array<const buffer_t*, kSectionCount> sections() const;
  [[nodiscard]] bool writeBlock();
  void resetBlock();

  globalContext* ctx_;
  std::vector<std::unique_ptr<compactDNA>> slots_;
  buffer_t sequenceStream_{kSequenceStreamCapacity};
  buffer_t headerBytes_{kBlockHeaderLength};
  buffer_t readLengthList_{1024};
  buffer_t readLengthSection_{1024};
  buffer_t sequenceSection_{1024};
  buffer_t reservedA_{1024};
  buffer_t fileNames_{1024};
  buffer_t reservedB_{1024};
  std::vector<uint32_t> readLengths_;
  bool sameLength_ = true;
  int32_t lastLength_ = -1;
  bool sequenceSafemode_ = false;
  int32_t previousPosition_ = 0;
  uint64_t contentHash_ = 0;
  uint64_t rawHashes_[4] = {};
  uint32_t rawQual1Bytes_ = 0;
  uint32_t rawQual2Bytes_ = 0;
  bool failed_ = false;
  ZSTD_CCtx* cctx_;
  std::unique_ptr<BlockReader> verifier_;
};

}  // namespace read_compression
