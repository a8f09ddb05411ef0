/*
 * Keeps the board registry in a named shared-memory segment used by every process on the machine.
 * It holds client records, each board's reservation, PR holder, ticket and buffer-slot owners,
 * each virtual stream's holder and AFU, and a mask of boards marked for reset. Mutex slots in the
 * same segment guard it: kShmemRegistrySlot is taken by RegistryGuard around every access to the
 * records, and the other slots are per-board locks named in the constructor. The SHMEM_ functions
 * forward to the process-wide instance with the caller's pid. Stale pids left by dead processes
 * are skipped by many checks and cleared by the cleanup functions.
 */
#include "veva/core/veva_shmem.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <set>
#include <sstream>

#include "infra/debug/process_utils.h"
#include "infra/linux/ipc/shared_object.h"
#include "infra/linux/system_info.h"
#include "infra/util/sys_logger.h"
#include "infra/util/vardex_exception.h"
#include "veva/public/platform_paths.h"
#include "veva/public/veva_board.h"
#include "veva/public/veva_error.h"
#include "veva/core/veva_afu.h"
#include "veva/core/veva_image_info.h"
#include "veva/core/veva_state.h"
#include "veva/core/veva_time.h"

namespace veva {

namespace {

// The generic assertion of TryToLockMutex names this unit and line.
constexpr const char* kShmemSource = "src/host/veva/veva_shmem";
constexpr int kTryLockIndexLine = 437;

// Buffer counts when the DMA buffers come from huge pages.
constexpr uint16_t kHugePageBuffersBoard0 = 400;
constexpr uint16_t kHugePageBuffersOtherBoards = 200;

// The bits of the board records in a board mask.
constexpr uint32_t kBoardRecordBits = (1u << MAX_BOARDS) - 1;

// TryToLockMutex's pause between attempts grows from 1 ms to 10 ms.
constexpr int kTryLockFirstPauseMs = 1;
constexpr int kTryLockLongestPauseMs = 10;

// Dump layout: 100 buffer slots per line, with a blank before each group of 10.
constexpr int kDumpBufferLineSlots = 100;
constexpr int kDumpBufferGroupSlots = 10;

// When set, instance() returns this registry instead of the process-wide one.
std::atomic<SharedMemory*> g_testRegistry{nullptr};

void Log(const std::string& message) { SysLogger::Instance()->LogInfo(message); }

// Whether a pid read from the segment names a running process; values that
// cannot be process ids count as dead.
bool ProcessRunning(int32_t pid) { return infra::IsValidPid(pid) && isProcessRunning(pid); }

// Lowercase hex without a prefix: 255 gives "ff". Callers add "0x" where they want it.
std::string Hex(uint32_t value) { return gen_string_(std::hex, value); }

// Holds the registry lock (slot 0) of one registry object.
class RegistryGuard {
 public:
  // Locks in the constructor and unlocks in the destructor. Copying is deleted so each lock is
  // released exactly once.
  explicit RegistryGuard(SharedMemory& shmem) : m_shmem(shmem) { m_shmem.LockSlot(kShmemRegistrySlot); }
  ~RegistryGuard() { m_shmem.UnlockSlot(kShmemRegistrySlot); }
  RegistryGuard(const RegistryGuard&) = delete;
  RegistryGuard& operator=(const RegistryGuard&) = delete;

 private:
  SharedMemory& m_shmem;
};

// Zero-fills the whole field and copies at most kShmemTextLength - 1 bytes, so a longer text is
// cut and the field always ends in a zero byte.
void WriteText(char* field, const std::string& text) {
  std::memset(field, 0, kShmemTextLength);
  std::memcpy(field, text.data(), std::min<size_t>(text.size(), kShmemTextLength - 1));
}

// Tickets stay non-negative: 5 gives 6, INT32_MAX and any negative value give 0. This keeps them
// apart from the -1 failure result of the stream calls.
int32_t NextTicket(int32_t ticket) { return ticket < 0 || ticket == INT32_MAX ? 0 : ticket + 1; }

// An out-of-range AFU number is shown as "?" instead of being passed to VEVA_GetAfuName.
const char* AfuDisplayName(uint8_t afu) {
  return afu < AFUS_COUNT_MAX ? VEVA_GetAfuName(afu) : "?";
}

// Adapts the registry call to the StreamReservationQuery signature.
int QueryStreamHolder(int vstream, std::string& name, std::string& user) {
  return SHMEM_StreamIsReserved(vstream, name, user);
}

// The bitstream stream report asks the registry who holds each stream: from
// program start (this unit is linked with every registry user) and again from
// each initialisation of the registry.
void InstallReservationQuery() { (void)SetStreamReservationQuery(&QueryStreamHolder); }
// Evaluated during static initialisation, so the query is in place before main runs.
[[maybe_unused]] const bool g_reservationQueryInstalled = (InstallReservationQuery(), true);

}  // namespace

// Stops at the first byte outside printable ASCII, such as the zero padding WriteText leaves, so
// "abc" followed by zeros reads back as "abc".
std::string ReadString(const char* field, unsigned len) {
  std::string text(field, len);
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c > 126) {
      text.resize(i);
      break;
    }
  }
  return text;
}

// Example: {0, 2} gives 0b101 = 5. Any id outside 0 to kMaxBoardIdBits - 1 fails through
// veva_fail.
uint32_t boardids2mask(const std::vector<int>& ids) {
  uint32_t mask = 0;
  for (const int id : ids) {
    if (id < 0 || id >= kMaxBoardIdBits) veva_fail(Site::kShmemBoardId, "Invalid board instance ID ", id);
    mask |= 1u << (id % kMaxBoardIdBits);
  }
  return mask;
}

