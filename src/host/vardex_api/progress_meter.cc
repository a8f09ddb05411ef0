/*
 * Implements the process-wide progress record. Stage counters are atomics that callers bump from
 * any thread. writeStatus() holds back requests that come within the same second, then sets
 * m_statusPending under m_lock and wakes the status thread. That thread, once started by
 * startStatusThread(), waits on the condition variable, rebuilds the text with statusText() and
 * rewrites the file. Exit() raises the exit flag and wakes the thread, which writes one last time
 * and returns before it is joined. The macro at the end builds the set/increment/complete trio for
 * the five stages that share one pattern.
 */
#include "vardex_api/progress_meter.h"

#include <ctime>
#include <fstream>
#include <sstream>

#include "infra/util/vardex_exception.h"

namespace {

// Whole seconds from std::time; the throttle in writeStatus() compares values at this resolution.
int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// Relaxed order is enough because each counter is a lone tally; no other data is published through
// it.
void AddIfEnabled(bool enabled, std::atomic<uint64_t>& counter, uint64_t n) {
  if (enabled) counter.fetch_add(n, std::memory_order_relaxed);
}

// Clamps processed to total (the lowered value stays) and prints the three
// keys of one stage.
void PrintStage(std::ostringstream& out, const char* key, const std::atomic<uint64_t>& total,
                std::atomic<uint64_t>& processed) {
  // Example: total 200 and processed 210 prints 200 and stores 200 back; total 200 and processed
  // 50 gives 25 pct.
  const uint64_t t = total.load();
  uint64_t p = processed.load();
  if (p > t) {
    p = t;
    processed.store(t);
  }
  // A zero total reports 0 percent instead of dividing by zero.
  const double pct = t == 0 ? 0.0 : static_cast<double>(p) * 100.0 / static_cast<double>(t);
  out << key << "_total=" << t << "\n" << key << "_processed=" << p << "\n" << key << "_pct_complete=" << pct << "\n";
}

}  // namespace

// Created lazily by Instance() and cleared by Reset().
std::unique_ptr<ProgressMeter> ProgressMeter::m_instance;

// seconds_elapsed counts from construction, so a Reset() followed by Instance() starts the clock
// again.
ProgressMeter::ProgressMeter() : m_startTime(NowSeconds()) {}

// Joins the status thread here because its lambda captures `this` and must not outlive the object.
ProgressMeter::~ProgressMeter() { Exit(); }

ProgressMeter& ProgressMeter::Instance() {
  // The constructor is private, so plain new is used; std::make_unique could not reach it.
  if (!m_instance) m_instance.reset(new ProgressMeter());
  return *m_instance;
}

void ProgressMeter::Reset() {
  // Stops and joins the thread before the instance is destroyed; the destructor's second Exit()
  // then finds nothing to join.
  if (m_instance) m_instance->Exit();
  m_instance.reset();
}

void ProgressMeter::startStatusThread() {
  // Assigning over a joinable std::thread would terminate the process, so a second call is
  // ignored.
  if (m_thread.joinable()) return;
  {
    infra::MutexLock lock(m_lock);
    // Clears a flag left by an earlier Exit(); otherwise a restarted thread would write once and
    // quit.
    m_exitRequested = false;
  }
  m_thread = std::thread([this] { threadFunction(); });
}

void ProgressMeter::Exit() {
  {
    infra::MutexLock lock(m_lock);
    m_exitRequested = true;
    // Set and notified under the lock so the waiting thread cannot check the predicate between the
    // two and miss the wake.
    m_cv.NotifyAll();
  }
  // Joined outside the lock, because the thread must take m_lock to wake up and finish.
  if (m_thread.joinable()) m_thread.join();
}

void ProgressMeter::threadFunction() {
  for (;;) {
    infra::MutexLock lock(m_lock);
    // m_statusPending is a flag, not a count, so several requests made during one write collapse
    // into a single later write. A request made before the thread starts stays pending, and the
    // thread writes at once.
    m_cv.Wait(m_lock, [this]() REQUIRES(m_lock) { return m_statusPending || m_exitRequested; });
    // Runs with m_lock held, so setOutputFilename() and setPipelineStage() wait until the file is
    // written.
    doWriteStatus();
    m_statusPending = false;
    if (m_exitRequested) return;
  }
}

