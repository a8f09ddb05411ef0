/*
 * Keeps the library-wide index image, reference bytes and reference identity in static buffers,
 * builds each launcher's reference and index from them or from files, starts and joins a job's
 * worker threads, and picks the job to run. loadIndex_lib() and loadRef_lib() fill the statics,
 * and sharedReference() exposes them to loadReference(). loadIndex() hands indexRef whatever
 * reference_ holds at that moment, so the reference is loaded first. execute() resets the
 * context's per-job state and then returns from a single job path.
 */
#include "read_compression/src/MirelLauncher.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <thread>

#include "read_compression/src/hashCM1.h"

namespace read_compression {
namespace {

constexpr const char* kIndexNotFound = "Cannot find index file\n";
constexpr const char* kReferenceNotFound = "Cannot find reference file\n";
constexpr const char* kV2Suffix = "_V2";
// Seeds of the job table (any fixed values serve; nothing reads it back).
constexpr uint64_t kJobTableSeed = 0x6a09e667f3bcc908ull;
constexpr uint64_t kJobTableMixA = 0xbb67ae8584caa73bull;
constexpr uint64_t kJobTableMixB = 0x3c6ef372fe94f82bull;

// Opening at the end makes tellg() the file size. An empty file succeeds with an empty vector,
// while a failed read leaves `out` sized and zero-filled, which is why callers clear it.
bool readWhole(const std::string& path, std::vector<uint8_t>& out) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  if (size < 0) return false;
  out.assign(static_cast<size_t>(size), 0);
  in.seekg(0);
  return size == 0 || static_cast<bool>(in.read(reinterpret_cast<char*>(out.data()), size));
}

}  // namespace

bool MirelLauncher::_lib_mode = false;
std::vector<uint8_t> MirelLauncher::_shared_index;
std::vector<uint8_t> MirelLauncher::_shared_refbin;
std::vector<char> MirelLauncher::_shared_refDNA;
uint64_t MirelLauncher::_xxhashRef = 0;

// A part whose vector is empty keeps its default, so after loadRef_lib() has unpacked the
// reference only the letters are set.
SharedReference sharedReference() {
  SharedReference s;
  if (!MirelLauncher::_shared_refbin.empty()) {
    s.packed = MirelLauncher::_shared_refbin.data();
    s.packedSize = MirelLauncher::_shared_refbin.size();
  }
  if (!MirelLauncher::_shared_refDNA.empty()) {
    s.letters = MirelLauncher::_shared_refDNA.data();
    s.letterCount = MirelLauncher::_shared_refDNA.size();
  }
  s.identity = MirelLauncher::_xxhashRef;
  return s;
}

MirelLauncher::MirelLauncher(globalContext* ctx) : progressBar(std::make_unique<ProgressBarTXT>()), ctx_(ctx) {}

MirelLauncher::~MirelLauncher() {
  // Readers first: their threads read the context's sources.
  reader1_.reset();
  reader2_.reset();
  workers_.clear();
  index_.reset();
  // The context goes before reference_ because loadReference() left it pointing at that reference.
  ctx_.reset();
  reference_.reset();
}

// Falls back by name: if "ref_V2" is not found, "ref" is tried, then lib_index_fname_V1. A partial
// read is cleared so loadIndex() does not take a truncated image for a loaded one.
mirel_return_status_t MirelLauncher::loadIndex_lib() {
  std::string path = globalContext::findFile(globalContext::lib_index_fname, false, true);
  const std::string& name = globalContext::lib_index_fname;
  if (path.empty() && name.size() >= 3 && name.compare(name.size() - 3, 3, kV2Suffix) == 0)
    path = globalContext::findFile(name.substr(0, name.size() - 3), false, true);
  if (path.empty()) path = globalContext::findFile(globalContext::lib_index_fname_V1, false, true);
  if (path.empty() || !readWhole(path, _shared_index)) {
    _shared_index.clear();
    return mirel_return_status_t::error(kIndexNotFound);
  }
  return mirel_return_status_t();
}

mirel_return_status_t MirelLauncher::loadRef_lib() {
  const std::string path = globalContext::findFile(globalContext::lib_refbin_fname, false, true);
  if (path.empty() || !readWhole(path, _shared_refbin)) {
    _shared_refbin.clear();
    return mirel_return_status_t::error(kReferenceNotFound);
  }
  // Hashed over the packed bytes before they may be freed, so the identity is the same whether the
  // library keeps the reference packed or unpacked.
  _xxhashRef = XXH64(_shared_refbin.data(), _shared_refbin.size(), 0);
  if (globalContext::lib_unpackReference) {
    // Sized at four letters per packed byte; the packed copy is then freed, leaving only the
    // letters to share.
    _shared_refDNA.assign(4 * _shared_refbin.size(), 0);
    unpackReference(_shared_refbin.data(), _shared_refbin.size(), _shared_refDNA.data());
    _shared_refbin.clear();
    _shared_refbin.shrink_to_fit();
  }
  return mirel_return_status_t();
}

void MirelLauncher::cleanLib() {
  _shared_index.clear();
  _shared_index.shrink_to_fit();
  _shared_refbin.clear();
  _shared_refbin.shrink_to_fit();
  _shared_refDNA.clear();
  _shared_refDNA.shrink_to_fit();
  _lib_mode = false;
}

