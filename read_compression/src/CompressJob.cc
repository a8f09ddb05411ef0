// The compression job and the checksum job: FASTQ readers feed worker
// threads that place every read on the reference and fill their block
// writers; the trailer closes the file.
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "read_compression/src/BlockWriter.h"
#include "read_compression/src/MirelLauncher.h"
#include "read_compression/src/dataPipe.h"
#include "read_compression/src/fname.h"
#include "read_compression/src/fq4_iterators.h"

namespace read_compression {
namespace {

// Message templates that globalContext::string_format fills with a file name;
// kOutputExistsInBucket is formatted twice, first with the name and then with the bucket name.
constexpr const char* kNotFastq = "Error parsing file %s, not recognized as fastq format.\n";
constexpr const char* kPairedPlusStyles =
    "Cannot store exactly ('+' lines not like read 1's): record 1, line 3 of input file %s\n";
constexpr const char* kOutputExists =
    "\nOutput file name %s already present, exiting. Use --force option to overwrite file\n";
constexpr const char* kOutputExistsInBucket =
    "\nOutput file name %s already present in S3 bucket %s, exiting. Use --force option to overwrite file.\n";
constexpr const char* kOpenOutputFailed = "Error opening output Ozx file %s \n";
constexpr const char* kOpenOutputFailedUnnamed = "Error opening output Ozx file\n";
// Trailer buffer of the job.
constexpr uint64_t kTrailerBufferBytes = 1000;
// Mismatch counts of this value or more share the last histogram index, so indices run 0 to 10; a
// read with 14 mismatches is counted at index 10.
constexpr int kMismatchBins = 10;

// Wall-clock time in microseconds since the epoch, as a double; the jobs subtract two readings to
// get their elapsed time.
double nowMicros() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) * 1e6 + static_cast<double>(tv.tv_usec);
}

// Number of reads per chunk given to the FASTQ iterator, smaller when the job runs
// single-threaded.
int chunkReads(const globalContext& c) { return c.singleThread ? kSmallChunkReads : kChunkReads; }

// Ends caller-fed input early: a producer blocked on a full pipe gets an
// error instead of waiting for workers that have stopped.
void closeInputPipes(globalContext& c) {
  if (!c.bufferInput) return;
  if (c.fastqSource1) c.fastqSource1->close();
  if (c.fastqSource2) c.fastqSource2->close();
}

// Adds one placed read to the per-worker statistics: only the cost of the type the placement chose
// is counted, while bestCostSum and basesDone grow for every record, including types the switch
// does not know.
void countRecord(const compactDNA& rec, int n, commonStats& s) {
  switch (rec.type) {
    case kTypeMismatches:
      s[commonStats::type3Reads] += 1;
      s[commonStats::type3Cost] += static_cast<uint64_t>(rec.costMismatch);
      // Mismatch reads are split into a few-mismatch and a many-mismatch group on the packed
      // count: 7 or fewer goes to the few group, 8 or more to the many group.
      if (rec.packed_nb_mismatches < 8) {
        s[commonStats::type3FewReads] += 1;
        s[commonStats::type3FewCost] += static_cast<uint64_t>(rec.costMismatch);
      } else {
        s[commonStats::type3ManyReads] += 1;
        s[commonStats::type3ManyCost] += static_cast<uint64_t>(rec.costMismatch);
      }
      s.mismatchHistogram[static_cast<size_t>(std::min(rec.nb_mismatches, kMismatchBins))] += 1;
      break;
    case kTypeRaw:
      s[commonStats::type0Reads] += 1;
      s[commonStats::type0Cost] += static_cast<uint64_t>(rec.costRaw);
      break;
    case kTypeClipped:
      s[commonStats::type2Reads] += 1;
      s[commonStats::type2Cost] += static_cast<uint64_t>(rec.costClipped);
      break;
    case kTypePerfect:
      s[commonStats::type1Reads] += 1;
      s[commonStats::type1Cost] += static_cast<uint64_t>(rec.costPerfect);
      break;
    case kTypeRaw4:
      s[commonStats::type4Reads] += 1;
      s[commonStats::type4Cost] += static_cast<uint64_t>(rec.cost4bit);
      break;
    default:
      break;
  }
  if (rec.hasN) {
    s[commonStats::readsWithN] += 1;
    // Each stored N position is counted as 16 bits.
    s[commonStats::nListBits] += 16 * static_cast<uint64_t>(rec.nbNStored);
  }
  s[commonStats::bestCostSum] += static_cast<uint64_t>(rec.bestCost);
  s[commonStats::basesDone] += static_cast<uint64_t>(n);
}