// --- the process-wide instance and its locks ---

SharedMemory* SharedMemory::instance() {
  // Without a test registry, a function-local static is built on first use with kSegmentName; the
  // language makes that construction happen once even with concurrent callers.
  if (SharedMemory* testing = g_testRegistry.load()) return testing;
  static SharedMemory g_shmem(kSegmentName);
  return &g_shmem;
}

// Slot 0 and each board's kSystemMutexesPerBoard slots get display names. Board 1's first slot is
// built from "VEVA board", 1 and " FPGA access".
SharedMemory::SharedMemory(const char* name) : infra::SharedMemory<kShmemMutexSlots, shmem_s>(name) {
  m_mutexNames[kShmemRegistrySlot] = "SHMEM access";
  static const char* const kLockSuffix[Board::kSystemMutexesPerBoard] = {" FPGA access", " B", " C", " D"};
  for (int b = 0; b < MAX_BOARDS; ++b) {
    for (int n = 0; n < Board::kSystemMutexesPerBoard; ++n) {
      m_mutexNames[static_cast<size_t>(Board::GetSystemMutexForBoard(b, n))] =
          gen_string_("VEVA board", b, kLockSuffix[n]);
    }
  }
}

SharedMemory::~SharedMemory() = default;

void SharedMemory::LockSlot(int slot) {
  m_pid.store(getpid());
  lock(slot);
}

void SharedMemory::UnlockSlot(int slot) {
  m_pid.store(getpid());
  unlock(slot);
}

// The instance is captured at construction, so the unlock goes to the same registry even if the
// test registry changes in between.
SharedMutexLock::SharedMutexLock(int slot) : m_shmem(SharedMemory::instance()), m_slot(slot) {
  m_shmem->LockSlot(slot);
}

SharedMutexLock::~SharedMutexLock() { m_shmem->UnlockSlot(m_slot); }

ScopedRegistryForTesting::ScopedRegistryForTesting(const std::string& segmentName)
    : m_registry(new SharedMemory(segmentName.c_str())) {
  // The test registry replaces the process-wide one for every caller until this object is
  // destroyed; the destructor clears it before deleting it.
  g_testRegistry.store(m_registry);
}

ScopedRegistryForTesting::~ScopedRegistryForTesting() {
  g_testRegistry.store(nullptr);
  delete m_registry;
}

// --- segment and clients ---

void SharedMemory::Init() {
  // The first check avoids taking the lock once the segment is set up. The second check, under the
  // lock, covers another process that finished Init while this one waited.
  if (__atomic_load_n(&rec().magic, __ATOMIC_ACQUIRE) == kShmemMagic) return;
  RegistryGuard guard(*this);
  Log("VEVA shmem init: start");
  if (__atomic_load_n(&rec().magic, __ATOMIC_ACQUIRE) == kShmemMagic) return;
  shmem_s& r = rec();
  // The magic is cleared before the tables, so a process stopped partway leaves the segment marked
  // as not initialised and the next Init starts over.
  r.magic = 0;
  r.reset_mask = 0;
  std::memset(r.clients, 0, sizeof r.clients);
  std::memset(r.boards, 0, sizeof r.boards);
  std::memset(r.streams, 0, sizeof r.streams);
  // Free streams carry kFreeStreamAfu; the zero pid alone does not mark a stream free.
  for (shmem_stream_s& s : r.streams) s.afu = kFreeStreamAfu;
  // The magic becomes visible only after the cleared tables.
  __atomic_store_n(&r.magic, kShmemMagic, __ATOMIC_RELEASE);
  Log("VEVA shmem init: done");
}

// A pid of 0 would match the first empty client slot, so callers that may pass such values use
// ClientOf.
int SharedMemory::FindClientForPid(int pid) const {
  for (int c = 0; c < MAX_CLIENTS; ++c)
    if (rec().clients[c].pid == pid) return c;
  return -1;
}

// Pids that cannot be process ids, 0 among them, map to -1 instead of matching an empty slot.
int SharedMemory::ClientOf(int pid) const { return infra::IsValidPid(pid) ? FindClientForPid(pid) : -1; }

// Scans every slot even after finding a free one, so a pid that is already registered fails
// through veva_fail. Returns the first slot with pid 0, or -1 when all are taken.
int SharedMemory::FindClientSlot(int pid) const {
  int freeSlot = -1;
  for (int c = 0; c < MAX_CLIENTS; ++c) {
    const int32_t held = rec().clients[c].pid;
    if (held == pid) veva_fail(Site::kShmemDuplicateClient, "Duplicate entry for PID ", pid, ", already found at ", c);
    if (held == 0 && freeSlot < 0) freeSlot = c;
  }
  return freeSlot;
}

// Each board's slot count comes from the driver's "bufnr" pool file, or is fixed when huge pages
// are in use. A missing file gives 0, which leaves that board with no buffer to hand out. Counts
// of kMaxBufferSlots or more are clamped, with a warning. This runs on every registration, under
// the registry lock.
void SharedMemory::ReadBufferCounts() {
  const bool hugePages = VEVA_UseHugePages();
  for (int b = 0; b < MAX_BOARDS; ++b) {
    shmem_board_s& board = rec().boards[b];
    if (hugePages) {
      board.bufnr = b == 0 ? kHugePageBuffersBoard0 : kHugePageBuffersOtherBoards;
      continue;
    }
    const std::string path = PlatformPaths::Instance().DriverPoolFile(static_cast<unsigned>(b), "bufnr");
    std::ifstream in(path);
    if (!in) {
      board.bufnr = 0;
      continue;
    }
    std::string word;
    in >> word;
    const uint16_t count = static_cast<uint16_t>(std::stoi(word));
    if (count >= kMaxBufferSlots) {
      std::printf("WARNING: found invalid buffer count %d in %s\n", count, path.c_str());
      std::fflush(stdout);
      board.bufnr = kMaxBufferSlots;
    } else {
      board.bufnr = count;
    }
  }
}