// Built once per launcher; later calls only rebind the context. In library mode the requested form
// is tried first and then the opposite one.
mirel_return_status_t MirelLauncher::loadReference(bool unpack) {
  if (!reference_) {
    auto ref = std::make_unique<refBin>(globalContext::lib_refbin_fname);
    bool loaded;
    if (_lib_mode) {
      loaded = ref->loadShared(sharedReference(), unpack) || ref->loadShared(sharedReference(), !unpack);
    } else {
      loaded = ref->loadBin(unpack) == refBin::kLoaded;
    }
    if (!loaded) return mirel_return_status_t::error("Error loading the reference genome\n");
    reference_ = std::move(ref);
  }
  // Runs even when the reference is already loaded, because execute() zeroes refIdentity at the
  // start of every job.
  ctx_->reference = reference_.get();
  ctx_->refIdentity = reference_->identity;
  return mirel_return_status_t();
}

// Loads once per launcher. The in-memory image is preferred; otherwise the file is located without
// the _V2 stripping that loadIndex_lib() does, and opened into indexImage_.
mirel_return_status_t MirelLauncher::loadIndex() {
  if (index_) return mirel_return_status_t();
  auto index = std::make_unique<indexRef>(reference_.get());
  if (_lib_mode && !_shared_index.empty()) {
    if (!index->load_data(_shared_index.data(), _shared_index.size()))
      return mirel_return_status_t::error("Cannot open mirel index\n");
  } else {
    std::string path = globalContext::findFile(globalContext::lib_index_fname, false, true);
    if (path.empty()) path = globalContext::findFile(globalContext::lib_index_fname_V1, false, true);
    if (path.empty()) return mirel_return_status_t::error("Cannot find mirel index\n");
    mirel_return_status_t opened = openIndexImage(path, indexImage_, *index);
    if (!opened.ok()) return opened;
  }
  index_ = std::move(index);
  return mirel_return_status_t();
}

// At least one worker runs, even when nbThreads is zero or negative. If a thread cannot be
// created, the loop stops, the threads already started stay in threads_ for joinWorkers(), and the
// job is failed through the context.
bool MirelLauncher::startWorkers(void* (*task)(void*)) {
  const int n = std::max(1, ctx_->nbThreads);
  workers_.assign(static_cast<size_t>(n), WorkerRecord());
  threads_.clear();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kWorkerStackBytes);
  bool ok = true;
  for (int i = 0; i < n; ++i) {
    // Each thread gets the address of its own record, so workers_ must keep its size until the
    // threads are joined.
    WorkerRecord& w = workers_[static_cast<size_t>(i)];
    w.reader1 = reader1_;
    w.reader2 = reader2_;
    w.index = index_.get();
    w.statistics = &ctx_->stats;
    w.context = ctx_.get();
    w.worker = i;
    pthread_t t;
    if (pthread_create(&t, &attr, task, &w) != 0) {
      ok = false;
      break;
    }
    threads_.push_back(t);
  }
  pthread_attr_destroy(&attr);
  if (!ok) ctx_->failJob("Cannot start the library's worker threads\n");
  return ok;
}

void MirelLauncher::joinWorkers() {
  for (pthread_t t : threads_) pthread_join(t, nullptr);
  threads_.clear();
}

bool MirelLauncher::progressShown() const {
  const globalContext& c = *ctx_;
  return !c.stdoutOutput && !c.stdinInput && !c.quiet && c.showProgress && progressBar && progressBar->enabled;
}

// Every per-job field is reset before a job is chosen, so one handle can run jobs in turn.
// Checksum mode wins over all others, then makedict, split, file information, recorded names,
// decompression or test, and compression last.
mirel_return_status_t MirelLauncher::execute(bool automatic) {
  globalContext& c = *ctx_;
  {
    infra::MutexLock lock(c.blockOrderMutex);
    c.nextBlockToWrite = 0;
    c.jobEnded = false;
  }
  c.fileVersion = 0;
  c.outputFailed = false;
  c.stopHonoured = false;
  c.blockCounter = 0;
  c.failedChecksumBlocks = 0;
  c.mirelInputSize = 0;
  c.refIdentity = 0;
  c.checksum = 0;
  c.fileInfo = mirelFileInfo_t{};
  c.statistics = jobStatistics{};
  c.startTime = static_cast<uint64_t>(std::time(nullptr));
  // Each entry is chained from the one before it, so the table depends only on its length.
  uint64_t entry = kJobTableSeed;
  for (size_t i = 0; i < c.jobTable.size(); ++i) {
    c.jobTable[i] = entry;
    entry = oahash64(entry ^ kJobTableMixA ^ kJobTableMixB ^ (uint64_t{kOzxMagic} >> (i + 1)));
  }
  if (automatic) {
    // Capped at kMaxAutoThreads: 16 cores give 8 workers, and an unknown count (0) gives 1.
    const unsigned hw = std::thread::hardware_concurrency();
    c.nbThreads = std::min<int>(kMaxAutoThreads, hw == 0 ? 1 : static_cast<int>(hw));
    c.decompressMode = isOzxFile(c.inputPath);
  }
  if (c.checksumMode) {
    c.nbThreads = 1;
    return compute_crc();
  }
  if (c.command == "makedict") return makeDict();
  if (c.command == "split") return split();
  if (c.infoMode) return getMirelFileInfo(0);
  if (c.originalNameMode) return getMirelUncompressedFileName();
  if (c.decompressMode || c.testMode) {
    if (c.useIndex) {
      mirel_return_status_t loaded = c.loadMirelIndex();
      if (!loaded.ok()) return loaded;
    }
    return decompress();
  }
  return compress();
}

}  // namespace read_compression
