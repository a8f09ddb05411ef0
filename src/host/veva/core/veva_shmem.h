// veva::SharedMemory: the host's hardware registry, the one shared-memory
// segment ("shmtalvek_veva") that every process driving the accelerator
// boards maps. It records the registered client processes (at most 16), per
// board (8 records) the single-application reservation, the
// partial-reconfiguration claim, the DMA buffer slot owners (up to 1024) and
// a change ticket, the holder of each of the 128 virtual streams, and the
// boards marked for reset.
//
// The segment is the 48-slot infra::SharedMemory (see infra_linux_shmem.h for
// the slot protocol, 0660 creation and the trust check of an existing
// segment). Its byte layout is read by processes of other builds and is fixed
// (static_asserts below): slots at 0, magic at 384, reset mask at 388, client
// records at 392 (112 bytes each), board records at 2184 (4112 bytes each),
// stream records at 35080 (8 bytes each); the record is 35912 bytes.
//
// Locking: every operation that reads or writes the record holds mutex slot 0
// ("SHMEM access") through SharedMutexLock for its whole run; the lock is not
// re-entrant, so the inner helpers (FindClientSlot, FindClientForPid,
// CleanupClientCid, ReadBufferCounts, DoCleanupOrphans) take none and must be
// called with it held. Every count, index, board id and pid read from the
// segment is range-checked before use, so a damaged or hostile record cannot
// steer an index out of its table.
//
// Claim results: 0 = done, a positive pid = the process that blocks the
// request (try again later), -1 = refused with a message. Argument errors
// are the layer's errors (veva_error.h, unit "src/host/veva/veva_shmem").
// Registry log lines go to the system log (SysLogger).
//
// Lifetime: instance() builds the process-wide object on first use and it
// lives until exit; nothing ever removes the shared segment. Tests move the
// registry to a segment of their own with ScopedRegistryForTesting (no
// environment variable or option reaches the name). Thread-safety: every
// operation may be called from any thread of any process.
#pragma once

#include "veva/public/veva_streams.h"

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "infra/linux/ipc/infra_linux_shmem.h"
#include "veva/public/veva_streams.h"

namespace veva {

constexpr uint32_t kShmemMagic = 0xA1A17701u;
constexpr int kShmemMutexSlots = 48;
constexpr int kShmemRegistrySlot = 0;
constexpr int MAX_CLIENTS = 16;
constexpr int MAX_BOARDS = 8;
constexpr int MAX_STREAMS_TOTAL = MAX_BOARDS * kStreamsPerBoard;
constexpr int kMaxBufferSlots = 1024;
constexpr int kShmemTextLength = 32;
// The afu byte of a free stream record.
constexpr uint8_t kFreeStreamAfu = 255;
// Board ids the id-to-mask helper accepts (bits of a 32-bit mask); only the
// first MAX_BOARDS name a board record.
constexpr int kMaxBoardIdBits = 32;

struct shmem_client_s {
  int32_t pid;
  int32_t ppid;
  char name[kShmemTextLength];
  char version[kShmemTextLength];
  char user[kShmemTextLength];
  uint32_t usedboards;
  int32_t crashing;
};

struct shmem_board_s {
  int32_t prpid;
  int32_t reservepid;
  int32_t ticket;
  uint16_t bufnr;
  uint16_t reserved;
  int32_t bufowner[kMaxBufferSlots];
};

struct shmem_stream_s {
  int32_t pid;
  uint8_t afu;
  uint8_t reserved[3];
};

struct shmem_s {
  uint8_t reserved[192];
  uint32_t magic;
  uint32_t reset_mask;
  shmem_client_s clients[MAX_CLIENTS];
  shmem_board_s boards[MAX_BOARDS];
  shmem_stream_s streams[MAX_STREAMS_TOTAL];
};

// Offsets in the segment = 4 x 48 slots + the offset in the record.
static_assert(sizeof(shmem_client_s) == 112, "client record layout");
static_assert(sizeof(shmem_board_s) == 4112, "board record layout");
static_assert(sizeof(shmem_stream_s) == 8, "stream record layout");
static_assert(sizeof(shmem_s) == 35912, "registry record layout");
static_assert(192 + offsetof(shmem_s, magic) == 384, "magic offset");
static_assert(192 + offsetof(shmem_s, clients) == 392, "clients offset");
static_assert(192 + offsetof(shmem_s, boards) == 2184, "boards offset");
static_assert(192 + offsetof(shmem_s, streams) == 35080, "streams offset");

class SharedMemory : public infra::SharedMemory<kShmemMutexSlots, shmem_s> {
 public:
  static constexpr char kSegmentName[] = "shmtalvek_veva";
  // Options of UpdateBoardsForReset.
  enum ResetOption : int { kResetClear = 0, kResetMark = 1, kResetRequest = 2 };

