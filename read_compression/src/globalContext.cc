/*
 * Sets up and tears down the state of one compression or decompression job held by globalContext.
 * validateOptions and initProgressBars settle modes and the progress bar. openMirelFile,
 * openFastqSource and openDecompFiles_jit pick and open the sources and sinks for stdin,
 * caller-fed pipes or files, and closeDecompFile writes the index trailer and closes the outputs.
 * loadMirelIndex turns the index side file into the range fields (rangeSkip, rangeBlockStart,
 * rangeBlocks and others), which applyRangeWindow then applies to output 1. failJob, abort and
 * endJob wake workers waiting on blockOrderCond, taking abortMutex and blockOrderMutex one at a
 * time.
 */
#include "read_compression/src/globalContext.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "read_compression/src/dataPipe.h"
#include "read_compression/src/fname.h"

namespace read_compression {
namespace {

constexpr const char* kExistsMessage =
    "\nOutput file name %s already present, exiting. Use --force option to overwrite file\n";
constexpr const char* kReadErrorMessage = "Error reading file %s\n";
constexpr const char* kOpenErrorMessage = "Error opening %s\n";
constexpr const char* kBufferErrorMessage = "Error reading from buffer \n";
// Reference-data folders under HOME and the working directory.
constexpr const char* kRefDirs[] = {"ozxdata", "mireldata"};
constexpr const char* kRefPathVariable = "OZX_REF_PATH";
// Bases the block writer takes without its safe mode.
constexpr const char kValidBases[] = "ACGNT";

// An empty path is refused without calling access; R_OK asks whether the process may read the
// file.
bool readable(const std::string& path) { return !path.empty() && access(path.c_str(), R_OK) == 0; }

// A pipe fed by the caller: its writing side is open from the start, so the
// caller may write as soon as the job has started.
std::unique_ptr<dataSource> callerPipe(uint64_t capacity) {
  auto pipe = std::make_unique<dataPipe>(capacity);
  (void)pipe->open("");
  return pipe;
}

}  // namespace

std::string globalContext::lib_refbin_fname = "refbin";
std::string globalContext::lib_index_fname = "mirel_index_V2";
std::string globalContext::lib_index_fname_V1 = "mirel_index";
bool globalContext::lib_decompressMode_only = false;
bool globalContext::lib_unpackReference = false;
int32_t globalContext::kmer_size = 22;

// Also resizes the histogram back to kHistogramBins zeroed bins, whatever its size was before.
void commonStats::clear() {
  counters.fill(0);
  mismatchHistogram.assign(kHistogramBins, 0);
}

void commonStats::addInto(commonStats& total) const {
  for (size_t i = 0; i < counters.size(); ++i) atomicAdd(total.counters[i], counters[i]);
  // Only bins that both histograms have are added, so a total with fewer bins is never written
  // past its end.
  const size_t bins = std::min(mismatchHistogram.size(), total.mismatchHistogram.size());
  for (size_t i = 0; i < bins; ++i) atomicAdd(total.mismatchHistogram[i], mismatchHistogram[i]);
}

// After loadMirelIndex, decompressedLength is a cumulative end offset, so this ordering serves
// both stable_sort and the lower_bound search there.
bool index_entry_t_compare(const index_entry_t& a, const index_entry_t& b) {
  return a.decompressedLength < b.decompressedLength;
}

globalContext::globalContext() {
  // Only the upper-case letters are marked; lower-case and every other byte stay 0. The cast keeps
  // bytes above 127 from giving a negative index.
  for (const char* b = kValidBases; *b != '\0'; ++b) validBase[static_cast<unsigned char>(*b)] = 1;
}

globalContext::~globalContext() {
  mirelSink.reset();
  outSink1.reset();
  outSink2.reset();
  indexSink.reset();
  mirelSource.reset();
  fastqSource1.reset();
  fastqSource2.reset();
}

std::string globalContext::string_format(const char* format) { return string_format(format, std::string()); }

std::string globalContext::string_format(const char* format, const std::string& arg) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  // A null buffer makes snprintf return the needed length without the terminator. For example,
  // kOpenErrorMessage with "a.ozx" needs 20 chars, so the string is sized 21 and then cut back to
  // 20. A format with no %s ignores the argument.
  const int length = std::snprintf(nullptr, 0, format, arg.c_str());
  if (length <= 0) return std::string();
  std::string out(static_cast<size_t>(length) + 1, '\0');
  std::snprintf(out.data(), out.size(), format, arg.c_str());
#pragma GCC diagnostic pop
  out.resize(static_cast<size_t>(length));
  return out;
}