// Returns false and writes nothing when the table is full. Texts longer than the fields are cut by
// WriteText. The board mask and crashing flag start at 0.
bool SharedMemory::RegisterClient(const std::string& name, const std::string& version, int pid, int ppid,
                                  const std::string& username) {
  RegistryGuard guard(*this);
  ReadBufferCounts();
  const int cid = FindClientSlot(pid);
  const std::string who = gen_string_(name, ", version=", version, ", pid=", pid, ", ppid=", ppid,
                                      ", username=", username);
  if (cid < 0) {
    Log("VEVA shmem register failed for: " + who);
    return false;
  }
  Log(gen_string_("VEVA shmem register client cid=", cid, ": ", who));
  shmem_client_s& c = rec().clients[cid];
  c.ppid = ppid;
  c.pid = pid;
  WriteText(c.name, name);
  WriteText(c.version, version);
  WriteText(c.user, username);
  c.usedboards = 0;
  c.crashing = 0;
  return true;
}

bool SharedMemory::DeregisterClient(int pid, bool cleanup) {
  RegistryGuard guard(*this);
  const int cid = ClientOf(pid);
  if (cid < 0) {
    Log(gen_string_("VEVA shmem deregister pid=", pid, ": client not found"));
    return false;
  }
  shmem_client_s& c = rec().clients[cid];
  const std::string name = ReadString(c.name, kShmemTextLength - 1);
  // A client marked crashing stays registered, and the call still reports success.
  if (c.crashing != 0) {
    Log(gen_string_("VEVA shmem deregister ", pid, ", ", name, ": skipped because it is crashing"));
    return true;
  }
  Log(gen_string_("VEVA shmem deregister cid=", cid, ": progname=", name, ", pid=", pid, ", ppid=", c.ppid));
  // The record is cleared before cleanup, so CleanupClientCid's own reset of this slot's pid finds
  // it already 0.
  std::memset(&c, 0, sizeof c);
  if (cleanup) {
    Log(gen_string_("VEVA shmem deregister pid=", pid, ", ", name, ": cleanup structure"));
    CleanupClientCid(static_cast<unsigned char>(cid), pid);
  }
  return true;
}

// Clears every board, buffer and stream field that names pid, then frees the client slot when cid
// is in range.
void SharedMemory::CleanupClientCid(unsigned char cid, int pid) {
  for (shmem_board_s& b : rec().boards) {
    if (b.prpid == pid) b.prpid = 0;
    if (b.reservepid == pid) b.reservepid = 0;
    for (int32_t& owner : b.bufowner)
      if (owner == pid) owner = 0;
  }
  for (shmem_stream_s& s : rec().streams)
    if (s.pid == pid) s.pid = 0;
  if (cid < MAX_CLIENTS) rec().clients[cid].pid = 0;
}

// Only registered pids whose process has ended are cleaned. Pid 0 is skipped explicitly because
// FindClientForPid(0) would find an empty slot.
void SharedMemory::CleanupClients(const std::vector<int>& pids) {
  RegistryGuard guard(*this);
  for (const int pid : pids) {
    const int cid = FindClientForPid(pid);
    if (cid < 0) continue;
    if (pid == 0 || isProcessRunning(pid)) {
      Log(gen_string_("VEVA shmem cleanup skip client pid=", pid, ": still running"));
      continue;
    }
    Log(gen_string_("VEVA shmem cleanup client pid=", pid));
    CleanupClientCid(static_cast<unsigned char>(cid), pid);
  }
  Log("VEVA shmem cleanup done");
}

std::vector<int> SharedMemory::GetClients() {
  RegistryGuard guard(*this);
  std::vector<int> pids;
  for (int c = 0; c < MAX_CLIENTS; ++c) {
    const int32_t pid = rec().clients[c].pid;
    // A value that is no process id (a damaged record) is never handed out:
    // callers signal and wait for these pids.
    if (!infra::IsValidPid(pid)) continue;
    Log(gen_string_("VEVA get clients: add cid=", c, ", pid=", pid));
    pids.push_back(pid);
  }
  return pids;
}

bool SharedMemory::GetClientInfo(int pid, std::string& name, std::string& user) {
  RegistryGuard guard(*this);
  const int cid = ClientOf(pid);
  if (cid < 0) {
    Log(gen_string_("VEVA get client pid=", pid, ": client not found"));
    return false;
  }
  name = ReadString(rec().clients[cid].name, kShmemTextLength - 1);
  user = ReadString(rec().clients[cid].user, kShmemTextLength - 1);
  Log(gen_string_("VEVA get client pid ", pid, ": cid=", cid, ", ", name, ", ", user));
  return true;
}

// Lists the valid pids of clients marked crashing by kResetMark, whether or not they are still
// running.
std::vector<int> SharedMemory::GetCrashingProcesses() {
  RegistryGuard guard(*this);
  std::vector<int> pids;
  pids.reserve(MAX_CLIENTS);
  for (const shmem_client_s& c : rec().clients)
    if (infra::IsValidPid(c.pid) && c.crashing != 0) pids.push_back(c.pid);
  return pids;
}

