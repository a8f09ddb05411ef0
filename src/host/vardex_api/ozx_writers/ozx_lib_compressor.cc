/*
 * Compresses FASTQ files, singly or as pairs, into the read compression library's format, or
 * decompresses such files back, with one library call per file. Run sets up the library and starts
 * parallelFiles worker threads, each of which claims the next file index with an atomic fetch_add.
 * It then joins them and folds the per-file vectors into totals and an overall result. Each vector
 * entry is written only by the thread that claimed its index, and Run reads the entries only after
 * every join. When compressing, files already in the target format are skipped; when
 * decompressing, files not in it are skipped.
 */
#include "vardex_api/ozx_writers/ozx_lib_compressor.h"

#include <pthread.h>

#include <filesystem>
#include <sstream>

#include "infra/util/vardex_run_log.h"
#include "read_compression/src/APIMirel.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kDefaultPairName = "default_name";
constexpr const char* kRefbinName = "refbin";
constexpr const char* kIndexName = "mirel_index_V2";
// Per-file outcomes. Run returns kFileFailed if any file failed, else kFileDone.
constexpr int kFileDone = 0;
constexpr int kFileFailed = 2;
// Recorded FASTQ names are read into buffers of this size.
constexpr size_t kRecordedNameBytes = 500;
constexpr int kMiBShift = 20;
constexpr double kGiB = 1073741824.0;
constexpr double kMiBPerGiB = 1024.0;

void logLine(const std::string& text, bool toStdout, bool toStderr) {
  VardexRunLog::Instance()->log(text.c_str(), toStdout, toStderr);
}

// The output name in double quotes, '"' and '&' escaped with '&'.
std::string quotedName(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '&') out += '&';
    out += c;
  }
  return out + "\"";
}

// With no folder the bare name is returned, which resolves against the current directory.
std::string joined(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return (fs::path(dir) / name).string();
}

}  // namespace

OzxLibCompressor::OzxLibCompressor(const OzxLibCompressorOptions& options, const std::vector<std::string>& list1,
                                   const std::vector<std::string>& list2)
    : opts(options), fastqList1(list1), fastqList2(list2) {
  // A count of zero is raised to one so that Run starts a worker thread.
  if (opts.parallelFiles == 0) opts.parallelFiles = 1;
  // Only lists of equal length are paired; a second list of any other length is ignored entirely.
  paired = fastqList2.size() == fastqList1.size();
  if (!fastqList2.empty() && !paired) {
    logLine("Fastq list 2 does not contain same number of files as list 1 \n", false, true);
    logLine("Vardex will compress fastq files of list 1 only. \n", false, true);
  }
}

// Example: "S1_1.fq" and "S1_2.fq" share "S1_", which is returned as "S1". Names that share
// nothing get the default pair name, and a lone "_" is kept.
std::string OzxLibCompressor::getCommonBasePrefix(const std::string& a, const std::string& b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  std::string p = a.substr(0, n);
  if (p.empty()) return kDefaultPairName;
  if (p.size() > 1 && p.back() == '_') p.pop_back();
  return p;
}

std::string OzxLibCompressor::outputFolderFor(const std::string& input) const {
  return opts.outputDir.empty() ? fs::path(input).parent_path().string() : opts.outputDir;
}

