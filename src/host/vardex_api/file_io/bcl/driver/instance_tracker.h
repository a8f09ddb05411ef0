// InstanceTracker<T>: a process-wide list of live objects (pointers) that a
// monitor thread may walk while owners add and remove their own entries.
//
// Owners add an object when they create it and remove it before they destroy
// it; removing an object that is not listed is an assertion failure. for_each
// runs a function for every listed object under the tracker's lock, so the
// objects it sees stay alive for the call. The tracker owns only its list.
// Thread-safe.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>

#include "infra/public/mutex.h"
#include "infra/util/vardex_exception.h"

// Messages name this unit and the line of each check as fixed constants:
// moving code does not change what users and their scripts see.
inline constexpr const char* kInstanceTrackerUnit = "vardex_api/file_io/bcl/instance_tracker.h";

template <typename T>
class InstanceTracker {
 public:
  void add(T instance) EXCLUDES(m_mutex) {
    infra::MutexLock lock(m_mutex);
    instances.push_back(instance);
  }

  void remove(T instance) EXCLUDES(m_mutex) {
    infra::MutexLock lock(m_mutex);
    auto ptr = std::find(instances.begin(), instances.end(), instance);
    VARDEX_ASSERT_AT(kInstanceTrackerUnit, 29, ptr != instances.end());
    instances.erase(ptr);
  }

  void for_each(const std::function<void(T)>& fn) EXCLUDES(m_mutex) {
    infra::MutexLock lock(m_mutex);
    for (T instance : instances) fn(instance);
  }

  [[nodiscard]] size_t size() EXCLUDES(m_mutex) {
    infra::MutexLock lock(m_mutex);
    return instances.size();
  }

 private:
  infra::Mutex m_mutex;
  std::deque<T> instances GUARDED_BY(m_mutex);
};