// When the recorded owner is no longer running, takeMutex is tried first. Otherwise, or if that
// fails, a compare-and-swap from 0 to this pid is retried until seconds have passed. With seconds
// of 0 or less no attempt is made and the call throws at once, naming the current owner.
void SharedMemory::TryToLockMutex(int index, int seconds) {
  const std::string& slotName = getMutexStr(index);
  Log("Trying to lock " + slotName + " mutex");
  if (index < 0 || index >= kShmemMutexSlots) {
    vardex_assert_fail_(kShmemSource, kTryLockIndexLine, "false", "Invalid mutex at index ", index);
  }
  const int32_t owner = peek(index);
  if (owner != 0 && !ProcessRunning(owner)) {
    Log(gen_string_("Process ", owner, " has the ", slotName, " mutex but is no longer running"));
    if (takeMutex(index, owner)) return;
  }
  constexpr uint64_t kMicrosPerSecond = 1000000;
  const uint64_t start = LayerNowUs();
  // Whole seconds, truncated; 1.9 s counts as 1.
  const auto elapsed = [start] { return static_cast<int64_t>((LayerNowUs() - start) / kMicrosPerSecond); };
  if (seconds > 0) {
    int pauseMs = kTryLockFirstPauseMs;
    const int32_t me = getpid();
    for (;;) {
      if (Cas(index, 0, me)) {
        Log(gen_string_("Success!  Locked ", slotName, " mutex after ", elapsed(), " seconds"));
        return;
      }
      if (elapsed() >= seconds) break;
      LayerSleepMs(static_cast<uint64_t>(pauseMs));
      // The pause doubles, 1, 2, 4, 8 ms, then stays at 10 ms.
      pauseMs = std::min(pauseMs * 2, kTryLockLongestPauseMs);
    }
  }
  const std::string message =
      gen_string_("ERROR: Could not lock ", slotName, " - pid ", peek(index), " owns it\n");
  Log(message);
  vardex_throw_msg(message);
}

// --- board claims ---

uint32_t SharedMemory::UsableBoardMask(const std::vector<int>& ids) const {
  const uint32_t mask = boardids2mask(ids);
  // Ids 8 to 31 fit the mask but name no board record.
  for (const int id : ids)
    if (id >= MAX_BOARDS) veva_fail(Site::kShmemUsableBoardId, "Invalid board instance ID ", id);
  return mask;
}

// Gives ", ?" when the pid is not a registered client.
std::string SharedMemory::HolderText(int pid) const {
  const int cid = ClientOf(pid);
  if (cid < 0) return ", ?";
  const shmem_client_s& c = rec().clients[cid];
  return ", prg=" + ReadString(c.name, kShmemTextLength - 1) + ", user=" + ReadString(c.user, kShmemTextLength - 1);
}

// Always returns 0. A pid that is not registered is ignored without a message. Clearing (used ==
// 0) sets the mask to 0 whatever ids are given.
int SharedMemory::UpdateBoardsUsedStatus(int pid, const std::vector<int>& ids, int used, std::string& message) {
  (void)message;
  const uint32_t mask = used != 0 ? UsableBoardMask(ids) : 0;
  RegistryGuard guard(*this);
  const int cid = ClientOf(pid);
  if (cid >= 0) rec().clients[cid].usedboards = mask;
  return 0;
}

// Reserving (pidval = pid) and releasing (pidval = 0) go through the same checks. On success every
// listed board gets reservepid = pidval; on any refusal no board changes. The result is 0, -1 with
// a message, or the pid that blocks.
int SharedMemory::UpdateSingleAppStatus(int pid, const std::vector<int>& ids, int pidval, bool force,
                                        std::string& message) {
  const uint32_t mask = UsableBoardMask(ids);
  RegistryGuard guard(*this);
  const std::string head = gen_string_("shmem update singleapp status 0x", Hex(mask), ", pidval ", pidval);
  if (ClientOf(pid) < 0) {
    message = gen_string_(head, ": client with PID ", pid, " was not found");
    return -1;
  }
  const uint32_t resetMask = rec().reset_mask;
  // Refused if any requested board is in the reset mask, even with force.
  if ((mask & resetMask) != 0) {
    message = gen_string_(head, ": failed because boards 0x", Hex(resetMask), " are being reset");
    return -1;
  }
  for (const int b : ids) {
    const shmem_board_s& board = rec().boards[b];
    const int32_t holder = board.reservepid;
    // force skips only this check. A reservation by this pid itself or by an exited process does
    // not block.
    if (!force && holder != 0 && holder != pid && ProcessRunning(holder)) {
      message = gen_string_("Board ", b, " is reserved by pid=", holder, HolderText(holder));
      return holder;
    }
    // A stream on the board held by another valid pid blocks even with force. Only IsValidPid is
    // checked here, so an exited holder blocks until its records are cleared.
    for (int s = 0; s < kStreamsPerBoard; ++s) {
      const int32_t user = rec().streams[b * kStreamsPerBoard + s].pid;
      if (infra::IsValidPid(user) && user != pid) {
        message = gen_string_("VEVA reserve board, pid ", pid, ", board ", b, ": failed because vstream ",
                              b * kStreamsPerBoard + s, " being used by pid=", user);
        return user;
      }
    }
  }
  for (const int b : ids) rec().boards[b].reservepid = pidval;
  return 0;
}