mirel_return_status_t globalContext::validateOptions() {
  mirel_return_status_t status;
  if (testMode) {
    // On a compressed input, test mode stays on. On any other input it is turned off and
    // verifyBlocks on, so the run compresses and verifies its blocks; noOutput is cleared either
    // way.
    const bool compressed = isOzxFile(inputPath);
    noOutput = false;
    verifyBlocks = !compressed;
    testMode = compressed;
  }
  // These three commands run without an input file.
  if (inputPath.empty() && !stdinInput && command != "keygen" && command != "makedict" && command != "split")
    return mirel_return_status_t::error("No input file name specified\n");
  if (pairedOutput && stdoutOutput) return mirel_return_status_t::error("Incompatible options : -s -c \n");
  if (removeInput && testMode)
    return mirel_return_status_t::error(
        "Incompatible options : -test -rm \nThe -test option does not decompress the file, it only checks "
        "compressed file integrity.\n");
  // Paired output with stdout has already returned an error above, so here stdout output alone
  // forces quiet.
  if (!pairedOutput && stdoutOutput) quiet = true;
  if (stdinInput) showProgress = false;
  return status;
}

// The bar is stored even when output goes to stdout and nothing is started.
mirel_return_status_t globalContext::initProgressBars(genericProgressBar* bar) {
  progressBar = bar;
  if (stdoutOutput) return mirel_return_status_t();
  auto start = [&](uint64_t total, const char* caption) {
    if (bar == nullptr) return;
    bar->enabled = true;
    bar->init(total, caption, nbThreads);
  };
  // Marks that the job bar is skipped but the later integrity bar may still start, bypassing the
  // quiet return at the end.
  bool skipToIntegrity = false;  // "go to step 5"
  if (decompressMode) {
    if (!testMode) {
      if (quiet) return mirel_return_status_t();
      if (!showProgress || bufferOutput) {
        skipToIntegrity = true;
      } else {
        start(mirelInputSize, writeIndex ? "Computing index" : "Decompressing file");
      }
    }
  } else if (!testMode) {
    if (quiet) return mirel_return_status_t();
    if (!showProgress || bufferInput) {
      skipToIntegrity = true;
    } else {
      // The input is opened once only to learn its size, which becomes the bar's total.
      dataSourceFile probe;
      if (!probe.open(inputPath.c_str())) return mirel_return_status_t::error(string_format(kReadErrorMessage, inputPath));
      fastqInputSize = static_cast<uint64_t>(probe.getSourceSize());
      probe.close();
      start(fastqInputSize, checksumMode ? "Computing checksum" : "Compressing file");
    }
  }
  // Reached unskipped only in test mode or when a job bar was started. A quiet test run stops
  // here.
  if (!skipToIntegrity && quiet) return mirel_return_status_t();
  // With noOutput outside test mode, this call initialises the same bar again after the job
  // caption, replacing it.
  if (showProgress && (testMode || noOutput)) start(mirelInputSize, "Verifying file integrity");
  return mirel_return_status_t();
}

// ---- job files ----

std::string globalContext::findFile(const std::string& name, bool exitIfMissing, bool quiet) {
  // A name readable as given is returned unchanged; otherwise only its base name is searched.
  if (readable(name)) return name;
  const std::string base = fnameManager::baseFname(name);
  // Search order: the OZX_REF_PATH folder, HOME/ozxdata, HOME/mireldata, ./ozxdata, ./mireldata,
  // then the executable's folder. The first readable path wins.
  std::vector<std::string> candidates;
  if (const char* refPath = std::getenv(kRefPathVariable); refPath != nullptr)
    candidates.push_back(std::string(refPath) + "/" + base);
  if (const char* home = std::getenv("HOME"); home != nullptr)
    for (const char* dir : kRefDirs) candidates.push_back(std::string(home) + "/" + dir + "/" + base);
  for (const char* dir : kRefDirs) candidates.push_back(std::string("./") + dir + "/" + base);
  const std::string execDir = fnameManager::whereami_exec();
  if (!execDir.empty()) candidates.push_back(execDir + "/" + base);
  for (const std::string& c : candidates)
    if (readable(c)) return c;
  if (!quiet) std::fprintf(stderr, "file '%s' not found\n", base.c_str());
  if (exitIfMissing) std::exit(kMirelFatalExitStatus);
  return std::string();
}

