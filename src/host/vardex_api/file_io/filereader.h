// Threaded file reader: streams one byte range of a local file into a
// BufferQueue on a thread of its own.
//
// filereader_readfile returns at once; the reader thread fills the queue's
// empty buffers with one read each (so back-pressure comes from the queue)
// and puts them with tag 0, marking exactly one buffer last: the one that
// reaches the end offset (trimmed to it) or the end of the file. An end
// offset of 0, equal to the start or beyond the end of the file reads to the
// end of the file. An empty file or range yields one empty buffer marked
// last. The queue and its consumer belong to the caller, get one reader
// each, and must outlive the reader thread.
//
// Failures (open, seek, read error, close, an end offset below the start)
// are fatal assertions; all but the last are raised on the reader thread.
// Finished reader threads are joined by the next filereader_readfile call,
// or by filereader_join_all, which waits for every reader to end (so their
// queues must be consumed) and joins them all, e.g. before process exit.
#pragma once

#include <cstdint>

class BufferQueue;

void filereader_readfile(const char* path, uint64_t start, uint64_t end, BufferQueue* queue);
void filereader_join_all();
