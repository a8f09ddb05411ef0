// The client area a DMA dispatcher shares with one application: a 48-byte
// header, the transmit and receive buffer records, and five bounded rings
// (txq, txp, rxq, rxp, retq) laid out back to back with no padding.
//
// Contract:
// - AreaSize(ntx, nrx) = 64*ntx + 68*nrx + 868; AreaLayout gives every section's
//   offset. Blocks may sit at 4 modulo 8, so every field is reached by byte
//   offset; nothing here forms a pointer to a wider struct inside the area.
// - InitServerArea writes the header, records and rings (the ready magic last,
//   fenced). AttachClientArea writes the client pid, waits for the magic (200 x
//   10 ms on the layer clock), writes the pid again (the server's set-up clears
//   it) and checks every block; it returns "" or the
//   failure text ("client sync timeout", "missing ... magic value",
//   "mismatching ClientAfuIntf size").
// - AreaRing is a view over one ring. The dispatcher trusts nothing a client
//   writes: the capacity it was built with comes from the server's own record,
//   and capacity, put and take are checked on every access; a ring found
//   corrupt is refused (kCorrupt) and never indexed.
// - SharedArea owns one POSIX shared-memory object: Create removes a stale name,
//   creates with O_CREAT|O_EXCL and mode 0660 and checks the owner, so an
//   object planted under the name is never reused; Open retries for a bounded
//   budget, ENOENT and an object not yet sized included.
// - The server withdraws an area (WithdrawArea: the ready word no longer holds
//   the magic) when it stops serving the client: on a fault, and before the
//   object is removed. A client-side ring (Watch) never waits on a withdrawn
//   area or on a server whose process is gone: such a wait ends with
//   kWithdrawn or kServerGone, a blocking wait looking again at least every
//   kWatchSliceSec, and the server wakes the waiters when it withdraws.
// - CheckCacheLineSize runs when an area is created or opened, never at start-up:
//   a size other than 64 raises the assertion, an unknown size only warns.
// - Waits and wake-ups of a ring go through a wake word, the first four
//   bytes of each condition's storage: a put or take increments it and wakes
//   the kernel's waiters on it, a waiter sleeps while it keeps the value read
//   under the ring's lock. Neither the increment nor the wake-up can block,
//   whatever the other side wrote there; a condition variable's own signal
//   could (it takes a lock inside the shared bytes).
// - The ring mutexes of the shared-memory form are robust: a process that
//   dies holding one leaves it to the next locker, who learns of it. The
//   client side repairs such a mutex and goes on (its rings are checked on
//   every access); the server side (Guard) treats it as a lost lock.
// Threads: rings lock their own process-shared mutex; the counters are changed
// with atomic read-modify-write. Errors: the texts above; library code never
// exits the process.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace vd {

constexpr uint32_t CACHE_LINE_SIZE = 64;
constexpr uint32_t kReadyMagic = 0x00CAFE00;
constexpr uint32_t kQueueMagic = 0x01CAFE01;
constexpr uint32_t kPoolMagic = 0x02CAFE02;
constexpr uint32_t kNoIndex = 0xFFFFFFFF;
constexpr uint16_t kFlagLast = 4;
constexpr uint16_t kFlagEoj = 8;
// A buffer id holds a 16-bit index: larger tables cannot be addressed.
constexpr uint32_t kMaxBuffersPerDirection = 65536;

struct bufid_t {
  uint16_t owner;
  uint16_t index;
  // owner x 65536 + index, the form every message prints with "%08x".
  [[nodiscard]] uint32_t Value() const { return uint32_t(owner) * 65536u + index; }
};
static_assert(sizeof(bufid_t) == 4);

struct bufdesc_t {
  uint64_t va;
  uint64_t pa;
  bufid_t bufid;
  uint32_t size;
  uint64_t param;
  uint16_t jobid;
  uint16_t flags;
  uint16_t spare;
  uint16_t pad0;
  uint32_t param2;
  uint32_t pad1;
};
static_assert(sizeof(bufdesc_t) == 48);
// Bytes of a descriptor a ring entry carries; the tail padding is never copied.
constexpr size_t kDescCopyBytes = 44;

struct bufinfo_t {
  uint64_t va;
  uint64_t pa;
  uint32_t size;
  int32_t tag;
  int32_t hpIdx;
  uint32_t offset;
};
static_assert(sizeof(bufinfo_t) == 32);