mirel_return_status_t globalContext::checkFileExistence(const std::string& path) {
  // Any one of force, an external sink, skipExistenceCheck or stdout output disables the check;
  // F_OK tests existence only.
  if (!force && !externalOutputSink && !skipExistenceCheck && !stdoutOutput && access(path.c_str(), F_OK) == 0)
    return mirel_return_status_t::error(string_format(kExistsMessage, path));
  return mirel_return_status_t();
}

mirel_return_status_t globalContext::openMirelFile(const std::string& name, const char* mode) {
  currentMirelFile = name;
  // stdin takes precedence over caller buffers, which take precedence over a file.
  if (stdinInput) {
    mirelSource = std::make_unique<dataSourceSTDIN>();
  } else if (bufferInput) {
    mirelSource = callerPipe(blockSize);
  } else {
    mirelSource = std::make_unique<dataSourceFile>();
  }
  if (!mirelSource->open(name.c_str(), mode)) return mirel_return_status_t::error(string_format(kReadErrorMessage, name));
  // A negative source size is stored as 0.
  mirelInputSize = static_cast<uint64_t>(std::max<int64_t>(0, mirelSource->getSourceSize()));
  return mirel_return_status_t();
}

mirel_return_status_t globalContext::openFastqSource() {
  constexpr const char* kMode = "rb";
  mirel_return_status_t status;
  // Single input may come from stdin, a caller pipe or a gzip-capable file. Paired input never
  // reads stdin.
  if (!pairedInput) {
    if (stdinInput) {
      fastqSource1 = std::make_unique<dataSourceFileGZ_stdin>();
      if (!fastqSource1->open("", kMode)) status = mirel_return_status_t::error(string_format(kReadErrorMessage, inputPath));
    } else if (bufferInput) {
      fastqSource1 = callerPipe(blockSize);
      if (!fastqSource1->open("", kMode)) status = mirel_return_status_t::error(string_format(kReadErrorMessage, inputPath));
    } else {
      fastqSource1 = std::make_unique<dataSourceFileGZ>();
      if (!fastqSource1->open(inputPath.c_str(), kMode))
        status = mirel_return_status_t::error(string_format(kReadErrorMessage, inputPath));
    }
    return status;
  }
  if (bufferInput) {
    fastqSource1 = callerPipe(blockSize);
    fastqSource2 = callerPipe(blockSize);
    // status keeps the last failure, so when both opens fail the error for the second is returned.
    if (!fastqSource1->open("", kMode)) status = mirel_return_status_t::error(kBufferErrorMessage);
    if (!fastqSource2->open("", kMode)) status = mirel_return_status_t::error(kBufferErrorMessage);
    return status;
  }
  fastqSource1 = std::make_unique<dataSourceFileGZ>();
  fastqSource2 = std::make_unique<dataSourceFileGZ>();
  if (!fastqSource1->open(inputPath.c_str(), kMode))
    status = mirel_return_status_t::error(string_format(kReadErrorMessage, inputPath));
  if (!fastqSource2->open(inputPath2.c_str(), kMode))
    status = mirel_return_status_t::error(string_format(kReadErrorMessage, inputPath2));
  return status;
}

mirel_return_status_t globalContext::openDecompFiles_jit() {
  // Names already set by the caller are kept; generated ones are used only when output 1 has none.
  if (decompOutName1.empty()) {
    fnameManager names(this);
    names.generateOutDeCompressedNames(decompOutName1, decompOutName2);
  }
  // Test mode decodes without writing, so no sink is created or opened.
  if (testMode) return mirel_return_status_t();
  // A sink already present (for instance one set by the caller) is reused, not replaced.
  if (!outSink1) outSink1 = std::make_unique<dataSinkFile>();
  if (pairedOutput && !outSink2) outSink2 = std::make_unique<dataSinkFile>();
  if (!force) {
    if (outSink1->checkExistence(decompOutName1.c_str()))
      return mirel_return_status_t::error(string_format(kExistsMessage, decompOutName1));
    if (pairedOutput && outSink2->checkExistence(decompOutName2.c_str()))
      return mirel_return_status_t::error(string_format(kExistsMessage, decompOutName2));
  }
  if (!outSink1->open(decompOutName1.c_str())) return mirel_return_status_t::error(string_format(kOpenErrorMessage, decompOutName1));
  // Only output 1 gets the range window; it needs rangeSkip, rangeStart and rangeEnd from
  // loadMirelIndex.
  if (useIndex) applyRangeWindow(*outSink1);
  if (pairedOutput && !outSink2->open(decompOutName2.c_str()))
    return mirel_return_status_t::error(string_format(kOpenErrorMessage, decompOutName2));
  return mirel_return_status_t();
}

