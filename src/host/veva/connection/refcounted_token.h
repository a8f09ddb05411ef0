// Reference-counted tokens: a buffer handed to several consumers goes back
// to where it came from when the last of them drops it.
//
// RefcountedToken is the handle consumers copy and drop; it holds one
// reference on a resource:
//  - buffer_pool_mem_resource: a buffer borrowed from a BufferPool; at zero
//    the buffer is replaced into the pool.
//  - hw_token_resource: a hardware receive token on one virtual stream; the
//    count lives in the stream's TokenRefcounts table (at most 255
//    references per token), and at zero the token goes to the stream's
//    receive recycler, which hands the buffer back to its connection.
//
// Ownership: resources are created by RefcountedToken on the heap only and
// destroy themselves when the last reference held through them goes. Two
// separately built tokens of one hardware token share the table's count;
// each resource object also counts its own references, so every one of them
// is freed when its own last reference goes (none is left behind).
//
// TokenRefcounts tables are created per stream on first use and live until
// the process ends; each describes itself in the hang report. A connection
// sets the stream's recycler when it attaches and clears it when it
// detaches (each change forgets the stream's counts).
//
// Threads: each resource/table has its own mutex; the recycler runs under
// the stream's table mutex (order: table, then the connection's pool). A
// RefcountedToken object itself is not synchronised; its copies may live on
// different threads.
#pragma once

#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "infra/debug/dumpable.h"
#include "infra/memory/buffer_pool.h"
#include "veva/connection/veva_connection.h"

class AbstractReferenceCountedResource {
 public:
  virtual void increment() = 0;
  // Null once the resource has released what it stands for and itself.
  virtual AbstractReferenceCountedResource* decrement() = 0;
  virtual ~AbstractReferenceCountedResource();
  virtual void Print(std::ostream& os) const = 0;
  // Drops every reference held through this object without giving back
  // what it stands for, and destroys it: the last resort of a destructor
  // whose drop failed.
  virtual void Abandon() noexcept { delete this; }
};

class buffer_pool_mem_resource : public AbstractReferenceCountedResource {
 public:
  buffer_pool_mem_resource() = default;
  buffer_pool_mem_resource(BufferPool* pool, uint8_t* buffer) : m_pool(pool), m_buffer(buffer) {}
  void increment() override;
  AbstractReferenceCountedResource* decrement() override;
  void Print(std::ostream& os) const override;

 private:
  mutable std::mutex m_mutex;
  BufferPool* m_pool = nullptr;
  uint8_t* m_buffer = nullptr;
  int32_t m_refcount = 0;
};

namespace veva {

class TokenRefcounts : public Dumpable {
 public:
  // The stream's table, created on first use.
  static TokenRefcounts* Instance(uint8_t streamId);
  // Entries of the instance table (grows to the highest stream asked for).
  static std::size_t InstanceCount();

  // Sets (null: unsets) the recycler and forgets every count of the stream.
  void SetRxRecycler(TokenRecycler* recycler);
  // Forgets every count of the stream; the recycler stays.
  void ClearCounts();
  void DumpHangInfo(std::ostream& os) override;
  std::string GetDumpableClass() const override { return "TokenRefcounts"; }

  // References now counted for a token (0 when it has none).
  [[nodiscard]] unsigned CountOf(uint64_t token);

  ~TokenRefcounts() override;

 private:
  friend class hw_token_resource;
  explicit TokenRefcounts(uint8_t streamId) : m_streamId(streamId) {}

  std::mutex m_mutex;
  uint8_t m_streamId;
  TokenRecycler* m_rxRecycler = nullptr;
  absl::flat_hash_map<uint64_t, uint8_t> m_Counts;
};

class hw_token_resource : public AbstractReferenceCountedResource {
 public:
  hw_token_resource(uint64_t tok, uint8_t streamId) : m_tok(tok), m_streamId(streamId) {}
  void increment() override;
  AbstractReferenceCountedResource* decrement() override;
  void Print(std::ostream& os) const override;
  void Abandon() noexcept override;

 private:
  uint64_t m_tok;
  uint8_t m_streamId;
  // References held through this object (guarded by the table's mutex).
  uint32_t m_own = 0;
};

class RefcountedToken {
 public:
  RefcountedToken() = default;
  RefcountedToken(BufferPool* pool, uint8_t* buffer);
  RefcountedToken(uint64_t token, uint8_t streamId);
  RefcountedToken(const RefcountedToken& other);
  RefcountedToken& operator=(const RefcountedToken& other);
  // Drops the reference; never throws (a failed drop is reported once and
  // the resource abandoned).
  ~RefcountedToken();
  // Drops the reference and leaves the token empty. When the drop fails the
  // token keeps its reference.
  void Clear();
  [[nodiscard]] bool Empty() const { return m_resource == nullptr; }

  friend std::ostream& operator<<(std::ostream& os, const RefcountedToken& token);

 private:
  AbstractReferenceCountedResource* m_resource = nullptr;
};

std::ostream& operator<<(std::ostream& os, const RefcountedToken& token);

}  // namespace veva