// Appends one read's raw streams (name, bases, N flag, qualities) to the
// writer or checksum streams.
struct RawStreams {
  // The struct holds references only, so the buffers it names must outlive it; the compression job
  // passes a block writer's streams, and the checksum job passes its own local buffers.
  buffer_t& names;
  buffer_t& bases;
  buffer_t& nflags;
  buffer_t& quals;
  buffer_t& qualsN;

  bool dropNames;

  [[nodiscard]] bool add(const seq_t& s, bool hasN) {
    const uint8_t nul = 0;
    const uint8_t flag = hasN ? 1 : 0;
    const uint64_t n = static_cast<uint64_t>(s.seq_len);
    // A job that drops names keeps none, so that the content hash covers
    // what a decoder gives back.
    const bool named = dropNames || (names.write(s.name, static_cast<uint64_t>(s.name_len > 0 ? s.name_len - 1 : 0)) &&
                                     names.write(&nul, 1));
    return named && bases.write(s.seq, n) && nflags.write(&flag, 1) &&
           (hasN ? qualsN : quals).write(s.qual, static_cast<uint64_t>(s.qual_len));
  }
};

// Looks only for uppercase 'N' within the first seq_len bytes.
bool hasNBase(const seq_t& s) { return std::memchr(s.seq, 'N', static_cast<size_t>(s.seq_len)) != nullptr; }

// Worker loop of the compression job: it takes reads from the shared readers, places each one on
// the index, updates local statistics, appends the raw streams and hands the record to its own
// block writer. Any failure stops the loop. The inner scope destroys the writer before the abort
// check and before local statistics are merged into the shared totals.
void* thread_task(void* arg) {
  WorkerRecord& w = *static_cast<WorkerRecord*>(arg);
  globalContext& c = *w.context;
  commonStats local;
  local.clear();
  bool ok = true;
  {
    BlockWriter writer(&c);
    writer.statistics = &local;
    if (c.pairedInput) {
      // In paired mode the iterator yields both mates as separate records, so a block takes twice
      // as many records.
      writer.blockCapacity *= 2;
      writer.paired = true;
    }
    const bool oneWorker = c.nbThreads <= 1;
    PlacementWorkspace ws;
    uint64_t reads = 0;
    FQPEI_iterator it(w.reader1.get(), c.pairedInput ? w.reader2.get() : nullptr, chunkReads(c));
    it.advance();
    RawStreams raw{writer.names.names, writer.rawBases, writer.nflags.flags, writer.quals.quals, writer.quals.qualsN,
                   c.dropReadNames};
    while (ok && !it.ended()) {
      // Checks for an abort on the first read and then every 4096 reads, to keep the cost of the
      // check low.
      if ((reads & 0xFFF) == 0 && c.isAborted()) {
        ok = false;
        break;
      }
      const seq_t& s = it.current();
      if (reads == 0) {
        int32_t unset = -1;
        // Only the first worker to reach this point sets the job-wide plus-line style; the
        // compare-exchange leaves the value alone once it is no longer -1.
        c.plusLineStyle.compare_exchange_strong(unset, w.reader1->isInputQcommentDup());
        // One separator style per file: read 2 cannot keep another one.
        if (c.pairedInput && w.reader2->isInputQcommentDup() != w.reader1->isInputQcommentDup()) {
          c.failJob(globalContext::string_format(kPairedPlusStyles, c.inputPath2));
          ok = false;
          break;
        }
      }
      // With a single worker, blocks are numbered in the order they are written; with several
      // workers, the id comes from the input chunk the read belongs to, not from this worker's own
      // count.
      writer.blockId = oneWorker ? writer.blocksWritten : it.getChunkId();
      const int n = s.seq_len;
      compactDNA& rec = writer.slot();
      // A false result from placement is reported as out of memory and ends this worker.
      if (!placeRead(*w.index, s.seq, n, ws, rec, local)) {
        c.failJob("Out of memory while coding a read\n");
        ok = false;
        break;
      }
      rec.len_read = n;
      countRecord(rec, n, local);
      if (!raw.add(s, hasNBase(s))) {
        c.failJob("Out of memory while coding a read\n");
        ok = false;
        break;
      }
      writer.baseCount += static_cast<uint32_t>(n);
      writer.plusLineBytes += static_cast<uint32_t>(s.plus_len);
      // "@name", bases, "+text" and qualities with their line breaks.
      writer.textBytes += static_cast<uint64_t>(s.name_len) + static_cast<uint64_t>(s.seq_len) +
                          static_cast<uint64_t>(s.plus_len) + static_cast<uint64_t>(s.qual_len) + 5 -
                          static_cast<uint64_t>(s.unterminated);
      if (s.unterminated != 0) {
        (c.pairedInput && !it.isMate1() ? writer.secondInputUnterminated : writer.firstInputUnterminated) = true;
      }
      ++reads;
      // A failed addRecord ends the loop without a failJob call here.
      if (!writer.addRecord()) {
        ok = false;
        break;
      }
      it.advance();
    }
    // An iterator error is reported only when the loop itself did not already fail.
    if (ok && !it.error().empty()) {
      c.failJob(it.error() + "\n");
      ok = false;
    }
    if (ok) ok = writer.finish();
    // These counters are set even after a failure, so the merged totals include the partial work.
    local[commonStats::readsDone] = reads;
    local[commonStats::packedReads] = writer.packedCount;
    local[commonStats::packedBytes] = writer.packedBytes;
    if (!ok) {
      // A failed writer must not write its pending block on destruction.
      writer.groupCount = 0;
      writer.readsInBlock = 0;
    }
  }
  // A reader failure aborts the job even when this worker succeeded. Closing caller-fed pipes then
  // releases producers that are waiting on workers that no longer read.
  if (!ok || w.reader1->inputFailed() || (w.reader2 && w.reader2->inputFailed())) {
    c.abort();
    closeInputPipes(c);
  }
  local.addInto(*w.statistics);
  return nullptr;
}

