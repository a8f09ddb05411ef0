/*
 * Implements the DMA regions, the name registry and the two buffer pools declared in the header. A
 * pool's Configure registers it in g_poolList, and the resulting id is stamped into every handle
 * it lends through buffer_t::Make. Every later call that takes a handle checks that id before it
 * uses the handle's index. GetBuffer and ReturnBuffer move slot indices between a free queue and a
 * per-slot holder record, and each refuses a handle that is not in the state it expects. Configure
 * must come before lending. Reset and the destructors need every buffer back, except that the
 * destructors only release the pool id.
 */
#include "veva/connection/veva_memory.h"

#include <algorithm>
#include <iomanip>

#include "veva/public/veva_error.h"

namespace veva {

NamedList<unsigned int> g_poolList("MemoryPool list");
const std::string g_poolNoName = "<no name>";

// ---------------------------------------------------------------- Memory

void Memory::AlignStart(uint32_t align) {
  // An align of 0 would make the modulo below a division by zero.
  VEVA_CHECK(Site::kMemAlignStartZero, align > 0, "Alignment of 0");
  // Example: m_pa 0x1003 and align 16 give rem 3 and d 13, so the new start is 0x1010. m_va moves
  // by the same 13 bytes, which keeps the offset between the two addresses.
  const uint64_t rem = m_pa % align;
  if (rem == 0) return;
  const uint32_t d = static_cast<uint32_t>(align - rem);
  // d equal to m_size is accepted and leaves an empty region at the aligned address.
  VEVA_CHECK(Site::kMemAlignStartShort, d <= m_size, "Region of ", m_size, " bytes too short to align to ", align);
  m_va += d;
  m_pa += d;
  m_size -= d;
}

// No alignment check is done here; MemoryPool::FillMemory checks before calling. A size of 10
// writes 2 words and leaves the last 2 bytes untouched.
void Memory::FillMemory(uint32_t value) const {
  auto* words = reinterpret_cast<uint32_t*>(m_va);
  for (uint32_t i = 0; i < m_size / 4; ++i) words[i] = value;
}

void Memory::Dump(std::ostream& os, const std::string& prefix) const {
  os << prefix << "[ Memory: va=" << static_cast<const void*>(m_va) << ", pa=" << reinterpret_cast<const void*>(m_pa)
     << ", size=0x" << std::hex << m_size << ", hp=" << std::dec << m_hp << ", bo=0x" << std::hex << m_bo << "]\n";
}

// n counts the bytes on the current output line. Every 32 bytes a new line begins with the prefix,
// and every 4 bytes a space is written. Example: len 40 gives one full line of eight groups, then
// a line of two groups.
void Memory::DumpMemory(const uint8_t* buf, uint32_t len, std::ostream& os, const std::string& prefix) {
  constexpr uint32_t kLine = 32;
  constexpr uint32_t kGroup = 4;
  uint32_t n = 0;
  for (uint32_t i = 0; i < len; ++i) {
    if (n % kLine == 0) {
      os << "\n " << prefix;
      n = 0;
    } else if (n % kGroup == 0) {
      os << " ";
    }
    static const char kDigits[] = "0123456789abcdef";
    os << kDigits[buf[i] >> 4] << kDigits[buf[i] & 15];
    ++n;
  }
  // A newline closes the output only when the last group is complete, as with 40 bytes (n 8). With
  // 6 bytes (n 6) no newline is written, and with len 0 only a newline is written.
  if (n % kGroup == 0) os << "\n";
}

// s equal to m_size is allowed and leaves this region empty. The front keeps m_hp and m_bo, so
// both pieces still name the same board slot and buffer object.
Memory Memory::TakeFront(uint32_t s) {
  VEVA_CHECK(Site::kMemTakeFront, s <= m_size);
  Memory front(m_va, m_pa, s, m_hp, m_bo);
  m_va += s;
  m_pa += s;
  m_size -= s;
  return front;
}

// ---------------------------------------------------------------- NamedList

template <typename Id>
Id NamedList<Id>::Register(std::string& name) {
  // The lock covers the whole search-check-store sequence, so two registrations cannot take the
  // same id.
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // The id is the first cleared slot. For example, {"a", "", "c"} gives id 1; with no gap the id
  // is the size, which appends.
  std::size_t id = 0;
  while (id < m_list.size() && !m_list[id].empty()) ++id;
  // Example: an empty name in a list called "MemoryPool list" getting id 1 becomes "MemoryPool
  // list1", and that name is written back to the caller.
  if (name.empty()) name = m_name + std::to_string(id);
  for (const std::string& entry : m_list) {
    // A duplicate fails before anything is stored, so the list is unchanged. A cleared slot is ""
    // and can never match a non-empty name.
    if (entry == name) veva_fail(Site::kNamedListDuplicate, "name ", name, " already exists in list (", entry, ")");
  }
  if (id == m_list.size()) {
    m_list.push_back(name);
  } else {
    m_list[id] = name;
  }
  return static_cast<Id>(id);
}

template <typename Id>
void NamedList<Id>::Unregister(Id id) {
  if (id == kNoId) return;
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (id >= m_list.size()) {
    veva_fail(Site::kNamedListOutOfBounds, "Index ", id, " is out of bounds for ", m_name, ", size is ",
              m_list.size());
  }
  // Clearing frees the id for the next Register and lets the same name be registered again.
  m_list[id].clear();
}

template <typename Id>
const std::string& NamedList<Id>::GetName(Id id) const {
  // There is no lock here. A cleared id returns an empty string.
  VEVA_CHECK(Site::kNamedListGetName, id < m_list.size());
  return m_list[id];
}

// The members are defined in this file, so only the unsigned int list that is instantiated here
// can be used elsewhere.
template class NamedList<unsigned int>;

namespace {

// Gives a pool id back; the destructors call this and must not throw.
void UnregisterPoolQuietly(uint32_t mid) noexcept {
  // kNoPoolId marks a pool that never registered or whose last registration failed.
  if (mid == kNoPoolId) return;
  try {
    g_poolList.Unregister(mid);
  } catch (const VevaException&) {
    // Already reported on standard output; the pool is released anyway.
  }
}

// Unregistering first lets a pool reconfigure under its current name without hitting the duplicate
// check. The new id is the lowest free slot, which need not be the old one.
uint32_t ReRegisterPool(uint32_t oldMid, std::string& name) {
  if (oldMid != kNoPoolId) g_poolList.Unregister(oldMid);
  return g_poolList.Register(name);
}

}  // namespace

// ---------------------------------------------------------------- MemoryPool

MemoryPool::~MemoryPool() { UnregisterPoolQuietly(m_mid); }

void MemoryPool::Configure(const std::string& name, const Memory& memory, uint32_t elemSize, int32_t count,
                           uint32_t alignSize) {
  VEVA_CHECK(Site::kPoolConfigureInUse, InUse() == false, "Can't reconfigure while memory pool is in use");
  VEVA_CHECK(Site::kPoolAlignZero, alignSize > 0, "Alignment of 0");
  m_name = name;
  const uint32_t oldMid = m_mid;
  // m_mid is cleared before re-registering. If Register fails, for example on a duplicate name,
  // the pool holds no id, so the destructor will not unregister an id that may already belong to
  // another pool.
  m_mid = kNoPoolId;
  m_mid = ReRegisterPool(oldMid, m_name);
  // Rounds elemSize up to a multiple of alignSize. For example, 1000 bytes with align 64 gives
  // (1063 / 64) * 64 = 1024; an elemSize of 0 gives a stride of 0 and no slots.
  const uint32_t stride = alignSize * ((elemSize + alignSize - 1) / alignSize);
  const bool countGiven = count > 0;
  // A negative count takes as many slots as fit: 10000 bytes on a 1024 stride gives 9. A count of
  // 0 gives no slots.
  if (count < 0) count = stride == 0 ? 0 : static_cast<int32_t>(memory.m_size / stride);
  m_entries.clear();
  m_entriesFree.clear();
  if (count > 0 && stride > 0) {
    const uint8_t* end = memory.m_va + memory.m_size;
    for (int32_t k = 0; k < count; ++k) {
      uint8_t* va = memory.m_va + static_cast<std::size_t>(k) * stride;
      // A slot needs a whole stride before the end of the region. A count larger than what fits is
      // cut short without an error.
      if (static_cast<std::size_t>(end - va) < stride) break;
      // The stride is a multiple of alignSize, so every slot is aligned exactly when the region
      // start is aligned.
      VEVA_CHECK(Site::kPoolSlotAligned, Memory::VAisAligned(va, alignSize), "buffer not aligned as expected");
      m_entries.push_back({va, INVALID_CID});
    }
  }
  // The free queue starts in slot order, so the first GetBuffer lends slot 0.
  for (uint32_t i = 0; i < m_entries.size(); ++i) m_entriesFree.push_back({i});
  m_memory = memory;
  m_elemSize = elemSize;
  // m_alignSize keeps the stride, not the requested alignment; BufferForPA and BufferForVA divide
  // by it.
  m_alignSize = stride;
  // The checks apply only to a positive count. A negative or zero count that yields no slots
  // passes without failing.
  if (countGiven) {
    VEVA_CHECK(Site::kPoolNoBuffers, m_entries.size() > 0, "No buffers in memory pool");
    VEVA_CHECK(Site::kPoolFreeCount, m_entriesFree.size() == m_entries.size());
  }
}

buffer_t MemoryPool::GetBuffer(uint32_t cid, uint32_t& size) {
  VEVA_CHECK(Site::kPoolGetSize, size <= m_elemSize, "Buffer size ", size, " exceeds pool allocation of ",
             m_elemSize);
  // An empty pool does not wait; the owner decides what to do with INVALID.
  if (m_entriesFree.empty()) return buffer_t::INVALID;
  const uint32_t bid = m_entriesFree.front().bid;
  m_entriesFree.pop_front();
  VEVA_CHECK(Site::kPoolFreeBid, bid < m_entries.size(), "Invalid buffer ID in free queue");
  VEVA_CHECK(Site::kPoolFreeAllocated, m_entries[bid].cid == INVALID_CID, "Allocated buffer ID found in free queue");
  // The caller receives elemSize, not the stride, even if it asked for fewer bytes.
  size = m_elemSize;
  m_entries[bid].cid = cid;
  return buffer_t::Make(m_mid, bid);
}

// cid is ignored, so any client may return a lent slot; only the holder record is checked.
void MemoryPool::ReturnBuffer(uint32_t /*cid*/, buffer_t b) {
  VEVA_CHECK(Site::kPoolReturnWrongQueue, BUFFER2MID(b) == m_mid, "Buffer returned to wrong queue");
  const uint32_t bid = b.Index();
  VEVA_CHECK(Site::kPoolReturnBid, bid < m_entries.size(), "Returning buffer with invalid ID");
  // After a first return the slot's cid is INVALID_CID, so a second return of the same handle is
  // refused here.
  VEVA_CHECK(Site::kPoolReturnNotAllocated, m_entries[bid].cid != INVALID_CID, "Returning buffer which was not allocated");
  m_entries[bid].cid = INVALID_CID;
  m_entriesFree.push_back({bid});
  VEVA_CHECK(Site::kPoolTooManyReturned, m_entriesFree.size() <= m_entries.size(), "Too many buffers returned");
}

buffer_t MemoryPool::BufferForPA(uint64_t pa) const {
  // The address must lie inside the region and sit exactly on a slot start. Example: base 0x10000
  // with stride 0x400 maps 0x10800 to slot 2, while 0x10810 divides to 2 but fails the start test
  // and returns INVALID. Whether the slot is lent is not checked.
  if (m_alignSize == 0 || pa < m_memory.m_pa || pa >= m_memory.m_pa + m_memory.m_size) return buffer_t::INVALID;
  const uint64_t i = (pa - m_memory.m_pa) / m_alignSize;
  if (m_memory.m_pa + i * m_alignSize != pa) return buffer_t::INVALID;
  return buffer_t::Make(m_mid, static_cast<uint32_t>(i));
}

buffer_t MemoryPool::BufferForVA(const uint8_t* va) const {
  if (m_alignSize == 0 || va < m_memory.m_va || va >= m_memory.m_va + m_memory.m_size) return buffer_t::INVALID;
  const std::size_t i = static_cast<std::size_t>(va - m_memory.m_va) / m_alignSize;
  if (m_memory.m_va + i * m_alignSize != va) return buffer_t::INVALID;
  return buffer_t::Make(m_mid, static_cast<uint32_t>(i));
}

uint8_t* MemoryPool::GetVAFor(buffer_t b) const {
  VEVA_CHECK(Site::kPoolVAForMid, BUFFER2MID(b) == m_mid, "Buffer doesn't belong to pool");
  const uint32_t bid = b.Index();
  VEVA_CHECK(Site::kPoolVAForBid, bid < m_entries.size(), "Buffer ID out of bounds");
  return m_entries[bid].va;
}

uint64_t MemoryPool::GetPAFor(buffer_t b) const {
  VEVA_CHECK(Site::kPoolPAForValid, buffer_t::VALID(b), "Invalid buffer handle");
  // The card address is the slot's offset added to the region's card base. Example: slot va at
  // base+0x800 with m_pa 0x10000 gives 0x10800.
  return static_cast<uint64_t>(GetVAFor(b) - m_memory.m_va) + m_memory.m_pa;
}

// Reset keeps m_mid, so the registry entry and the name GetName reports remain until the pool is
// configured again or destroyed.
void MemoryPool::Reset() {
  VEVA_CHECK(Site::kPoolResetInUse, InUse() == false, "Can't reconfigure memory pool while in use");
  m_name.clear();
  m_memory = Memory();
  m_elemSize = 0;
  m_alignSize = 0;
  m_entries.clear();
  m_entriesFree.clear();
}

void MemoryPool::FillMemory(uint32_t value) const {
  // Both checks fail before anything is written.
  if (reinterpret_cast<uintptr_t>(m_memory.m_va) % 4 != 0) {
    veva_fail(Site::kPoolFillAligned, "Virtual memory not aligned on 32 bits");
  }
  if (m_memory.m_size % 4 != 0) veva_fail(Site::kPoolFillSize, "Virtual memory size not a multiple of 32 bits");
  m_memory.FillMemory(value);
}

const std::string& MemoryPool::GetName() const {
  return m_mid == kNoPoolId ? g_poolNoName : g_poolList.GetName(m_mid);
}

void MemoryPool::Dump(std::ostream& os, const std::string& prefix) const {
  os << prefix << "[ MemoryPool" << ": " << GetName() << ", mid=" << std::dec << m_mid << ", elem size=" << m_elemSize
     << "B" << ", align size=" << m_alignSize << "B" << "\n";
  os << prefix << "  HW memory: ";
  m_memory.Dump(os, "");
  for (uint32_t i = 0; i < m_entries.size(); ++i) {
    const entry_t& e = m_entries[i];
    // The per-slot card address is derived the same way as in GetPAFor.
    const uint64_t pa = static_cast<uint64_t>(e.va - m_memory.m_va) + m_memory.m_pa;
    os << prefix << "  " << std::dec << std::setw(4) << std::setfill(' ') << i << ": " << std::hex << std::setw(8)
       << std::setfill('0') << static_cast<uint32_t>(buffer_t::Make(m_mid, i)) << "  va=" << static_cast<const void*>(e.va)
       << ", pa=" << reinterpret_cast<const void*>(pa);
    if (e.cid == INVALID_CID) {
      os << ", free";
    } else {
      os << ", alloc client=" << std::dec << e.cid;
    }
    os << "\n";
  }
  os << prefix << "  Free pool:\n";
  for (std::size_t t = 0; t < m_entriesFree.size(); ++t) {
    os << prefix << "  " << std::dec << std::setw(4) << std::setfill(' ') << t;
    // A free-queue entry holding kNoPoolId is flagged rather than printed as a slot.
    if (m_entriesFree[t].bid == kNoPoolId) {
      os << " invalid!!!\n";
    } else {
      os << " BID " << m_entriesFree[t].bid << " free\n";
    }
  }
  os << prefix << "]\n";
}

// ---------------------------------------------------------------- PhyMemoryPool

PhyMemoryPool::~PhyMemoryPool() { UnregisterPoolQuietly(m_mid); }

// Handles index the buffers after sorting by card address, not in the caller's order.
void PhyMemoryPool::Configure(const std::string& name, std::vector<Memory>& buffers) {
  VEVA_CHECK(Site::kPhyConfigureInUse, InUse() == false, "Can't reconfigure phy memory pool ", m_name, " while in use");
  // An empty vector is refused before front() is used below.
  VEVA_CHECK(Site::kPhyConfigureEmpty, buffers.size() > 0);
  m_name = name;
  const uint32_t oldMid = m_mid;
  m_mid = kNoPoolId;
  m_mid = ReRegisterPool(oldMid, m_name);
  m_buffers = std::move(buffers);
  // A moved-from vector is only valid, not guaranteed empty; clear() gives the caller the empty
  // vector the header promises.
  buffers.clear();
  std::sort(m_buffers.begin(), m_buffers.end(), [](const Memory& a, const Memory& b) { return a.m_pa < b.m_pa; });
  m_buffersFree.clear();
  // Until its handle is queued a buffer counts as lent, so a Configure that
  // fails below leaves a pool that is in use, as its free queue says.
  m_lent.assign(m_buffers.size(), true);
  // The buffer with the lowest card address sets the size that every other buffer must match.
  m_bufferSize = m_buffers.front().m_size;
  for (uint32_t i = 0; i < m_buffers.size(); ++i) {
    if (m_buffers[i].m_size != m_bufferSize) {
      veva_fail(Site::kPhySizeMismatch, "Mismatch buffer size ", m_buffers[i].m_size, "B, expected all ", m_bufferSize,
                "B");
    }
    m_buffersFree.push_back(buffer_t::Make(m_mid, i));
    m_lent[i] = false;
  }
  VEVA_CHECK(Site::kPhyNoBuffers, m_buffers.size() > 0, "No buffers in memory pool");
  VEVA_CHECK(Site::kPhyFreeCount, m_buffersFree.size() == m_buffers.size());
}

buffer_t PhyMemoryPool::GetBuffer(uint32_t /*cid*/, uint32_t& size) {
  VEVA_CHECK(Site::kPhyGetSize, size <= m_bufferSize, "Buffer size ", size, " exceeds pool allocation of ",
             m_bufferSize);
  if (m_buffersFree.empty()) return buffer_t::INVALID;
  const buffer_t b = m_buffersFree.front();
  m_buffersFree.pop_front();
  // The lent flag lets TakeBack accept exactly one return per lending.
  m_lent[b.Index()] = true;
  size = m_bufferSize;
  return b;
}

uint32_t PhyMemoryPool::GetBufferN(uint32_t /*cid*/, uint32_t n, buffer_t* out, uint32_t& size) {
  // No size request is checked here. Example: n 8 with 3 free lends 3; size is written even when 0
  // are lent.
  const uint32_t k = std::min<uint32_t>(n, static_cast<uint32_t>(m_buffersFree.size()));
  for (uint32_t i = 0; i < k; ++i) {
    out[i] = m_buffersFree.front();
    m_buffersFree.pop_front();
    m_lent[out[i].Index()] = true;
  }
  size = m_bufferSize;
  return k;
}

// batch only changes the Site code and the message; the checks themselves are the same.
void PhyMemoryPool::TakeBack(buffer_t b, bool batch) {
  if (batch) {
    VEVA_CHECK(Site::kPhyReturnNWrongPool, BUFFER2MID(b) == m_mid, "Buffer returned to wrong pool");
  } else {
    VEVA_CHECK(Site::kPhyReturnWrongPool, BUFFER2MID(b) == m_mid, "Buffer 0x", std::hex, static_cast<uint32_t>(b),
               " returned to wrong pool 0x", m_mid);
  }
  const uint32_t bid = b.Index();
  VEVA_CHECK(batch ? Site::kPhyReturnNBid : Site::kPhyReturnBid, bid < m_buffers.size(),
             "Returning buffer with invalid ID");
  // Two users must never hold one DMA buffer: a handle comes back once.
  VEVA_CHECK(Site::kPhyReturnNotLent, m_lent[bid], "Buffer 0x", std::hex, static_cast<uint32_t>(b),
             " returned twice or never lent");
  m_lent[bid] = false;
  m_buffersFree.push_back(b);
}

void PhyMemoryPool::ReturnBuffer(uint32_t /*cid*/, buffer_t b) { TakeBack(b, false); }

void PhyMemoryPool::ReturnBufferN(uint32_t /*cid*/, uint32_t n, const buffer_t* bufs) {
  for (uint32_t i = 0; i < n; ++i) TakeBack(bufs[i], true);
}

buffer_t PhyMemoryPool::BufferForPA(uint64_t pa) const {
  // Binary search relies on the sort done in Configure. Example: starts {0x1000, 0x2000, 0x3000}
  // map 0x2000 to index 1, while 0x2010 lands on 0x3000 and returns INVALID; only start addresses
  // match.
  auto it = std::lower_bound(m_buffers.begin(), m_buffers.end(), pa,
                             [](const Memory& m, uint64_t value) { return m.m_pa < value; });
  if (it == m_buffers.end() || it->m_pa != pa) return buffer_t::INVALID;
  return buffer_t::Make(m_mid, static_cast<uint32_t>(it - m_buffers.begin()));
}

buffer_t PhyMemoryPool::BufferForVA(const uint8_t* va) const {
  // A linear scan; only a buffer's exact start address matches.
  for (uint32_t i = 0; i < m_buffers.size(); ++i) {
    if (m_buffers[i].m_va == va) return buffer_t::Make(m_mid, i);
  }
  return buffer_t::INVALID;
}

// Shared by GetVAFor, GetPAFor and GetMemoryObjectFor, so all three refuse an invalid handle,
// another pool's handle, or an index past the end.
const Memory& PhyMemoryPool::Lookup(buffer_t b) const {
  VEVA_CHECK(Site::kPhyLookupValid, buffer_t::VALID(b), "Invalid buffer handle");
  VEVA_CHECK(Site::kPhyLookupMid, BUFFER2MID(b) == m_mid, "Buffer doesn't belong to pool");
  const uint32_t bid = b.Index();
  VEVA_CHECK(Site::kPhyLookupBid, bid < m_buffers.size(), "Buffer ID out of bounds");
  return m_buffers[bid];
}

void PhyMemoryPool::FillMemory(uint32_t value) const {
  // Each buffer is filled by Memory::FillMemory; no alignment or size check is made here.
  for (const Memory& m : m_buffers) m.FillMemory(value);
}

// Reset keeps m_mid and its registry entry, as MemoryPool::Reset does.
void PhyMemoryPool::Reset() {
  if (InUse()) veva_fail(Site::kPhyResetInUse, "Can't reconfigure phy memory pool ", m_name, " while in use");
  m_name.clear();
  m_bufferSize = 0;
  m_buffers.clear();
  m_lent.clear();
  m_buffersFree.clear();
}

const std::string& PhyMemoryPool::GetName() const {
  return m_mid == kNoPoolId ? g_poolNoName : g_poolList.GetName(m_mid);
}

void PhyMemoryPool::Dump(std::ostream& os, const std::string& prefix) const {
  os << prefix << "[ PhyMemoryPool" << ": " << GetName() << ", mid=" << std::dec << m_mid
     << ", buffer size=" << m_bufferSize << "B" << "\n";
  std::vector<bool> isFree(m_buffers.size(), false);
  // Free flags come from the queue; an out-of-range index in it is skipped instead of written.
  for (buffer_t b : m_buffersFree) {
    if (b.Index() < isFree.size()) isFree[b.Index()] = true;
  }
  for (uint32_t i = 0; i < m_buffers.size(); ++i) {
    os << prefix << "  " << std::dec << std::setw(4) << std::setfill(' ') << i << ":  " << std::hex << std::setw(8)
       << std::setfill('0') << static_cast<uint32_t>(buffer_t::Make(m_mid, i)) << "  " << (isFree[i] ? "F" : ".")
       << "  ";
    // Memory::Dump leaves the stream in hexadecimal; the next row sets dec again for its index.
    m_buffers[i].Dump(os, prefix);
  }
  os << prefix << "]\n";
}

}  // namespace veva
