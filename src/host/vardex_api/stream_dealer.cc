/*
 * Implements the dealer under its one mutex. A requestor fills a group out of sight, publishes it
 * by appending it to the dealer's list and waking processors, then sleeps on the group's groupDone
 * until the group drains. Processors sleep on streamsAvailable, pop the front stream of the first
 * listed group that has one, and count themselves on that group until they release it; the last
 * release of a drained group wakes its requestor.
 */
#include "vardex_api/stream_dealer.h"

#include <algorithm>

#include "infra/util/vardex_exception.h"

namespace {

// Counts only queued streams; streams taken but not yet released are tracked by
// num_processors_with_streams instead.
bool HasWaitingStream(const stream_dealer_group* g) { return !g->inSpans.empty(); }

}  // namespace

stream_dealer* GetStreamDealer() {
  // A function-local static: built once on the first call, with thread-safe initialization, and
  // shared by every caller.
  static stream_dealer sd;
  return &sd;
}

void sd_init(stream_dealer* sd) {
  infra::MutexLock lock(sd->mutex);
  sd->exiting = false;
}

void sd_exit(stream_dealer* sd) {
  infra::MutexLock lock(sd->mutex);
  sd->exiting = true;
  // Wakes every processor blocked in sd_processor_take_stream so its predicate sees exiting;
  // requestors waiting on groupDone are not woken.
  sd->streamsAvailable.NotifyAll();
}

void sd_instrument(stream_dealer* sd, std::vector<int32_t>& waiting) {
  infra::MutexLock lock(sd->mutex);
  // Sizing from the list under the lock keeps one entry per group even when the caller's vector
  // held stale entries.
  waiting.assign(sd->groups.size(), 0);
  size_t i = 0;
  for (const stream_dealer_group* g : sd->groups) waiting[i++] = static_cast<int32_t>(g->inSpans.size());
}

stream_dealer_group* sd_requestor_start_add_group() { return new stream_dealer_group(); }

void sd_requestor_add_stream(stream_dealer* sd, stream_dealer_group* group, sd_span in, sd_span out,
                             const std::string& name, const sd_done_function& done) {
  infra::MutexLock lock(sd->mutex);
  group->inSpans.push_back(in);
  group->outSpans.push_back(out);
  group->names.push_back(name);
  group->doneFunctions.push_back(done);
}

int sd_requestor_end_add_group(stream_dealer* sd, stream_dealer_group* group) {
  infra::MutexLock lock(sd->mutex);
  sd->groups.push_back(group);
  // NotifyAll rather than one wake-up, since a single group may hold work for several processors.
  sd->streamsAvailable.NotifyAll();
  return 0;
}

void sd_requestor_wait_until_group_finished(stream_dealer* sd, stream_dealer_group* group) {
  infra::MutexLock lock(sd->mutex);
  // Example: a group of 3 streams has an empty queue once all 3 are taken, but the count is still
  // 3, so the wait lasts until the third release. A group that got no streams passes at once.
  group->groupDone.Wait(sd->mutex, [&]() REQUIRES(sd->mutex) {
    return !HasWaitingStream(group) && group->num_processors_with_streams == 0;
  });
  // The group leaves the list only here, so until now processors may still scan it and find
  // nothing waiting.
  auto grpPtr = std::find(sd->groups.begin(), sd->groups.end(), group);
  VARDEX_ASSERT(grpPtr != sd->groups.end(), "");
  sd->groups.erase(grpPtr);
  delete group;
}

// Leaves done untouched; only the spans and the name are cleared.
stream_dealer_group* return_empty_exiting(sd_span& in, sd_span& out, std::string& name) {
  in = sd_span{};
  out = sd_span{};
  name.clear();
  return nullptr;
}

stream_dealer_group* sd_processor_take_stream(stream_dealer* sd, sd_span& in, sd_span& out, std::string& name,
                                              sd_done_function& done) {
  infra::MutexLock lock(sd->mutex);
  stream_dealer_group* found = nullptr;
  // Scans from the list front, so the earliest-ended group with a waiting stream wins; exiting is
  // tested first and overrides available work.
  sd->streamsAvailable.Wait(sd->mutex, [&]() REQUIRES(sd->mutex) {
    if (sd->exiting) return true;
    for (stream_dealer_group* g : sd->groups)
      if (HasWaitingStream(g)) {
        found = g;
        return true;
      }
    return false;
  });
  if (sd->exiting) return return_empty_exiting(in, out, name);
  in = found->inSpans.front();
  out = found->outSpans.front();
  name = std::move(found->names.front());
  done = std::move(found->doneFunctions.front());
  found->inSpans.pop_front();
  found->outSpans.pop_front();
  found->names.pop_front();
  found->doneFunctions.pop_front();
  // While this count is above zero the requestor's wait cannot end, so the group is not deleted
  // under a processor.
  ++found->num_processors_with_streams;
  return found;
}

int sd_processor_release_stream(stream_dealer* sd, stream_dealer_group* group) {
  infra::MutexLock lock(sd->mutex);
  // Post-decrement: before is the old count, so before == 1 means this was the last holder. If
  // streams are still queued, a later release sends the wake-up.
  const int32_t before = group->num_processors_with_streams--;
  VARDEX_ASSERT(group->num_processors_with_streams >= 0, "");
  if (before == 1 && !HasWaitingStream(group)) group->groupDone.NotifyAll();
  return 0;
}