  // The process-wide registry (the testing one while a
  // ScopedRegistryForTesting lives).
  static SharedMemory* instance();

  explicit SharedMemory(const char* name);
  ~SharedMemory() override;

  // The template's lock and unlock of one slot, for the calling process (a
  // forked child locks with its own id, not with its parent's).
  void LockSlot(int slot);
  void UnlockSlot(int slot);

  // Clients.
  void Init();
  [[nodiscard]] bool RegisterClient(const std::string& name, const std::string& version, int pid, int ppid,
                                    const std::string& username);
  [[nodiscard]] int FindClientSlot(int pid) const;
  [[nodiscard]] int FindClientForPid(int pid) const;
  [[nodiscard]] bool DeregisterClient(int pid, bool cleanup);
  void CleanupClients(const std::vector<int>& pids);
  void CleanupClientCid(unsigned char cid, int pid);
  [[nodiscard]] std::vector<int> GetClients();
  [[nodiscard]] bool GetClientInfo(int pid, std::string& name, std::string& user);
  [[nodiscard]] std::vector<int> GetCrashingProcesses();
  void ReadBufferCounts();
  // Locks slot index within `seconds`, polling every 1 to 10 ms; raises
  // VardexException "ERROR: Could not lock <slot> - pid <owner> owns it\n".
  void TryToLockMutex(int index, int seconds);

  // Board claims.
  [[nodiscard]] int UpdateBoardsUsedStatus(int pid, const std::vector<int>& ids, int used, std::string& message);
  [[nodiscard]] int UpdateSingleAppStatus(int pid, const std::vector<int>& ids, int pidval, bool force,
                                          std::string& message);
  [[nodiscard]] int UpdateBoardsForPR(int pid, const std::vector<int>& ids, int pidval, bool force,
                                      std::string& message);
  [[nodiscard]] int UpdateBoardsForReset(int pid, const std::vector<int>& ids, int option, std::string& message);
  [[nodiscard]] int GetBoardsForReset(int pid, uint32_t mask, uint32_t& result);
  // Removes the boards of `mask` from the used boards of every client whose
  // process is gone and which is flagged crashing (after those boards were
  // reset); the records themselves stay.
  void ClearCrashedClientsUsedBoards(uint32_t mask);

  // Streams and DMA buffer slots. ReserveStream answers the board's new
  // ticket, or -1 when the board is reserved by another process or the
  // stream is held by another live process.
  [[nodiscard]] int ReserveStream(int pid, int vstream, int afu);
  [[nodiscard]] int ReleaseStream(int pid, int vstream);
  [[nodiscard]] int StreamIsReserved(int vstream);
  [[nodiscard]] int StreamIsReserved(int vstream, std::string& name, std::string& user);
  [[nodiscard]] std::vector<int> GetAfusForBoard(int board);
  [[nodiscard]] int RequestBuffer(int pid, int board);
  [[nodiscard]] bool ReturnBuffer(int pid, int board, int index);
  void DoCleanupOrphans(bool includeCrashing);
  void CleanupOrphans(bool includeCrashing);
  void DumpState(std::ostream& out);

