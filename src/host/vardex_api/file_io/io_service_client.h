// IoServiceClient: what the native I/O services (io_service.h) need of a file
// they serve. The services see their files only through it, so they do not
// depend on IoFile, which implements it and itself submits to the services.
//
// Calls come from service threads and from the read initiator's thread while
// the file has requests in flight or is registered as a reader; the file
// outlives both (IoFile waits for them before it closes). Each function is
// safe from those threads as its comment says.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "vardex_api/file_io/file_scanner.h"

class IoServiceClient {
 public:
  IoServiceClient() = default;
  IoServiceClient(const IoServiceClient&) = delete;
  IoServiceClient& operator=(const IoServiceClient&) = delete;

  // Facts fixed before the first request: the file's path and number (for
  // messages) and its length (a read ending there may be short).
  [[nodiscard]] virtual const std::string& path() const = 0;
  [[nodiscard]] virtual int id() const = 0;
  [[nodiscard]] virtual uint64_t fileLength() const = 0;

  // Gives a buffer of a finished or failed request back to the file's pool.
  virtual void free_buffer(u8* buf) = 0;
  // A failure found on a service thread for this file; the first one is kept
  // and rethrown by the file's own next call. SetError may be called with a
  // service's mutex held; DeliverError (which also wakes a waiting reader)
  // only without it.
  virtual void SetError(std::exception_ptr e) = 0;
  virtual void DeliverError(std::exception_ptr e) = 0;

  // A completed read of the bytes at offset (read services, in any order).
  virtual void UpdateFilledBuffers(uint64_t offset, std::pair<u8*, uint64_t> buf) = 0;
  // Native reads queued and not yet delivered; the read service counts them
  // under its mutex and waits on them before the file may close.
  [[nodiscard]] virtual std::atomic<int>& pendingReads() = 0;

  // The read initiator's calls: start reads while the pool has free buffers
  // (true when the file needs no more: end reached or stopping), and the
  // reads started so far (its progress measure).
  [[nodiscard]] virtual bool RequestReads() = 0;
  [[nodiscard]] virtual uint64_t readsStarted() const = 0;

 protected:
  ~IoServiceClient() = default;
};