struct bufrec_t {
  uint32_t hpIdx;
  uint32_t offset;
  uint32_t size;
};
static_assert(sizeof(bufrec_t) == 12);

using xjobid_t = uint64_t;
constexpr xjobid_t kNoJob = 0xFFFF;
// clientIndex | afuId << 16 | (jobid + 0x08000000 when last) << 32; kNoJob when
// either index does not fit 16 bits.
[[nodiscard]] xjobid_t MakeJobId(uint32_t clientIndex, uint32_t afuId, uint16_t jobid, uint16_t flags);

enum intfstate_t : int { IDLE = 0, ACTIVE = 1, SUSPEND_REQD = 2, SUSPENDED = 3, REMOVE_REQD = 4, REMOVED = 5 };
[[nodiscard]] const char* GET_STATE_LABEL(int state);
// Moves `state` to `to` when it is one of `from`; the caller holds the state's
// lock. Clients and engines share this machine.
[[nodiscard]] bool TryMoveState(int& state, std::initializer_list<int> from, int to);

// Condition variable with its attribute object, 56 bytes. The process-shared
// form initialises the attribute and marks it shared; the private form leaves
// it untouched. InitPosixCondAt does the same at any 4-aligned place of an area.
struct PosixCond {
  pthread_condattr_t attr;
  uint32_t pad;
  pthread_cond_t cond;
  explicit PosixCond(bool processShared);
  ~PosixCond();
  PosixCond(const PosixCond&) = delete;
  PosixCond& operator=(const PosixCond&) = delete;
};
static_assert(sizeof(PosixCond) == 56);
void InitPosixCondAt(unsigned char* at, bool processShared);

// Header word offsets.
enum HeaderWord : size_t {
  kHdrReady = 0x00, kHdrAfuId = 0x04, kHdrServerPid = 0x08, kHdrClientPid = 0x0C, kHdrClientIndex = 0x10,
  kHdrTxDepth = 0x14, kHdrTxCount = 0x18, kHdrRxDepth = 0x1C, kHdrRxCount = 0x20, kHdrJobCounter = 0x24,
  kHdrEojSent = 0x28, kHdrEojBalance = 0x2C, kHeaderBytes = 0x30
};

struct AreaLayout {
  size_t txRecs, rxRecs, txq, txp, rxq, rxp, retq, end;
};
[[nodiscard]] AreaLayout LayoutFor(uint32_t ntx, uint32_t nrx);
[[nodiscard]] size_t AreaSize(uint32_t ntx, uint32_t nrx);

// Reads/writes one little-endian header or block word.
[[nodiscard]] uint32_t LoadWord(const unsigned char* area, size_t offset);
void StoreWord(unsigned char* area, size_t offset, uint32_t value);
// Atomic read of a header counter the other side changes while it is read.
[[nodiscard]] uint32_t LoadCounter(const unsigned char* area, size_t offset);
// Atomic add on a header counter; returns the new value.
uint32_t AddToWord(unsigned char* area, size_t offset, int32_t delta);

// Server initialisation; in the shared-memory form the caller has zeroed the
// area. Asserts that the area holds the layout and that both counts fit a
// buffer id.
void InitServerArea(unsigned char* area, size_t size, bool processShared, uint32_t afuId, pid_t serverPid,
                    const std::vector<bufinfo_t>& tx, const std::vector<bufinfo_t>& rx);
// Client attach; "" on success, else the failure text.
[[nodiscard]] std::string AttachClientArea(unsigned char* area, size_t size, bool sharedForm, pid_t clientPid);

// Server: the area stops being ready (its ready word is cleared).
void WithdrawArea(unsigned char* area);
[[nodiscard]] bool AreaWithdrawn(const unsigned char* area);
// True when no process has the header's serverPid any more.
[[nodiscard]] bool AreaServerGone(const unsigned char* area);
// A watching wait looks at the area again at least this often (seconds).
constexpr int kWatchSliceSec = 1;

// One ring of an area. Entry sizes: 48 (queues of descriptors), 4 (pools and
// the return queue).
class AreaRing {
 public:
  enum Kind { kQueue, kPool };
  enum Result { kOk, kEmpty, kFull, kTimeout, kCorrupt, kWithdrawn, kServerGone, kLockLost };
  // `expectedCapacity` is the caller's own record of the ring's size, not the
  // word in the area.
  AreaRing(unsigned char* block, Kind kind, size_t entryBytes, uint32_t expectedCapacity);