// Starts (pidval = pid) or ends (pidval = 0) partial reconfiguration on the boards. Without force
// it is refused by another registered client using any of the boards, whether running or not, by
// another live process's reservation, or by another live process's pending PR. The blocking pid is
// returned.
int SharedMemory::UpdateBoardsForPR(int pid, const std::vector<int>& ids, int pidval, bool force,
                                    std::string& message) {
  const uint32_t mask = UsableBoardMask(ids);
  RegistryGuard guard(*this);
  if (!force) {
    for (const shmem_client_s& c : rec().clients) {
      if (infra::IsValidPid(c.pid) && c.pid != pid && (c.usedboards & mask) != 0) {
        message = gen_string_("shmem pr boards 0x", Hex(mask), ": client pid ", c.pid, " is using boards 0x",
                              Hex(c.usedboards), ": PR denied");
        return c.pid;
      }
    }
    for (const int b : ids) {
      const shmem_board_s& board = rec().boards[b];
      if (board.reservepid != 0 && board.reservepid != pid && ProcessRunning(board.reservepid)) {
        message = gen_string_("shmem pr, board ", b, " is reserved by pid=", board.reservepid,
                              HolderText(board.reservepid), pidval != 0 ? ": PR start failed" : ": PR end failed");
        return board.reservepid;
      }
      if (board.prpid != 0 && board.prpid != pid && ProcessRunning(board.prpid)) {
        message = gen_string_("shmem pr, board ", b, " has PR pending by pid=", board.prpid, HolderText(board.prpid));
        return board.prpid;
      }
    }
  }
  // With force, or once all checks pass, every listed board's prpid is set to pidval.
  std::string line = gen_string_("shmem pr, pid ", pid, ", boards");
  for (const int b : ids) {
    rec().boards[b].prpid = pidval;
    line += gen_string_(" ", b);
  }
  Log(line + (pidval != 0 ? ": PR start OK" : ": PR end OK"));
  return 0;
}

// Returns -1 on failure, 0 on success, or the pid a reset must wait for.
int SharedMemory::UpdateBoardsForReset(int pid, const std::vector<int>& ids, int option, std::string& message) {
  const uint32_t mask = UsableBoardMask(ids);
  RegistryGuard guard(*this);
  shmem_s& r = rec();
  switch (option) {
    // The caller must be registered. Its boards are added to the reset mask and the caller is
    // flagged crashing, which keeps DeregisterClient from removing it.
    case kResetMark: {
      const int cid = ClientOf(pid);
      if (cid < 0) {
        Log(gen_string_("Mark boards 0x", Hex(mask), " for reset -> client pid ", pid, " not found"));
        return -1;
      }
      r.reset_mask |= mask;
      r.clients[cid].crashing = 1;
      Log(gen_string_("Mark boards 0x", Hex(mask), " for reset -> 0x", Hex(r.reset_mask), ";"));
      return 0;
    }
    // Only reads the registry: it returns the first other live, non-crashing client whose used
    // boards overlap the mask, or 0.
    case kResetRequest:
      for (const shmem_client_s& c : r.clients) {
        if (c.pid == pid || c.pid == 0 || c.crashing != 0 || !ProcessRunning(c.pid) || (c.usedboards & mask) == 0) {
          continue;
        }
        message = gen_string_("Reset for boards 0x", Hex(mask), " needs to be deferred because client pid=", c.pid,
                              " is using boards 0x", Hex(c.usedboards));
        Log(message);
        return c.pid;
      }
      return 0;
    // Reset mask 0b0110 with ids {1} (mask 0b0010) becomes 0b0100.
    case kResetClear: {
      const uint32_t old = r.reset_mask;
      const uint32_t now = old & ~mask;
      Log(gen_string_("Clear boards 0x", Hex(mask), " for reset: 0x", Hex(old), " -> 0x", Hex(now)));
      r.reset_mask = now;
      return 0;
    }
    default:
      message = gen_string_("Invalid option ", option);
      return -1;
  }
}

// Starts from the boards both asked for and marked for reset. A live client using any of them
// returns its pid and leaves result unset. A dead crashing client adds its used boards within
// mask. Example: mask 0b011, reset mask 0b001, and a dead crashing client using 0b010 give result
// 0b011.
int SharedMemory::GetBoardsForReset(int pid, uint32_t mask, uint32_t& result) {
  RegistryGuard guard(*this);
  // Only the bits of board records can name boards to reset.
  uint32_t boards = mask & rec().reset_mask & kBoardRecordBits;
  for (const shmem_client_s& c : rec().clients) {
    if (c.pid == pid || c.pid == 0) continue;
    if (ProcessRunning(c.pid)) {
      if ((c.usedboards & boards) != 0) return c.pid;
    } else if (c.crashing != 0) {
      boards |= mask & c.usedboards & kBoardRecordBits;
    }
  }
  result = boards;
  return 0;
}

// Only clients that are marked crashing and no longer running lose these bits.
void SharedMemory::ClearCrashedClientsUsedBoards(uint32_t mask) {
  RegistryGuard guard(*this);
  for (shmem_client_s& c : rec().clients) {
    if (c.pid == 0 || c.crashing == 0 || ProcessRunning(c.pid)) continue;
    c.usedboards &= ~mask;
  }
}

// --- streams and DMA buffer slots ---

namespace {

// Valid vstreams are 0 to MAX_STREAMS_TOTAL - 1.
void CheckVstream(int vstream) { VEVA_CHECK(Site::kShmemVstream, vstream >= 0 and vstream < MAX_STREAMS_TOTAL); }

}  // namespace