void globalContext::applyRangeWindow(dataSink& sink) const {
  sink.skipCount = rangeSkip;
  // Both ends are inclusive, so rangeStart 100 and rangeEnd 199 allow 100 bytes. The first
  // rangeSkip bytes are dropped first.
  sink.writeLimit = rangeEnd + 1 - rangeStart;
}

std::string globalContext::indexLine(uint64_t blockId, uint64_t storedLength, uint64_t outputLength,
                                     uint64_t outputHash) {
  char line[160];
  // The hash is zero-padded to 16 hex digits, which the length check in loadMirelIndex requires.
  // Block 3 gives "BID:3\tLLEN:500\tDLEN:2000" followed by the hash line.
  std::snprintf(line, sizeof line, "BID:%" PRIu64 "\tLLEN:%" PRIu64 "\tDLEN:%" PRIu64 "\n%s%016" PRIx64 "\n", blockId,
                storedLength, outputLength, kIndexBlockHashKey, outputHash);
  return line;
}

mirel_return_status_t globalContext::closeDecompFile() {
  if (testMode) return mirel_return_status_t();
  std::string failure;
  // Only the first failure's message is kept, but every later write and close still runs.
  auto note = [&](bool ok, const dataSink& sink) {
    if (!ok && failure.empty()) failure = sink.errorMessage();
  };
  if (writeIndex && indexSink) {
    // The trailer lines start with '#', so loadMirelIndex skips them when it reads the side file
    // back.
    std::string trailer = "#MD5:\n#SIZE:" + std::to_string(outSink1 ? outSink1->bytesWritten : 0) + "\n";
    if (pairedOutput)
      trailer += "#MD5_FILE2:\n#SIZE_FILE2:" + std::to_string(outSink2 ? outSink2->bytesWritten : 0) + "\n";
    {
      // Taken so the trailer cannot interleave with block lines written through the same sink.
      infra::MutexLock lock(indexSink->mutex);
      note(indexSink->write(trailer.data(), trailer.size()), *indexSink);
    }
    note(indexSink->close(), *indexSink);
  }
  if (outSink1) note(outSink1->close(), *outSink1);
  // Output 2 is also closed with buffer output even when it is not paired.
  if (outSink2 && (pairedOutput || bufferOutput)) note(outSink2->close(), *outSink2);
  if (!failure.empty()) return mirel_return_status_t::error(failure);
  return mirel_return_status_t();
}

void globalContext::failJob(const std::string& message) {
  {
    infra::MutexLock lock(abortMutex);
    // Only the first message is kept. The inner scope releases abortMutex before abort() locks it
    // again.
    if (jobError_.empty()) jobError_ = message;
  }
  abort();
}

void globalContext::abort() {
  {
    infra::MutexLock lock(abortMutex);
    abortJob = 1;
  }
  // The notify happens under blockOrderMutex, after abortMutex is released, so the two locks are
  // never held together.
  infra::MutexLock lock(blockOrderMutex);
  blockOrderCond.NotifyAll();
}

void globalContext::endJob() {
  infra::MutexLock lock(blockOrderMutex);
  jobEnded = true;
  blockOrderCond.NotifyAll();
}

bool globalContext::isAborted() {
  infra::MutexLock lock(abortMutex);
  return abortJob == 1;
}

std::string globalContext::jobError() {
  infra::MutexLock lock(abortMutex);
  return jobError_;
}

