// generic_reorderer / generic_reorderer_mt: collect values tagged with
// sequence numbers (from 0, one each) and hand them to a callback strictly in
// sequence order. When every producer has declared its end, the end callback
// runs once.
//
// - generic_reorderer is the single-threaded base; it owns the values it
//   holds until it passes each to the callback, which takes ownership.
// - generic_reorderer_mt serialises put() and producer_done() of all its
//   producers under one mutex and runs both callbacks under it: callbacks
//   never overlap and see the values in order. A callback must not call back
//   into the same reorderer.
// - A sequence number may also come in parts (put_part): parts 0, 1, ... of
//   one number, the last one marked, are released in part order as soon as
//   the number is next, so a consumer can start on a number's early parts
//   while later ones are still being made. put(v, n) is the single part
//   (n, 0, last).
// - Unbounded: an out-of-order value costs one append until the gap fills.
// - Destroying a reorderer that still holds values, or whose end callback has
//   not run, is an assertion failure (a lost tile of output would otherwise
//   go unnoticed). A value whose number was already released is never
//   released again.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>

#include "infra/public/mutex.h"
#include "infra/util/vardex_exception.h"

// Messages name this unit and the line of each check as fixed constants:
// moving code does not change what users and their scripts see.
inline constexpr const char* kGenericReordererUnit = "vardex_api/file_io/bcl/generic_reorderer.h";

template <typename T>
class generic_reorderer {
 public:
  using Callback = std::function<void(T)>;
  using EndCallback = std::function<void()>;

  generic_reorderer(Callback callback, EndCallback end_callback)
      : callback(std::move(callback)), end_callback(std::move(end_callback)) {}
  generic_reorderer(const generic_reorderer&) = delete;
  generic_reorderer& operator=(const generic_reorderer&) = delete;

  virtual ~generic_reorderer() noexcept(false) {
    VARDEX_ASSERT_AT(kGenericReordererUnit, 45, data.empty(), "");
    VARDEX_ASSERT_AT(kGenericReordererUnit, 46, lastValueEncountered == true, "");
  }

  // Number of values held back, for instrumentation.
  [[nodiscard]] size_t held() const { return data.size(); }

 protected:
  struct Entry {
    int64_t number;
    int32_t part;
    bool last;  // the number's last part
    T value;
  };

  void put_unlocked(T value, int64_t bufNum) { put_part_unlocked(std::move(value), bufNum, 0, true); }

  void put_part_unlocked(T value, int64_t bufNum, int32_t part, bool last) {
    VARDEX_ASSERT_AT(kGenericReordererUnit, 63, bufNum >= 0, "");
    VARDEX_ASSERT_AT(kGenericReordererUnit, 64, part >= 0, "");
    data.push_back(Entry{bufNum, part, last, std::move(value)});
    if (bufNum != next || part != nextPart) return;
    std::sort(data.begin(), data.end(), [](const Entry& a, const Entry& b) {
      return a.number != b.number ? a.number < b.number : a.part < b.part;
    });
    while (!data.empty() && data.front().number == next && data.front().part == nextPart) {
      Entry e = std::move(data.front());
      data.pop_front();
      if (e.last) {
        ++next;
        nextPart = 0;
      } else {
        ++nextPart;
      }
      callback(std::move(e.value));
    }
  }

  void end_unlocked() {
    VARDEX_ASSERT_AT(kGenericReordererUnit, 84, lastValueEncountered == false, "");
    VARDEX_ASSERT_AT(kGenericReordererUnit, 85, data.empty() == true, "");
    lastValueEncountered = true;
    end_callback();
  }

  std::deque<Entry> data;
  int64_t next = 0;
  int32_t nextPart = 0;
  bool lastValueEncountered = false;
  Callback callback;
  EndCallback end_callback;
};

template <typename T>
class generic_reorderer_mt : public generic_reorderer<T> {
 public:
  generic_reorderer_mt(int producers, typename generic_reorderer<T>::Callback callback,
                       typename generic_reorderer<T>::EndCallback end_callback)
      : generic_reorderer<T>(std::move(callback), std::move(end_callback)), m_producers(producers) {}

  void put(T value, int64_t bufNum) EXCLUDES(m_mutex) {
    infra::MutexLock lock(m_mutex);
    this->put_unlocked(std::move(value), bufNum);
  }

  // Part `part` of number bufNum; `last` marks the number's final part.
  void put_part(T value, int64_t bufNum, int32_t part, bool last) EXCLUDES(m_mutex) {
    infra::MutexLock lock(m_mutex);
    this->put_part_unlocked(std::move(value), bufNum, part, last);
  }

  void producer_done() EXCLUDES(m_mutex) {
    infra::MutexLock lock(m_mutex);
    if (++m_ended == m_producers) this->end_unlocked();
  }

  // True once the end callback has run and nothing is held: the driver's
  // check before it deletes a reorderer.
  [[nodiscard]] bool drained() EXCLUDES(m_mutex) {
    infra::MutexLock lock(m_mutex);
    return this->data.empty() && this->lastValueEncountered;
  }

  // Number of values held back, read under the lock (for a monitor thread
  // while producers run).
  [[nodiscard]] size_t held_locked() EXCLUDES(m_mutex) {
    infra::MutexLock lock(m_mutex);
    return this->data.size();
  }

 private:
  const int m_producers;
  int m_ended = 0;
  infra::Mutex m_mutex;
};