// Returns the board's new ticket, or -1. The board's reservation by another pid is honoured even
// if that process has exited. An unregistered caller fails through veva_fail. A stream held by an
// exited process is taken over.
int SharedMemory::ReserveStream(int pid, int vstream, int afu) {
  CheckVstream(vstream);
  const std::string afuName = VEVA_GetAfuName(afu);
  RegistryGuard guard(*this);
  // vstream 35 belongs to board 2.
  const int b = vstream / kStreamsPerBoard;
  shmem_board_s& board = rec().boards[b];
  const std::string head = gen_string_("VEVA shmem reserve stream for pid=", pid, ", vstream=", vstream, ", afu=",
                                       afuName);
  if (board.reservepid != 0 && board.reservepid != pid) {
    Log(gen_string_(head, ": failed, reservepid=", board.reservepid));
    return -1;
  }
  const int cid = ClientOf(pid);
  if (cid < 0) veva_fail(Site::kShmemReserveClient, "Client with PID ", pid, " was not found");
  shmem_stream_s& stream = rec().streams[vstream];
  // A stream another live process holds is not taken from it.
  if (stream.afu != kFreeStreamAfu && stream.pid != 0 && stream.pid != pid && ProcessRunning(stream.pid)) {
    Log(gen_string_(head, ": failed, used by pid=", stream.pid));
    return -1;
  }
  Log(gen_string_(head, ": OK, cid=", cid));
  stream.afu = static_cast<uint8_t>(afu);
  stream.pid = pid;
  board.ticket = NextTicket(board.ticket);
  return board.ticket;
}

// Releasing a stream the caller does not hold changes nothing and is not an error: the current
// ticket is returned unchanged.
int SharedMemory::ReleaseStream(int pid, int vstream) {
  CheckVstream(vstream);
  RegistryGuard guard(*this);
  const int b = vstream / kStreamsPerBoard;
  shmem_board_s& board = rec().boards[b];
  const std::string head = gen_string_("VEVA shmem release stream for pid=", pid, ", vstream=", vstream);
  if (board.reservepid != 0 && board.reservepid != pid) {
    Log(gen_string_(head, ": failed, reservepid=", board.reservepid));
    return -1;
  }
  if (ClientOf(pid) < 0) {
    Log(head + ": failed");
    return -1;
  }
  shmem_stream_s& stream = rec().streams[vstream];
  if (stream.pid == pid) {
    Log(head + ": OK");
    stream.afu = kFreeStreamAfu;
    stream.pid = 0;
    board.ticket = NextTicket(board.ticket);
  }
  return board.ticket;
}

// Returns the holder's pid, or 0 when the stream is free or its pid is not a valid process id.
int SharedMemory::StreamIsReserved(int vstream) {
  CheckVstream(vstream);
  RegistryGuard guard(*this);
  const shmem_stream_s& stream = rec().streams[vstream];
  if (stream.afu == kFreeStreamAfu) return 0;
  return infra::IsValidPid(stream.pid) ? stream.pid : 0;
}

// Holders that are not registered clients, pid 0 included, get "?" for both names.
int SharedMemory::StreamIsReserved(int vstream, std::string& name, std::string& user) {
  CheckVstream(vstream);
  RegistryGuard guard(*this);
  const shmem_stream_s& stream = rec().streams[vstream];
  if (stream.afu == kFreeStreamAfu) return 0;
  const int32_t pid = infra::IsValidPid(stream.pid) ? stream.pid : 0;
  const int cid = ClientOf(pid);
  if (cid >= 0) {
    name = ReadString(rec().clients[cid].name, kShmemTextLength - 1);
    user = ReadString(rec().clients[cid].user, kShmemTextLength - 1);
  } else {
    name = "?";
    user = "?";
  }
  return pid;
}

// Returns one entry per stream of the board in stream order; free streams show kFreeStreamAfu.
std::vector<int> SharedMemory::GetAfusForBoard(int brdinst) {
  VEVA_CHECK(Site::kShmemAfuBoard, brdinst >= 0 and brdinst < MAX_BOARDS);
  RegistryGuard guard(*this);
  std::vector<int> afus;
  afus.reserve(kStreamsPerBoard);
  for (int s = 0; s < kStreamsPerBoard; ++s) afus.push_back(rec().streams[brdinst * kStreamsPerBoard + s].afu);
  return afus;
}

// Hands out the lowest free slot among the first min(bufnr, kMaxBufferSlots) slots, or -1 when all
// are owned. A board with bufnr 0 never gets a slot.
int SharedMemory::RequestBuffer(int pid, int brdindex) {
  VEVA_CHECK(Site::kShmemBufferBoard, brdindex >= 0 and brdindex < MAX_BOARDS);
  RegistryGuard guard(*this);
  if (ClientOf(pid) < 0) veva_fail(Site::kShmemBufferClient, "Client with PID ", pid, " was not found");
  shmem_board_s& board = rec().boards[brdindex];
  const int count = std::min<int>(board.bufnr, kMaxBufferSlots);
  const std::string head = gen_string_("VEVA shmem request buffer for pid=", pid, ", brdindex=", brdindex);
  for (int i = 0; i < count; ++i) {
    if (board.bufowner[i] == 0) {
      board.bufowner[i] = pid;
      Log(gen_string_(head, ": OK, ", i));
      return i;
    }
  }
  Log(head + ": failed");
  return -1;
}

