// genericProgressBar: how much of a job is done, drawn in 1000 steps; and
// ProgressBarTXT, which draws it on a terminal (standard error by default).
//
// Each reporting thread owns one slot and calls inc() with its slot number;
// no lock is taken, and the value drawn (the sum of all slots) may lag other
// threads' latest counts. addUnslotted() serves reporters without a slot
// (the FASTQ readers, several of which may run at once) and is locked.
// init() and finish() run on the job's controlling thread while no thread
// reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "infra/public/mutex.h"

namespace read_compression {

// Number of drawings over the whole total.
constexpr uint64_t kProgressSteps = 1000;

class genericProgressBar {
 public:
  genericProgressBar() = default;
  virtual ~genericProgressBar() = default;
  genericProgressBar(const genericProgressBar&) = delete;
  genericProgressBar& operator=(const genericProgressBar&) = delete;

  virtual void actionBarFinish() = 0;
  virtual void actionBarUpdate() = 0;

  void init(uint64_t total, const std::string& title, int slots);
  void inc(uint64_t amount, int slot);
  void addUnslotted(uint64_t amount);
  void finish();

  // Set by whoever starts the bar (a job that wants no bar leaves it off).
  bool enabled = false;

  [[nodiscard]] const std::string& title() const { return title_; }
  [[nodiscard]] uint64_t current() const { return current_.load(std::memory_order_relaxed); }
  [[nodiscard]] uint64_t total() const { return total_; }
  [[nodiscard]] double percent() const;

 protected:
  [[nodiscard]] uint64_t slotSum() const;

  uint64_t startTime_ = 0;     // microseconds since the epoch
  std::atomic<uint64_t> lastDrawTime_{0};
  std::string title_;
  std::atomic<uint64_t> current_{0};
  uint64_t total_ = 0;
  uint64_t steps_ = kProgressSteps;
  infra::Mutex unslottedMutex_;
  double undrawn_ GUARDED_BY(unslottedMutex_) = 0;
  int slots_ = 0;
  std::unique_ptr<double[]> slotUndrawn_;
  std::unique_ptr<std::atomic<uint64_t>[]> slotCount_;
  double step_ = 0;
};

class ProgressBarTXT : public genericProgressBar {
 public:
  explicit ProgressBarTXT(FILE* out = stderr) : out_(out) {}
  void actionBarFinish() override;
  void actionBarUpdate() override;

 private:
  FILE* out_;
};

}  // namespace read_compression