mirel_return_status_t globalContext::loadMirelIndex() {
  // The side file sits next to the input, e.g. "reads.ozx.index".
  const std::string path = inputPath + kIndexSuffix;
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "Error: cannot find ozx index %s \n", path.c_str());
    // The reason is printed here, so the returned status has an empty message.
    return mirel_return_status_t::error("");
  }
  std::vector<index_entry_t> entries;
  std::vector<rangeBlock_t> blocks;
  std::string line;
  int64_t compressedEnd = -1;
  int64_t decompressedEnd = -1;
  const size_t hashKeyLength = std::strlen(kIndexBlockHashKey);
  while (std::getline(in, line)) {
    if (line.compare(0, hashKeyLength, kIndexBlockHashKey) == 0) {
      // The hash of the block line just read; one per block.
      unsigned long long hash = 0;
      int consumed = 0;
      // A hash line belongs to the block line just before it. One before any block, a second one
      // for the same block, or trailing text is rejected.
      if (blocks.empty() || blocks.back().hashed ||
          std::sscanf(line.c_str() + hashKeyLength, "%16llx%n", &hash, &consumed) != 1 ||
          static_cast<size_t>(consumed) + hashKeyLength != line.size())
        return mirel_return_status_t::error(string_format("Malformed line in ozx index %s\n", path));
      blocks.back().hashed = true;
      blocks.back().outputHash = hash;
      continue;
    }
    // Other '#' lines (trailers) and blank lines carry no block.
    if (line.empty() || line[0] == '#') continue;
    index_entry_t e;
    long bid = 0, llen = 0, dlen = 0;
    int consumed = 0;
    // The whole line must match. LLEN must be positive and DLEN not negative, and each is checked
    // so the running sums cannot pass INT64_MAX.
    if (std::sscanf(line.c_str(), "BID:%ld\tLLEN:%ld\tDLEN:%ld%n", &bid, &llen, &dlen, &consumed) != 3 ||
        static_cast<size_t>(consumed) != line.size() || bid < 0 || llen <= 0 || dlen < 0 ||
        llen > INT64_MAX - compressedEnd - 1 || dlen > INT64_MAX - decompressedEnd - 1)
      return mirel_return_status_t::error(string_format("Malformed line in ozx index %s\n", path));
    // Ends start at -1, so each entry holds the offset of its block's last byte. LLEN 500, 400 and
    // DLEN 2000, 1800 give compressed ends 499, 899 and output ends 1999, 3799.
    compressedEnd += llen;
    decompressedEnd += dlen;
    e.blockId = bid;
    e.compressedLength = compressedEnd;
    e.decompressedLength = decompressedEnd;
    entries.push_back(e);
    rangeBlock_t b;
    b.blockId = static_cast<uint64_t>(bid);
    b.storedLength = static_cast<uint64_t>(llen);
    b.outputLength = static_cast<uint64_t>(dlen);
    blocks.push_back(b);
  }
  // An index with no blocks is an error.
  if (entries.empty()) return mirel_return_status_t::error(string_format("The ozx index %s lists no blocks\n", path));
  // rangeEnd may equal the last output byte's offset but not exceed it.
  if (rangeStart > rangeEnd || rangeEnd > static_cast<uint64_t>(entries.back().decompressedLength))
    return mirel_return_status_t::error(string_format("The requested range lies outside the output indexed in %s\n", path));
  std::stable_sort(entries.begin(), entries.end(), index_entry_t_compare);
  // Finds the first block whose last byte is at or after offset, i.e. the block holding that byte.
  auto firstReaching = [&](uint64_t offset) {
    index_entry_t probe;
    probe.decompressedLength = static_cast<int64_t>(offset);
    return std::lower_bound(entries.begin(), entries.end(), probe, index_entry_t_compare);
  };
  const auto first = firstReaching(rangeStart);
  const auto last = firstReaching(rangeEnd);
  rangeBlockStart = 0;
  rangeFileStart = 0;
  // With the ends above and rangeStart 2500, the second block is first. This gives rangeBlockStart
  // 2000, rangeFileStart 500 and rangeSkip 500; a range inside block one leaves all three at 0.
  if (first != entries.begin()) {
    rangeBlockStart = static_cast<uint64_t>((first - 1)->decompressedLength) + 1;
    rangeFileStart = static_cast<uint64_t>((first - 1)->compressedLength) + 1;
  }
  rangeSkip = rangeStart - rangeBlockStart;
  rangeFirstBlockId = static_cast<uint64_t>(first->blockId);
  // Measured from rangeFileStart to the offset of the last block's last byte.
  rangeFileSpan = static_cast<uint64_t>(last->compressedLength) - rangeFileStart;
  // Cumulative ends never decrease, so the stable sort kept file order.
  rangeBlocks.assign(blocks.begin() + (first - entries.begin()), blocks.begin() + (last - entries.begin()) + 1);
  return mirel_return_status_t();
}

}  // namespace read_compression