  // Non-blocking forms.
  [[nodiscard]] Result TryPut(const void* entry);
  [[nodiscard]] Result TryTake(void* entry);
  // Blocking forms: timeoutSec > 0 bounded, 0 no wait, < 0 no limit. A put into
  // a full pool never waits (pools hold one slot per buffer): it is kFull.
  [[nodiscard]] Result Put(const void* entry, int timeoutSec, bool signal = true);
  [[nodiscard]] Result Take(void* entry, int timeoutSec);
  // Entries held; kCorrupt rings report 0.
  [[nodiscard]] uint32_t Count();
  [[nodiscard]] bool Intact();
  // Client side: waits on this ring end once the area `area` is withdrawn or
  // its server is gone (checked only where the ring would otherwise wait).
  void Watch(const unsigned char* area) { m_watch = area; }
  // kWithdrawn, kServerGone, or kOk while the area is served.
  [[nodiscard]] static Result Lost(const unsigned char* area);
  // Wakes every waiter of the ring, under its lock.
  void WakeAll();
  // Server side: the ring's lock lies in memory the client writes, so it is
  // never waited for without a budget. A lock still held after
  // kRingLockBudgetUs (layer clock), or whose holder died with it, fails the
  // operation with kLockLost and sets `*lost`; once it is set every later
  // operation of any ring sharing the flag fails at once, so one client
  // stalls the server at most once. Count reports 0 then.
  void Guard(std::atomic<bool>* lost) { m_lockLost = lost; }

 private:
  [[nodiscard]] pthread_mutex_t* Mutex() const;
  // The wake words of the ring's two conditions.
  [[nodiscard]] uint32_t* NotFull() const;
  [[nodiscard]] uint32_t* NotEmpty() const;
  [[nodiscard]] size_t CapOff() const;
  [[nodiscard]] bool IntactLocked() const;
  [[nodiscard]] uint32_t CountLocked() const;
  void PutLocked(const void* entry);
  void TakeLocked(void* entry);
  [[nodiscard]] Result WaitLocked(uint32_t* word, int timeoutSec, const timespec& deadline);
  // Under the lock, until the ring has room (forPut) or an entry: kOk, or
  // kCorrupt once its words were changed, kFull / kEmpty where it may not
  // wait (no time, or a put into a pool), else the wait's failure.
  [[nodiscard]] Result AwaitLocked(bool forPut, int timeoutSec);
  // Lets go of the lock, sleeps until the word changes (or `until`, real
  // time, passes) and takes the lock back; 0 or the futex error.
  int SleepOn(uint32_t* word, const timespec* until);
  static void Wake(uint32_t* word, int waiters);
  [[nodiscard]] bool Lock();
  void Unlock();

  unsigned char* m_block;
  Kind m_kind;
  size_t m_entryBytes;
  uint32_t m_capacity;
  const unsigned char* m_watch = nullptr;
  std::atomic<bool>* m_lockLost = nullptr;
};

// How long the server waits for a ring lock a client holds (layer clock).
constexpr uint64_t kRingLockBudgetUs = 1000000;
// Between two tries of a held ring lock the server sleeps this long.
constexpr uint64_t kRingLockPollUs = 20;

// Initialises one ring block (magic, mutex, conditions, capacity, empty).
void InitRingAt(unsigned char* block, AreaRing::Kind kind, size_t entryBytes, uint32_t capacity, bool processShared);

// Raises the start-up assertion for a cache line other than 64 bytes; warns
// when the size cannot be read (sysconf is asked after the sysfs file).
void CheckCacheLineSize();

// One POSIX shared-memory object mapped into this process.
class SharedArea {
 public:
  SharedArea() = default;
  ~SharedArea();
  SharedArea(const SharedArea&) = delete;
  SharedArea& operator=(const SharedArea&) = delete;

  // Server: "" or the failure text. The object is removed again by the
  // destructor of the creating side.
  [[nodiscard]] std::string Create(const std::string& name, size_t size);
  // Client: waits up to `budgetMs` (layer clock, 10 ms steps) for the object.
  [[nodiscard]] std::string Open(const std::string& name, int budgetMs);

  [[nodiscard]] unsigned char* Data() const { return m_data; }
  [[nodiscard]] size_t Size() const { return m_size; }

 private:
  void Release();
  std::string m_name;
  int m_fd = -1;
  unsigned char* m_data = nullptr;
  size_t m_size = 0;
  bool m_created = false;
};

}  // namespace vd