// Worker loop of the checksum job: it reads the same raw streams as compression, without
// placement. After every capacity reads it hashes the names, bases, quals and qualsN streams into
// one value and XORs it into c.checksum, so the order in which blocks finish does not change the
// total. The nflags stream is filled but not hashed.
void* thread_task_crc(void* arg) {
  WorkerRecord& w = *static_cast<WorkerRecord*>(arg);
  globalContext& c = *w.context;
  buffer_t names, bases, nflags, quals, qualsN;
  RawStreams raw{names, bases, nflags, quals, qualsN, c.dropReadNames};
  const int capacity = c.pairedInput ? 2 * kBlockCapacity : kBlockCapacity;
  int inBlock = 0;
  auto closeBlock = [&]() {
    const uint64_t h = contentHash(XXH64(names.buffer, names.len_filled, 0), XXH64(bases.buffer, bases.len_filled, 0),
                                   XXH64(quals.buffer, quals.len_filled, 0), XXH64(qualsN.buffer, qualsN.len_filled, 0));
    atomicXor(c.checksum, h);
    names.reset();
    bases.reset();
    nflags.reset();
    quals.reset();
    qualsN.reset();
    inBlock = 0;
  };
  FQPEI_iterator it(w.reader1.get(), c.pairedInput ? w.reader2.get() : nullptr, chunkReads(c));
  for (it.advance(); !it.ended(); it.advance()) {
    const seq_t& s = it.current();
    if (!raw.add(s, hasNBase(s))) {
      c.failJob("Out of memory while reading FASTQ\n");
      return nullptr;
    }
    // The block is closed once it holds capacity records, and the streams are reset for the next
    // one.
    if (++inBlock >= capacity) closeBlock();
  }
  if (!it.error().empty()) c.failJob(it.error() + "\n");
  // A partial last block is still hashed, even after an iterator error has been reported.
  if (inBlock > 0) closeBlock();
  return nullptr;
}

}  // namespace

// Deletes the output only when this job opened the file itself; standard output and external sinks
// are left alone.
void MirelLauncher::removeCompressedOutput() {
  if (ownsOutputFile_ && !outputName.empty()) std::remove(outputName.c_str());
}

