/*
 * Implements the two resources a RefcountedToken can share. A pool buffer keeps its own counter
 * and mutex and goes back to its pool when the last reference drops. A hardware token's count
 * lives in the TokenRefcounts table of its stream, shared by every holder of that token, and the
 * token is handed to the table's recycler when the count reaches zero. Each hw_token_resource
 * object also counts its own references in m_own, so it knows when to delete itself and what share
 * Abandon must remove. Copying a RefcountedToken takes a reference; Clear and the destructor drop
 * one.
 */
#include "veva/connection/refcounted_token.h"

#include <limits>
#include <vector>

#include "veva/public/veva_error.h"

AbstractReferenceCountedResource::~AbstractReferenceCountedResource() = default;

void buffer_pool_mem_resource::increment() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_refcount;
}

AbstractReferenceCountedResource* buffer_pool_mem_resource::decrement() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_refcount;
    if (m_refcount != 0) return this;
    m_pool->replace(m_buffer);
  }
  // The delete happens after the lock's scope because the mutex is a member. Deleting inside the
  // scope would destroy a still-locked mutex.
  delete this;
  return nullptr;
}

void buffer_pool_mem_resource::Print(std::ostream& os) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  os << "(Buffer refcount: " << std::dec << m_refcount << ")";
}

namespace veva {

namespace {

// This is only the initial slot count; Instance grows the vector for higher ids.
constexpr std::size_t kStreamIds = 128;

struct TableOfTables {
  std::mutex mutex;
  std::vector<TokenRefcounts*> tables = std::vector<TokenRefcounts*>(kStreamIds, nullptr);
};

// Tables live until the process ends; only the vector goes at exit.
TableOfTables& Tables() {
  static TableOfTables* tables = new TableOfTables;
  return *tables;
}

}  // namespace

TokenRefcounts* TokenRefcounts::Instance(uint8_t streamId) {
  TableOfTables& t = Tables();
  std::lock_guard<std::mutex> lock(t.mutex);
  // For id 200 the vector grows from 128 to 201 slots.
  if (t.tables.size() < static_cast<std::size_t>(streamId) + 1) t.tables.resize(static_cast<std::size_t>(streamId) + 1);
  if (t.tables[streamId] == nullptr) {
    auto* table = new TokenRefcounts(streamId);
    table->registerAsDumpableObject();
    t.tables[streamId] = table;
  }
  return t.tables[streamId];
}

std::size_t TokenRefcounts::InstanceCount() {
  TableOfTables& t = Tables();
  std::lock_guard<std::mutex> lock(t.mutex);
  // This counts slots, not created tables: it is 128 before any table exists.
  return t.tables.size();
}

TokenRefcounts::~TokenRefcounts() { deregisterAsDumpableObject(); }

void TokenRefcounts::SetRxRecycler(TokenRecycler* recycler) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_rxRecycler = recycler;
  m_Counts.clear();
}

void TokenRefcounts::ClearCounts() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_Counts.clear();
}

unsigned TokenRefcounts::CountOf(uint64_t token) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_Counts.find(token);
  return it == m_Counts.end() ? 0 : it->second;
}

void TokenRefcounts::DumpHangInfo(std::ostream& os) {
  // Without the lock: a hung holder must not stop the report.
  os << "Token Refcounter " << static_cast<unsigned>(m_streamId) << std::endl;
  unsigned total = 0;
  for (const auto& [token, count] : m_Counts) {
    // The cast matters because a uint8_t count would otherwise print as a character.
    os << "  count[" << std::dec << token << "] = " << static_cast<unsigned>(count) << "\n";
    total += count;
  }
  os << " TOTAL: " << total << "\n" << "\n";
}

void hw_token_resource::increment() {
  TokenRefcounts* table = TokenRefcounts::Instance(m_streamId);
  std::lock_guard<std::mutex> lock(table->m_mutex);
  // operator[] creates a zero entry for a token not yet counted.
  uint8_t& count = table->m_Counts[m_tok];
  // The count is capped at 255, where one more increment would wrap to 0. The failure leaves both
  // counts unchanged.
  if (count == std::numeric_limits<uint8_t>::max()) {
    veva_check_failed_(Site::kTokWraparound, "m_Counts[t] < std::numeric_limits<uint8_t>::max()",
                       "Token refcount wraparound");
  }
  ++count;
  ++m_own;
}