 private:
  shmem_s& rec() const { return *record(); }
  // The client slot of a pid that can be a process; -1 otherwise.
  [[nodiscard]] int ClientOf(int pid) const;
  // ", prg=<name>, user=<user>" of a registered holder, else ", ?".
  [[nodiscard]] std::string HolderText(int pid) const;
  [[nodiscard]] uint32_t UsableBoardMask(const std::vector<int>& ids) const;
};

// Copies len bytes of a text field and cuts the text at the first byte
// outside printable ASCII (32 to 126).
[[nodiscard]] std::string ReadString(const char* field, unsigned len);
// Bit (id mod 32) for every id; an id outside 0 to 31 fails with "Invalid
// board instance ID <id>".
[[nodiscard]] uint32_t boardids2mask(const std::vector<int>& ids);

// Scoped lock of one registry mutex slot (0 to 47); not re-entrant.
class SharedMutexLock {
 public:
  explicit SharedMutexLock(int slot);
  ~SharedMutexLock();
  SharedMutexLock(const SharedMutexLock&) = delete;
  SharedMutexLock& operator=(const SharedMutexLock&) = delete;

 private:
  SharedMemory* m_shmem;
  int m_slot;
};

// While it lives, SharedMemory::instance() is a registry over the segment
// `segmentName` (created when missing). Scopes must not nest; no registry
// call may run on another thread while one begins or ends.
class ScopedRegistryForTesting {
 public:
  explicit ScopedRegistryForTesting(const std::string& segmentName);
  ~ScopedRegistryForTesting();
  ScopedRegistryForTesting(const ScopedRegistryForTesting&) = delete;
  ScopedRegistryForTesting& operator=(const ScopedRegistryForTesting&) = delete;
  [[nodiscard]] SharedMemory& registry() { return *m_registry; }

 private:
  SharedMemory* m_registry;
};

// The registry operations on the process-wide instance, for the calling
// process (getpid()).
[[nodiscard]] SharedMemory* SHMEM_Instance();
void SHMEM_Init();
[[nodiscard]] bool SHMEM_RegisterClient(const std::string& version);
[[nodiscard]] bool SHMEM_DeregisterClient(bool cleanup);
void SHMEM_CleanupClients(const std::vector<int>& pids);
void SHMEM_CleanupClient(int pid);
[[nodiscard]] std::vector<int> SHMEM_GetClients();
[[nodiscard]] bool SHMEM_GetClientInfo(int pid, std::string& name, std::string& user);
[[nodiscard]] std::vector<int> SHMEM_GetCrashingProcesses();

[[nodiscard]] int SHMEM_SetBoardsStatusUsed(const std::vector<int>& boards, std::string& message);
[[nodiscard]] int SHMEM_ClearBoardsStatusUsed(const std::vector<int>& boards, std::string& message);
[[nodiscard]] int SHMEM_ReserveBoardsForSingleApp(const std::vector<int>& boards, bool force, std::string& message);
[[nodiscard]] int SHMEM_ReleaseBoardsForSingleApp(const std::vector<int>& boards, bool force, std::string& message);
[[nodiscard]] int SHMEM_ReserveBoardsForPR(const std::vector<int>& boards, bool force, std::string& message);
[[nodiscard]] int SHMEM_ReleaseBoardsForPR(const std::vector<int>& boards, bool force, std::string& message);
[[nodiscard]] int SHMEM_UpdateBoardsForReset(const std::vector<int>& boards, int option, std::string& message);
// 0 with the marked boards (ascending) in `boards`, or the pid of a live
// client that still uses one of them (`boards` untouched).
[[nodiscard]] int SHMEM_GetBoardsForReset(std::vector<int>& boards, uint32_t mask);
void SHMEM_ClearCrashedClientsUsedBoards(const std::vector<int>& boards);

[[nodiscard]] int SHMEM_ReserveStream(int vstream, int afu);
[[nodiscard]] int SHMEM_ReleaseStream(int vstream);
[[nodiscard]] int SHMEM_StreamIsReserved(int vstream);
[[nodiscard]] int SHMEM_StreamIsReserved(int vstream, std::string& name, std::string& user);
[[nodiscard]] std::vector<int> SHMEM_GetAfusForBoard(int board);
[[nodiscard]] int SHMEM_RequestBuffer(int board);
[[nodiscard]] bool SHMEM_ReturnBuffer(int board, int index);
void SHMEM_CleanupOrphans(bool includeCrashing);
void SHMEM_DumpState(std::ostream& out);
void SHMEM_DumpStatus(std::ostream& out, bool echo);

}  // namespace veva
