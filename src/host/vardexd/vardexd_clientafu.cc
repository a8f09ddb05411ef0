/*
 * Lays out, initialises and checks a shared client area, and runs the bounded rings inside it.
 * LayoutFor fixes each section's offset. InitServerArea writes the header, the buffer records and
 * five rings, then publishes the ready word last. AttachClientArea waits for that word and checks
 * each ring's magic against the mapping. AreaRing reads a ring's capacity, put, take and full
 * fields by byte offset under the ring's mutex, checks them on every access, and uses the first
 * word of each condition's storage as a futex wake word. SharedArea creates or opens the POSIX
 * shared-memory object that holds the area.
 */
#include "vardexd/vardexd_clientafu.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "infra/linux/system_info.h"
#include "infra/util/sys_logger.h"
#include "infra/util/vardex_exception.h"
#include "veva/core/veva_time.h"

namespace vd {
namespace {

constexpr const char* kUnit = "src/host/vardexd/vardexd_clientafu";

// Block field offsets (queue | pool).
constexpr size_t kMagic = 0x00;
// A queue block holds the magic, the mutex attribute, the mutex at 0x10, two 56-byte conditions at
// 0x38 and 0x70, then capacity at 0xA8 with put, take and the full byte after it, and entries at
// 0xB8. A pool has one condition, so its capacity sits at 0x70 and its entries at 0x80.
constexpr size_t kMattr = 0x08;
constexpr size_t kMutex = 0x10;
constexpr size_t kQNotFull = 0x38;
constexpr size_t kQNotEmpty = 0x70;
constexpr size_t kPNotEmpty = 0x38;
constexpr size_t kQCapacity = 0xA8;
constexpr size_t kPCapacity = 0x70;
constexpr size_t kQEntries = 0xB8;
constexpr size_t kPEntries = 0x80;
// The condition follows the 4-byte attribute and 4 bytes of pad, as in PosixCond; its first four
// bytes serve as the ring's wake word.
constexpr size_t kCondInPosixCond = 8;
constexpr size_t kQueueFixed = 0xB8;
constexpr size_t kPoolFixed = 0x84;    // entries follow, then 4 bytes of padding
// The return queue is a queue block whose fixed part is counted 4 bytes larger than a plain
// queue's.
constexpr size_t kRetqFixed = 0xBC;
// Tries of a held ring lock that only yield before the server sleeps.
constexpr unsigned kRingLockSpinTries = 100;
// A waiting server looks at the ring again this often.
constexpr uint64_t kServerWaitPollUs = 1000;

std::string ErrnoText(int err) { return std::strerror(err); }

}  // namespace

// Example: clientIndex 3, afuId 2, jobid 5, kFlagLast set gives high 0x08000005, so the result is
// 0x08000005 << 32 | 2 << 16 | 3.
xjobid_t MakeJobId(uint32_t clientIndex, uint32_t afuId, uint16_t jobid, uint16_t flags) {
  if (clientIndex > 0xFFFF || afuId > 0xFFFF) return kNoJob;
  uint64_t high = jobid;
  if (flags & kFlagLast) high += 0x08000000u;
  return (high << 32) | (uint64_t(afuId) << 16) | clientIndex;
}

const char* GET_STATE_LABEL(int state) {
  static const char* const kLabels[] = {"idle", "active", "suspend_reqd", "suspended", "remove_reqd", "removed"};
  // Labels are indexed by the intfstate_t value, so the range check keeps the index within the six
  // entries.
  if (state < 0 || state > REMOVED) return "?";
  return kLabels[state];
}

// The first value in `from` that matches wins; with an empty list the state is left unchanged and
// false is returned.
bool TryMoveState(int& state, std::initializer_list<int> from, int to) {
  for (int s : from) {
    if (state == s) {
      state = to;
      return true;
    }
  }
  return false;
}

// The private form leaves `attr` as the zero bytes from the initialiser list.
PosixCond::PosixCond(bool processShared) : attr{}, pad(0), cond{} {
  if (processShared) {
    pthread_condattr_init(&attr);
    pthread_condattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_cond_init(&cond, &attr);
  } else {
    pthread_cond_init(&cond, nullptr);
  }
}

PosixCond::~PosixCond() { pthread_cond_destroy(&cond); }

void InitPosixCondAt(unsigned char* at, bool processShared) {
  // Reached through byte offsets: the place may be 4 modulo 8.
  auto* attr = reinterpret_cast<pthread_condattr_t*>(at);
  auto* cond = reinterpret_cast<pthread_cond_t*>(at + kCondInPosixCond);
  if (processShared) {
    pthread_condattr_init(attr);
    pthread_condattr_setpshared(attr, PTHREAD_PROCESS_SHARED);
    pthread_cond_init(cond, attr);
  } else {
    pthread_cond_init(cond, nullptr);
  }
}

// Sections follow one another with no padding. Example ntx 2, nrx 1: txRecs 48, rxRecs 72, txq 84,
// txp 364, rxq 504, rxp 736, retq 872, end 1064, which matches 64*2 + 68*1 + 868. txq at 84 is 4
// modulo 8, which is why every field is reached by byte offset.
AreaLayout LayoutFor(uint32_t ntx, uint32_t nrx) {
  AreaLayout l{};
  l.txRecs = kHeaderBytes;
  l.rxRecs = l.txRecs + sizeof(bufrec_t) * size_t(ntx);
  l.txq = l.rxRecs + sizeof(bufrec_t) * size_t(nrx);
  l.txp = l.txq + kQueueFixed + sizeof(bufdesc_t) * size_t(ntx);
  l.rxq = l.txp + kPoolFixed + 4 * size_t(ntx);
  l.rxp = l.rxq + kQueueFixed + sizeof(bufdesc_t) * size_t(nrx);
  l.retq = l.rxp + kPoolFixed + 4 * size_t(nrx);
  l.end = l.retq + kRetqFixed + 4 * size_t(nrx);
  return l;
}

size_t AreaSize(uint32_t ntx, uint32_t nrx) { return LayoutFor(ntx, nrx).end; }

// memcpy reads the word without forming a uint32_t pointer, so a block at 4 modulo 8 needs no
// alignment.
uint32_t LoadWord(const unsigned char* area, size_t offset) {
  uint32_t v;
  std::memcpy(&v, area + offset, 4);
  return v;
}

void StoreWord(unsigned char* area, size_t offset, uint32_t value) { std::memcpy(area + offset, &value, 4); }

// Header words sit at multiples of 4 from the area start, so the atomic access through a uint32_t
// pointer is aligned there.
uint32_t LoadCounter(const unsigned char* area, size_t offset) {
  return __atomic_load_n(reinterpret_cast<const uint32_t*>(area + offset), __ATOMIC_SEQ_CST);
}

uint32_t AddToWord(unsigned char* area, size_t offset, int32_t delta) {
  auto* word = reinterpret_cast<uint32_t*>(area + offset);
  return __atomic_add_fetch(word, uint32_t(delta), __ATOMIC_SEQ_CST);
}

// The ring starts empty: put and take are 0 and the full byte is clear. The capacity word is the
// one AreaRing later compares with its own expected capacity.
void InitRingAt(unsigned char* block, AreaRing::Kind kind, size_t entryBytes, uint32_t capacity, bool processShared) {
  StoreWord(block, kMagic, kind == AreaRing::kQueue ? kQueueMagic : kPoolMagic);
  auto* mattr = reinterpret_cast<pthread_mutexattr_t*>(block + kMattr);
  auto* mutex = reinterpret_cast<pthread_mutex_t*>(block + kMutex);
  if (processShared) {
    pthread_mutexattr_init(mattr);
    pthread_mutexattr_setpshared(mattr, PTHREAD_PROCESS_SHARED);
    // Either side may die holding a ring lock: the other must not wait for
    // a dead owner.
    pthread_mutexattr_setrobust(mattr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(mutex, mattr);
  } else {
    pthread_mutex_init(mutex, nullptr);
  }
  size_t cap;
  size_t entries;
  if (kind == AreaRing::kQueue) {
    InitPosixCondAt(block + kQNotFull, processShared);
    InitPosixCondAt(block + kQNotEmpty, processShared);
    cap = kQCapacity;
    entries = kQEntries;
  } else {
    InitPosixCondAt(block + kPNotEmpty, processShared);
    cap = kPCapacity;
    entries = kPEntries;
  }
  StoreWord(block, cap, capacity);
  StoreWord(block, cap + 4, 0);
  StoreWord(block, cap + 8, 0);
  block[cap + 12] = 0;
  if (capacity) std::memset(block + entries, 0, entryBytes);
}

// Order matters: ready is cleared first and set last, so a client that sees the magic also sees
// every record, ring and pool entry written before the fence.
void InitServerArea(unsigned char* area, size_t size, bool processShared, uint32_t afuId, pid_t serverPid,
                    const std::vector<bufinfo_t>& tx, const std::vector<bufinfo_t>& rx) {
  VARDEX_ASSERT_AT(kUnit, 120, tx.size() <= kMaxBuffersPerDirection && rx.size() <= kMaxBuffersPerDirection,
                   "ntx and nrx are limited to ", kMaxBuffersPerDirection);
  const auto ntx = uint32_t(tx.size());
  const auto nrx = uint32_t(rx.size());
  const AreaLayout l = LayoutFor(ntx, nrx);
  VARDEX_ASSERT_AT(kUnit, 124, size >= l.end, "Required ", l.end, "B, but only ", size, " allocated");
  StoreWord(area, kHdrReady, 0);
  StoreWord(area, kHdrAfuId, afuId);
  StoreWord(area, kHdrServerPid, uint32_t(serverPid));
  // kNoIndex marks that no client has attached yet; AttachClientArea writes the client pid over
  // it.
  StoreWord(area, kHdrClientPid, kNoIndex);
  StoreWord(area, kHdrClientIndex, kNoIndex);
  StoreWord(area, kHdrTxDepth, ntx);
  StoreWord(area, kHdrTxCount, ntx);
  StoreWord(area, kHdrRxDepth, nrx);
  StoreWord(area, kHdrRxCount, nrx);
  StoreWord(area, kHdrJobCounter, 0);
  StoreWord(area, kHdrEojSent, 0);
  StoreWord(area, kHdrEojBalance, 0);
  // Each record keeps only hpIdx, offset and size of a bufinfo_t, 12 bytes, packed one after
  // another from `at`.
  auto writeRecs = [&](size_t at, const std::vector<bufinfo_t>& infos) {
    for (const bufinfo_t& b : infos) {
      const bufrec_t rec{uint32_t(b.hpIdx), b.offset, b.size};
      std::memcpy(area + at, &rec, sizeof rec);
      at += sizeof rec;
    }
  };
  writeRecs(l.txRecs, tx);
  writeRecs(l.rxRecs, rx);
  // Puts every buffer id 0..n-1 into a new pool, so a pool starts full. The owner half is i >> 16,
  // which is 0 for every count the assertion allows. The ring has no Guard, so it locks with the
  // blocking client path.
  auto fillPool = [&](size_t block, uint32_t n) {
    AreaRing pool(area + block, AreaRing::kPool, 4, n);
    for (uint32_t i = 0; i < n; ++i) {
      const bufid_t id{uint16_t(i >> 16), uint16_t(i & 0xFFFF)};
      (void)pool.TryPut(&id);
    }
  };
  InitRingAt(area + l.txq, AreaRing::kQueue, sizeof(bufdesc_t), ntx, processShared);
  InitRingAt(area + l.txp, AreaRing::kPool, sizeof(bufid_t), ntx, processShared);
  fillPool(l.txp, ntx);
  InitRingAt(area + l.rxq, AreaRing::kQueue, sizeof(bufdesc_t), nrx, processShared);
  InitRingAt(area + l.rxp, AreaRing::kPool, sizeof(bufid_t), nrx, processShared);
  fillPool(l.rxp, nrx);
  // The return queue has one 4-byte buffer id per receive buffer, so its capacity is nrx.
  InitRingAt(area + l.retq, AreaRing::kQueue, sizeof(bufid_t), nrx, processShared);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  __atomic_store_n(reinterpret_cast<uint32_t*>(area + kHdrReady), kReadyMagic, __ATOMIC_SEQ_CST);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

// Returns at once, without writing, when the mapping cannot hold the header.
std::string AttachClientArea(unsigned char* area, size_t size, bool sharedForm, pid_t clientPid) {
  if (size < kHeaderBytes) return "mismatching ClientAfuIntf size";
  StoreWord(area, kHdrClientPid, uint32_t(clientPid));
  auto* ready = reinterpret_cast<uint32_t*>(area + kHdrReady);
  int looks = 0;
  while (__atomic_load_n(ready, __ATOMIC_ACQUIRE) != kReadyMagic) {
    if (++looks > 200) return "client sync timeout";
    veva::LayerSleepMs(10);
  }
  // A client that opened the area while the server was still setting it up
  // wrote its pid before the set-up cleared the header: written again once
  // the area is ready, the server finds it whatever the order.
  StoreWord(area, kHdrClientPid, uint32_t(clientPid));
  // Sizes come from the header but every block is checked against the mapping
  // before it is read.
  const uint64_t ntx = LoadWord(area, kHdrTxDepth);
  const uint64_t nrx = LoadWord(area, kHdrRxDepth);
  // 12 is sizeof(bufrec_t) and 48 below is sizeof(bufdesc_t); the sums are 64-bit, so header
  // counts up to 2^32 cannot wrap them.
  const size_t txq = kHeaderBytes + 12 * (LoadWord(area, kHdrTxCount) + uint64_t(LoadWord(area, kHdrRxCount)));
  struct Step {
    size_t at;
    uint32_t magic;
    const char* missing;
  };
  const size_t txp = txq + kQueueFixed + 48 * ntx;
  const size_t rxq = txp + kPoolFixed + 4 * ntx;
  const size_t rxp = rxq + kQueueFixed + 48 * nrx;
  const size_t retq = rxp + kPoolFixed + 4 * nrx;
  const Step steps[] = {{txq, kQueueMagic, "missing TX queue magic value"},
                        {txp, kPoolMagic, "missing TX pool magic value"},
                        {rxq, kQueueMagic, "missing RX queue magic value"},
                        {rxp, kPoolMagic, "missing RX pool magic value"},
                        {retq, kQueueMagic, "missing RX return queue magic value"}};
  for (const Step& s : steps) {
    // The magic word must lie wholly inside the mapping before it is read; the first failing block
    // names the failure.
    if (s.at + 4 > size || LoadWord(area, s.at) != s.magic) return s.missing;
  }
  // Only the shared-memory form requires the mapping to end exactly where the return queue ends.
  if (sharedForm && retq + kRetqFixed + 4 * nrx != size) return "mismatching ClientAfuIntf size";
  return "";
}

void WithdrawArea(unsigned char* area) {
  __atomic_store_n(reinterpret_cast<uint32_t*>(area + kHdrReady), 0u, __ATOMIC_SEQ_CST);
}

bool AreaWithdrawn(const unsigned char* area) {
  return __atomic_load_n(reinterpret_cast<const uint32_t*>(area + kHdrReady), __ATOMIC_ACQUIRE) != kReadyMagic;
}

// A pid of 0 or below is never reported as gone.
bool AreaServerGone(const unsigned char* area) {
  const pid_t pid = pid_t(LoadWord(area, kHdrServerPid));
  // EPERM means the process exists under another user: still there.
  return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH;
}

AreaRing::AreaRing(unsigned char* block, Kind kind, size_t entryBytes, uint32_t expectedCapacity)
    : m_block(block), m_kind(kind), m_entryBytes(entryBytes), m_capacity(expectedCapacity) {}

pthread_mutex_t* AreaRing::Mutex() const { return reinterpret_cast<pthread_mutex_t*>(m_block + kMutex); }
uint32_t* AreaRing::NotFull() const { return reinterpret_cast<uint32_t*>(m_block + kQNotFull + kCondInPosixCond); }
uint32_t* AreaRing::NotEmpty() const {
  return reinterpret_cast<uint32_t*>(m_block + (m_kind == kQueue ? kQNotEmpty : kPNotEmpty) + kCondInPosixCond);
}
size_t AreaRing::CapOff() const { return m_kind == kQueue ? kQCapacity : kPCapacity; }

// Example: capacity 4 with put 4 fails, since positions run 0..3; full may be set only when put
// equals take. A zero-capacity ring must have every field 0.
bool AreaRing::IntactLocked() const {
  const uint32_t cap = LoadWord(m_block, CapOff());
  const uint32_t put = LoadWord(m_block, CapOff() + 4);
  const uint32_t take = LoadWord(m_block, CapOff() + 8);
  const unsigned char full = m_block[CapOff() + 12];
  if (cap != m_capacity || full > 1) return false;
  if (cap == 0) return put == 0 && take == 0 && full == 0;
  return put < cap && take < cap && (!full || put == take);
}

// Example: capacity 4, put 1, take 3 gives 4 + 1 - 3 = 2; put equal to take means empty unless the
// full byte says full.
uint32_t AreaRing::CountLocked() const {
  const uint32_t put = LoadWord(m_block, CapOff() + 4);
  const uint32_t take = LoadWord(m_block, CapOff() + 8);
  if (m_block[CapOff() + 12]) return m_capacity;
  return put >= take ? put - take : m_capacity + put - take;
}

// Reached only after AwaitLocked found room, which never happens at capacity 0, so the modulo
// never divides by zero. Descriptor entries copy 44 bytes and leave the tail padding.
void AreaRing::PutLocked(const void* entry) {
  const size_t entries = m_kind == kQueue ? kQEntries : kPEntries;
  const uint32_t put = LoadWord(m_block, CapOff() + 4);
  std::memcpy(m_block + entries + size_t(put) * m_entryBytes, entry,
              m_entryBytes == sizeof(bufdesc_t) ? kDescCopyBytes : m_entryBytes);
  const uint32_t next = (put + 1) % m_capacity;
  StoreWord(m_block, CapOff() + 4, next);
  // The full byte tells a full ring apart from an empty one when put catches up with take.
  if (next == LoadWord(m_block, CapOff() + 8)) m_block[CapOff() + 12] = 1;
}

void AreaRing::TakeLocked(void* entry) {
  const size_t entries = m_kind == kQueue ? kQEntries : kPEntries;
  const uint32_t take = LoadWord(m_block, CapOff() + 8);
  std::memcpy(entry, m_block + entries + size_t(take) * m_entryBytes,
              m_entryBytes == sizeof(bufdesc_t) ? kDescCopyBytes : m_entryBytes);
  StoreWord(m_block, CapOff() + 8, (take + 1) % m_capacity);
  // One slot has just been freed, so the ring cannot be full.
  m_block[CapOff() + 12] = 0;
}

namespace {
// Real time, to match the FUTEX_CLOCK_REALTIME waits that take this as an absolute deadline.
timespec DeadlineIn(int seconds) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  ts.tv_sec += seconds;
  return ts;
}
}  // namespace

// Without Guard the call blocks; with Guard it polls with trylock inside a time budget.
bool AreaRing::Lock() {
  if (m_lockLost == nullptr) {
    // A client: the server holds a ring lock only for a copy, and if it died
    // with it the ring is checked before anything is taken from it.
    if (pthread_mutex_lock(Mutex()) == EOWNERDEAD) pthread_mutex_consistent(Mutex());
    return true;
  }
  // A flag set by any ring sharing it fails every later lock at once.
  if (m_lockLost->load()) return false;
  const uint64_t start = veva::LayerNowUs();
  for (unsigned tries = 0;; ++tries) {
    const int rc = pthread_mutex_trylock(Mutex());
    if (rc == 0) return true;
    if (rc == EOWNERDEAD) {
      // The client died in the middle of an exchange: its rings say nothing
      // reliable any more.
      pthread_mutex_consistent(Mutex());
      pthread_mutex_unlock(Mutex());
      break;
    }
    // EBUSY, or bytes that are no mutex at all: tried again within the
    // budget. A client holds a ring lock for a copy of a few bytes, so the
    // first tries only yield the processor to it.
    if (tries < kRingLockSpinTries) {
      sched_yield();
      continue;
    }
    // After 100 yields it sleeps kRingLockPollUs between tries until kRingLockBudgetUs of layer
    // time has passed.
    if (veva::LayerNowUs() - start >= kRingLockBudgetUs) break;
    veva::LayerSleepUs(kRingLockPollUs);
  }
  // Both a timed-out lock and a dead owner end here, marking every ring that shares the flag as
  // lost.
  m_lockLost->store(true);
  return false;
}

void AreaRing::Unlock() { pthread_mutex_unlock(Mutex()); }

int AreaRing::SleepOn(uint32_t* word, const timespec* until) {
  // The word is read under the ring's lock: a put or take after the lock is
  // let go changes it, and the kernel then does not let this wait begin.
  const uint32_t seen = __atomic_load_n(word, __ATOMIC_SEQ_CST);
  Unlock();
  // FUTEX_WAIT_BITSET takes `until` as an absolute time; a null `until` waits with no limit.
  // EAGAIN means the word already changed, ETIMEDOUT that the deadline passed.
  const long rc = syscall(SYS_futex, word, FUTEX_WAIT_BITSET | FUTEX_CLOCK_REALTIME, seen, until, nullptr,
                          FUTEX_BITSET_MATCH_ANY);
  const int err = rc == 0 ? 0 : errno;
  (void)Lock();
  return err;
}

AreaRing::Result AreaRing::Lost(const unsigned char* area) {
  if (AreaWithdrawn(area)) return kWithdrawn;
  return AreaServerGone(area) ? kServerGone : kOk;
}

void AreaRing::Wake(uint32_t* word, int waiters) {
  // Neither step can block, whatever the client wrote into the word.
  __atomic_add_fetch(word, 1u, __ATOMIC_SEQ_CST);
  syscall(SYS_futex, word, FUTEX_WAKE, waiters, nullptr, nullptr, 0);
}

AreaRing::Result AreaRing::WaitLocked(uint32_t* word, int timeoutSec, const timespec& deadline) {
  // On the server side the pause replaces any sleep; kOk only makes AwaitLocked look at the ring
  // again.
  if (m_lockLost != nullptr) {
    // The server waits on nothing a client could hold for ever: it lets go,
    // looks again after a pause and takes the lock back within its budget.
    Unlock();
    veva::LayerSleepUs(kServerWaitPollUs);
    if (!Lock()) return kLockLost;
    if (timeoutSec < 0) return kOk;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // The deadline passes once real time reaches it; both seconds and nanoseconds are compared.
    const bool over = now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
    return over ? kTimeout : kOk;
  }
  if (m_watch != nullptr) {
    const Result lost = Lost(m_watch);
    if (lost != kOk) return lost;
  }
  if (timeoutSec < 0 && m_watch == nullptr) {
    (void)SleepOn(word, nullptr);
    return kOk;
  }
  // A watching wait looks at the area again within a slice, even when
  // nobody could wake it (a server that died); a slice that ends is no
  // time-out, the caller's loop looks again.
  timespec until = deadline;
  bool sliced = false;
  if (m_watch != nullptr) {
    // Example: timeoutSec 5 sleeps one-second slices, each ending in kOk. Once the deadline comes
    // before the next slice end, the sleep runs to the deadline and ETIMEDOUT becomes kTimeout.
    const timespec slice = DeadlineIn(kWatchSliceSec);
    if (timeoutSec < 0 || slice.tv_sec < deadline.tv_sec ||
        (slice.tv_sec == deadline.tv_sec && slice.tv_nsec < deadline.tv_nsec)) {
      until = slice;
      sliced = true;
    }
  }
  const int rc = SleepOn(word, &until);
  return rc == ETIMEDOUT && !sliced ? kTimeout : kOk;
}

AreaRing::Result AreaRing::TryPut(const void* entry) { return Put(entry, 0); }
AreaRing::Result AreaRing::TryTake(void* entry) { return Take(entry, 0); }

AreaRing::Result AreaRing::AwaitLocked(bool forPut, int timeoutSec) {
  // The deadline is fixed once, so repeated wake-ups in the loop share one total budget; with no
  // limit it is never compared.
  const timespec deadline = DeadlineIn(timeoutSec > 0 ? timeoutSec : 0);
  for (;;) {
    // Checked on every pass, because the other side may have changed the words while the lock was
    // let go.
    if (!IntactLocked()) return kCorrupt;
    if (forPut ? CountLocked() < m_capacity : CountLocked() > 0) return kOk;
    // A pool holds one slot per buffer, so a put into a full pool fails at once instead of
    // waiting.
    if (timeoutSec == 0 || (forPut && m_kind == kPool)) return forPut ? kFull : kEmpty;
    const Result r = WaitLocked(forPut ? NotFull() : NotEmpty(), timeoutSec, deadline);
    if (r != kOk) return r;
  }
}

AreaRing::Result AreaRing::Put(const void* entry, int timeoutSec, bool signal) {
  if (!Lock()) return kLockLost;
  const Result r = AwaitLocked(true, timeoutSec);
  if (r == kOk) {
    PutLocked(entry);
    // Wakes one waiter for an entry. With signal false the entry is stored but nobody is woken.
    if (signal) Wake(NotEmpty(), 1);
  }
  Unlock();
  return r;
}

AreaRing::Result AreaRing::Take(void* entry, int timeoutSec) {
  if (!Lock()) return kLockLost;
  const Result r = AwaitLocked(false, timeoutSec);
  if (r == kOk) {
    TakeLocked(entry);
    // Only queues have a not-full condition; for a pool, NotFull's offset would land on its
    // not-empty word.
    if (m_kind == kQueue) Wake(NotFull(), 1);
  }
  Unlock();
  return r;
}

uint32_t AreaRing::Count() {
  // A lost lock or a corrupt ring both count as 0 entries.
  if (!Lock()) return 0;
  const uint32_t n = IntactLocked() ? CountLocked() : 0;
  Unlock();
  return n;
}

void AreaRing::WakeAll() {
  if (!Lock()) return;
  // INT_MAX wakes every sleeper on the word; pools have only the not-empty word to wake.
  Wake(NotEmpty(), INT_MAX);
  if (m_kind == kQueue) Wake(NotFull(), INT_MAX);
  Unlock();
}

bool AreaRing::Intact() {
  if (!Lock()) return false;
  const bool ok = IntactLocked();
  Unlock();
  return ok;
}

void CheckCacheLineSize() {
  long size = infra::GetCacheLineSize();
  // A size of 0 from the sysfs reader counts as unknown, and sysconf is asked instead.
  if (size == 0) size = sysconf(_SC_LEVEL1_DCACHE_LINESIZE);
  if (size <= 0) {
    SysLogger::Instance(SysLogger::VARDEXD)
        ->LogInfo("Warning: cache line size unknown, assuming CACHE_LINE_SIZE=64");
    return;
  }
  // Any known size other than CACHE_LINE_SIZE fails the assertion.
  if (size != long(CACHE_LINE_SIZE)) {
    ::vardex_assert_fail_(kUnit, 60, "false", "Cache line size ", size, " doesn't match CACHE_LINE_SIZE=",
                          CACHE_LINE_SIZE);
  }
}

SharedArea::~SharedArea() { Release(); }

// Unlocks and unmaps, then closes the descriptor, and removes the name only if this object created
// it, so a client's release leaves the server's object in place.
void SharedArea::Release() {
  if (m_data) {
    munlock(m_data, m_size);
    munmap(m_data, m_size);
    m_data = nullptr;
  }
  if (m_fd >= 0) {
    close(m_fd);
    m_fd = -1;
  }
  if (m_created) {
    shm_unlink(m_name.c_str());
    m_created = false;
  }
}

std::string SharedArea::Create(const std::string& name, size_t size) {
  Release();
  if (name.empty() || name[0] != '/') return "shm path " + name + " must start with '/'";
  CheckCacheLineSize();
  m_name = name;
  // Whatever lies under the name is stale or planted: it is removed, and the
  // exclusive create refuses anything that reappears in between.
  shm_unlink(name.c_str());
  // O_EXCL fails if the name reappeared after the unlink above.
  m_fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0660);
  if (m_fd < 0) return "open/create failed: " + ErrnoText(errno);
  m_created = true;
  struct stat st {};
  // A freshly created object has size 0 and belongs to this effective user; anything else is
  // released and refused.
  if (fstat(m_fd, &st) != 0 || st.st_uid != geteuid() || st.st_size != 0) {
    Release();
    return "open/create failed: object is not this process's own";
  }
  // fchmod sets 0660 again, since the mode given to shm_open is reduced by the umask.
  if (fchmod(m_fd, 0660) != 0) return "open/create failed: " + ErrnoText(errno);
  if (ftruncate(m_fd, off_t(size)) != 0) return "ftruncate failed: " + ErrnoText(errno);
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
  if (p == MAP_FAILED) return "mmap failed: " + ErrnoText(errno);
  m_data = static_cast<unsigned char*>(p);
  m_size = size;
  // Zeroed here because InitServerArea expects a zeroed area in the shared-memory form.
  std::memset(m_data, 0, size);
  // On an mlock failure the text is returned with the mapping still held; Release or the
  // destructor unmaps it.
  if (mlock(m_data, size) != 0) return "mlock: " + ErrnoText(errno);
  return "";
}

std::string SharedArea::Open(const std::string& name, int budgetMs) {
  Release();
  CheckCacheLineSize();
  m_name = name;
  const uint64_t start = veva::LayerNowUs();
  for (;;) {
    m_fd = shm_open(name.c_str(), O_RDWR, 0);
    // Every open error, ENOENT included, is retried every 10 ms until the budget runs out; the
    // last errno is reported.
    if (m_fd >= 0) break;
    const int err = errno;
    if (veva::LayerNowUs() - start >= uint64_t(budgetMs) * 1000) return "open/attach failed: " + ErrnoText(err);
    veva::LayerSleepMs(10);
  }
  // An object that exists but has no size yet is still being created by the
  // server: it is waited for within the same budget.
  struct stat st {};
  for (;;) {
    if (fstat(m_fd, &st) != 0) return "open/attach failed: " + ErrnoText(errno);
    // Leaves the loop with size 0 when the budget runs out; the check below turns that into the
    // size-mismatch text.
    if (st.st_size != 0 || veva::LayerNowUs() - start >= uint64_t(budgetMs) * 1000) break;
    veva::LayerSleepMs(10);
  }
  m_size = size_t(st.st_size);
  if (m_size == 0) return "mismatching ClientAfuIntf size";
  // The whole object is mapped at the size found, and AttachClientArea then checks the layout
  // against it.
  void* p = mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
  if (p == MAP_FAILED) {
    m_size = 0;
    return "mmap failed: " + ErrnoText(errno);
  }
  m_data = static_cast<unsigned char*>(p);
  if (mlock(m_data, m_size) != 0) return "mlock: " + ErrnoText(errno);
  return "";
}

}  // namespace vd
