/*
 * Decodes the blocks of a compressed read file back into FASTQ text, one block per call, with
 * several readers sharing one globalContext. Under the source mutex a reader takes the two-byte
 * magic, the fixed header and every section in storage order, then claims the next ordinal from
 * blockCounter; the first block's flags set pairing, gzip and plus-line choices for the whole job.
 * Outside that lock it checks the checksum, the range index, block order and the reference,
 * unpacks the sections, compares the content hash, builds FASTQ records and writes them in ordinal
 * order through waitTurn and passTurn. splitN instead copies raw blocks round-robin into several
 * files.
 */
#include "read_compression/src/BlockReader.h"

#include <sys/time.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "read_compression/src/far.h"
#include "read_compression/src/fname.h"

namespace read_compression {
namespace {

// Texts written to standard error when a block is refused; those also given to failJob become the
// job's error message.
constexpr const char* kWrongFormat = "Wrong file format, this does not appear to be an ozx file.\n";
constexpr const char* kReferenceDiffers =
    "The reference file used to decompress is different than the one used to compress\n";
constexpr const char* kReferenceValues = "reference used for compression was : %llu     the one used now is %lx \n";
constexpr const char* kEncrypted =
    "file is encrypted but this exec has no crypto capability, recompile with crypto included\n";
constexpr const char* kChecksumWarning =
    "\nWarning! The content of the file has been changed since compression.\n"
    "This may be due to disk error, or someone deliberately modifying the file.\n";
// The first number is the expected id (place in the range plus the range's first id), the second
// the id found in the header.
constexpr const char* kOutOfOrder = "Block %llu of the file carries the number %llu: blocks missing, repeated or out of order\n";
constexpr const char* kSplitWriteError = "write error: no space left on device\n";
constexpr const char* kVersionTooOld = "Block of format version %u: this library reads versions from %u on\n";
constexpr const char* kVersionsMixed = "Blocks of format versions %u and %u in one file\n";
constexpr const char* kPairingMixed = "Blocks of paired and of single reads in one file\n";
// The %s names the field that differed: offset, number, stored length, output length or output
// hash.
constexpr const char* kIndexMismatch = "Block %llu of the range does not match its line in the index (%s)\n";
// Room kept for the fixed characters of one FASTQ record.
constexpr uint64_t kRecordOverhead = 100;

// Wall-clock milliseconds, used only to time the content-hash check into
// statistics.contentCheckMs.
uint64_t nowMillis() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

// XXH64 with seed 0 over the first length bytes; it hashes both the decoded streams and the
// written output text.
uint64_t hashOf(const buffer_t& b, uint64_t length) { return XXH64(b.buffer, length, 0); }

}  // namespace

// Each reader owns one zstd decompression context, reused for every unCompressZ of every block it
// decodes and freed by the destructor.
BlockReader::BlockReader(globalContext* ctx, int worker)
    : names(ctx), quals(ctx), ctx_(ctx), worker_(worker), dctx_(ZSTD_createDCtx()) {}

BlockReader::~BlockReader() { ZSTD_freeDCtx(dctx_); }

// Compressed names and qualities land directly in the name and quality decoders' own buffers, so
// their unpack calls read them in place. kSectionCount maps to reservedB_.
buffer_t& BlockReader::sectionBuffer(OzxSection s) {
  switch (s) {
    case kSectionSequence: return sequenceSection_;
    case kSectionNames: return names.packed;
    case kSectionQual2: return quals.qualStreamN;
    case kSectionQual1: return quals.qualStream;
    case kSectionReadLengths: return readLengthSection_;
    case kSectionNFlags: return nflagSection_;
    case kSectionReservedA: return reservedA_;
    case kSectionFileNames: return fileNames_;
    case kSectionReservedB: return reservedB_;
    case kSectionCount: break;
  }
  return reservedB_;
}

// Resets every per-block buffer, list and cursor so a reused reader starts the next block empty;
// madeUpCounter_ restarts so made-up names begin again at the block's own base.
void BlockReader::clearBuffers() {
  for (int s = 0; s < kSectionCount; ++s) sectionBuffer(static_cast<OzxSection>(s)).reset();
  sequenceStream_.reset();
  readLengthList_.reset();
  bases.reset();
  names.names.reset();
  quals.quals.reset();
  quals.qualsN.reset();
  nflags.flags.reset();
  readLengths.clear();
  out1_.reset();
  out2_.reset();
  nameCursor_ = baseCursor_ = qualCursor_ = qualNCursor_ = 0;
  madeUpCounter_ = 0;
}

// Hands the header's decoding parameters to the name and quality decoders; computeQ3LUT runs last,
// after qualType and levels are in place.
void BlockReader::setHeader(const BlockHeader& h) {
  header = h;
  names.tokenized = h.has(kFlagNamesTokenized) ? 1 : 0;
  names.safemode = h.has(kFlagNamesSafeMode) ? 1 : 0;
  names.version = h.version;
  names.maxNamesBytes = h.rawNameBytes;
  quals.safemode = h.has(kFlagQualsSafeMode) ? 1 : 0;
  quals.qualType = h.qualType;
  std::memcpy(quals.levels, h.qualLevels.data(), sizeof quals.levels);
  quals.version = h.version;
  quals.expectedQualsLength = h.rawQual1Bytes;
  quals.expectedQualsNLength = h.rawQual2Bytes;
  quals.computeQ3LUT();
}

// A zero-length request succeeds without touching the source, so empty sections need no read; any
// short read fails.
bool BlockReader::readExact(dataSource& src, void* dst, uint64_t n) {
  if (n == 0) return true;
  return src.read(dst, n) == static_cast<int64_t>(n);
}

// Prints the reason and counts the block in failedChecksumBlocks but does not fail the job, so the
// caller decides whether to step over the block.
BlockReader::ReadResult BlockReader::bad(const char* why) {
  std::fprintf(stderr, "%s", why);
  ++ctx_->failedChecksumBlocks;
  return kBadBlock;
}

// A mismatch with the range's side file always fails the job; the message carries the block's
// ordinal.
BlockReader::ReadResult BlockReader::indexMismatch(const char* what) {
  char message[200];
  std::snprintf(message, sizeof message, kIndexMismatch, static_cast<unsigned long long>(ordinal), what);
  std::fprintf(stderr, "%s", message);
  ctx_->failJob(message);
  return kBadBlock;
}

// All reading happens under the source mutex, so one block's bytes never interleave with another
// reader's and ordinals follow file order. Returns kEndOfData at a clean end, kBadBlock on any
// refusal.
BlockReader::ReadResult BlockReader::readBuffersFromFile() {
  dataSource& src = *ctx_->mirelSource;
  bool pairingDiffers = false;
  {
    infra::MutexLock lock(src.mutex);
    // A range ends with the last block of its span.
    if (src.readLimit != 0 && src.eof()) return kEndOfData;
    uint8_t magic[2];
    const int64_t got = src.read(magic, sizeof magic);
    // Nothing left at a block boundary is a normal end of file.
    if (got <= 0) return kEndOfData;
    if (got != 2 || loadU16(magic) != kOzxMagic) {
      // A range starts where its side file says a block starts.
      if (got == 2 && ctx_->useIndex) {
        ordinal = ctx_->blockCounter.load();
        return indexMismatch("offset");
      }
      if (got == 2) {
        std::fprintf(stderr, "%s", kWrongFormat);
        ctx_->failJob(kWrongFormat);
        return kBadBlock;
      }
      // A single byte means the file stops inside a block.
      ctx_->failJob("Compressed file is truncated inside a block\n");
      return bad("Compressed file is truncated inside a block\n");
    }
    std::memcpy(headerBytes, magic, sizeof magic);
    std::string error;
    if (!readExact(src, headerBytes + 2, kBlockHeaderLength - 2) ||
        !decodeBlockHeader(headerBytes, kBlockHeaderLength, &header, &error)) {
      const std::string message = "Damaged block header: " + (error.empty() ? std::string("truncated") : error) + "\n";
      ctx_->failJob(message);
      return bad(message.c_str());
    }
    // The first accepted block fixes fileVersion; for example, if it is version 5, a later block
    // of version 6 fails with the mixed-versions message.
    if (header.version < kOldestFormatVersion || (ctx_->fileVersion != 0 && header.version != ctx_->fileVersion)) {
      char message[128];
      if (header.version < kOldestFormatVersion) {
        std::snprintf(message, sizeof message, kVersionTooOld, header.version, kOldestFormatVersion);
      } else {
        std::snprintf(message, sizeof message, kVersionsMixed, ctx_->fileVersion, header.version);
      }
      std::fprintf(stderr, "%s", message);
      ctx_->failJob(message);
      return kBadBlock;
    }
    if (ctx_->fileVersion == 0) ctx_->fileVersion = header.version;
    // Sections are read in the order they are stored, each of exactly the header's length, and
    // keep their compressed bytes until unpacked.
    for (OzxSection s : kSectionStorageOrder) {
      buffer_t& b = sectionBuffer(s);
      b.reset();
      const uint32_t len = header.sectionLength[s];
      if (!b.request_raw_data_space(len) || !readExact(src, b.buffer, len)) {
        ctx_->failJob("Compressed file is truncated inside a block\n");
        return bad("Compressed file is truncated inside a block\n");
      }
      b.len_filled = len;
    }
    // fetch_add returns the previous count while the source lock is still held, so the block read
    // nth gets ordinal n-1.
    ordinal = ctx_->blockCounter.fetch_add(1);
    // The first block's flags decide the outputs; they are set before any
    // other reader can take a block.
    infra::MutexLock order(ctx_->blockOrderMutex);
    // A block whose records pair differently from the first block's would
    // be dealt to the wrong outputs.
    pairingDiffers = ctx_->headerSeen && header.readCount > 0 && header.has(kFlagPaired) != ctx_->filePaired;
    if (!ctx_->headerSeen) {
      const bool paired = header.has(kFlagPaired);
      ctx_->filePaired = paired;
      // Paired blocks go to two outputs unless the caller asked for interleaved output; gzip and
      // the plus-line name follow the file unless the caller set them.
      ctx_->pairedOutput = paired && !ctx_->interleavedOutput;
      if (!ctx_->gzipOutputSet) ctx_->gzipOutput = header.has(kFlagInputGzipped);
      if (!ctx_->plusLineNameSet) ctx_->plusLineName = header.has(kFlagPlusLineRepeatsName);
      ctx_->headerSeen = true;
      // Wakes readers waiting for the first header.
      ctx_->blockOrderCond.NotifyAll();
    }
  }
  if (pairingDiffers) {
    std::fprintf(stderr, "%s", kPairingMixed);
    ctx_->failJob(kPairingMixed);
    return kBadBlock;
  }
  // The block checksum covers the header and every section but the read
  // lengths, which the content hash covers once decoded.
  std::array<const buffer_t*, kSectionCount> sections{};
  for (int s = 0; s < kSectionCount; ++s) sections[s] = &sectionBuffer(static_cast<OzxSection>(s));
  // A checksum mismatch only counts the block, so an integrity check can go on; decodeBlock fails
  // ordinary jobs.
  if (blockChecksum(headerBytes, kBlockHeaderLength, sections) != header.checksum) {
    std::fprintf(stderr, "%s", kChecksumWarning);
    return bad("Block checksum does not match its content\n");
  }
  // A range trusts the side file's offsets: the block read at each place
  // must be the one the side file lists there.
  if (ctx_->useIndex) {
    const char* differs = nullptr;
    if (ordinal >= ctx_->rangeBlocks.size() || header.blockId != ctx_->rangeBlocks[ordinal].blockId) {
      differs = "number";
    } else if (header.storedLength() != ctx_->rangeBlocks[ordinal].storedLength) {
      differs = "stored length";
    }
    if (differs != nullptr) return indexMismatch(differs);
  }
  // Blocks are written in the order of their numbers, so a block whose
  // number is not its place was dropped, repeated or moved: its reads would
  // come out in the wrong place.
  const uint64_t expectedId = ordinal + ctx_->rangeFirstBlockId;
  // Empty blocks are exempt. Example: a range whose first id is 40 expects the fourth block read
  // (ordinal 3) to carry id 43.
  if (header.readCount > 0 && header.blockId != expectedId) {
    char message[160];
    std::snprintf(message, sizeof message, kOutOfOrder, static_cast<unsigned long long>(expectedId),
                  static_cast<unsigned long long>(header.blockId));
    std::fprintf(stderr, "%s", message);
    ctx_->failJob(message);
    return kBadBlock;
  }
  // Checked only when a reference is loaded and the job does not run in original-name mode.
  if (!ctx_->originalNameMode && ctx_->reference != nullptr && header.refIdentity != ctx_->refIdentity) {
    std::fprintf(stderr, "%s", kReferenceDiffers);
    std::fprintf(stderr, kReferenceValues, static_cast<unsigned long long>(header.refIdentity),
                 static_cast<unsigned long>(ctx_->refIdentity));
    ctx_->failJob(kReferenceDiffers);
    return kBadBlock;
  }
  if (header.has(kFlagEncrypted1) || header.has(kFlagEncrypted2)) {
    std::fprintf(stderr, "%s", kEncrypted);
    ctx_->failJob(kEncrypted);
    return kBadBlock;
  }
  // The decoders receive the header only after every check passed.
  setHeader(header);
  return kBlockRead;
}

// Decodes every section of the block into plain streams and cross-checks each against the header's
// counts; any mismatch returns false. Example: three reads of lengths 100, 150 and 100 with only
// the second flagged for N give total 350 (baseCount), withN 150 (rawQual2Bytes) and 200
// (rawQual1Bytes).
bool BlockReader::unpackEverything() {
  const uint32_t reads = static_cast<uint32_t>(header.readCount);
  if (reads == 0) return true;
  if (!nflags.unpack(nflagSection_, reads)) return false;
  // Read lengths first: the sequence decoder cuts reads by them.
  readLengths.clear();
  if (header.has(kFlagSameLength)) {
    // A block of same-length reads stores one length; a negative one is refused.
    if (header.readLength < 0) return false;
    readLengths.assign(reads, static_cast<uint32_t>(header.readLength));
  } else {
    readLengthList_.reset();
    if (!readLengthSection_.unCompressZ(readLengthList_, dctx_) ||
        !decodeReadLengths(readLengthList_, reads, header.baseCount, readLengths))
      return false;
  }
  uint64_t total = 0, withN = 0;
  for (uint32_t r = 0; r < reads; ++r) {
    total += readLengths[r];
    if (nflags.flags.buffer[r] != 0) withN += readLengths[r];
  }
  if (total != header.baseCount || withN != header.rawQual2Bytes || total - withN != header.rawQual1Bytes) return false;

  bases.reset();
  // Safe mode stores the bases directly compressed; otherwise they are rebuilt against the
  // reference, so that path fails without one.
  if (header.has(kFlagSequenceSafeMode)) {
    if (!sequenceSection_.unCompressZ(bases, dctx_, header.baseCount)) return false;
  } else {
    if (ctx_->reference == nullptr) return false;
    sequenceStream_.reset();
    if (!sequenceSection_.unCompressZ(sequenceStream_, dctx_) ||
        !decodeSequenceStream(sequenceStream_, readLengths, *ctx_->reference, bases, scratch_))
      return false;
  }
  if (bases.len_filled != header.baseCount) return false;

  names.names.reset();
  if (!header.has(kFlagNamesDropped)) {
    if (!names.unpack() || names.names.len_filled != header.rawNameBytes) return false;
    // Names are NUL-terminated: exactly one terminator per read, and a final NUL, keep
    // interleaveRead's strlen inside the buffer.
    uint64_t ends = 0;
    for (uint64_t i = 0; i < names.names.len_filled; ++i) ends += names.names.buffer[i] == 0;
    if (ends != reads || (header.rawNameBytes > 0 && names.names.buffer[header.rawNameBytes - 1] != 0)) return false;
  }
  quals.quals.reset();
  quals.qualsN.reset();
  if (!quals.unpack() || quals.quals.len_filled < header.rawQual1Bytes ||
      quals.qualsN.len_filled < header.rawQual2Bytes)
    return false;
  // Quality decoders may yield more bytes; cutting to the header's lengths keeps the content hash
  // and cursors on the recorded data.
  quals.quals.len_filled = header.rawQual1Bytes;
  quals.qualsN.len_filled = header.rawQual2Bytes;
  return true;
}

// Combines the hashes of decoded names, bases and both quality streams; decodeBlock compares it
// with the header's contentHash.
uint64_t BlockReader::decodedContentHash() const {
  return contentHash(hashOf(names.names, names.names.len_filled), hashOf(bases, bases.len_filled),
                     hashOf(quals.quals, quals.quals.len_filled), hashOf(quals.qualsN, quals.qualsN.len_filled));
}

// Appends read n as one FASTQ record. Cursors walk names, bases and one of two quality streams
// chosen by the read's N flag, so reads must come in order 0 to readCount-1 after clearBuffers.
// The reserved space covers the fixed characters, the name twice and bases plus qualities.
bool BlockReader::interleaveRead(int n, buffer_t& out) {
  const uint64_t len = readLengths[static_cast<size_t>(n)];
  const bool withN = nflags.flags.buffer[n] != 0;
  const char* name = "";
  uint64_t nameLen = 0;
  char madeUp[32];
  if (header.has(kFlagNamesDropped)) {
    // Unique across blocks: a paired block holds twice as many reads, so
    // its range is twice as wide.
    const uint64_t width = header.has(kFlagPaired) ? 2 * kMadeUpNamesPerBlock : kMadeUpNamesPerBlock;
    // Example: unpaired block with ordinal 2 and counter 0 gives "read " followed by 2 times
    // kMadeUpNamesPerBlock.
    nameLen = static_cast<uint64_t>(
        std::snprintf(madeUp, sizeof madeUp, "read %" PRIu64, ordinal * width + madeUpCounter_++));
    name = madeUp;
  } else {
    name = reinterpret_cast<const char*>(names.names.buffer + nameCursor_);
    nameLen = std::strlen(name);
    nameCursor_ += nameLen + 1;
  }
  if (!out.request_raw_data_space(kRecordOverhead + 2 * nameLen + 2 * len)) return false;
  auto put = [&](const void* p, uint64_t k) {
    std::memcpy(out.buffer + out.len_filled, p, k);
    out.len_filled += k;
  };
  put("@", 1);
  put(name, nameLen);
  put("\n", 1);
  put(bases.buffer + baseCursor_, len);
  baseCursor_ += len;
  put("\n+", 2);
  // plusLineName is fixed by the first block for the whole job.
  if (ctx_->plusLineName) put(name, nameLen);
  put("\n", 1);
  if (withN) {
    put(quals.qualsN.buffer + qualNCursor_, len);
    qualNCursor_ += len;
  } else {
    put(quals.quals.buffer + qualCursor_, len);
    qualCursor_ += len;
  }
  put("\n", 1);
  return true;
}

// Removes the final newline of an output whose input did not end with one, so the output matches
// the original bytes.
void BlockReader::dropUnterminatedLineBreaks() {
  // Records of a pair written to one output are no longer either input.
  if (header.has(kFlagPaired) && !ctx_->pairedOutput) return;
  // Removes at most one trailing newline, and only when one is there.
  auto drop = [](buffer_t& out) {
    if (out.len_filled > 0 && out.buffer[out.len_filled - 1] == '\n') --out.len_filled;
  };
  if (header.has(kFlagFirstInputUnterminated)) drop(out1_);
  if (header.has(kFlagSecondInputUnterminated) && ctx_->pairedOutput) drop(out2_);
}

// Blocks until every earlier ordinal has been written or the job aborted; returns false on abort,
// and the caller then returns without passing the turn.
bool BlockReader::waitTurn() {
  infra::MutexLock lock(ctx_->blockOrderMutex);
  ctx_->blockOrderCond.Wait(ctx_->blockOrderMutex, [&]() REQUIRES(ctx_->blockOrderMutex) {
    return ctx_->nextBlockToWrite == ordinal || ctx_->isAborted();
  });
  return ctx_->nextBlockToWrite == ordinal && !ctx_->isAborted();
}

// Each successful waitTurn is followed by passTurn on the success path, otherwise later blocks
// would wait until an abort.
void BlockReader::passTurn() {
  infra::MutexLock lock(ctx_->blockOrderMutex);
  ++ctx_->nextBlockToWrite;
  ctx_->blockOrderCond.NotifyAll();
}

// The first reader in write order opens the outputs, using the original file names stored in the
// block; standard output, caller buffers and index writing open nothing here. outputsOpen is set
// first, so a failed open is not retried.
bool BlockReader::openOutputs() {
  if (ctx_->outputsOpen) return true;
  ctx_->outputsOpen = true;
  if (ctx_->stdoutOutput || ctx_->bufferOutput || ctx_->writeIndex) return true;
  if (header.readCount > 0 && header.has(kFlagFileNames)) {
    const char* first = reinterpret_cast<const char*>(fileNames_.buffer);
    const uint64_t n = fileNames_.len_filled;
    const uint64_t firstLen = n == 0 ? 0 : strnlen(first, n);
    ctx_->originalName1.assign(first == nullptr ? "" : first, firstLen);
    ctx_->originalName2.clear();
    // The second name follows the first's NUL when bytes remain; example: "a.fq", NUL, "b.fq" (n
    // 9) gives firstLen 4, and 5 < 9 yields "b.fq".
    if (firstLen + 1 < n) ctx_->originalName2.assign(first + firstLen + 1, strnlen(first + firstLen + 1, n - firstLen - 1));
    fnameManager namer(ctx_);
    if (!namer.generateOutDeCompressedOrignalNamesFQ(ctx_->originalName1, ctx_->originalName2, ctx_->decompOutName1,
                                                      ctx_->decompOutName2)) {
      // If no names can be derived, openDecompFiles_jit receives empty names.
      ctx_->decompOutName1.clear();
      ctx_->decompOutName2.clear();
    }
  } else {
    ctx_->originalName1.clear();
    ctx_->originalName2.clear();
    ctx_->decompOutName1.clear();
    ctx_->decompOutName2.clear();
  }
  mirel_return_status_t opened = ctx_->openDecompFiles_jit();
  if (!opened.ok()) {
    std::fprintf(stderr, "%s", opened.message.c_str());
    ctx_->failJob(opened.message);
    return false;
  }
  return true;
}

// Writes the block's text to its sinks, gzip-compressing each block on its own when gzip output is
// on; the range index check runs before any byte goes out.
bool BlockReader::writeOutputs() {
  const buffer_t* text1 = &out1_;
  const buffer_t* text2 = &out2_;
  if (ctx_->gzipOutput) {
    gz1_.reset();
    gz2_.reset();
    if (!out1_.compressGZIP(gz1_, ctx_->gzipLevel)) return false;
    if (ctx_->pairedOutput && !out2_.compressGZIP(gz2_, ctx_->gzipLevel)) return false;
    text1 = &gz1_;
    text2 = &gz2_;
  }
  auto emit = [&](dataSink* sink, const buffer_t& text) {
    if (sink == nullptr) return false;
    infra::MutexLock lock(sink->mutex);
    if (!sink->write(text.buffer, text.len_filled) || !sink->flush()) {
      ctx_->failJob(sink->errorMessage().empty() ? std::string("Error writing decompressed output\n")
                                                  : sink->errorMessage());
      return false;
    }
    return true;
  };
  // Index lines are written only for a single output, with the hash taken over the bytes actually
  // written, compressed or not.
  const bool indexed = !ctx_->pairedOutput && ctx_->writeIndex && ctx_->indexSink;
  const uint64_t outputHash = indexed || ctx_->useIndex ? hashOf(*text1, text1->len_filled) : 0;
  if (ctx_->useIndex && ordinal < ctx_->rangeBlocks.size()) {
    // Checked before anything of the block goes out.
    const rangeBlock_t& listed = ctx_->rangeBlocks[ordinal];
    const char* differs = nullptr;
    if (text1->len_filled != listed.outputLength) {
      differs = "output length";
    } else if (listed.hashed && outputHash != listed.outputHash) {
      differs = "output hash";
    }
    if (differs != nullptr) {
      (void)indexMismatch(differs);
      return false;
    }
  }
  if (!emit(ctx_->outSink1.get(), *text1)) return false;
  if (ctx_->pairedOutput && !emit(ctx_->outSink2.get(), *text2)) return false;
  if (indexed) {
    const std::string line =
        globalContext::indexLine(header.blockId, header.storedLength(), text1->len_filled, outputHash);
    infra::MutexLock lock(ctx_->indexSink->mutex);
    if (!ctx_->indexSink->write(line.data(), line.size()) || !ctx_->indexSink->flush()) {
      ctx_->failJob(ctx_->indexSink->errorMessage());
      return false;
    }
  }
  return true;
}

// One worker step: returns true to go on, false at the end, on failure or on abort. Quiet jobs
// (test or no output) decode and check but write nothing.
bool BlockReader::decodeBlock() {
  if (ctx_->isAborted()) return false;
  clearBuffers();
  const ReadResult r = readBuffersFromFile();
  if (r == kEndOfData) return false;
  const bool quietJob = ctx_->testMode || ctx_->noOutput;
  if (r == kBadBlock) {
    // The integrity check counts every damaged block it can step over.
    if (quietJob && !ctx_->isAborted()) return true;
    ctx_->failJob(ctx_->jobError().empty() ? std::string("Block checksum does not match its content\n")
                                           : ctx_->jobError());
    return false;
  }
  const uint64_t blockLength = header.storedLength();
  if (header.readCount == 0) {
    // An empty block carrying a file-info section is the trailer; its totals and order digest are
    // kept for a later comparison.
    if (header.sectionLength[kSectionFileNames] == kFileInfoLength) {
      decodeFileInfo(fileNames_.buffer, &ctx_->trailerInfo);
      ctx_->trailerOrderDigest = header.orderDigest;
      ctx_->trailerSeen = true;
    }
    if (!quietJob) {
      // An empty block still takes its turn so outputs open in order, even for a file without
      // reads.
      if (!waitTurn()) return false;
      const bool opened = openOutputs();
      passTurn();
      if (!opened) return false;
    }
  } else {
    bool good = unpackEverything();
    if (good) {
      const uint64_t start = nowMillis();
      good = decodedContentHash() == header.contentHash;
      atomicAdd(ctx_->statistics.contentCheckMs, nowMillis() - start);
    }
    if (!good) {
      std::fprintf(stderr, "Block %" PRIu64 " does not decode to the content it was written from\n", ordinal);
      ++ctx_->failedChecksumBlocks;
      // Quiet jobs count the bad block and keep going unless the job is aborted.
      if (quietJob) return !ctx_->isAborted();
      ctx_->failJob("Block does not decode to the content it was written from\n");
      return false;
    }
    // XOR and addition make the totals independent of the order workers finish in; the order term
    // ties each block's id to its hash.
    atomicAdd(ctx_->fileInfo.records, static_cast<uint64_t>(header.readCount));
    atomicAdd(ctx_->fileInfo.blocks, uint64_t{1});
    atomicAdd(ctx_->fileInfo.bases, static_cast<uint64_t>(header.baseCount));
    atomicXor(ctx_->fileInfo.contentHashXor, header.contentHash);
    atomicXor(ctx_->fileInfo.orderTermXor, blockOrderTerm(header.blockId, header.contentHash));
    if (ordinal == 0) ctx_->fileInfo.version = header.version;
    if (!quietJob) {
      // With two outputs, even reads go to the first and odd reads to the second.
      for (int i = 0; i < header.readCount; ++i) {
        buffer_t& target = (ctx_->pairedOutput && (i & 1) != 0) ? out2_ : out1_;
        if (!interleaveRead(i, target)) {
          ctx_->failJob("Out of memory while decoding a block\n");
          return false;
        }
      }
      dropUnterminatedLineBreaks();
      if (!waitTurn()) return false;
      if (!openOutputs()) return false;
      if (!writeOutputs()) return false;
      passTurn();
    }
  }
  // Progress advances by the stored block length, and only when neither end is a standard stream.
  if (!ctx_->stdoutOutput && !ctx_->stdinInput && !ctx_->quiet && ctx_->showProgress && ctx_->progressBar != nullptr &&
      ctx_->progressBar->enabled)
    ctx_->progressBar->inc(blockLength, worker_);
  return true;
}

// Copies blocks unchanged, round-robin, into n new files named by their index followed by an
// underscore and the base name, in its directory; no block is decoded or checksummed. Example: n 3
// sends blocks 0, 1, 2, 3 to files 0, 1, 2, 0. Refuses when any target already exists.
bool BlockReader::splitN(int n, const std::string& baseName) {
  if (n <= 0) return false;
  std::vector<std::string> files;
  const std::string dir = fnameManager::getPathName(baseName);
  const std::string base = fnameManager::baseFname(baseName);
  for (int i = 0; i < n; ++i) files.push_back(dir + std::to_string(i) + "_" + base);
  for (const std::string& f : files) {
    mirel_return_status_t free = ctx_->checkFileExistence(f);
    if (!free.ok()) {
      std::fprintf(stderr, "%s", free.message.c_str());
      ctx_->failJob(free.message);
      return false;
    }
  }
  std::vector<FILE*> out(static_cast<size_t>(n), nullptr);
  bool ok = true;
  for (int i = 0; i < n && ok; ++i) {
    out[static_cast<size_t>(i)] = std::fopen(files[static_cast<size_t>(i)].c_str(), "wb");
    if (out[static_cast<size_t>(i)] == nullptr) {
      std::fprintf(stderr, "Error opening %s\n", files[static_cast<size_t>(i)].c_str());
      ok = false;
    }
  }
  dataSource& src = *ctx_->mirelSource;
  buffer_t body;
  for (int f = 0; ok; f = (f + 1) % n) {
    clearBuffers();
    infra::MutexLock lock(src.mutex);
    uint8_t magic[2];
    const int64_t got = src.read(magic, sizeof magic);
    if (got <= 0) break;
    if (got != 2 || loadU16(magic) != kOzxMagic) {
      std::fprintf(stderr, "%s", kWrongFormat);
      ctx_->failJob(kWrongFormat);
      ok = false;
      break;
    }
    std::memcpy(headerBytes, magic, sizeof magic);
    std::string error;
    if (!readExact(src, headerBytes + 2, kBlockHeaderLength - 2) ||
        !decodeBlockHeader(headerBytes, kBlockHeaderLength, &header, &error)) {
      std::fprintf(stderr, "Damaged block header: %s\n", error.empty() ? "truncated" : error.c_str());
      ok = false;
      break;
    }
    const uint64_t rest = header.storedLength() - kBlockHeaderLength;
    body.reset();
    if (!body.request_raw_data_space(rest) || !readExact(src, body.buffer, rest)) {
      std::fprintf(stderr, "Compressed file is truncated inside a block\n");
      ok = false;
      break;
    }
    // The source is released before writing, so another reader can take the next block while
    // writes are serialised by splitWriteMutex.
    lock.Unlock();
    infra::MutexLock writeLock(ctx_->splitWriteMutex);
    FILE* dst = out[static_cast<size_t>(f)];
    if (std::fwrite(headerBytes, 1, kBlockHeaderLength, dst) != kBlockHeaderLength ||
        (rest > 0 && std::fwrite(body.buffer, 1, rest, dst) != rest)) {
      std::fprintf(stderr, "%s", kSplitWriteError);
      ok = false;
    }
  }
  // Every opened file is closed, even after a failure; a failed close also fails the split.
  for (FILE* f : out) {
    if (f != nullptr && std::fclose(f) != 0) {
      std::fprintf(stderr, "%s", kSplitWriteError);
      ok = false;
    }
  }
  return ok;
}

}  // namespace read_compression