// Returns true, or fails through veva_fail when the index is out of range, the caller is
// unregistered or another pid owns the slot.
bool SharedMemory::ReturnBuffer(int pid, int brdindex, int index) {
  VEVA_CHECK(Site::kShmemBufferBoard, brdindex >= 0 and brdindex < MAX_BOARDS);
  if (index < 0 || index >= kMaxBufferSlots) veva_fail(Site::kShmemBufferIndex, "Invalid buffer index ", index);
  RegistryGuard guard(*this);
  if (ClientOf(pid) < 0) veva_fail(Site::kShmemBufferClient, "Client with PID ", pid, " was not found");
  int32_t& owner = rec().boards[brdindex].bufowner[index];
  if (owner != pid) {
    veva_fail(Site::kShmemBufferOwner, "Client with PID ", pid, " did not allocate buffer ", index, ", ", owner,
              " did");
  }
  Log(gen_string_("VEVA shmem return buffer for pid=", pid, ", brdindex=", brdindex, ", bufindex=", index, ": OK"));
  owner = 0;
  return true;
}

// The first pass cleans every registered client whose process has ended; crashing ones are skipped
// unless includeCrashing is set. The second pass clears any remaining board, buffer or stream pid
// that is not running, without looking at the crashing flag. dead caches pids already found dead
// so each is checked once.
void SharedMemory::DoCleanupOrphans(bool includeCrashing) {
  Log("VEVA shmem cleanup orphans: start");
  std::set<int32_t> dead;
  for (int c = 0; c < MAX_CLIENTS; ++c) {
    const shmem_client_s& client = rec().clients[c];
    const int32_t pid = client.pid;
    if (pid == 0 || ProcessRunning(pid) || (client.crashing != 0 && !includeCrashing)) continue;
    dead.insert(pid);
    Log(gen_string_("VEVA shmem cleanup orphans: cid=", c, ", pid=", pid));
    CleanupClientCid(static_cast<unsigned char>(c), pid);
  }
  const auto clear = [&dead](int32_t& pid) {
    if (pid == 0) return;
    if (dead.count(pid) == 0) {
      if (ProcessRunning(pid)) return;
      dead.insert(pid);
    }
    pid = 0;
  };
  for (shmem_board_s& board : rec().boards) {
    clear(board.prpid);
    clear(board.reservepid);
    for (int32_t& owner : board.bufowner) clear(owner);
  }
  for (shmem_stream_s& stream : rec().streams) clear(stream.pid);
  Log("VEVA shmem cleanup orphans: done");
}

// Runs the cleanup under the registry lock; DoCleanupOrphans itself takes no lock.
void SharedMemory::CleanupOrphans(bool includeCrashing) {
  RegistryGuard guard(*this);
  DoCleanupOrphans(includeCrashing);
}

void SharedMemory::DumpState(std::ostream& out) {
  out << "-- locks\n";
  // Lock holders are listed before the registry guard is taken, so slot 0 shows its real holder
  // and not this call.
  for (int i = 0; i < kShmemMutexSlots; ++i) {
    const int holder = peek(i);
    out << (i < Board::kFirstBoardMutexSlot ? "   SHMEM_SYSMUTEX" : "   SHMEM_BRDMUTEX") << std::setw(2)
        << std::setfill('0') << i << std::setfill(' ') << ": "
        << (holder != 0 ? gen_string_("held by pid ", holder) : std::string("free")) << "   [" << getMutexStr(i)
        << "]\n";
  }
  RegistryGuard guard(*this);
  const shmem_s& r = rec();
  out << "-- header\n";
  out << "   magic      = " << Hex(r.magic) << "\n";
  out << "   reset mask = 0x" << Hex(r.reset_mask) << "\n";
  out << "-- clients\n";
  for (int c = 0; c < MAX_CLIENTS; ++c) {
    const shmem_client_s& client = r.clients[c];
    out << "   " << std::setw(2) << c << ": ";
    if (client.pid == 0) {
      out << "n/a";
    } else {
      out << " pid=" << std::setw(6) << client.pid << ", ppid=" << std::setw(6) << client.ppid
          << ", name=" << ReadString(client.name, kShmemTextLength)
          << ", version=" << ReadString(client.version, kShmemTextLength)
          << ", user=" << ReadString(client.user, kShmemTextLength) << ", usedboards=0x" << Hex(client.usedboards)
          << ", crashing=" << (client.crashing != 0 ? "yes" : "no");
    }
    out << "\n";
  }
  const auto holder = [this, &r](int32_t pid) -> std::string {
    if (pid == 0) return "n/a\n";
    const int cid = ClientOf(pid);
    if (cid < 0) return gen_string_(pid, ", ?\n");
    return gen_string_(pid, ", ", ReadString(r.clients[cid].name, kShmemTextLength),
                       ", user=", ReadString(r.clients[cid].user, kShmemTextLength), "\n");
  };
  out << "-- boards\n";
  for (int b = 0; b < MAX_BOARDS; ++b) {
    const shmem_board_s& board = r.boards[b];
    out << "   board " << b << "\n";
    out << "     prpid=" << holder(board.prpid);
    out << "     reservepid=" << holder(board.reservepid);
    out << "     ticket=" << board.ticket << "\n";
    out << "     streams status:\n";
    for (int s = 0; s < kStreamsPerBoard; ++s) {
      const int v = b * kStreamsPerBoard + s;
      const shmem_stream_s& stream = r.streams[v];
      out << "       b" << b << "s" << std::setw(2) << s << " (vstream " << std::setw(3) << v << "): ";
      const int cid = stream.pid != 0 ? ClientOf(stream.pid) : -1;
      if (cid >= 0) {
        out << AfuDisplayName(stream.afu) << "   used by client " << cid << " "
            << ReadString(r.clients[cid].name, kShmemTextLength) << ", pid " << stream.pid << "\n";
      } else {
        out << "   not used\n";
      }
    }
    out << "     buffers status:\n";
    // A board with no buffer count shows all kMaxBufferSlots slots. Owned slots are marked 'x' and
    // free ones '.'.
    const int count = board.bufnr == 0 ? kMaxBufferSlots : std::min<int>(board.bufnr, kMaxBufferSlots);
    for (int i = 0; i < count; ++i) {
      if (i % kDumpBufferLineSlots == 0) out << "      " << std::setw(4) << i << ":";
      if (i % kDumpBufferGroupSlots == 0) out << " ";
      out << (board.bufowner[i] != 0 ? 'x' : '.');
      if (i % kDumpBufferLineSlots == kDumpBufferLineSlots - 1 || i == count - 1) out << "\n";
    }
  }
}

