// BlockReader: takes one block at a time from a compressed source, checks
// it, decodes its sections, rebuilds the FASTQ records and writes them to
// the job's outputs in block order.
//
// Each decompression worker owns one reader and calls decodeBlock() until it
// returns false; the readers of a job share the source (whose mutex they
// hold for the whole reading of a block, so blocks are taken whole and in
// file order) and the outputs (written strictly in block order under the
// context's block-order lock). The block writer uses a reader of its own to
// decode each finished block again; the split job deals whole blocks out to
// several files with splitN().
//
// Checks, in order: the magic ("Wrong file format..." and the job aborts),
// the header's lengths and counts, the whole block present (a file cut
// inside a block fails), the block checksum over header and sections (a
// mismatch fails the block), the reference identity (a different reference
// ends the process with status 1, since nothing could be decoded right), the
// encryption flags (refused, status 1), then decoding with every count
// checked against the header, and the content hash of what was decoded. A
// failed block is counted in the context's failedChecksumBlocks; outside the
// integrity check it aborts the job before anything of it is written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <zstd.h>

#include "read_compression/src/HeaderCompression.h"
#include "read_compression/src/QualCompression.h"
#include "read_compression/src/SequenceStream.h"
#include "read_compression/src/common_types.h"
#include "read_compression/src/globalContext.h"
#include "read_compression/src/ozx_format.h"

namespace read_compression {

// Made-up read names count on from this many per block.
constexpr uint64_t kMadeUpNamesPerBlock = 50000;

class BlockReader {
 public:
  BlockReader(globalContext* ctx, int worker);
  ~BlockReader();
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  enum ReadResult : int { kBlockRead = 0, kEndOfData = 1, kBadBlock = 2 };
  // Reads the next block (header and sections) under the source's lock and
  // checks it. kBadBlock has printed why (and counted the block).
  [[nodiscard]] ReadResult readBuffersFromFile();
  // Takes a header (already decoded) for the sections held in sectionBuffer().
  void setHeader(const BlockHeader& h);
  // Decodes all sections of the current block; false when anything does not
  // fit the header.
  [[nodiscard]] bool unpackEverything();
  // Content hash of the decoded block (names, bases, both quality streams).
  [[nodiscard]] uint64_t decodedContentHash() const;
  // Appends read `n` of the block as a FASTQ record.
  [[nodiscard]] bool interleaveRead(int n, buffer_t& out);
  // One block end to end; false when there is no block left, the job was
  // aborted or this block failed.
  [[nodiscard]] bool decodeBlock();
  void clearBuffers();
  // Deals the source's blocks out to n files named "<i>_<base>" (base given
  // with its folder); false on a failure (message printed).
  [[nodiscard]] bool splitN(int n, const std::string& baseName);

  // The buffer that receives a section of the current block.
  [[nodiscard]] buffer_t& sectionBuffer(OzxSection s);

  // ---- decoded content ----
  HeaderCompression names;
  QualCompression quals;
  NFlagStream nflags;
  buffer_t bases{10240};
  std::vector<uint32_t> readLengths;
  BlockHeader header;
  uint64_t ordinal = 0;
  // The source's reading of the header bytes, as stored.
  uint8_t headerBytes[kBlockHeaderLength] = {};

 private:
  [[nodiscard]] ReadResult bad(const char* why);
  // Fails the job: the block differs from its side-file line in `what`.
  [[nodiscard]] ReadResult indexMismatch(const char* what);
  [[nodiscard]] bool readExact(dataSource& src, void* dst, uint64_t n);
  // The input's last line had no line break: nor has the output's.
  void dropUnterminatedLineBreaks();
  [[nodiscard]] bool waitTurn();
  void passTurn();
  [[nodiscard]] bool writeOutputs();
  [[nodiscard]] bool openOutputs();

  globalContext* ctx_;
  int worker_;
  buffer_t sequenceSection_{1024};
  buffer_t sequenceStream_{10240};
  buffer_t readLengthSection_{1024};
  buffer_t readLengthList_{1024};
  buffer_t nflagSection_{1024};
  buffer_t reservedA_{1024};
  buffer_t fileNames_{1024};
  buffer_t reservedB_{1024};
  buffer_t scratch_{1024};
  buffer_t out1_{10240};
  buffer_t out2_{10240};
  buffer_t gz1_{10240};
  buffer_t gz2_{10240};
  ZSTD_DCtx* dctx_;
  // Cursors of interleaveRead.
  uint64_t nameCursor_ = 0;
  uint64_t baseCursor_ = 0;
  uint64_t qualCursor_ = 0;
  uint64_t qualNCursor_ = 0;
  uint64_t madeUpCounter_ = 0;
};

}  // namespace read_compression
