#include "vardex_api/zlib_inflate.h"

#include <isa-l/igzip_lib.h>
#include <pthread.h>

#include <chrono>
#include <limits>
#include <cstdio>

#include "infra/crypto/crc32_gzip.h"
#include "infra/debug/watchdog.h"
#include "infra/util/vardex_exception.h"
#include "vardex_api/buffer_queue.h"
#include "vardex_api/gzip_member_layout.h"
#include "vardex_api/range_for_thread.h"

namespace {

constexpr int kGzipWindowBits = 31;  // 15-bit window, gzip wrapper only
constexpr int kDeflateMemLevel = 9;
// Header flags the fast path reads the same way zlib does: extra field, file
// name, comment (FTEXT, FHCRC and the reserved bits go to zlib).
constexpr uint8_t kGzipPlainHeaderFlags =
    gzip_member::kFlagExtra | gzip_member::kFlagName | gzip_member::kFlagComment;
// An idle pass (no job moved) is followed by this pause before the next.
constexpr auto kIdleSleep = std::chrono::nanoseconds(18000000);

uint32_t RegisterWithWatchdog(const char* name) {
  return WatchDog::Instance().Register(name, static_cast<uint64_t>(pthread_self()), true);
}

}  // namespace

GzOperation::~GzOperation() {
  if (initialized) {
    if (m_inflate)
      inflateEnd(&strm);
    else
      deflateEnd(&strm);
  }
}

void GzOperation::Report(const char* stage, int code) {
  if (!reportErrors) return;
  const char* text = strm.msg != nullptr ? strm.msg : zError(code);
  if (!name.empty())
    std::fprintf(stderr, "zlib error in file '%s' during %s: %s\n", name.c_str(), stage, text);
  else
    std::fprintf(stderr, "zlib error during %s: %s\n", stage, text);
}

bool GzOperation::Init() {
  strm = z_stream{};
  const int rc = m_inflate ? inflateInit2(&strm, kGzipWindowBits)
                           : deflateInit2(&strm, 1, Z_DEFLATED, kGzipWindowBits, kDeflateMemLevel, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    Report(m_inflate ? "inflate init" : "deflate init", rc);
    return false;
  }
  initialized = true;
  memberStarted = false;
  return true;
}

bool GzOperation::End() {
  if (!initialized) return true;
  initialized = false;
  const int rc = m_inflate ? inflateEnd(&strm) : deflateEnd(&strm);
  // deflateEnd reports Z_DATA_ERROR when the stream was not finished; that is
  // the caller's business (a cancelled stream), not a failure to release.
  if (rc != Z_OK && !(rc == Z_DATA_ERROR && !m_inflate)) {
    Report(m_inflate ? "inflate end" : "deflate end", rc);
    return false;
  }
  return true;
}

zlib_next_op zlib_impl_step(GzOperation& op, uint8_t* in, uint8_t* inEnd, uint8_t* out, uint8_t* outEnd, bool last,
                            uint8_t*& inPos, uint8_t*& outPos) {
  uint8_t* srcBuf = in;
  uint8_t* srcBufEnd = inEnd;
  VARDEX_ASSERT(srcBuf <= srcBufEnd, "");
  VARDEX_ASSERT(srcBuf != 0 || srcBufEnd == 0, "");
  (void)out;
  z_stream& s = op.strm;
  s.next_in = inPos;
  s.avail_in = static_cast<uInt>(inEnd - inPos);
  s.next_out = outPos;
  s.avail_out = static_cast<uInt>(outEnd - outPos);
  const bool noInput = s.avail_in == 0;
  int rc;
  if (op.is_inflate()) {
    rc = inflate(&s, Z_NO_FLUSH);
  } else {
    rc = deflate(&s, (noInput && last) ? Z_FINISH : Z_NO_FLUSH);
  }
  const bool consumed = s.next_in != inPos;
  inPos = s.next_in;
  outPos = s.next_out;
  if (consumed) op.memberStarted = true;

  if (rc == Z_BUF_ERROR) {
    // No progress was possible: not an error in itself.
    if (inPos == inEnd && last && outPos != outEnd) {
      if (op.is_inflate() && !op.memberStarted) return StreamEnd;  // ended at a member boundary
      op.Report(op.is_inflate() ? "inflate iterate" : "deflate iterate", rc);
      return Failed;  // the input ended inside a member
    }
  } else if (rc != Z_OK && rc != Z_STREAM_END) {
    op.Report(op.is_inflate() ? "inflate iterate" : "deflate iterate", rc);
    return Failed;
  }

  if (rc == Z_STREAM_END) {
    if (inPos == inEnd && last) return StreamEnd;
    if (op.is_inflate()) {
      // Another gzip member follows: start over on the same stream.
      const int rr = inflateReset(&s);
      if (rr != Z_OK) {
        op.Report("inflate init new glob", rr);
        return Failed;
      }
      op.memberStarted = false;
    }
  }
  const bool inputLeft = inPos < inEnd;
  const bool outFull = outPos == outEnd;
  if (inputLeft || last) return outFull ? NeedOutput : Continue;
  return outFull ? NeedBoth : NeedInput;
}

