/*
 * Counts work toward a total and calls actionBarUpdate() each time about a thousandth of the total
 * has built up, either from per-thread slots without a lock or from a locked shared counter.
 * ProgressBarTXT draws each update over the previous one. init() sizes the slots and the step,
 * inc() and addUnslotted() add up and draw, and finish() fills the bar to its total and ends the
 * line.
 */
#include "read_compression/src/ProgressBar.h"

#include <sys/time.h>

namespace read_compression {
namespace {

// Carriage return that makes each drawing overwrite the last.
constexpr char kCarriageReturn = 13;

uint64_t nowMicros() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

}  // namespace

// Fewer than one slot becomes one. A total of 5,000,000 gives a step of 5000 units per drawing,
// and the bar is drawn once at 0%.
void genericProgressBar::init(uint64_t total, const std::string& title, int slots) {
  title_ = title;
  slots_ = slots < 1 ? 1 : slots;
  startTime_ = nowMicros();
  total_ = total;
  current_.store(0, std::memory_order_relaxed);
  {
    infra::MutexLock lock(unslottedMutex_);
    undrawn_ = 0;
  }
  slotUndrawn_ = std::make_unique<double[]>(static_cast<size_t>(slots_));
  slotCount_ = std::make_unique<std::atomic<uint64_t>[]>(static_cast<size_t>(slots_));
  for (int i = 0; i < slots_; ++i) {
    slotUndrawn_[i] = 0;
    slotCount_[i].store(0, std::memory_order_relaxed);
  }
  steps_ = kProgressSteps;
  step_ = static_cast<double>(total) / static_cast<double>(steps_);
  lastDrawTime_.store(startTime_, std::memory_order_relaxed);
  actionBarUpdate();
}

uint64_t genericProgressBar::slotSum() const {
  uint64_t sum = 0;
  for (int i = 0; i < slots_; ++i) sum += slotCount_[i].load(std::memory_order_relaxed);
  return sum;
}

double genericProgressBar::percent() const {
  if (total_ == 0) return 0.0;
  return static_cast<double>(current()) * 100.0 / static_cast<double>(total_);
}

void genericProgressBar::inc(uint64_t amount, int slot) {
  if (slot < 0 || slot >= slots_) return;
  slotUndrawn_[slot] += static_cast<double>(amount);
  slotCount_[slot].fetch_add(amount, std::memory_order_relaxed);
  // A step of 0 (total below 1000) would never end the loop.
  if (step_ <= 0) return;
  // current_ is refreshed from all slots only when a drawing is due, and an amount spanning
  // several steps draws several times.
  while (slotUndrawn_[slot] >= step_) {
    current_.store(slotSum(), std::memory_order_relaxed);
    lastDrawTime_.store(nowMicros(), std::memory_order_relaxed);
    actionBarUpdate();
    slotUndrawn_[slot] -= step_;
  }
}

void genericProgressBar::addUnslotted(uint64_t amount) {
  infra::MutexLock lock(unslottedMutex_);
  current_.fetch_add(amount, std::memory_order_relaxed);
  undrawn_ += static_cast<double>(amount);
  if (step_ <= 0) return;
  while (undrawn_ >= step_) {
    lastDrawTime_.store(nowMicros(), std::memory_order_relaxed);
    actionBarUpdate();
    undrawn_ -= step_;
  }
}

// Amounts still under a step in every slot are folded in, and the gap to the total is drawn step
// by step so the bar ends at 100%. For example, with a total of 1000, a step of 1 and 990 counted,
// ten more drawings follow. The bar is then zeroed for reuse.
void genericProgressBar::finish() {
  infra::MutexLock lock(unslottedMutex_);
  if (slots_ >= 2) {
    current_.store(slotSum(), std::memory_order_relaxed);
    for (int i = 0; i < slots_; ++i) undrawn_ += slotUndrawn_[i];
  }
  if (current() < total_) {
    undrawn_ += static_cast<double>(total_ - current());
    current_.store(total_, std::memory_order_relaxed);
    while (step_ > 0 && undrawn_ >= step_) {
      actionBarUpdate();
      undrawn_ -= step_;
    }
  }
  actionBarFinish();
  total_ = 0;
  current_.store(0, std::memory_order_relaxed);
  undrawn_ = 0;
}

void ProgressBarTXT::actionBarUpdate() {
  // 250 of 1000 prints "25.0%"; percent() gives 0 for a total of 0.
  std::fprintf(out_, "%c[%s]  %-5.1f%%  ", kCarriageReturn, title_.c_str(), percent());
}

void ProgressBarTXT::actionBarFinish() {
  std::fputc('\n', out_);
  std::fflush(out_);
}

}  // namespace read_compression
