// DMA memory as the hardware layer hands it around, and the pools that lend
// it out as buffer handles.
//
// Memory: one contiguous region described twice, as this process addresses
// it (m_va) and as the card does (m_pa); a plain value. Pieces cut from a
// region keep the offset between the two addresses.
//
// NamedList<Id>: gives each registered name a small id (its position);
// freed ids are reused. Register/Unregister lock the list; GetName does not,
// so a lookup must not overlap a registration on the same list.
//
// g_poolList: the process-wide list of memory pools; a pool's id there is the
// pool id carried in bits 0-15 of every handle it lends.
//
// MemoryPool: cuts one region into equal slots and lends them first free,
// first lent. No lock of its own: its owner (a queue) serialises every call.
// Each slot records its holder, so a second return of a slot is refused.
//
// PhyMemoryPool: lends separately allocated buffers of one size. No lock of
// its own either: the owner holds m_lock around every call and waits on its
// own condition variables with it. It keeps a lent flag per buffer and
// refuses a second return of the same handle (two users must never hold one
// DMA buffer).
//
// Failures follow the layer's convention (veva_error.h). Destructors give the
// pool id back and never throw.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "veva/connection/veva_packet.h"

namespace veva {

struct Memory {
  uint8_t* m_va = nullptr;
  uint64_t m_pa = 0;
  uint32_t m_size = 0;
  int32_t m_hp = -1;             // board DMA-pool slot the region came from, -1 none
  uint32_t m_bo = 0xFFFFFFFFu;   // runtime buffer object, 0xFFFFFFFF none

  Memory() = default;
  Memory(uint8_t* va, uint64_t pa, uint32_t size, int32_t hp = -1, uint32_t bo = 0xFFFFFFFFu)
      : m_va(va), m_pa(pa), m_size(size), m_hp(hp), m_bo(bo) {}

  [[nodiscard]] uint32_t GetSize() const { return m_size; }
  // Moves the start up to the next multiple of align of the card address.
  // Rejects an align of 0 and a region shorter than the move.
  void AlignStart(uint32_t align);
  // Writes value into each of the first m_size / 4 32-bit words.
  void FillMemory(uint32_t value) const;
  // One line: "[ Memory: va=..., pa=..., size=0x..., hp=..., bo=0x...]"; leaves
  // the stream in hexadecimal.
  void Dump(std::ostream& os, const std::string& prefix) const;
  // Hexadecimal dump, 32 bytes a line in groups of 4.
  static void DumpMemory(const uint8_t* buf, uint32_t len, std::ostream& os, const std::string& prefix);
  // Cuts the first s bytes off this region and returns them.
  [[nodiscard]] Memory TakeFront(uint32_t s);
  [[nodiscard]] static bool VAisAligned(const void* va, uint32_t alignsize) {
    return reinterpret_cast<uintptr_t>(va) % alignsize == 0;
  }
};

template <typename Id>
class NamedList {
 public:
  explicit NamedList(std::string name) : m_name(std::move(name)) {}
  NamedList(const NamedList&) = delete;
  NamedList& operator=(const NamedList&) = delete;

  static constexpr Id kNoId = static_cast<Id>(~Id{0});

  // An empty name becomes the list's name followed by the id, written back
  // into `name`. A name already registered fails.
  [[nodiscard]] Id Register(std::string& name);
  // kNoId does nothing; an id past the list fails.
  void Unregister(Id id);
  [[nodiscard]] const std::string& GetName(Id id) const;
  const std::string& ListName() const { return m_name; }

 private:
  std::string m_name;
  mutable std::recursive_mutex m_mutex;
  std::vector<std::string> m_list;
};

extern NamedList<unsigned int> g_poolList;
extern const std::string g_poolNoName;

// Pool ids are kept in 16 bits; 0xFFFF means "no id yet".
constexpr uint32_t kNoPoolId = 0xFFFFu;

class MemoryPool {
 public:
  static constexpr uint32_t INVALID_CID = 0xFFFFFFFFu;
  struct entry_t {
    uint8_t* va;
    uint32_t cid;  // holder, INVALID_CID while free
  };
  struct entry_free_t {
    uint32_t bid;
  };

  MemoryPool() = default;
  virtual ~MemoryPool();
  MemoryPool(const MemoryPool&) = delete;
  MemoryPool& operator=(const MemoryPool&) = delete;