zlib_sharedthreads* zlib_sharedthreads_inflate_init() {
  auto* p = new zlib_sharedthreads();
  p->kind = true;
  return p;
}

zlib_sharedthreads* zlib_sharedthreads_deflate_init() {
  auto* p = new zlib_sharedthreads();
  p->kind = false;
  return p;
}

void zlib_sharedthreads_addjob(zlib_sharedthreads* pool, BufferQueue& in, BufferQueue& out, const std::string& name) {
  auto fill = [&](auto& job) {
    job->inQueue = &in;
    job->outQueue = &out;
    job->name = name;
  };
  if (pool->kind) {
    pool->inflateJobs.push_back(std::make_unique<zlib_file_info_t<GzInflateOperation>>());
    fill(pool->inflateJobs.back());
  } else {
    pool->deflateJobs.push_back(std::make_unique<zlib_file_info_t<GzDeflateOperation>>());
    fill(pool->deflateJobs.back());
  }
}

namespace {

template <typename Op>
void SetUpJob(zlib_file_info_t<Op>& job, bool reportErrors) {
  job.inStart = job.inEnd = job.inPos = nullptr;
  job.outStart = job.outEnd = job.outPos = nullptr;
  job.inLast = false;
  job.operation.reportErrors = reportErrors;
  job.operation.name = job.name;
  job.state = job.operation.Init() ? NeedBoth : Failed;
}

template <typename Op>
void FreeInput(zlib_file_info_t<Op>& job) {
  if (job.inStart != nullptr) job.inQueue->ConsumerFreeBuffer(job.inStart);
  job.inStart = job.inEnd = job.inPos = nullptr;
}

template <typename Op>
void TakeInput(zlib_file_info_t<Op>& job) {
  FreeInput(job);
  uint8_t* b = nullptr;
  uint8_t* e = nullptr;
  job.inLast = job.inQueue->ConsumerGetFilledBuffer(&b, &e, nullptr);
  job.inStart = b;
  job.inEnd = e;
  job.inPos = b;
}

template <typename Op>
void HandOnOutput(zlib_file_info_t<Op>& job, bool last, int64_t tag) {
  job.outQueue->ProducerPutFilledBuffer(job.outStart, job.outPos, last, tag);
  job.outStart = job.outEnd = job.outPos = nullptr;
}

template <typename Op>
void TakeOutput(zlib_file_info_t<Op>& job) {
  if (job.outStart != nullptr) HandOnOutput(job, false, 0);
  uint8_t* b = nullptr;
  uint8_t* e = nullptr;
  job.outQueue->ProducerGetEmptyBuffer(&b, &e);
  job.outStart = job.outPos = b;
  job.outEnd = e;
}

template <typename Op>
void Step(zlib_file_info_t<Op>& job) {
  job.state = zlib_impl_step(job.operation, job.inStart, job.inEnd, job.outStart, job.outEnd, job.inLast, job.inPos,
                             job.outPos);
}

// After a failure the job's output is ended; its input is still taken and
// returned until the producer's last buffer, so a producer never blocks on
// a pool that nobody empties.
template <typename Op>
bool DrainFailedInput(zlib_file_info_t<Op>& job) {
  bool moved = false;
  while (!job.inLast && job.inQueue->ConsumerFilledBufferAvailable()) {
    TakeInput(job);
    moved = true;
  }
  if (job.inLast) {
    FreeInput(job);
    job.state = Closed;
  }
  return moved;
}

// Advances one job as far as its queues allow without waiting; true when it
// moved.
template <typename Op>
bool ServeJob(zlib_file_info_t<Op>& job, bool& draining, uint32_t wd_id) {
  if (draining) return DrainFailedInput(job);
  switch (job.state) {
    case Closed:
      return false;
    case Failed:
      if (job.operation.reportErrors) vardex_throw<VardexException>(job.name + ": error extracting\n");
      // Input that ended because its producer failed for good passes that
      // failure on to the consumer of the output.
      job.outQueue->SetStreamError(job.inQueue->StreamError());
      HandOnOutput(job, true, 1);
      (void)job.operation.End();
      draining = true;
      DrainFailedInput(job);
      return true;
    case StreamEnd:
      HandOnOutput(job, true, 0);
      FreeInput(job);
      (void)job.operation.End();
      job.state = Closed;
      return true;
    case NeedInput:
    case NeedBoth: {
      if (!job.inQueue->ConsumerFilledBufferAvailable()) return false;
      const bool both = job.state == NeedBoth;
      TakeInput(job);
      if (!both) {
        Step(job);
        WatchDog::Instance().Checkin(wd_id);
        return true;
      }
      job.state = NeedOutput;
      if (!job.outQueue->ProducerEmptyBufferAvailable()) return true;  // the input move counts
      TakeOutput(job);
      Step(job);
      WatchDog::Instance().Checkin(wd_id);
      return true;
    }
    case NeedOutput:
      if (!job.outQueue->ProducerEmptyBufferAvailable()) return false;
      TakeOutput(job);
      Step(job);
      WatchDog::Instance().Checkin(wd_id);
      return true;
    case Continue:
      Step(job);
      WatchDog::Instance().Checkin(wd_id);
      return true;
  }
  return false;
}

template <typename Op>
void zlib_shared_thread(zlib_sharedthreads* pool, std::vector<zlib_file_info_t<Op>*> jobs, bool reportErrors) {
  for (auto* job : jobs) SetUpJob(*job, reportErrors);
  const uint32_t wd_id = RegisterWithWatchdog("zlib-shared");
  std::vector<char> draining(jobs.size(), 0);
  for (;;) {
    bool moved = false;
    bool allClosed = true;
    for (size_t i = 0; i < jobs.size(); ++i) {
      bool d = draining[i] != 0;
      moved |= ServeJob(*jobs[i], d, wd_id);
      draining[i] = d;
      if (jobs[i]->state != Closed) allClosed = false;
    }
    if (allClosed) break;
    if (!moved) {
      if (pool->interrupted.load()) break;
      std::this_thread::sleep_for(kIdleSleep);
      if (pool->interrupted.load()) break;
    }
  }
  WatchDog::Instance().Deregister(wd_id);
}

template <typename Op>
void StartThreads(zlib_sharedthreads* pool, std::vector<std::unique_ptr<zlib_file_info_t<Op>>>& jobs, int n,
                  bool reportErrors) {
  const int count = std::min<int>(n, static_cast<int>(jobs.size()));
  for (int t = 0; t < count; ++t) {
    uint64_t b, e;
    range_for_thread(jobs.size(), count, t, &b, &e);
    std::vector<zlib_file_info_t<Op>*> share;
    for (uint64_t j = b; j < e; ++j) share.push_back(jobs[j].get());
    pool->threads.emplace_back(zlib_shared_thread<Op>, pool, std::move(share), reportErrors);
  }
}

}  // namespace

