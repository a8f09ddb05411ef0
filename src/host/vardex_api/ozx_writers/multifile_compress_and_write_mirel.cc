#include "vardex_api/ozx_writers/multifile_compress_and_write_mirel.h"

#include "infra/util/vardex_exception.h"

namespace {

// Unit named by the writer's errors.
constexpr const char* kUnit = "MultifileCompressAndWrite_mirel";
constexpr int kOpenLine = 1;
constexpr int kStartLine = 2;
constexpr int kWriteLine = 3;
constexpr int kCloseLine = 4;
// Settings by the number of files a lane writes at once: the file expected
// to be largest keeps many workers and a large pipe; the others shrink as
// the count grows, so a run with many samples holds few threads and little
// pipe memory per file.
constexpr int kSingledOutThreads = 20;
constexpr uint64_t kSingledOutPipe = 10485760;
constexpr int kFewFiles = 10;
constexpr int kFewFilesThreads = 8;
constexpr uint64_t kFewFilesPipe = 8388608;
constexpr int kManyFiles = 40;
constexpr int kSomeFilesThreads = 2;
constexpr uint64_t kSomeFilesPipe = 4194304;
constexpr int kManyFilesThreads = 1;
constexpr uint64_t kManyFilesPipe = 2097152;
// The dictionary job writes the index under this name; the library falls
// back to the older name when only that one exists.
constexpr const char* kIndexName = "mirel_index_V2";
constexpr const char* kRefbinName = "refbin";

}  // namespace

MultifileCompressAndWrite_mirel::MultifileCompressAndWrite_mirel(const std::string& dir, int hint)
    : refDir(dir), fileCountHint(hint) {
  if (!refDir.empty()) {
    MIREL_setRefName((refDir + "/" + kRefbinName).c_str());
    MIREL_setIndexName((refDir + "/" + kIndexName).c_str());
  }
  // A library that did not initialise makes every start fail with its
  // reason, which addfiles reports.
  (void)MIREL_initLib(false, false);
}

MultifileCompressAndWrite_mirel::~MultifileCompressAndWrite_mirel() {
  (void)closeAll();
  (void)MIREL_cleanLib();
}

MIREL_parameter_t MultifileCompressAndWrite_mirel::fileParameters(bool singledOut, int hint) {
  MIREL_parameter_t p;
  MIREL_getDefaultParams(&p);
  p.verbosity = 0;
  if (singledOut) {
    p.nb_threads = kSingledOutThreads;
    p.single_thread = 0;
    p.block_size = kSingledOutPipe;
  } else if (hint < kFewFiles) {
    p.nb_threads = kFewFilesThreads;
    p.single_thread = 0;
    p.block_size = kFewFilesPipe;
  } else if (hint < kManyFiles) {
    p.nb_threads = kSomeFilesThreads;
    p.single_thread = 1;
    p.block_size = kSomeFilesPipe;
  } else {
    p.nb_threads = kManyFilesThreads;
    p.single_thread = 1;
    p.block_size = kManyFilesPipe;
  }
  return p;
}

int MultifileCompressAndWrite_mirel::addfiles(const std::vector<std::string>& paths, std::vector<int>& handles,
                                              int largeFileIndex) {
  infra::MutexLock lock(filesLock);
  const size_t first = fileHandles.size();
  fileHandles.resize(first + paths.size(), nullptr);
  fileNames.resize(first + paths.size());
  fileBytes.resize(first + paths.size(), 0);
  handles.resize(paths.size());
  for (size_t k = 0; k < paths.size(); ++k) handles[k] = static_cast<int>(first + k);
  for (size_t k = 0; k < paths.size(); ++k) {
    const MIREL_parameter_t p = fileParameters(static_cast<int>(k) == largeFileIndex, fileCountHint);
    fileNames[first + k] = paths[k];
    mirelFile* f = MIREL_openFile(paths[k].c_str(), "wf");
    if (f == nullptr) VARDEX_THROW_AT(kUnit, kOpenLine, VardexException, "Cannot open compressed output ", paths[k]);
    MIREL_result_t started = MIREL_startCompressFromBuffer(f, &p);
    if (started.error != 0) {
      (void)MIREL_closeFile(f);
      VARDEX_THROW_AT(kUnit, kStartLine, VardexException, "Cannot start the compression of ", paths[k], ": ",
                      started.message);
    }
    fileHandles[first + k] = f;
  }
  return static_cast<int>(first);
}

void MultifileCompressAndWrite_mirel::put(int fileIndex, const uint8_t* bytes, uint64_t length) {
  const size_t i = static_cast<size_t>(fileIndex);
  fileBytes[i] += length;
  MIREL_result_t r = MIREL_writeInputData(fileHandles[i], bytes, length);
  if (r.error != 0)
    VARDEX_THROW_AT(kUnit, kWriteLine, VardexException, "Compression of ", fileNames[i], " failed: ", r.message);
}

std::string MultifileCompressAndWrite_mirel::closeAll() {
  std::string failure;
  for (size_t i = 0; i < fileHandles.size(); ++i) {
    if (fileHandles[i] == nullptr) continue;
    MIREL_result_t r = MIREL_closeFile(fileHandles[i]);
    fileHandles[i] = nullptr;
    if (r.error != 0 && failure.empty()) failure = fileNames[i] + ": " + r.message;
  }
  fileHandles.clear();
  fileNames.clear();
  fileBytes.clear();
  return failure;
}

void MultifileCompressAndWrite_mirel::all_open_files_finished() {
  const std::string failure = closeAll();
  if (!failure.empty()) VARDEX_THROW_AT(kUnit, kCloseLine, VardexException, "Compression failed for ", failure);
}

void MultifileCompressAndWrite_mirel::instrument(int*, int*, uint64_t*) {}

void MultifileCompressAndWrite_mirel::report_compression_reorderers_status() {}
