// Queued file writer: writes a stream of caller buffers to one local file on
// a thread of its own.
//
// Per file: filewriter_writefile (creates or truncates the file, mode "w",
// and starts its writer thread), any number of filewriter_write, one
// filewriter_done. Each write queues the buffer and blocks only while 8
// requests of that file are pending; the writer thread writes each buffer
// with one call and then hands it back through the release callback (exactly
// once per buffer, after its bytes are in the file). After filewriter_done the
// caller may only wait with filewriter_block_until_writes_complete; the
// handle keeps the file's record alive for that as long as the caller holds
// it.
//
// Closed files wait on a process-wide list until the next writer call of any
// thread (or filewriter_final_cleanup) joins their threads;
// filewriter_final_cleanup waits until no file is still being written.
//
// Failures are fatal assertions: "info->fptr" (the file cannot be created,
// on the caller's thread), "written == request.bufSize" and "err == 0" (a
// short write or a failed close, on the writer thread).
// Thread safety: any number of files at once, one producer per file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

struct filewriter_file;
using filewriter_handle = std::shared_ptr<filewriter_file>;

// release must not be empty.
[[nodiscard]] filewriter_handle filewriter_writefile(const char* path, std::function<void(uint8_t*)> release);
void filewriter_write(const filewriter_handle& file, uint8_t* buffer, uint64_t n);
void filewriter_done(const filewriter_handle& file);
void filewriter_block_until_writes_complete(const filewriter_handle& file);
void filewriter_final_cleanup();