// Sets up and starts the compression job. The steps run in this order: output name, optional
// unmapped-read file, existence check, progress bars, reference, index, FASTQ sources and readers,
// output sink, workers. With buffered input the call returns once the workers are running, and the
// caller must finish with waitFinishCompress; otherwise it waits for the end itself.
mirel_return_status_t MirelLauncher::compress() {
  globalContext& c = *ctx_;
  std::string name;
  fnameManager(&c).generateCompressedName(name);
  if (c.writeUnmapped) c.unmappedFile = std::fopen("unmapped.fastq", "a");
  mirel_return_status_t status = c.checkFileExistence(name);
  if (!status.ok()) return status;
  outputName = name;
  status = c.initProgressBars(progressBar.get());
  if (!status.ok()) return status;
  // Reference and index before any reader runs, so that a failure leaves
  // no thread behind.
  status = loadReference(globalContext::lib_unpackReference);
  if (!status.ok()) return status;
  status = loadIndex();
  if (!status.ok()) return status;
  status = c.openFastqSource();
  if (!status.ok()) return status;
  c.inputGzipped = c.fastqSource1->isGZIPPED();
  reader1_ = std::make_shared<FQ4reader>(c.inputPath.c_str(), c.showProgress, c.fastqSource1.get(), c.singleThread);
  if (!c.stdoutOutput && !c.stdinInput && !c.quiet && c.showProgress) reader1_->setProgressBar(progressBar.get());
  if (c.pairedInput) {
    reader2_ = std::make_shared<FQ4reader>(c.inputPath2.c_str(), false, c.fastqSource2.get(), c.singleThread);
    reader1_->ShareMutex(reader2_.get());
  }
  startTime_ = nowMicros();

  // Used after the readers exist: it closes caller-fed pipes and drops both readers before
  // returning the failure.
  auto abandon = [&](mirel_return_status_t failure) {
    closeInputPipes(c);
    reader1_.reset();
    reader2_.reset();
    return failure;
  };
  if (c.stdoutOutput) {
    c.mirelSink = std::make_unique<dataSinkStdout>();
  } else if (!c.externalOutputSink || !c.mirelSink) {
    c.mirelSink = std::make_unique<dataSinkFile>();
  }
  // The existence check is skipped with --force.
  if (!c.force && c.mirelSink->checkExistence(name.c_str())) {
    return abandon(mirel_return_status_t::error(
        c.externalOutputSink ? globalContext::string_format(
                                   globalContext::string_format(kOutputExistsInBucket, name).c_str(), c.bucketName)
                             : globalContext::string_format(kOutputExists, name)));
  }
  if (!c.mirelSink->open(name.c_str())) {
    return abandon(mirel_return_status_t::error(name.empty() ? std::string(kOpenOutputFailedUnnamed)
                                                             : globalContext::string_format(kOpenOutputFailed, name)));
  }
  // Set only after open succeeds, so a failure before this point never removes a file.
  ownsOutputFile_ = !c.stdoutOutput && !c.externalOutputSink;
  // If startup fails, the workers that did start are joined before the output is closed and
  // removed.
  if (!startWorkers(&thread_task)) {
    joinWorkers();
    c.mirelSink->close();
    removeCompressedOutput();
    return abandon(mirel_return_status_t::error(c.jobError()));
  }
  if (c.bufferInput) return mirel_return_status_t();
  return waitFinishCompress();
}

