/*
 * Exposes the read compression engine through a C interface. Each mirelFile pairs a globalContext,
 * which holds every job setting and flag, with a MirelLauncher built on it; each call sets flags
 * on the context and then runs launcher->execute. In buffer modes a start call launches the job,
 * the caller feeds input with MIREL_writeInputData and drains output with MIREL_read, ends the
 * input by closing the pipes, and MIREL_closeFile waits for the job and frees the handle.
 * Library-wide settings live in static members that MIREL_initLib sets; compression calls fail
 * once decompress-only mode is set.
 */
#include "read_compression/src/APIMirel.h"

#include <unistd.h>

#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "read_compression/src/MirelLauncher.h"
#include "read_compression/src/dataPipe.h"

using read_compression::dataPipe;
using read_compression::globalContext;
using read_compression::mirel_return_status_t;
using read_compression::MirelLauncher;

// Handle behind mirelFile: allocated with malloc in newHandle and freed in MIREL_closeFile, which
// also deletes the launcher.
struct mirelfile_s {
  globalContext* context;
  MirelLauncher* launcher;
};

namespace {

constexpr const char* kDecompressOnly = "Cannot compress when lib is in decompress only mode \n";
constexpr const char* kSecondInputOnDecompression = "Cannot use MIREL_writeInputDataSecondFile for decompression \n";
constexpr const char* kInputNotTaken = "Cannot write input data: the job has stopped reading it\n";
constexpr const char* kNotOzx = "Input file %s is not in OZX format \n";
constexpr int kDefaultThreads = 1;
constexpr int kDefaultVerbosity = 1;
constexpr int kDefaultGzipLevel = 5;
constexpr uint64_t kDefaultBlockSize = 2097152;
// Messages are cut to the size of the result's message field.
constexpr size_t kMessageBytes = sizeof(MIREL_result_t::message);

// Truncates and always terminates; for a field of 64 bytes at most 63 characters are kept.
void setMessage(MIREL_result_t& r, const std::string& text) {
  std::strncpy(r.message, text.c_str(), kMessageBytes - 1);
  r.message[kMessageBytes - 1] = '\0';
}

// Zeroed result with error 1 and the text as its message.
MIREL_result_t failure(const std::string& text) {
  MIREL_result_t r{};
  setMessage(r, text);
  r.error = 1;
  return r;
}

// The message is copied only on failure; on success it keeps whatever it held before, zero in a
// fresh result.
void copyStatus(const mirel_return_status_t& s, MIREL_result_t& r) {
  if (s.code != read_compression::MIREL_STATUS_OK) {
    setMessage(r, s.message);
    r.error = 1;
  } else {
    r.error = 0;
  }
}

void copyCompression(const mirel_return_status_t& s, MIREL_result_t& r) {
  r.uncompressed_size = s.uncompressedSize;
  r.compressed_size = s.outputSize;
  r.nb_bases = s.fileInfo.bases;
  r.nb_reads = s.fileInfo.records;
  r.sequence_bytes = s.fileInfo.sequenceSectionBytes;
  r.quality_bytes = s.fileInfo.qualitySectionBytes;
  r.name_bytes = s.fileInfo.nameSectionBytes;
  r.content_checksum = s.fileInfo.contentHashXor;
  r.elapsed_us = s.elapsed;
  copyStatus(s, r);
}

// Null params leave the context as it is. The block size is always taken, even 0, the thread count
// only when positive, and single_thread set to 1 forces one thread whatever nb_threads says.
// Verbosity 0 makes the job quiet; other values never clear quiet.
void applyCompressParams(globalContext& c, const MIREL_parameter_t* p) {
  if (p == nullptr) return;
  c.blockSize = p->block_size;
  if (p->nb_threads > 0) c.nbThreads = p->nb_threads;
  if (p->verbosity == 0) c.quiet = true;
  if (p->single_thread == 1) {
    c.singleThread = true;
    c.nbThreads = 1;
  }
  c.verifyBlocks = p->verify_blocks != 0;
}

// Level 0 turns gzip output off explicitly, a positive level turns it on at that level, and a
// negative level such as -1 leaves the context's own choice.
void applyGzip(globalContext& c, int32_t level) {
  if (level == 0) {
    c.gzipOutputSet = true;
    c.gzipOutput = false;
  } else if (level > 0) {
    c.gzipOutputSet = true;
    c.gzipOutput = true;
    c.gzipLevel = level;
  }
}

// Decompression settings: like the compression ones without single_thread, plus the gzip level and
// interleaving, which can only be turned on here.
void applyMirelFileParams(globalContext& c, const MIREL_parameter_t* p) {
  if (p == nullptr) return;
  if (p->nb_threads > 0) c.nbThreads = p->nb_threads;
  if (p->verbosity == 0) c.quiet = true;
  c.verifyBlocks = p->verify_blocks != 0;
  c.blockSize = p->block_size;
  applyGzip(c, p->gzip_level);
  if (p->interleave_output == 1) c.interleavedOutput = true;
}

// Takes ownership of c: when malloc fails c is deleted and null returned.
mirelFile* newHandle(globalContext* c) {
  auto* f = static_cast<mirelFile*>(std::malloc(sizeof(mirelFile)));
  if (f == nullptr) {
    delete c;
    return nullptr;
  }
  f->context = c;
  f->launcher = new MirelLauncher(c);
  return f;
}

// Applies the compression params, runs the launcher and copies its sizes, counts and status into
// the result.
MIREL_result_t internalAPICALLCompress(mirelFile* f, const MIREL_parameter_t* p) {
  MIREL_result_t r{};
  applyCompressParams(*f->context, p);
  mirel_return_status_t s = f->launcher->execute(false);
  copyCompression(s, r);
  return r;
}

// A start that failed ran no worker: nobody may wait for a first block.
MIREL_result_t startBufferDecompression(mirelFile* f) {
  MIREL_result_t r{};
  copyStatus(f->launcher->execute(false), r);
  // Ending the job releases anyone waiting on it, such as MIREL_inputIsInterleaved waiting for
  // jobEnded.
  if (r.error != 0) f->context->endJob();
  return r;
}

bool jobFailed(globalContext& c) {
  // The job has failed if output failed, any block failed its checksum, or an error message was
  // recorded.
  return c.outputFailed.load() || c.failedChecksumBlocks.load() != 0 || !c.jobError().empty();
}

}  // namespace