  // (Re)registers the pool under `name` and cuts `memory` into `count` slots
  // of `elemSize` bytes on a stride of elemSize rounded up to alignSize; a
  // negative count takes as many as fit. Every slot must be back.
  void Configure(const std::string& name, const Memory& memory, uint32_t elemSize, int32_t count,
                 uint32_t alignSize);
  // Lends the oldest free slot; `size` asks for at least that many bytes and
  // receives the slot size. INVALID when none is free.
  [[nodiscard]] buffer_t GetBuffer(uint32_t cid, uint32_t& size);
  void ReturnBuffer(uint32_t cid, buffer_t b);
  [[nodiscard]] buffer_t BufferForPA(uint64_t pa) const;
  [[nodiscard]] buffer_t BufferForVA(const uint8_t* va) const;
  [[nodiscard]] uint8_t* GetVAFor(buffer_t b) const;
  [[nodiscard]] uint64_t GetPAFor(buffer_t b) const;
  [[nodiscard]] uint32_t GetBufferSize() const { return m_elemSize; }
  [[nodiscard]] bool InUse() const { return m_entriesFree.size() != m_entries.size(); }
  [[nodiscard]] uint32_t NumSlots() const { return static_cast<uint32_t>(m_entries.size()); }
  [[nodiscard]] uint32_t NumFree() const { return static_cast<uint32_t>(m_entriesFree.size()); }
  [[nodiscard]] uint32_t GetId() const { return m_mid; }
  void Reset();
  void FillMemory(uint32_t value) const;
  [[nodiscard]] const std::string& GetName() const;
  void Dump(std::ostream& os, const std::string& prefix) const;

 private:
  std::string m_name;
  uint32_t m_mid = kNoPoolId;
  Memory m_memory;
  uint32_t m_elemSize = 0;
  uint32_t m_alignSize = 0;
  std::vector<entry_t> m_entries;
  std::deque<entry_free_t> m_entriesFree;
};

class PhyMemoryPool {
 public:
  PhyMemoryPool() = default;
  virtual ~PhyMemoryPool();
  PhyMemoryPool(const PhyMemoryPool&) = delete;
  PhyMemoryPool& operator=(const PhyMemoryPool&) = delete;

  // Registers the pool and takes the buffers over (the caller's vector is
  // left empty), sorted by card address. All buffers must have one size.
  void Configure(const std::string& name, std::vector<Memory>& buffers);
  [[nodiscard]] buffer_t GetBuffer(uint32_t cid, uint32_t& size);
  // Lends up to n buffers into out; returns how many. size receives the
  // buffer size.
  [[nodiscard]] uint32_t GetBufferN(uint32_t cid, uint32_t n, buffer_t* out, uint32_t& size);
  void ReturnBuffer(uint32_t cid, buffer_t b);
  // Returns in array order; the handles before a refused one stay returned.
  void ReturnBufferN(uint32_t cid, uint32_t n, const buffer_t* bufs);
  [[nodiscard]] buffer_t BufferForPA(uint64_t pa) const;
  [[nodiscard]] buffer_t BufferForVA(const uint8_t* va) const;
  [[nodiscard]] uint8_t* GetVAFor(buffer_t b) const { return Lookup(b).m_va; }
  [[nodiscard]] uint64_t GetPAFor(buffer_t b) const { return Lookup(b).m_pa; }
  [[nodiscard]] const Memory& GetMemoryObjectFor(buffer_t b) const { return Lookup(b); }
  [[nodiscard]] uint32_t GetBufferSize() const { return m_bufferSize; }
  [[nodiscard]] uint32_t NumBuffers() const { return static_cast<uint32_t>(m_buffers.size()); }
  [[nodiscard]] uint32_t NumFree() const { return static_cast<uint32_t>(m_buffersFree.size()); }
  [[nodiscard]] uint32_t GetId() const { return m_mid; }
  [[nodiscard]] bool InUse() const { return m_buffersFree.size() != m_buffers.size(); }
  void FillMemory(uint32_t value) const;
  void Reset();
  [[nodiscard]] const std::string& GetName() const;
  void Dump(std::ostream& os, const std::string& prefix) const;

  // The owner's lock (see the top comment); the pool never takes it.
  std::mutex m_lock;

 private:
  [[nodiscard]] const Memory& Lookup(buffer_t b) const;
  void TakeBack(buffer_t b, bool batch);

  std::string m_name;
  uint32_t m_mid = kNoPoolId;
  uint32_t m_bufferSize = 0;
  std::vector<Memory> m_buffers;
  std::vector<bool> m_lent;
  std::deque<buffer_t> m_buffersFree;
};

}  // namespace veva