void zlib_sharedthreads_startjobs(zlib_sharedthreads* pool, int n, bool reportErrors) {
  if (pool->kind)
    StartThreads(pool, pool->inflateJobs, n, reportErrors);
  else
    StartThreads(pool, pool->deflateJobs, n, reportErrors);
}

void zlib_sharedthreads_interrupt(zlib_sharedthreads* pool) { pool->interrupted.store(true); }

void zlib_sharedthreads_deinit(zlib_sharedthreads* pool) {
  for (auto& t : pool->threads) t.join();
  delete pool;
}

namespace {

// ISA-L inflates a whole member two to three times as fast as zlib and
// checks its CRC-32 and length itself. True when [in, inEnd) is exactly one
// valid member with a plain header whose inflated bytes fit; anything else
// (including members it would judge differently from zlib) is left to zlib,
// which also gives the failure its words.
bool InflateWholeMemberFast(uint8_t* in, uint8_t* inEnd, uint8_t* out, uint8_t* outEnd, uint64_t& outBytes) {
  if (inEnd - in < gzip_member::kFixedHeaderSize || in[0] != gzip_member::kMagic1 ||
      in[1] != gzip_member::kMagic2 || in[2] != gzip_member::kMethodDeflate ||
      (in[3] & ~kGzipPlainHeaderFlags) != 0 || inEnd - in > std::numeric_limits<uint32_t>::max() ||
      outEnd - out > std::numeric_limits<uint32_t>::max()) {
    return false;
  }
  inflate_state s;
  isal_inflate_init(&s);
  s.crc_flag = ISAL_GZIP;
  s.next_in = in;
  s.avail_in = static_cast<uint32_t>(inEnd - in);
  s.next_out = out;
  s.avail_out = static_cast<uint32_t>(outEnd - out);
  if (isal_inflate_stateless(&s) != ISAL_DECOMP_OK || s.avail_in != 0) return false;
  outBytes = s.total_out;
  return true;
}

}  // namespace