int OzxLibCompressor::Run() {
  logLine("Compression: Lib version: " + std::to_string(MIREL_getLibVersion()), false, false);
  logLine("Compression: Number of parallel files: " + std::to_string(opts.parallelFiles), false, false);
  logLine("Compression: Threads per file: " + std::to_string(opts.threadsPerFile), false, false);
  if (!opts.refDir.empty()) {
    MIREL_setRefName(joined(opts.refDir, kRefbinName).c_str());
    MIREL_setIndexName(joined(opts.refDir, kIndexName).c_str());
  }
  (void)MIREL_initLib(false, false);
  // Every per-file vector and total is reset here, so the vectors match the size of the current
  // list.
  const size_t files = fastqList1.size();
  fileResult.assign(files, kFileDone);
  fileInputBytes.assign(files, 0);
  fileOutputBytes.assign(files, 0);
  fileBases.assign(files, 0);
  fileWasCompressed.assign(files, 0);
  nextFile = 0;
  inputMiB = outputMiB = 0;
  totalBases = 0;
  compressedCount = decompressedCount = 0;
  std::vector<pthread_t> threads;
  for (uint32_t t = 0; t < opts.parallelFiles; ++t) {
    pthread_t id;
    if (pthread_create(&id, nullptr, &OzxLibCompressor::thread_compressor_ozxlib_task, this) == 0) threads.push_back(id);
  }
  // Without any worker thread the files are done on this one.
  if (threads.empty()) ThreadTask();
  for (pthread_t id : threads) pthread_join(id, nullptr);
  (void)MIREL_cleanLib();

  // A failed file makes the whole run fail. The totals count only files this run decompressed
  // (they were in the format) or compressed (they were not), since skipped files keep zero sizes.
  int result = kFileDone;
  for (size_t i = 0; i < files; ++i) {
    if (fileResult[i] == kFileFailed) {
      result = kFileFailed;
    } else if (opts.decompress) {
      if (fileWasCompressed[i] != 0) ++decompressedCount;
    } else if (fileWasCompressed[i] == 0) {
      // Each size is floored to whole MiB before summing, so a 1.5 MiB file adds 1.
      inputMiB += static_cast<double>(fileInputBytes[i] >> kMiBShift);
      outputMiB += static_cast<double>(fileOutputBytes[i] >> kMiBShift);
      totalBases += fileBases[i];
      ++compressedCount;
    }
  }
  if (compressedCount != 0) logLine(totalsLine(), true, false);
  if (decompressedCount != 0)
    logLine("Decompressed " + std::to_string(decompressedCount) + " files.", true, false);
  return result;
}

std::string OzxLibCompressor::totalsLine() const {
  std::ostringstream s;
  // Bases are divided by 2^30, and MiB by 1024, to report giga-units.
  s << "Compressed " << compressedCount << " files and " << static_cast<double>(totalBases) / kGiB << " GBases from "
    << inputMiB / kMiBPerGiB << " GB to " << outputMiB / kMiBPerGiB << " GB (ratio ";
  // Outputs below 1 MiB each sum to 0 whole MiB: no ratio can be given.
  if (outputMiB > 0) {
    s << inputMiB / outputMiB;
  } else {
    s << "n/a";
  }
  s << "x)";
  return s.str();
}

// Static entry point for pthread_create. The argument is the compressor whose file list all
// workers share.
void* OzxLibCompressor::thread_compressor_ozxlib_task(void* self) {
  static_cast<OzxLibCompressor*>(self)->ThreadTask();
  return nullptr;
}

void OzxLibCompressor::ThreadTask() {
  for (;;) {
    // fetch_add gives each thread a distinct index. Past the end of the list the thread stops, and
    // later increments only overshoot further.
    const uint64_t i = nextFile.fetch_add(1);
    if (i >= fastqList1.size()) return;
    const std::string& input = fastqList1[i];
    fileWasCompressed[i] = MIREL_isMirelFile(input.c_str()) == 1 ? 1 : 0;
    fileResult[i] = opts.decompress ? decompressOne(i, input) : compressOne(i, input);
  }
}

