/*
 * Carries the reads from addRecord() through flush8(), which lays each group of slots into the
 * sequence stream, to flushBuffer(), which compresses every stream, hashes the raw streams, can
 * decode the block again through a private BlockReader, and adds the block's totals to the
 * context's file information and statistics. The header is built twice: first without a checksum
 * so that verification can decode against it, then with a checksum over the final header bytes and
 * sections. writeBlock() waits on the shared block-order condition for this blockId, writes under
 * the sink's mutex, then advances nextBlockToWrite and wakes every waiter. resetBlock() empties
 * the per-block state, and computeMetadataBlock() builds the job's trailer from the gathered file
 * information.
 */
#include "read_compression/src/BlockWriter.h"

#include <sys/time.h>

#include <cstdio>
#include <cstring>

#include "read_compression/src/BlockReader.h"
#include "read_compression/src/fname.h"

namespace read_compression {
namespace {

constexpr const char* kNamesSafemodeWarning = "Warning switching to safemode header \n";
constexpr const char* kBasesSafemodeWarning = "Warning switching to safemode DNA \n";
constexpr const char* kQualsSafemodeWarning = "Warning switching to safemode Quals \n";

// Wall-clock milliseconds: for example 2 s and 345678 us give 2000 + 345 = 2345. This file uses it
// only to time the sequence compression.
uint64_t nowMillis() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

// XXH64 with seed 0 over the filled bytes only. The same function hashes the raw streams and the
// verifier's decoded ones, so the two sides compare like with like.
uint64_t hashOf(const buffer_t& b) { return XXH64(b.buffer, b.len_filled, 0); }

}  // namespace

BlockWriter::BlockWriter(globalContext* ctx) : names(ctx), quals(ctx), ctx_(ctx), cctx_(ZSTD_createCCtx()) {
  // All kGroupSize slots exist from the start; slot() indexes them by groupCount, which flush8
  // sets back to 0, so the same slots serve every group.
  for (int i = 0; i < kGroupSize; ++i) slots_.push_back(std::make_unique<compactDNA>());
}

BlockWriter::~BlockWriter() {
  // The result is dropped because a destructor cannot report it; a failed writer skips this
  // because the job has already been aborted.
  if (!failed_ && (groupCount > 0 || readsInBlock > 0)) (void)finish();
  ZSTD_freeCCtx(cctx_);
}

// Setting failed_ keeps the destructor from trying to write the same block again.
bool BlockWriter::fail() {
  failed_ = true;
  ctx_->failJob("Error while writing a compressed block\n");
  return false;
}

bool BlockWriter::addRecord() {
  const compactDNA& rec = *slots_[groupCount];
  // Space estimate for the group: size plus two bytes per packed_nb_elem_N plus one. For example,
  // size 40 with 3 gives 47, and flush8 requests the sum before packing.
  reserveSize += rec.size + 2 * rec.packed_nb_elem_N + 1;
  if (++groupCount == kGroupSize) return flush8();
  return true;
}

bool BlockWriter::flush8() {
  // An empty group is a no-op, so finish() can call this unconditionally.
  if (groupCount == 0) return true;
  if (reserveSize > 0 && !sequenceStream_.request_raw_data_space(static_cast<uint64_t>(reserveSize))) return fail();
  compactDNA* group[kGroupSize];
  for (int i = 0; i < groupCount; ++i) {
    compactDNA& rec = *slots_[i];
    group[i] = &rec;
    ++packedCount;
    // sameLength_ stays true only while each length equals the one before it; -1 means no read
    // yet. Lengths 150, 150, 151 clear it at the third read.
    if (lastLength_ != -1 && lastLength_ != rec.len_read) sameLength_ = false;
    lastLength_ = rec.len_read;
    // Lengths are kept for every read, but flushBuffer encodes them only when sameLength_ is
    // false.
    readLengths_.push_back(static_cast<uint32_t>(rec.len_read));
  }
  const uint64_t before = sequenceStream_.len_filled;
  // A null pointer when the writer has no statistics.
  uint64_t* shortDeltas = statistics != nullptr ? &(*statistics)[commonStats::shortDeltas] : nullptr;
  // previousPosition_ carries across the groups of one block; resetBlock sets it back to 0.
  if (!appendSequenceGroup(group, groupCount, sequenceStream_, previousPosition_, shortDeltas)) return fail();
  packedBytes += sequenceStream_.len_filled - before;
  readsInBlock += groupCount;
  groupCount = 0;
  reserveSize = 0;
  // A full block is written at once, so readsInBlock never passes blockCapacity by more than one
  // group.
  if (readsInBlock >= blockCapacity) return flushBuffer();
  return true;
}

bool BlockWriter::finish() {
  // The partial group is packed first so that its reads count in readsInBlock before the block is
  // flushed.
  if (groupCount > 0 && !flush8()) return false;
  if (readsInBlock > 0) return flushBuffer();
  return true;
}

bool BlockWriter::flushBuffer() {
  if (readsInBlock == 0) return true;
  globalContext& c = *ctx_;
  // Read lengths, N flags, quality type.
  readLengthSection_.reset();
  // With equal lengths no section is built; computeHeader records length 0 and writeBlock skips
  // the section.
  if (!sameLength_) {
    readLengthList_.reset();
    if (!encodeReadLengths(readLengths_, readLengthList_) ||
        !readLengthList_.compressZ(readLengthSection_, kReadLengthZstdLevel, cctx_))
      return fail();
    if (statistics != nullptr) {
      (*statistics)[commonStats::lengthListBytes] += readLengthList_.len_filled;
      (*statistics)[commonStats::lengthSectionBytes] += readLengthSection_.len_filled;
    }
  }
  if (!nflags.pack()) return fail();
  // The quality type is detected from both raw quality streams before quals.pack() runs.
  quals.qualType = quals.detectQualType(reinterpret_cast<const char*>(quals.quals.buffer),
                                        static_cast<int>(quals.quals.len_filled),
                                        reinterpret_cast<const char*>(quals.qualsN.buffer),
                                        static_cast<int>(quals.qualsN.len_filled));
  // Raw sizes and hashes are taken before the streams are packed; verify() compares the decoded
  // block against these hashes.
  rawQual1Bytes_ = static_cast<uint32_t>(quals.quals.len_filled);
  rawQual2Bytes_ = static_cast<uint32_t>(quals.qualsN.len_filled);
  rawHashes_[0] = hashOf(names.names);
  rawHashes_[1] = hashOf(rawBases);
  rawHashes_[2] = hashOf(quals.quals);
  rawHashes_[3] = hashOf(quals.qualsN);
  fileNames_.reset();
  // Only the first block of a file input carries file names: two strings, each written with its
  // terminating zero, so an unpaired job stores a single zero byte as the second name.
  if (blockId == 0 && !c.stdinInput) {
    std::string first = fnameManager::baseFname(c.inputPath);
    if (first.empty()) first = kUndefinedInputName;
    const std::string second = c.pairedInput ? fnameManager::baseFname(c.inputPath2) : std::string();
    if (!fileNames_.write(first.c_str(), first.size() + 1) || !fileNames_.write(second.c_str(), second.size() + 1))
      return fail();
  }
  contentHash_ = contentHash(rawHashes_[0], rawHashes_[1], rawHashes_[2], rawHashes_[3]);
  // XOR makes the job checksum independent of the order in which workers finish their blocks.
  atomicXor(c.checksum, contentHash_);

  if (!quals.pack() || !names.pack()) return fail();
  const uint64_t start = nowMillis();
  sequenceSection_.reset();
  if (!sequenceStream_.compressZ(sequenceSection_, c.zstdLevel, cctx_)) return fail();
  atomicAdd(c.statistics.sequenceStreamBytes, sequenceStream_.len_filled);
  atomicAdd(c.statistics.sequenceCompressionMs, nowMillis() - start);
  // The first byte the validBase table rejects replaces the section with the raw bases compressed
  // at kSafeSequenceZstdLevel; sequenceSafemode_ then stops verify() from doing the same work
  // again.
  for (uint64_t i = 0; i < rawBases.len_filled; ++i) {
    if (c.validBase[rawBases.buffer[i]] == 0) {
      sequenceSection_.reset();
      if (!rawBases.compressZ(sequenceSection_, kSafeSequenceZstdLevel, cctx_)) return fail();
      sequenceSafemode_ = true;
      break;
    }
  }
  // The checksum-less header is enough for verify(), because the reader takes the section lengths
  // and counts from it.
  computeHeader(false);
  if (c.verifyBlocks && !verify()) return fail();

  mirelFileInfo_t& info = c.fileInfo;
  atomicAdd(info.blocks, uint64_t{1});
  atomicAdd(info.records, static_cast<uint64_t>(readsInBlock));
  atomicAdd(info.bases, static_cast<uint64_t>(baseCount));
  atomicXor(info.contentHashXor, contentHash_);
  // Besides the content hash, this term also takes the blockId; computeMetadataBlock turns the
  // accumulated XOR into the trailer's orderDigest.
  atomicXor(info.orderTermXor, blockOrderTerm(blockId, contentHash_));
  atomicAdd(info.uncompressedSize, textBytes);
  // The stored length comes from the checksum-less header; adding the checksum later changes no
  // section length.
  atomicAdd(info.compressedSize, header.storedLength());
  atomicAdd(info.plusLineBytes, static_cast<uint64_t>(plusLineBytes));
  atomicAdd(info.sequenceSafeBlocks, static_cast<uint64_t>(sequenceSafemode_ ? 1 : 0));
  atomicAdd(info.qualitySafeBlocks, static_cast<uint64_t>(quals.safemode));
  atomicAdd(info.nameSafeBlocks, static_cast<uint64_t>(names.safemode));
  atomicAdd(info.sequenceSectionBytes, sequenceSection_.len_filled);
  atomicAdd(info.qualitySectionBytes, quals.qualStream.len_filled + quals.qualStreamN.len_filled);
  atomicAdd(info.nameSectionBytes, names.packed.len_filled);
  (void)atomicSetIf(info.qualType, uint8_t{0}, quals.qualType);
  atomicAdd(c.statistics.sequenceSectionBytes, sequenceSection_.len_filled);
  atomicAdd(c.statistics.quality1SectionBytes, quals.qualStream.len_filled);
  atomicAdd(c.statistics.quality2SectionBytes, quals.qualStreamN.len_filled);
  atomicAdd(c.statistics.qualitySectionBytes, quals.qualStream.len_filled + quals.qualStreamN.len_filled);
  atomicAdd(c.statistics.nameSectionBytes, names.packed.len_filled);

  // The final header is built after verification, so its checksum covers the sections as they will
  // be written, including any replaced by safe mode.
  computeHeader(true);
  // writeBlock has already failed the job or found it aborted, so only failed_ is set here and no
  // second message is printed.
  if (!writeBlock()) {
    failed_ = true;
    return false;
  }
  // blockId is left unchanged; the caller assigns the id of the next block.
  resetBlock();
  ++blocksWritten;
  return true;
}

bool BlockWriter::verify() {
  // The verifier is created on first use, as worker 0, and kept for the writer's later blocks.
  if (!verifier_) verifier_ = std::make_unique<BlockReader>(ctx_, 0);
  BlockReader& r = *verifier_;
  // Clearing before and after keeps sections from another block out of this decode.
  r.clearBuffers();
  const std::array<const buffer_t*, kSectionCount> mine = sections();
  for (int s = 0; s < kSectionCount; ++s) {
    if (!r.sectionBuffer(static_cast<OzxSection>(s)).write(mine[s]->buffer, mine[s]->len_filled)) return false;
  }
  r.setHeader(header);
  const bool decoded = r.unpackEverything();
  // A failed decode marks all three streams as differing, so every one of them is replaced.
  const bool namesDiffer = !decoded || hashOf(r.names.names) != rawHashes_[0];
  const bool basesDiffer = !decoded || hashOf(r.bases) != rawHashes_[1];
  const bool qualsDiffer = !decoded || hashOf(r.quals.quals) != rawHashes_[2] || hashOf(r.quals.qualsN) != rawHashes_[3];
  r.clearBuffers();
  // With dropReadNames set, the names are not packed again.
  if (namesDiffer && !ctx_->dropReadNames) {
    if (ctx_->warnSafemode) std::fprintf(stderr, "%s", kNamesSafemodeWarning);
    if (!names.pack_safemode()) return false;
  }
  if (basesDiffer && !sequenceSafemode_) {
    if (ctx_->warnSafemode) std::fprintf(stderr, "%s", kBasesSafemodeWarning);
    sequenceSection_.reset();
    if (!rawBases.compressZ(sequenceSection_, kSafeSequenceZstdLevel, cctx_)) return false;
    sequenceSafemode_ = true;
  }
  if (qualsDiffer) {
    if (ctx_->warnSafemode) std::fprintf(stderr, "%s", kQualsSafemodeWarning);
    if (!quals.pack_safemode()) return false;
  }
  // Replaced sections change the lengths, so the checksum-less header is rebuilt; the new sections
  // are not decoded again.
  if (namesDiffer || basesDiffer || qualsDiffer) computeHeader(false);
  return true;
}

// The array is indexed by OzxSection, while writeBlock writes the sections in
// kSectionStorageOrder.
std::array<const buffer_t*, kSectionCount> BlockWriter::sections() const {
  std::array<const buffer_t*, kSectionCount> out{};
  out[kSectionSequence] = &sequenceSection_;
  out[kSectionNames] = &names.packed;
  out[kSectionQual2] = &quals.qualStreamN;
  out[kSectionQual1] = &quals.qualStream;
  out[kSectionReadLengths] = &readLengthSection_;
  out[kSectionNFlags] = &nflags.packed;
  out[kSectionReservedA] = &reservedA_;
  out[kSectionFileNames] = &fileNames_;
  out[kSectionReservedB] = &reservedB_;
  return out;
}

void BlockWriter::computeHeader(bool withChecksum) {
  const globalContext& c = *ctx_;
  BlockHeader h;
  h.sectionLength[kSectionSequence] = static_cast<uint32_t>(sequenceSection_.len_filled);
  h.sectionLength[kSectionNames] = static_cast<uint32_t>(names.packed.len_filled);
  h.sectionLength[kSectionQual2] = static_cast<uint32_t>(quals.qualStreamN.len_filled);
  h.sectionLength[kSectionQual1] = static_cast<uint32_t>(quals.qualStream.len_filled);
  h.sectionLength[kSectionReadLengths] = sameLength_ ? 0 : static_cast<uint32_t>(readLengthSection_.len_filled);
  h.sectionLength[kSectionNFlags] = static_cast<uint32_t>(nflags.packed.len_filled);
  h.sectionLength[kSectionReservedA] = static_cast<uint32_t>(reservedA_.len_filled);
  h.sectionLength[kSectionFileNames] = static_cast<uint32_t>(fileNames_.len_filled);
  h.sectionLength[kSectionReservedB] = static_cast<uint32_t>(reservedB_.len_filled);
  uint32_t flags = 0;
  if (sameLength_) flags |= kFlagSameLength;
  if (paired) flags |= kFlagPaired;
  if (c.dropReadNames) flags |= kFlagNamesDropped;
  if (names.tokenized != 0) flags |= kFlagNamesTokenized;
  if (names.safemode != 0) flags |= kFlagNamesSafeMode;
  if (quals.safemode != 0) flags |= kFlagQualsSafeMode;
  if (sequenceSafemode_) flags |= kFlagSequenceSafeMode;
  if (blockId == 0 && !c.stdinInput) flags |= kFlagFileNames;
  if (c.inputGzipped) flags |= kFlagInputGzipped;
  if (c.plusLineStyle.load() == 1) flags |= kFlagPlusLineRepeatsName;
  if (firstInputUnterminated) flags |= kFlagFirstInputUnterminated;
  if (secondInputUnterminated) flags |= kFlagSecondInputUnterminated;
  h.flags = flags;
  // readLength is the last read's length, which equals every read's length when kFlagSameLength is
  // set.
  h.readLength = lastLength_;
  h.readCount = readsInBlock;
  h.version = kFormatVersion;
  h.blockId = blockId;
  h.qualType = quals.qualType;
  std::memcpy(h.qualLevels.data(), quals.levels, h.qualLevels.size());
  h.rawNameBytes = static_cast<uint32_t>(names.names.len_filled);
  h.baseCount = baseCount;
  h.rawQual1Bytes = rawQual1Bytes_;
  h.rawQual2Bytes = rawQual2Bytes_;
  h.plusLineBytes = plusLineBytes;
  h.maskedStartTime = maskStartTime(c.startTime);
  h.contentHash = contentHash_;
  h.refIdentity = c.refIdentity;
  // The checksum is computed over header bytes whose checksum field still holds zero; it is then
  // stored at kOffChecksum.
  h.checksum = 0;
  encodeBlockHeader(h, headerBytes_.buffer);
  headerBytes_.len_filled = kBlockHeaderLength;
  if (withChecksum) {
    h.checksum = blockChecksum(headerBytes_.buffer, kBlockHeaderLength, sections());
    storeU64(headerBytes_.buffer + kOffChecksum, h.checksum);
  }
  header = h;
}

bool BlockWriter::writeBlock() {
  globalContext& c = *ctx_;
  {
    infra::MutexLock lock(c.blockOrderMutex);
    // Blocks reach the sink in id order whichever worker finishes first; an abort also ends the
    // wait.
    c.blockOrderCond.Wait(c.blockOrderMutex, [&]() REQUIRES(c.blockOrderMutex) {
      return c.nextBlockToWrite == blockId || c.isAborted();
    });
    // On abort the function returns without writing and without advancing the counter.
    if (c.nextBlockToWrite != blockId || c.isAborted()) return false;
  }
  const std::array<const buffer_t*, kSectionCount> parts = sections();
  bool ok = true;
  {
    dataSink& sink = *c.mirelSink;
    infra::MutexLock lock(sink.mutex);
    ok = sink.write(headerBytes_.buffer, kBlockHeaderLength);
    for (OzxSection s : kSectionStorageOrder) {
      if (!ok) break;
      // The read-length section is skipped when lengths are equal, and empty sections write
      // nothing.
      if (s == kSectionReadLengths && sameLength_) continue;
      const buffer_t& b = *parts[s];
      if (b.len_filled > 0) ok = sink.write(b.buffer, b.len_filled);
    }
    if (!ok) {
      c.failJob(sink.errorMessage().empty() ? std::string("Error writing the compressed file\n") : sink.errorMessage());
      return false;
    }
  }
  // The counter advances only after a successful write, so the next block keeps waiting for this
  // one. NotifyAll is used because several workers may be waiting on different ids.
  infra::MutexLock lock(c.blockOrderMutex);
  ++c.nextBlockToWrite;
  c.blockOrderCond.NotifyAll();
  return true;
}

// groupCount, packedBytes, blocksWritten, blockId and header survive the reset.
void BlockWriter::resetBlock() {
  rawBases.reset();
  names.resetBlock();
  quals.resetBlock();
  nflags.reset();
  sequenceStream_.reset();
  readLengthList_.reset();
  readLengthSection_.reset();
  sequenceSection_.reset();
  fileNames_.reset();
  readLengths_.clear();
  packedCount = 0;
  readsInBlock = 0;
  baseCount = 0;
  plusLineBytes = 0;
  textBytes = 0;
  firstInputUnterminated = false;
  secondInputUnterminated = false;
  previousPosition_ = 0;
  sameLength_ = true;
  lastLength_ = -1;
  sequenceSafemode_ = false;
}

bool BlockWriter::computeMetadataBlock(buffer_t& dst, const mirelFileInfo_t& info) {
  dst.reset();
  const globalContext& c = *ctx_;
  uint32_t flags = 0;
  if (paired) flags |= kFlagPaired;
  if (c.dropReadNames) flags |= kFlagNamesDropped;
  // Unlike a block header, the trailer sets the file-names flag for any non-stdin input.
  if (!c.stdinInput) flags |= kFlagFileNames;
  if (c.inputGzipped) flags |= kFlagInputGzipped;
  if (c.plusLineStyle.load() == 1) flags |= kFlagPlusLineRepeatsName;
  BlockHeader h = trailerHeader(flags, maskStartTime(c.startTime), c.refIdentity);
  // The hash of zero bytes is what hashOf gives for an empty buffer, so the trailer's content hash
  // is that of a block with four empty streams.
  const uint64_t empty = XXH64(nullptr, 0, 0);
  h.contentHash = contentHash(empty, empty, empty, empty);
  h.orderDigest = orderDigest(info.orderTermXor);
  if (!dst.request_raw_data_space(kTrailerLength)) return false;
  encodeTrailer(h, info, dst.buffer);
  dst.len_filled = kTrailerLength;
  header = h;
  return true;
}

}  // namespace read_compression
