// The small jobs of the launcher: file information, recorded FASTQ names,
// split and dictionary.
#include <cstdio>
#include <cstring>
#include <fstream>

#include "read_compression/src/BlockReader.h"
#include "read_compression/src/MirelLauncher.h"
#include "read_compression/src/fname.h"

namespace read_compression {
namespace {

constexpr const char* kDefaultDictName = "mirel_index_V2";

// Closes whichever of the compressed sink and source exist; each job below calls it once its work
// is done.
void closeCompressed(globalContext& c) {
  if (c.mirelSink) c.mirelSink->close();
  if (c.mirelSource) c.mirelSource->close();
}

// Adds one block's header to the running record.
void addBlock(const BlockHeader& h, mirelFileInfo_t& info) {
  info.blocks += 1;
  info.records += static_cast<uint64_t>(h.readCount);
  info.bases += h.baseCount;
  info.compressedSize += h.storedLength();
  // Rebuilds the block's text size from its raw section sizes plus five bytes per read, minus one
  // for each input flagged unterminated; e.g. 10 reads with 100 name, 1500 base, 1500 and 0
  // quality and 10 plus-line bytes give 3160, or 3159 if the first input is unterminated.
  info.uncompressedSize += static_cast<uint64_t>(h.rawNameBytes) + h.baseCount + h.rawQual1Bytes + h.rawQual2Bytes +
                           h.plusLineBytes + 5 * static_cast<uint64_t>(h.readCount) -
                           (h.has(kFlagFirstInputUnterminated) ? 1 : 0) - (h.has(kFlagSecondInputUnterminated) ? 1 : 0);
  info.sequenceSectionBytes += h.sectionLength[kSectionSequence];
  info.qualitySectionBytes += static_cast<uint64_t>(h.sectionLength[kSectionQual1]) + h.sectionLength[kSectionQual2];
  info.nameSectionBytes += h.sectionLength[kSectionNames];
  info.sequenceSafeBlocks += h.has(kFlagSequenceSafeMode) ? 1 : 0;
  info.qualitySafeBlocks += h.has(kFlagQualsSafeMode) ? 1 : 0;
  info.nameSafeBlocks += h.has(kFlagNamesSafeMode) ? 1 : 0;
  info.maskedStartTime = h.maskedStartTime;
  // Blocks without reads leave the XOR unchanged, and XOR makes the total independent of the order
  // blocks are added in.
  if (h.readCount > 0) info.contentHashXor ^= h.contentHash;
}

}  // namespace

// Prefers the summary in a trailer at the end of the file; when none is accepted it sums the block
// headers one by one, stopping after blockLimit counted blocks unless that is 0.
mirel_return_status_t MirelLauncher::getMirelFileInfo(int blockLimit) {
  globalContext& c = *ctx_;
  c.decompressMode = false;
  mirel_return_status_t status = c.openMirelFile(c.inputPath, "rb");
  if (!status.ok()) return status;
  dataSource& src = *c.mirelSource;
  mirelFileInfo_t info{};
  bool fromTrailer = false;
  const int64_t size = src.getSourceSize();
  // An empty or unknown size skips the trailer search.
  if (size > 0) {
    // A file shorter than the window is searched from its start.
    const int64_t from = size > static_cast<int64_t>(kTrailerSearchBytes) ? size - static_cast<int64_t>(kTrailerSearchBytes) : 0;
    std::vector<uint8_t> tail(static_cast<size_t>(size - from));
    if (src.seek(from, SEEK_SET) == 0 && src.read(tail.data(), tail.size()) == static_cast<int64_t>(tail.size())) {
      // A candidate from findTrailer is kept only if it decodes and ends exactly at the last byte;
      // otherwise the loop's increment steps one byte past it and the search goes on.
      for (size_t at = 0; at + kTrailerLength <= tail.size(); ++at) {
        const int64_t found = findTrailer(tail.data() + at, tail.size() - at);
        if (found < 0) break;
        at += static_cast<size_t>(found);
        BlockHeader h;
        std::string error;
        if (at + kTrailerLength == tail.size() &&
            decodeTrailer(tail.data() + at, tail.size() - at, &h, &info, &error)) {
          info.reserved1 = h.has(kFlagPaired) ? 1 : 0;
          if (info.version == 0) info.version = h.version;
          fromTrailer = true;
          break;
        }
      }
    }
    (void)src.seek(0, SEEK_SET);
  }
  if (!fromTrailer) {
    // A rejected decodeTrailer may have written into info, so the scan starts from zeros.
    info = mirelFileInfo_t{};
    BlockHeader last;
    uint8_t bytes[kBlockHeaderLength];
    std::vector<uint8_t> skip;
    int taken = 0;
    for (;;) {
      // Held per header so the read and the seek over the block body stay together.
      infra::MutexLock lock(src.mutex);
      if (src.read(bytes, kBlockHeaderLength) != static_cast<int64_t>(kBlockHeaderLength)) break;
      BlockHeader h;
      std::string error;
      if (!decodeBlockHeader(bytes, kBlockHeaderLength, &h, &error)) break;
      // Checked after decoding, so the header past the limit is consumed but not counted.
      if (blockLimit != 0 && taken == blockLimit) break;
      ++taken;
      if (h.has(kFlagEncrypted1)) ++info.encryptedBlocks;
      // storedLength covers the header too, so only the rest of the block is skipped.
      const uint64_t rest = h.storedLength() - kBlockHeaderLength;
      if (src.seek(static_cast<int64_t>(rest), SEEK_CUR) != 0) break;
      // A block without reads is not summed but still becomes last, so its quality type, paired
      // flag and version are reported if it ends the file.
      if (h.readCount == 0) {
        last = h;
        continue;  // the trailer is no block of reads
      }
      addBlock(h, info);
      last = h;
    }
    info.qualType = last.qualType;
    info.reserved1 = last.has(kFlagPaired) ? 1 : 0;
    info.version = last.version;
  }
  splitVersion(&info);
  fileInfo = info;
  status.fileInfo = info;
  closeCompressed(c);
  return status;
}

mirel_return_status_t MirelLauncher::getMirelUncompressedFileName() {
  globalContext& c = *ctx_;
  mirel_return_status_t status = c.openMirelFile(c.inputPath, "rb");
  if (!status.ok()) return status;
  BlockReader reader(&c, 0);
  recordedName1.clear();
  recordedName2.clear();
  recordedNamesPaired = false;
  if (reader.readBuffersFromFile() == BlockReader::kBlockRead) {
    recordedNamesPaired = reader.header.has(kFlagPaired);
    buffer_t& names = reader.sectionBuffer(kSectionFileNames);
    // Names are taken only from the file's first block, when it holds reads and is flagged as
    // carrying file names.
    if (reader.ordinal == 0 && reader.header.readCount > 0 && reader.header.has(kFlagFileNames) && names.len_filled > 0) {
      const char* p = reinterpret_cast<const char*>(names.buffer);
      const size_t n = names.len_filled;
      // Up to two NUL-separated names, each bounded by the bytes left: "a.fq\0b.fq\0" with n = 10
      // gives first = 4, and since 5 < 10 the second is "b.fq".
      const size_t first = strnlen(p, n);
      recordedName1.assign(p, first);
      if (first + 1 < n) recordedName2.assign(p + first + 1, strnlen(p + first + 1, n - first - 1));
    }
  } else if (!c.jobError().empty()) {
    status = mirel_return_status_t::error(c.jobError());
  }
  // Copied even when empty, so names from an earlier file do not linger in the context.
  c.originalName1 = recordedName1;
  c.originalName2 = recordedName2;
  closeCompressed(c);
  return status;
}

mirel_return_status_t MirelLauncher::split() {
  globalContext& c = *ctx_;
  mirel_return_status_t status = c.openMirelFile(c.inputPath, "rb");
  if (!status.ok()) return status;
  BlockReader reader(&c, 0);
  const std::string base = c.outputName.empty() ? c.inputPath : c.outputName;
  const bool ok = reader.splitN(c.nbParts, base);
  closeCompressed(c);
  if (!ok) return mirel_return_status_t::error(c.jobError().empty() ? std::string("Split failed\n") : c.jobError());
  return status;
}

mirel_return_status_t MirelLauncher::makeDict() {
  globalContext& c = *ctx_;
  const std::string output = c.outputName.empty() ? std::string(kDefaultDictName) : c.outputName;
  // The packed reference is written next to the dictionary.
  const std::string refbinPath = fnameManager::getPathName(output) + kRefbinName;
  // Each target must pass checkFileExistence; the first that fails ends the job before anything is
  // written.
  for (const std::string& target : {output, refbinPath}) {
    mirel_return_status_t free = c.checkFileExistence(target);
    if (!free.ok()) return free;
  }
  {
    FAreader packer(c.inputPath, true, refbinPath);
    if (!packer.ok()) return mirel_return_status_t::error(globalContext::string_format("Error reading fasta file %s\n", c.inputPath));
  }
  refBin ref(refbinPath);
  if (ref.loadBin(true) != refBin::kLoaded) return mirel_return_status_t::error("Error loading the reference genome\n");
  indexRef index(&ref);
  if (!index.processRefBin(c.dictMaxSize, !c.quiet))
    return mirel_return_status_t::error("Dictionary table full, raise its size\n");
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  if (!out || !index.save(out) || !out.flush())
    return mirel_return_status_t::error(globalContext::string_format("Error opening %s\n", output));
  return mirel_return_status_t();
}

}  // namespace read_compression