void ProgressMeter::writeStatus() {
  if (m_statusPath.empty()) return;
  const int64_t now = NowSeconds();
  // Those two stages are never held back. For the others, last=100 and now=100 returns without a
  // request, while now=101 goes through. Zeroing m_lastWriteTime forces the next one.
  if (m_pipelineStage != "Joint Genotyping" && m_pipelineStage != "VARDEX Pipeline Completed" &&
      now - m_lastWriteTime.load() <= 0) {
    return;
  }
  m_lastWriteTime = now;
  infra::MutexLock lock(m_lock);
  m_statusPending = true;
  m_cv.NotifyAll();
}

std::string ProgressMeter::statusText() {
  std::ostringstream out;
  // Three significant digits, so 33.3333 percent prints as 33.3.
  out.precision(3);
  out << "pipeline_stage=" << m_pipelineStage << "\n";
  out << "reads_processed=" << m_readsProcessed.load() << "\n";
  out << "variant_caller_reads_processed=" << m_vcProcessed.load() << "\n";
  out << "seconds_elapsed=" << (NowSeconds() - m_startTime) << "\n";
  out << "done=" << (m_pipelineStage == "VARDEX Pipeline Completed" ? "true" : "false") << "\n";
  PrintStage(out, "bcl", m_bclTotal, m_bclProcessed);
  PrintStage(out, "mapper", m_mapperTotal, m_mapperProcessed);
  PrintStage(out, "sorter", m_sorterTotal, m_sorterProcessed);
  PrintStage(out, "vc", m_vcTotal, m_vcProcessed);
  PrintStage(out, "joint", m_jointTotal, m_jointProcessed);
  PrintStage(out, "decompr", m_decomprTotal, m_decomprProcessed);
  PrintStage(out, "compr", m_comprTotal, m_comprProcessed);
  PrintStage(out, "conv", m_convTotal, m_convProcessed);
  return out.str();
}

void ProgressMeter::doWriteStatus() {
  if (m_statusPath.empty()) return;
  const std::string text = statusText();
  // Built first and written whole, so a reader never sees half a status.
  std::ofstream f(m_statusPath, std::ios::out | std::ios::trunc);
  // A file that cannot be opened is skipped silently; the next request tries again.
  if (!f) return;
  // Adds the empty closing line that statusText() leaves out.
  f << text << "\n";
  f.flush();
}

// The status thread reads the path and the stage under the lock while it
// writes, so they change only under the lock.
void ProgressMeter::setOutputFilename(const std::string& path) {
  {
    infra::MutexLock lock(m_lock);
    m_statusPath = path;
  }
  writeStatus();
}

void ProgressMeter::setPipelineStage(const std::string& stage) {
  {
    infra::MutexLock lock(m_lock);
    m_pipelineStage = stage;
  }
  m_lastWriteTime = 0;
  writeStatus();
}

void ProgressMeter::flush() {
  m_lastWriteTime = 0;
  writeStatus();
}

void ProgressMeter::setOutputMultiplier(int outputFormat) {
  // setMapperTotal() uses this to estimate the alignment output total.
  if (outputFormat == 0 || outputFormat == 3) {
    m_outputMultiplier = 0.4;
  } else if (outputFormat == 2) {
    m_outputMultiplier = 1.2;
  } else {
    m_outputMultiplier = 0.8;
  }
}

void ProgressMeter::complete(bool enabled, std::atomic<uint64_t>& processed, const std::atomic<uint64_t>& total) {
  if (!enabled) return;
  // Snaps processed to total even when it had run past it, then forces a write regardless of the
  // throttle.
  processed.store(total.load());
  m_lastWriteTime = 0;
  writeStatus();
}