AbstractReferenceCountedResource* hw_token_resource::decrement() {
  TokenRefcounts* table = TokenRefcounts::Instance(m_streamId);
  {
    std::unique_lock<std::mutex> lock(table->m_mutex);
    // The guard keeps m_own from going below zero.
    if (m_own > 0) --m_own;
    auto it = table->m_Counts.find(m_tok);
    if (it != table->m_Counts.end()) {
      --it->second;
      // Worked case: two copies share one object, so the table count and m_own are both 2. The
      // first drop leaves 1 and 1 and returns this. The second reaches 0, recycles and erases the
      // token, and the object is then deleted.
      if (it->second == 0) {
        if (table->m_rxRecycler == nullptr) {
          // Nothing was recycled: the reference stays held.
          ++it->second;
          ++m_own;
          // The raise leaves the table lock through the unique_lock and nothing is recycled.
          veva_fail(Site::kTokNoRecycler, "Make sure you call SetRxRecycler");
        }
        table->m_rxRecycler->RecycleToken(m_tok);
        table->m_Counts.erase(it);
      }
    }
    // While the object still holds references it stays and is returned. Otherwise it is deleted
    // after the table lock is released.
    if (m_own > 0) return this;
  }
  delete this;
  return nullptr;
}

void hw_token_resource::Abandon() noexcept {
  TokenRefcounts* table = TokenRefcounts::Instance(m_streamId);
  {
    std::lock_guard<std::mutex> lock(table->m_mutex);
    auto it = table->m_Counts.find(m_tok);
    if (it != table->m_Counts.end()) {
      // Removes only this object's share, without recycling. A count of 3 with m_own 2 leaves 1; a
      // count of 2 with m_own 2 erases the entry.
      if (it->second <= m_own) {
        table->m_Counts.erase(it);
      } else {
        it->second = static_cast<uint8_t>(it->second - m_own);
      }
    }
  }
  delete this;
}

void hw_token_resource::Print(std::ostream& os) const {
  os << " (tok: " << m_tok << ", streamID: " << static_cast<unsigned>(m_streamId) << ")";
}

RefcountedToken::RefcountedToken(BufferPool* pool, uint8_t* buffer) {
  auto* resource = new buffer_pool_mem_resource(pool, buffer);
  // The buffer resource starts with the one reference this token holds.
  resource->increment();
  m_resource = resource;
}

RefcountedToken::RefcountedToken(uint64_t token, uint8_t streamId) {
  auto* resource = new hw_token_resource(token, streamId);
  try {
    // An increment that raises (the wraparound) deletes the new object, so it is not leaked.
    resource->increment();
  } catch (...) {
    delete resource;
    throw;
  }
  m_resource = resource;
}

RefcountedToken::RefcountedToken(const RefcountedToken& other) : m_resource(other.m_resource) {
  if (m_resource != nullptr) m_resource->increment();
}

RefcountedToken& RefcountedToken::operator=(const RefcountedToken& other) {
  if (this == &other) return *this;
  // The reference is taken before Clear, so when both tokens share the resource it cannot reach
  // zero and be freed in between.
  if (other.m_resource != nullptr) other.m_resource->increment();
  try {
    Clear();
  } catch (...) {
    // The token keeps what it held; the reference just taken goes again
    // (the other token still holds one, so this drop gives nothing back).
    if (other.m_resource != nullptr) (void)other.m_resource->decrement();
    throw;
  }
  m_resource = other.m_resource;
  return *this;
}

void RefcountedToken::Clear() {
  if (m_resource == nullptr) return;
  (void)m_resource->decrement();
  // Nulled only after decrement returns; if decrement raises, the pointer stays and the destructor
  // can Abandon it.
  m_resource = nullptr;
}

RefcountedToken::~RefcountedToken() {
  try {
    // A VevaException from Clear leaves the resource set, and the handler releases it through
    // Abandon.
    Clear();
  } catch (const VevaException&) {
    // Reported on standard output when it was raised; the resource object
    // is released all the same.
    m_resource->Abandon();
  }
}

std::ostream& operator<<(std::ostream& os, const RefcountedToken& token) {
  // An empty token prints this marker instead of calling Print.
  if (token.m_resource == nullptr) return os << " (resource: 0/invalid)";
  token.m_resource->Print(os);
  return os;
}

}  // namespace veva