int zlib_inflate_inthread_inline(uint8_t* in, uint8_t* inEnd, uint8_t* out, uint8_t* outEnd, uint64_t& outBytes,
                                 const std::string& name, const bool* /*unused*/, bool reportErrors) {
  if (InflateWholeMemberFast(in, inEnd, out, outEnd, outBytes)) return 0;
  GzInflateOperation op;
  op.reportErrors = reportErrors;
  op.name = name;
  zlib_next_op state = op.Init() ? NeedBoth : Failed;
  // The member's CRC-32 and length are checked here, with the folding CRC,
  // instead of by zlib's table CRC while it inflates (4% less inflate time
  // on gzip BCL rows). A header with a CRC of its own keeps zlib's checks,
  // which cover the header too.
  const bool ownCheck = state != Failed && inEnd - in > 3 && (in[3] & gzip_member::kFlagHeaderCrc) == 0 &&
                        inflateValidate(&op.strm, 0) == Z_OK;
  uint8_t* inPos = in;
  uint8_t* outPos = out;
  if (state != Failed) state = zlib_impl_step(op, in, inEnd, out, outEnd, true, inPos, outPos);
  outBytes = static_cast<uint64_t>(outPos - out);
  if (ownCheck && state == StreamEnd && op.memberStarted) {
    // The member ended exactly at inEnd: its trailer is the last 8 bytes.
    VARDEX_ASSERT(inPos - in >= gzip_member::kTrailerSize);
    const uint8_t* t = inPos - gzip_member::kTrailerSize;
    const char* error = nullptr;
    if (gzip_member::LoadLe32(t) != infra::crc32_gzip(0, out, outBytes)) {
      error = "incorrect data check";
    } else if (gzip_member::LoadLe32(t + 4) != static_cast<uint32_t>(outBytes)) {
      error = "incorrect length check";
    }
    if (error != nullptr) {
      // zlib's own words for the same faults.
      op.strm.msg = const_cast<char*>(error);
      op.Report("inflate iterate", Z_DATA_ERROR);
      op.strm.msg = nullptr;
      state = Failed;
    }
  }
  if (!op.End()) return 1;
  // A second member, a truncated member or too small an output all leave the
  // step short of StreamEnd. An empty input is no member at all.
  return (state == StreamEnd && op.memberStarted) ? 0 : 1;
}

namespace {

template <typename Op>
int zlib_inthread_impl(BufferQueue& inQ, BufferQueue& outQ, const std::string& name, const bool* cancel,
                       bool reportErrors) {
  zlib_file_info_t<Op> job;
  job.inQueue = &inQ;
  job.outQueue = &outQ;
  job.name = name;
  SetUpJob(job, reportErrors);
  const uint32_t wd_id = RegisterWithWatchdog("zlib-inthread");
  int result = 0;
  for (;;) {
    WatchDog::Instance().Checkin(wd_id);
    if (job.state == StreamEnd) break;
    if (cancel != nullptr && *cancel) break;
    if (job.state == Failed) {
      HandOnOutput(job, true, 1);
      (void)job.operation.End();
      while (!job.inLast) TakeInput(job);  // hand the producer's buffers back to the end
      FreeInput(job);
      WatchDog::Instance().Deregister(wd_id);
      return 1;
    }
    const bool needIn = job.state == NeedInput || job.state == NeedBoth;
    const bool needOut = job.state == NeedOutput || job.state == NeedBoth;
    if (needIn) TakeInput(job);
    if (needOut) TakeOutput(job);
    Step(job);
  }
  HandOnOutput(job, true, 0);
  FreeInput(job);
  if (!job.operation.End()) result = 1;
  WatchDog::Instance().Deregister(wd_id);
  return result;
}

}  // namespace

int zlib_inflate(BufferQueue& in, BufferQueue& out, const std::string& name, const bool* cancel, bool reportErrors) {
  return zlib_inthread_impl<GzInflateOperation>(in, out, name, cancel, reportErrors);
}

int zlib_deflate(BufferQueue& in, BufferQueue& out, const std::string& name, const bool* cancel, bool reportErrors) {
  return zlib_inthread_impl<GzDeflateOperation>(in, out, name, cancel, reportErrors);
}