int OzxLibCompressor::decompressOne(size_t i, const std::string& input) {
  if (fileWasCompressed[i] == 0) {
    logLine("File " + std::to_string(i) + " " + input + " skipped for decompression, not in ozx format.", false, true);
    return kFileDone;
  }
  logLine("Decompress file " + std::to_string(i) + " " + input, true, false);
  // The default output is the input's file name in the output folder, or in the current directory
  // when no folder is set.
  std::string output = joined(opts.outputDir, fs::path(input).filename().string());
  mirelFile* f = MIREL_openFile(input.c_str(), "r");
  if (f != nullptr) {
    int pairedFile = 0;
    // Zeroed so that a name the library does not fill reads as empty and the default output is
    // kept.
    char name1[kRecordedNameBytes] = {};
    char name2[kRecordedNameBytes] = {};
    (void)MIREL_getOriginalFilename(f, &pairedFile, name1, sizeof name1, name2, sizeof name2);
    (void)MIREL_closeFile(f);
    // Recorded names come from the file: only their last component is used.
    const std::string recorded = fs::path(name1).filename().string();
    if (!recorded.empty() && recorded != "." && recorded != "..") output = joined(outputFolderFor(input), recorded);
  }
  // The first handle was closed after the recorded names were read, so the file is opened again
  // for the decompression itself.
  f = MIREL_openFile(input.c_str(), "r");
  if (f == nullptr) {
    logLine("Decompression: Cannot open file " + input, false, true);
    return kFileFailed;
  }
  MIREL_parameter_t p;
  MIREL_getDefaultParams(&p);
  p.nb_threads = static_cast<int32_t>(opts.threadsPerFile);
  p.verbosity = 0;
  if (opts.force) p.force = 1;
  MIREL_result_t r = MIREL_decompressToFile(f, output.c_str(), &p);
  (void)MIREL_closeFile(f);
  if (r.error != 0) {
    logLine("Decompression: something went wrong for file " + input, false, true);
    return kFileFailed;
  }
  return kFileDone;
}

int OzxLibCompressor::compressOne(size_t i, const std::string& input) {
  if (fileWasCompressed[i] != 0) {
    logLine("File " + std::to_string(i) + " " + input + " is already compressed, skipped for compression.", false, true);
    return kFileDone;
  }
  std::string output;
  // A paired output goes to the first input's folder, or to the output folder, named as the common
  // prefix plus ".fastq." plus the suffix.
  if (paired) {
    const std::string& input2 = fastqList2[i];
    const std::string base =
        getCommonBasePrefix(fs::path(input).filename().string(), fs::path(input2).filename().string());
    output = joined(outputFolderFor(input), base + ".fastq." + opts.suffix);
    logLine("Starting compression of paired files " + std::to_string(i) + " " + input + " " + input2, true, false);
  } else {
    fs::path o = opts.outputDir.empty() ? fs::path(input) : fs::path(opts.outputDir) / fs::path(input).filename();
    const std::string ext = o.extension().string();
    // With suffix s, "a.fastq.gz" becomes "a.fastq.s" while "a.fq" becomes "a.fq.s".
    if (ext == ".gz" || ext == ".gzip") {
      o.replace_extension("." + opts.suffix);
    } else {
      o += "." + opts.suffix;
    }
    output = o.string();
    logLine("Compress file " + std::to_string(i) + " " + input, true, false);
  }
  // Force selects the "wf" mode, which overwrites an existing file.
  mirelFile* f = MIREL_openFile(output.c_str(), opts.force ? "wf" : "w");
  if (f == nullptr) {
    logLine("Compression: Cannot open file " + quotedName(output), false, true);
    return kFileFailed;
  }
  MIREL_parameter_t p;
  MIREL_getDefaultParams(&p);
  p.nb_threads = static_cast<int32_t>(opts.threadsPerFile);
  p.verbosity = 0;
  MIREL_result_t r = paired ? MIREL_compressFromPairedFiles(f, input.c_str(), fastqList2[i].c_str(), &p)
                            : MIREL_compressFromFile(f, input.c_str(), &p);
  (void)MIREL_closeFile(f);
  if (r.error != 0) {
    logLine("Compression: something went wrong for file " + input, false, true);
    return kFileFailed;
  }
  // Sizes and bases are kept only on success. Run sums them for the files that were not already
  // compressed.
  fileInputBytes[i] = r.uncompressed_size;
  fileOutputBytes[i] = r.compressed_size;
  fileBases[i] = r.nb_bases;
  return kFileDone;
}
