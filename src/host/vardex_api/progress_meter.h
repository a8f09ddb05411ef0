// ProgressMeter: the process-wide progress record of the pipeline stages.
//
// For each stage (tiles, mapper, sorter, alignment output, variant caller,
// joint genotyper, file decompression, compression, conversion) it keeps a
// total and a processed count. Increments of a disabled stage do nothing
// (except incrementBcl(n)); totals are set whatever the flag. When a status
// path is set, requests (at most about one per second, forced after a stage
// change, a flush or a complete) let the status thread rewrite a key=value
// status file.
//
// Threads: Instance() creates the meter without a lock, so its first call
// must precede any other thread's use. Counters are atomic; the tile total
// and status requests go through the lock. The status thread exists only
// after startStatusThread(); Exit() writes the status once more and joins it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "infra/public/mutex.h"

class ProgressMeter {
 public:
  static ProgressMeter& Instance();
  // Stops the status thread and destroys the instance; the next Instance()
  // makes a new one.
  static void Reset();

  ~ProgressMeter();
  ProgressMeter(const ProgressMeter&) = delete;
  ProgressMeter& operator=(const ProgressMeter&) = delete;

  void startStatusThread();
  void Exit();

  void setOutputFilename(const std::string& path);
  void setPipelineStage(const std::string& stage);
  void flush();
  // 0.4 for formats 0 and 3, 1.2 for 2, 0.8 otherwise.
  void setOutputMultiplier(int outputFormat);

  void setBclEnabled(bool on) { m_bclEnabled = on; }
  void incrementBclTotal(const uint64_t& n);
  void incrementBcl();
  void incrementBcl(const uint64_t& n);
  void completeBcl();

  void setMapperEnabled(bool on) { m_mapperEnabled = on; }
  void setMapperTotal(const uint64_t& n);
  void incrementMapper(const uint64_t& n);
  void incrementNumReads(const uint64_t& n);
  void completeMapper();

  void setSorterEnabled(bool on) { m_sorterEnabled = on; }
  void setSorterTotal(const uint64_t& n);
  void incrementSorter();
  void completeSorter();

  void setAlignmentOutEnabled(bool on) { m_alignmentOutEnabled = on; }
  void incrementAlignmentOut(const uint64_t& n);
  void completeAlignmentOut();

  void setVariantCallerEnabled(bool on) { m_vcEnabled = on; }
  void setVariantCallerTotal(const uint64_t& n);
  void incrementVariantCaller(const uint64_t& n);
  void completeVariantCaller();

  void setJointGenotyperEnabled(bool on) { m_jointEnabled = on; }
  void setJointGenotyperTotal(const uint64_t& n);
  void incrementJointGenotyper(const uint64_t& n);
  void completeJointGenotyper();

  void setFileDecompressionEnabled(bool on) { m_decomprEnabled = on; }
  void setFileDecompressionTotal(const uint64_t& n);
  void incrementFileDecompression(const uint64_t& n);
  void completeFileDecompression();

  void setFileCompressionEnabled(bool on) { m_comprEnabled = on; }
  void setFileCompressionTotal(const uint64_t& n);
  void incrementFileCompression(const uint64_t& n);
  void completeFileCompression();

  void setFileConversionEnabled(bool on) { m_convEnabled = on; }
  void setFileConversionTotal(const uint64_t& n);
  void incrementFileConversion(const uint64_t& n);
  void completeFileConversion();

  // Read access for callers that show progress themselves.
  [[nodiscard]] uint64_t bclTotal() const { return m_bclTotal; }
  [[nodiscard]] uint64_t bclProcessed() const { return m_bclProcessed; }
  [[nodiscard]] uint64_t alignmentOutTotal() const { return m_alignmentOutTotal; }

  // The status text as the status file receives it (without the closing
  // empty line); lowers each stage's processed count to its total.
  [[nodiscard]] std::string statusText();

 private:
  ProgressMeter();
  void writeStatus();
  void doWriteStatus();
  void threadFunction();
  void complete(bool enabled, std::atomic<uint64_t>& processed, const std::atomic<uint64_t>& total);

  static std::unique_ptr<ProgressMeter> m_instance;

  const int64_t m_startTime;
  std::atomic<int64_t> m_lastWriteTime{0};
  double m_outputMultiplier = 0;
  std::string m_pipelineStage = "Initializing...";
  std::string m_statusPath;

  bool m_bclEnabled = false, m_mapperEnabled = false, m_sorterEnabled = false, m_alignmentOutEnabled = false,
       m_vcEnabled = false, m_jointEnabled = false, m_decomprEnabled = false, m_comprEnabled = false,
       m_convEnabled = false;

  std::atomic<uint64_t> m_bclTotal{0}, m_bclProcessed{0}, m_mapperTotal{0}, m_mapperProcessed{0},
      m_readsProcessed{0}, m_sorterTotal{0}, m_sorterProcessed{0}, m_alignmentOutTotal{0},
      m_alignmentOutProcessed{0}, m_vcTotal{0}, m_vcProcessed{0}, m_jointTotal{0}, m_jointProcessed{0},
      m_decomprTotal{0}, m_decomprProcessed{0}, m_comprTotal{0}, m_comprProcessed{0}, m_convTotal{0},
      m_convProcessed{0};

  infra::Mutex m_lock;
  infra::CondVar m_cv;
  bool m_statusPending GUARDED_BY(m_lock) = false;
  bool m_exitRequested GUARDED_BY(m_lock) = false;
  std::thread m_thread;
};