void ProgressMeter::incrementBclTotal(const uint64_t& n) {
  {
    infra::MutexLock lock(m_lock);
    // Unlike the other totals this accumulates, so tile counts can be added piece by piece, for
    // example 3 then 5 giving 8.
    m_bclTotal.fetch_add(n);
    // Forces the following request past the one-second throttle.
    m_lastWriteTime = 0;
  }
  writeStatus();
}
void ProgressMeter::incrementBcl() {
  AddIfEnabled(m_bclEnabled, m_bclProcessed, 1);
  writeStatus();
}
void ProgressMeter::incrementBcl(const uint64_t& n) {
  m_bclProcessed.fetch_add(n, std::memory_order_relaxed);
  writeStatus();
}
void ProgressMeter::completeBcl() { complete(m_bclEnabled, m_bclProcessed, m_bclTotal); }

void ProgressMeter::setMapperTotal(const uint64_t& n) {
  // setOutputMultiplier() must come first; the default 0 fails this assert.
  VARDEX_ASSERT(m_outputMultiplier);
  m_mapperTotal = n;
  // Example: n=1000 with format 2 (1.2) gives 1200; with format 0 (0.4) gives 400.
  m_alignmentOutTotal = static_cast<uint64_t>(static_cast<double>(n) * m_outputMultiplier);
  writeStatus();
}
// Neither mapper increment requests a write; the new counts show at the next request from any
// stage.
void ProgressMeter::incrementMapper(const uint64_t& n) { AddIfEnabled(m_mapperEnabled, m_mapperProcessed, n); }
void ProgressMeter::incrementNumReads(const uint64_t& n) { AddIfEnabled(m_mapperEnabled, m_readsProcessed, n); }
void ProgressMeter::completeMapper() { complete(m_mapperEnabled, m_mapperProcessed, m_mapperTotal); }

void ProgressMeter::setSorterTotal(const uint64_t& n) {
  // Replaces the total rather than adding to it.
  m_sorterTotal = n;
  writeStatus();
}
void ProgressMeter::incrementSorter() {
  AddIfEnabled(m_sorterEnabled, m_sorterProcessed, 1);
  writeStatus();
}
void ProgressMeter::completeSorter() { complete(m_sorterEnabled, m_sorterProcessed, m_sorterTotal); }

void ProgressMeter::incrementAlignmentOut(const uint64_t& n) {
  AddIfEnabled(m_alignmentOutEnabled, m_alignmentOutProcessed, n);
  writeStatus();
}
void ProgressMeter::completeAlignmentOut() {
  complete(m_alignmentOutEnabled, m_alignmentOutProcessed, m_alignmentOutTotal);
}

// SetTotal replaces the total; Increment counts only while flag is on; both request a write.
#define RUNFOLD_PROGRESS_STAGE(SetTotal, Increment, Complete, flag, total, processed) \
  void ProgressMeter::SetTotal(const uint64_t& n) {                                   \
    total = n;                                                                        \
    writeStatus();                                                                    \
  }                                                                                   \
  void ProgressMeter::Increment(const uint64_t& n) {                                  \
    AddIfEnabled(flag, processed, n);                                                 \
    writeStatus();                                                                    \
  }                                                                                   \
  void ProgressMeter::Complete() { complete(flag, processed, total); }

// Each expansion ties one stage's enabled flag, total and processed counter to its three public
// methods.
RUNFOLD_PROGRESS_STAGE(setVariantCallerTotal, incrementVariantCaller, completeVariantCaller, m_vcEnabled, m_vcTotal,
                       m_vcProcessed)
RUNFOLD_PROGRESS_STAGE(setJointGenotyperTotal, incrementJointGenotyper, completeJointGenotyper, m_jointEnabled,
                       m_jointTotal, m_jointProcessed)
RUNFOLD_PROGRESS_STAGE(setFileDecompressionTotal, incrementFileDecompression, completeFileDecompression,
                       m_decomprEnabled, m_decomprTotal, m_decomprProcessed)
RUNFOLD_PROGRESS_STAGE(setFileCompressionTotal, incrementFileCompression, completeFileCompression, m_comprEnabled,
                       m_comprTotal, m_comprProcessed)
RUNFOLD_PROGRESS_STAGE(setFileConversionTotal, incrementFileConversion, completeFileConversion, m_convEnabled,
                       m_convTotal, m_convProcessed)
#undef RUNFOLD_PROGRESS_STAGE
