// stream_dealer: brokers decompression streams between requestors, which
// describe streams (input bytes, output area, completion function) in groups
// and wait for each group, and processors, which take streams one at a time
// from the ended groups, decompress them, call the completion function and
// release them.
//
// One process-wide dealer (GetStreamDealer). One mutex guards the dealer and
// every registered group. Groups are served strictly in the order they were
// ended. The dealer never calls completion functions; a processor calls the
// stream's function before releasing it.
//
// Lifetime of a group: sd_requestor_start_add_group (private to the
// requestor) -> sd_requestor_add_stream ... -> sd_requestor_end_add_group
// (visible to processors) -> processors take and release every stream ->
// sd_requestor_wait_until_group_finished deletes it. A group with streams only
// finishes while processors run: a requestor opens one only then.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "infra/public/mutex.h"

struct sd_span {
  uint8_t* start = nullptr;
  uint64_t size = 0;
};

// (output bytes, corrupt)
using sd_done_function = std::function<void(uint64_t, bool)>;

struct stream_dealer_group {
  std::deque<sd_span> inSpans;
  std::deque<sd_span> outSpans;
  std::deque<std::string> names;
  std::deque<sd_done_function> doneFunctions;
  int32_t num_processors_with_streams = 0;
  infra::CondVar groupDone;
};

struct stream_dealer {
  std::list<stream_dealer_group*> groups GUARDED_BY(mutex);
  infra::Mutex mutex;
  infra::CondVar streamsAvailable;
  bool exiting GUARDED_BY(mutex) = false;
};

stream_dealer* GetStreamDealer();
void sd_init(stream_dealer* sd);
void sd_exit(stream_dealer* sd);
// Entry i: streams still waiting in the i-th ended group.
void sd_instrument(stream_dealer* sd, std::vector<int32_t>& waiting);

stream_dealer_group* sd_requestor_start_add_group();
void sd_requestor_add_stream(stream_dealer* sd, stream_dealer_group* group, sd_span in, sd_span out,
                             const std::string& name, const sd_done_function& done);
int sd_requestor_end_add_group(stream_dealer* sd, stream_dealer_group* group);
// Blocks until every stream of the group was taken and released, then
// deletes the group. sd_exit does not end this wait.
void sd_requestor_wait_until_group_finished(stream_dealer* sd, stream_dealer_group* group);

// Blocks for the next stream of the earliest ended group that has one;
// returns its group, or null (with empty out-parameters) once the dealer is
// exiting.
stream_dealer_group* sd_processor_take_stream(stream_dealer* sd, sd_span& in, sd_span& out, std::string& name,
                                              sd_done_function& done);
int sd_processor_release_stream(stream_dealer* sd, stream_dealer_group* group);
stream_dealer_group* return_empty_exiting(sd_span& in, sd_span& out, std::string& name);