// Joins the workers and then works out the result. The failure cause is taken in this order:
// reader 1 input failure, reader 2 input failure, job error, abort. The trailer is written and the
// sink closed only when there is no failure; on failure the output is closed and removed. Input
// files are deleted only on success.
mirel_return_status_t MirelLauncher::waitFinishCompress() {
  globalContext& c = *ctx_;
  joinWorkers();
  if (c.unmappedFile != nullptr) {
    std::fclose(c.unmappedFile);
    c.unmappedFile = nullptr;
  }
  mirel_return_status_t status;
  if (c.pairedInput && reader2_) {
    status.inputSize = reader1_->get_nb_bytes_read_gzipped() + reader2_->get_nb_bytes_read_gzipped();
    status.uncompressedSize = reader1_->get_nb_bytes_read_uncompressed() + reader2_->get_nb_bytes_read_uncompressed();
  } else if (reader1_) {
    status.inputSize = reader1_->get_nb_bytes_read_gzipped();
    status.uncompressedSize = reader1_->get_nb_bytes_read_uncompressed();
  }
  std::string failure;
  if (reader1_ && reader1_->inputFailed()) {
    failure = reader1_->failureCause(globalContext::string_format(kNotFastq, c.inputPath));
  } else if (reader2_ && reader2_->inputFailed()) {
    failure = reader2_->failureCause(globalContext::string_format(kNotFastq, c.inputPath2));
  } else {
    failure = c.jobError();
    if (failure.empty() && c.isAborted()) failure = "Compression stopped\n";
  }
  if (failure.empty()) {
    BlockWriter trailerWriter(&c);
    trailerWriter.paired = c.pairedInput;
    buffer_t trailer(kTrailerBufferBytes);
    c.fileInfo.maskedStartTime = maskStartTime(c.startTime);
    c.fileInfo.version = kFormatVersion;
    // The metadata block is computed twice: the first pass gives the trailer's length, which is
    // added to compressedSize, and the second pass records a size that includes the trailer
    // itself.
    bool ok = trailerWriter.computeMetadataBlock(trailer, c.fileInfo);
    atomicAdd(c.fileInfo.compressedSize, trailer.len_filled);
    ok = ok && trailerWriter.computeMetadataBlock(trailer, c.fileInfo);
    {
      // The trailer is written under the sink mutex that block writers hold for their blocks.
      infra::MutexLock lock(c.mirelSink->mutex);
      ok = ok && c.mirelSink->write(trailer.buffer, trailer.len_filled);
    }
    // close() comes first in the expression so the sink is closed even when an earlier step
    // failed.
    ok = c.mirelSink->close() && ok;
    if (!ok) failure = c.mirelSink->errorMessage().empty() ? "Error writing the compressed file\n" : c.mirelSink->errorMessage();
  }
  status.fileInfo = c.fileInfo;
  status.fileInfo.contentHashXor = c.checksum;
  status.fileInfo.version = kFormatVersion;
  splitVersion(&status.fileInfo);
  status.outputSize = c.mirelSink ? c.mirelSink->bytesWritten : 0;
  if (!failure.empty()) {
    // A failed compression leaves nothing that could pass for a file.
    if (c.mirelSink) c.mirelSink->close();
    removeCompressedOutput();
    status.code = MIREL_STATUS_ERROR;
    status.message = failure;
  }
  closeInputPipes(c);
  workers_.clear();
  if (c.mirelSource) c.mirelSource->close();
  if (progressShown()) progressBar->finish();
  elapsed = nowMicros() - startTime_;
  status.elapsed = elapsed;
  // Input files are deleted only when the whole job succeeded.
  if (c.removeInput && status.ok()) {
    std::remove(c.inputPath.c_str());
    if (c.pairedInput) std::remove(c.inputPath2.c_str());
  }
  return status;
}

// Reads the input with checksum workers only, writes no output, and prints the XOR of the block
// hashes in hex; reader failures are reported before job errors.
mirel_return_status_t MirelLauncher::compute_crc() {
  globalContext& c = *ctx_;
  mirel_return_status_t status = c.initProgressBars(progressBar.get());
  if (!status.ok()) return status;
  status = c.openFastqSource();
  if (!status.ok()) return status;
  reader1_ = std::make_shared<FQ4reader>(c.inputPath.c_str(), c.showProgress, c.fastqSource1.get(), c.singleThread);
  if (!c.stdoutOutput && !c.stdinInput && !c.quiet && c.showProgress) reader1_->setProgressBar(progressBar.get());
  if (c.pairedInput) {
    reader2_ = std::make_shared<FQ4reader>(c.inputPath2.c_str(), false, c.fastqSource2.get(), c.singleThread);
    reader1_->ShareMutex(reader2_.get());
  }
  startTime_ = nowMicros();
  if (startWorkers(&thread_task_crc)) joinWorkers();
  joinWorkers();
  if (reader1_->inputFailed())
    return mirel_return_status_t::error(reader1_->failureCause(globalContext::string_format(kNotFastq, c.inputPath)));
  if (reader2_ && reader2_->inputFailed())
    return mirel_return_status_t::error(reader2_->failureCause(globalContext::string_format(kNotFastq, c.inputPath2)));
  if (!c.jobError().empty()) return mirel_return_status_t::error(c.jobError());
  if (progressShown()) progressBar->finish();
  elapsed = nowMicros() - startTime_;
  status.elapsed = elapsed;
  std::printf("Checksum             :   %-10llx\n", static_cast<unsigned long long>(c.checksum));
  status.fileInfo.contentHashXor = c.checksum;
  return status;
}

}  // namespace read_compression