extern "C" {

int MIREL_getLibVersion(void) { return read_compression::kFormatVersion; }

// A null path gives 0 without any check.
int MIREL_isMirelFile(const char* path) { return path != nullptr && read_compression::isOzxFile(path) ? 1 : 0; }

void MIREL_setRefName(const char* name) { globalContext::lib_refbin_fname = name; }

void MIREL_setIndexName(const char* name) { globalContext::lib_index_fname = name; }

// The two flags are applied even when the library is already set up and are only ever turned on.
// The index is loaded only outside decompress-only mode; the reference is always loaded, and its
// failure cleans the library up. _lib_mode is set only after both loads succeed, so later calls
// return success at once.
MIREL_result_t MIREL_initLib(bool decompressOnly, bool unpackReference) {
  if (decompressOnly) globalContext::lib_decompressMode_only = true;
  if (unpackReference) globalContext::lib_unpackReference = true;
  MIREL_result_t r{};
  if (MirelLauncher::_lib_mode) return r;
  if (!globalContext::lib_decompressMode_only) {
    mirel_return_status_t s = MirelLauncher::loadIndex_lib();
    if (!s.ok()) return failure(s.message);
  }
  mirel_return_status_t s = MirelLauncher::loadRef_lib();
  if (!s.ok()) {
    MirelLauncher::cleanLib();
    return failure(s.message);
  }
  MirelLauncher::_lib_mode = true;
  return r;
}

MIREL_result_t MIREL_cleanLib(void) {
  MirelLauncher::cleanLib();
  return MIREL_result_t{};
}

MIREL_parameter_t* MIREL_getDefaultParams(MIREL_parameter_t* params) {
  if (params == nullptr) return nullptr;
  params->nb_threads = kDefaultThreads;
  params->verbosity = kDefaultVerbosity;
  params->force = 0;
  params->gzip_level = kDefaultGzipLevel;
  params->interleave_output = 0;
  params->verify_blocks = 1;
  params->single_thread = 0;
  params->block_size = kDefaultBlockSize;
  return params;
}

// "r" opens an existing compressed file for reading. "w" and "ws" need the existence check to
// succeed, "wf" skips it, and "ws" also writes interleaved output to stdout; any other mode, or a
// null argument, gives null. Write handles set force, so the output is overwritten.
mirelFile* MIREL_openFile(const char* name, const char* mode) {
  if (name == nullptr || mode == nullptr) return nullptr;
  const std::string m = mode;
  if (m == "r") {
    auto* c = new globalContext();
    c->decompressMode = true;
    c->inputPath = name;
    return newHandle(c);
  }
  if (m != "w" && m != "wf" && m != "ws") return nullptr;
  auto* c = new globalContext();
  if (m == "w" && !c->checkFileExistence(name).ok()) {
    delete c;
    return nullptr;
  }
  if (m == "ws" && !c->checkFileExistence(name).ok()) {
    delete c;
    return nullptr;
  }
  c->outputName = name;
  c->force = true;
  c->decompressMode = false;
  if (m == "ws") {
    c->stdoutOutput = true;
    c->interleavedOutput = true;
  }
  return newHandle(c);
}

// A null handle closes with success. Buffer compression with running workers gets its input pipes
// closed, which ends the input, then waits and reports the compression stats. Buffer decompression
// closes its input pipe, if any, and stops the job. The launcher is then deleted and the handle
// freed.
MIREL_result_t MIREL_closeFile(mirelFile* f) {
  MIREL_result_t r{};
  r.error = 0;
  if (f == nullptr) return r;
  globalContext& c = *f->context;
  MirelLauncher& l = *f->launcher;
  if (c.bufferInput && !c.decompressMode) {
    if (l.workersRunning()) {
      if (auto* p = dynamic_cast<dataPipe*>(c.fastqSource1.get())) p->close_writing();
      if (c.pairedInput) {
        if (auto* p = dynamic_cast<dataPipe*>(c.fastqSource2.get())) p->close_writing();
      }
      mirel_return_status_t s = l.waitFinishCompress();
      copyCompression(s, r);
    }
  } else if (c.bufferOutput) {
    if (c.bufferInput) {
      if (auto* p = dynamic_cast<dataPipe*>(c.mirelSource.get())) p->close_writing();
    }
    mirel_return_status_t s = l.stopDecompressToBuffer();
    r.uncompressed_size = s.uncompressedSize;
    r.elapsed_us = s.elapsed;
    copyStatus(s, r);
  }
  delete f->launcher;
  std::free(f);
  return r;
}

MIREL_result_t MIREL_compressFromFile(mirelFile* f, const char* fastq, const MIREL_parameter_t* params) {
  if (globalContext::lib_decompressMode_only) return failure(kDecompressOnly);
  globalContext& c = *f->context;
  // Resets the paired flag in case the handle was used for paired input before.
  c.pairedInput = false;
  c.inputPath = fastq;
  c.decompressMode = false;
  return internalAPICALLCompress(f, params);
}

MIREL_result_t MIREL_compressFromPairedFiles(mirelFile* f, const char* fastq1, const char* fastq2,
                                             const MIREL_parameter_t* params) {
  if (globalContext::lib_decompressMode_only) return failure(kDecompressOnly);
  globalContext& c = *f->context;
  c.pairedInput = true;
  c.inputPath = fastq1;
  c.inputPath2 = fastq2;
  c.decompressMode = false;
  return internalAPICALLCompress(f, params);
}

// Shared by the single and paired buffer starts; the job reads the FASTQ pipes fed by
// MIREL_writeInputData and MIREL_writeInputDataSecondFile.
static MIREL_result_t startCompressFromBuffer(mirelFile* f, const MIREL_parameter_t* params, bool paired) {
  if (globalContext::lib_decompressMode_only) return failure(kDecompressOnly);
  globalContext& c = *f->context;
  c.bufferInput = true;
  c.showProgress = true;
  c.pairedInput = paired;
  c.decompressMode = false;
  return internalAPICALLCompress(f, params);
}

MIREL_result_t MIREL_startCompressFromBuffer(mirelFile* f, const MIREL_parameter_t* params) {
  return startCompressFromBuffer(f, params, false);
}

MIREL_result_t MIREL_startCompressPairedFromBuffer(mirelFile* f, const MIREL_parameter_t* params) {
  return startCompressFromBuffer(f, params, true);
}

MIREL_result_t MIREL_writeInputData(mirelFile* f, const void* data, size_t size) {
  globalContext& c = *f->context;
  // Decompression writes to the compressed-input pipe, compression to the first FASTQ pipe.
  read_compression::dataSource* target = c.decompressMode ? c.mirelSource.get() : c.fastqSource1.get();
  auto* pipe = dynamic_cast<dataPipe*>(target);
  // Fails when the target is no pipe, as outside buffer input, or when the pipe refuses the data.
  if (pipe == nullptr || !pipe->write(data, size)) return failure(kInputNotTaken);
  return MIREL_result_t{};
}

MIREL_result_t MIREL_writeInputDataSecondFile(mirelFile* f, const void* data, size_t size) {
  globalContext& c = *f->context;
  if (c.decompressMode) return failure(kSecondInputOnDecompression);
  auto* pipe = dynamic_cast<dataPipe*>(c.fastqSource2.get());
  if (pipe == nullptr || !pipe->write(data, size)) return failure(kInputNotTaken);
  return MIREL_result_t{};
}

// Refuses to overwrite an existing output unless params force it or the context has force set, an
// external sink, the existence check skipped, or stdout output. Force is then set on the context,
// so later calls on the same handle skip the check.
MIREL_result_t MIREL_decompressToFile(mirelFile* f, const char* output, const MIREL_parameter_t* params) {
  globalContext& c = *f->context;
  MIREL_result_t r{};
  if (params != nullptr) {
    if (params->nb_threads > 0) c.nbThreads = params->nb_threads;
    if (params->verbosity == 0) c.quiet = true;
    applyGzip(c, params->gzip_level);
  }
  if ((params == nullptr || params->force == 0) && !c.force && !c.externalOutputSink && !c.skipExistenceCheck &&
      !c.stdoutOutput && access(output, F_OK) == 0) {
    return failure(globalContext::string_format(
        "\nOutput file name %s already present, exiting. Use --force option to overwrite file\n", output));
  }
  c.force = true;
  c.decompressMode = true;
  c.outputName = output;
  mirel_return_status_t s = f->launcher->execute(false);
  r.uncompressed_size = s.uncompressedSize;
  r.compressed_size = s.outputSize;
  r.elapsed_us = s.elapsed;
  copyStatus(s, r);
  return r;
}

// Starts decompression of the handle's input into the output pipes that MIREL_read drains.
MIREL_result_t MIREL_startDecompressToBuffer(mirelFile* f, const MIREL_parameter_t* params) {
  globalContext& c = *f->context;
  c.bufferOutput = true;
  applyMirelFileParams(c, params);
  c.force = true;
  c.decompressMode = true;
  return startBufferDecompression(f);
}

// Both ends are pipes: compressed data comes from MIREL_writeInputData and ends with
// MIREL_DecompressFromBufferToBuffer_endInput.
MIREL_result_t MIREL_startDecompressFromBufferToBuffer(mirelFile* f, const MIREL_parameter_t* params) {
  globalContext& c = *f->context;
  applyMirelFileParams(c, params);
  c.force = true;
  c.decompressMode = true;
  c.showProgress = true;
  c.bufferInput = true;
  c.bufferOutput = true;
  c.pairedInput = false;
  return startBufferDecompression(f);
}

MIREL_result_t MIREL_DecompressFromBufferToBuffer_endInput(mirelFile* f) {
  // Closing the pipe ends the compressed input; returns success whether a pipe existed or not.
  if (auto* p = dynamic_cast<dataPipe*>(f->context->mirelSource.get())) p->close_writing();
  return MIREL_result_t{};
}

// Output 1 reads the first sink and 2 the second; a sink that is no pipe gives 0. Failure is
// checked before and after the read so that 0 means end of data only for a job that has not
// failed: a read returning 0 after a checksum failure gives MIREL_READ_ERROR.
size_t MIREL_read(mirelFile* f, void* buffer, size_t size, int output) {
  assert(output == 1 || output == 2);
  globalContext& c = *f->context;
  read_compression::dataSink* sink = output == 1 ? c.outSink1.get() : c.outSink2.get();
  auto* pipe = dynamic_cast<dataPipe*>(sink);
  if (pipe == nullptr) return 0;
  if (jobFailed(c)) return MIREL_READ_ERROR;
  const int64_t got = pipe->read(buffer, size);
  if (got > 0) return static_cast<size_t>(got);
  return jobFailed(c) ? MIREL_READ_ERROR : 0;
}

int MIREL_inputIsInterleaved(mirelFile* f) {
  globalContext& c = *f->context;
  infra::MutexLock lock(c.blockOrderMutex);
  // Blocks until the file header was seen, the job ended or it was aborted.
  c.blockOrderCond.Wait(c.blockOrderMutex, [&]() REQUIRES(c.blockOrderMutex) {
    return c.headerSeen || c.jobEnded || c.isAborted();
  });
  // -1 when the job ended or was aborted before any header was seen.
  if (!c.headerSeen) return -1;
  return c.filePaired ? 1 : 0;
}

MIREL_result_t MIREL_getMirelFileInfo(const char* path) {
  // Rejects non-OZX paths, so a null path fails here too.
  if (MIREL_isMirelFile(path) == 0) return failure(globalContext::string_format(kNotOzx, path));
  auto* c = new globalContext();
  c->inputPath = path;
  c->decompressMode = true;
  c->infoMode = true;
  mirelFile* f = newHandle(c);
  // newHandle has already deleted the context when it fails.
  if (f == nullptr) return failure("Out of memory\n");
  mirel_return_status_t s = f->launcher->execute(false);
  MIREL_result_t r{};
  const read_compression::mirelFileInfo_t& i = s.fileInfo;
  r.uncompressed_size = i.uncompressedSize;
  r.compressed_size = i.compressedSize;
  r.nb_bases = i.bases;
  r.nb_reads = i.records;
  r.sequence_bytes = i.sequenceSectionBytes;
  r.quality_bytes = i.qualitySectionBytes;
  r.name_bytes = i.nameSectionBytes;
  r.content_checksum = i.contentHashXor;
  r.version_patch = i.versionMinor;
  r.version_minor = i.versionMiddle;
  r.version_major = i.versionMajor;
  r.is_paired = i.reserved1;
  r.quality_type = i.qualType;
  // The start time is stored masked; XOR with the format's magic value restores it.
  r.start_time = i.maskedStartTime ^ read_compression::kOzxMagic;
  r.nb_blocks = i.blocks;
  copyStatus(s, r);
  (void)MIREL_closeFile(f);
  return r;
}

// Info mode is on only for this run; decompressMode stays set afterwards.
uint64_t MIREL_getSizeUncompressed(mirelFile* f) {
  globalContext& c = *f->context;
  c.decompressMode = true;
  c.infoMode = true;
  mirel_return_status_t s = f->launcher->execute(false);
  c.infoMode = false;
  return s.fileInfo.uncompressedSize;
}

MIREL_result_t MIREL_getOriginalFilename(mirelFile* f, int* paired, char* name1, size_t length1, char* name2,
                                         size_t length2) {
  globalContext& c = *f->context;
  c.decompressMode = true;
  c.originalNameMode = true;
  mirel_return_status_t s = f->launcher->execute(false);
  c.originalNameMode = false;
  MirelLauncher& l = *f->launcher;
  // Truncates to the buffer and always terminates; a null or zero-length buffer is left alone.
  auto copyName = [](const std::string& from, char* to, size_t length) {
    if (to == nullptr || length == 0) return;
    std::strncpy(to, from.c_str(), length);
    to[length - 1] = '\0';
  };
  copyName(l.recordedName1, name1, length1);
  if (l.recordedNamesPaired) {
    copyName(l.recordedName2, name2, length2);
  } else if (name2 != nullptr) {
    // Unpaired files zero the whole second buffer.
    std::memset(name2, 0, length2);
  }
  if (paired != nullptr) *paired = l.recordedNamesPaired ? 1 : 0;
  MIREL_result_t r{};
  copyStatus(s, r);
  return r;
}

// Runs a temporary handle in test mode and returns its sizes, counts, block count and checksum
// with its status.
MIREL_result_t MIREL_checkFileIntegrity(const char* path, const MIREL_parameter_t* params) {
  auto* c = new globalContext();
  c->decompressMode = true;
  c->inputPath = path;
  if (params != nullptr) {
    if (params->nb_threads > 0) c->nbThreads = params->nb_threads;
    if (params->verbosity == 0) c->quiet = true;
  }
  mirelFile* f = newHandle(c);
  if (f == nullptr) return failure("Out of memory\n");
  c->testMode = true;
  mirel_return_status_t s = f->launcher->execute(false);
  MIREL_result_t r{};
  r.uncompressed_size = s.uncompressedSize;
  r.compressed_size = s.outputSize;
  r.elapsed_us = s.elapsed;
  r.nb_reads = s.fileInfo.records;
  r.nb_bases = s.fileInfo.bases;
  r.nb_blocks = s.fileInfo.blocks;
  r.content_checksum = s.fileInfo.contentHashXor;
  copyStatus(s, r);
  (void)MIREL_closeFile(f);
  return r;
}

void debug_log_API(const char* format, ...) {
  const char* dbg = std::getenv("DBG");
  // Prints only when DBG is set and non-empty.
  if (dbg == nullptr || *dbg == '\0') return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

}  // extern "C"