// --- the process-wide functions ---

SharedMemory* SHMEM_Instance() { return SharedMemory::instance(); }
void SHMEM_Init() {
  SHMEM_Instance()->Init();
  // Installed again here so the query points at the registry after each initialisation.
  InstallReservationQuery();
}

// The caller is registered under its executable name, pid, parent pid and user id.
bool SHMEM_RegisterClient(const std::string& version) {
  SharedMemory* shmem = SHMEM_Instance();
  return shmem->RegisterClient(infra::getExecutableName(), version, getpid(), getppid(), infra::GetUserId());
}

bool SHMEM_DeregisterClient(bool cleanup) { return SHMEM_Instance()->DeregisterClient(getpid(), cleanup); }
void SHMEM_CleanupClients(const std::vector<int>& pids) { SHMEM_Instance()->CleanupClients(pids); }
void SHMEM_CleanupClient(int pid) { SHMEM_Instance()->CleanupClients({pid}); }
std::vector<int> SHMEM_GetClients() { return SHMEM_Instance()->GetClients(); }
bool SHMEM_GetClientInfo(int pid, std::string& name, std::string& user) {
  return SHMEM_Instance()->GetClientInfo(pid, name, user);
}
std::vector<int> SHMEM_GetCrashingProcesses() { return SHMEM_Instance()->GetCrashingProcesses(); }

int SHMEM_SetBoardsStatusUsed(const std::vector<int>& boards, std::string& message) {
  return SHMEM_Instance()->UpdateBoardsUsedStatus(getpid(), boards, 1, message);
}
int SHMEM_ClearBoardsStatusUsed(const std::vector<int>& boards, std::string& message) {
  return SHMEM_Instance()->UpdateBoardsUsedStatus(getpid(), boards, 0, message);
}
int SHMEM_ReserveBoardsForSingleApp(const std::vector<int>& boards, bool force, std::string& message) {
  return SHMEM_Instance()->UpdateSingleAppStatus(getpid(), boards, getpid(), force, message);
}
int SHMEM_ReleaseBoardsForSingleApp(const std::vector<int>& boards, bool force, std::string& message) {
  return SHMEM_Instance()->UpdateSingleAppStatus(getpid(), boards, 0, force, message);
}
int SHMEM_ReserveBoardsForPR(const std::vector<int>& boards, bool force, std::string& message) {
  return SHMEM_Instance()->UpdateBoardsForPR(getpid(), boards, getpid(), force, message);
}
int SHMEM_ReleaseBoardsForPR(const std::vector<int>& boards, bool force, std::string& message) {
  return SHMEM_Instance()->UpdateBoardsForPR(getpid(), boards, 0, force, message);
}
int SHMEM_UpdateBoardsForReset(const std::vector<int>& boards, int option, std::string& message) {
  return SHMEM_Instance()->UpdateBoardsForReset(getpid(), boards, option, message);
}
// A non-zero result is the pid the reset must wait for, and boards is then left untouched.
// Otherwise the mask becomes board ids in rising order: 0b101 gives {0, 2}.
int SHMEM_GetBoardsForReset(std::vector<int>& boards, uint32_t mask) {
  uint32_t result = 0;
  const int rc = SHMEM_Instance()->GetBoardsForReset(getpid(), mask, result);
  if (rc != 0) return rc;
  boards.clear();
  for (int b = 0; b < kMaxBoardIdBits; ++b)
    if ((result >> b) & 1u) boards.push_back(b);
  return 0;
}

void SHMEM_ClearCrashedClientsUsedBoards(const std::vector<int>& boards) {
  SHMEM_Instance()->ClearCrashedClientsUsedBoards(vints2mask(boards));
}

int SHMEM_ReserveStream(int vstream, int afu) { return SHMEM_Instance()->ReserveStream(getpid(), vstream, afu); }
int SHMEM_ReleaseStream(int vstream) { return SHMEM_Instance()->ReleaseStream(getpid(), vstream); }
int SHMEM_StreamIsReserved(int vstream) { return SHMEM_Instance()->StreamIsReserved(vstream); }
int SHMEM_StreamIsReserved(int vstream, std::string& name, std::string& user) {
  return SHMEM_Instance()->StreamIsReserved(vstream, name, user);
}
std::vector<int> SHMEM_GetAfusForBoard(int board) { return SHMEM_Instance()->GetAfusForBoard(board); }
int SHMEM_RequestBuffer(int board) { return SHMEM_Instance()->RequestBuffer(getpid(), board); }
bool SHMEM_ReturnBuffer(int board, int index) { return SHMEM_Instance()->ReturnBuffer(getpid(), board, index); }
void SHMEM_CleanupOrphans(bool includeCrashing) { SHMEM_Instance()->CleanupOrphans(includeCrashing); }
void SHMEM_DumpState(std::ostream& out) { SHMEM_Instance()->DumpState(out); }
void SHMEM_DumpStatus(std::ostream& out, bool echo) { SHMEM_Instance()->DumpStatus(out, echo); }

}  // namespace veva
