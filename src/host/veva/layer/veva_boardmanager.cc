/*
 * Keeps the process's list of boards. Start builds one software board, or in hardware mode builds
 * boards from per-index board information or takes them from a PCI scan. Stop destroys the list.
 * Each built board sits in a unique_ptr until AddBoard accepts it, so a board AddBoard refuses is
 * destroyed, not leaked. Start and Stop both pass through RefuseWhileInUse, which fails while any
 * board has attached connections or the poller has streams registered. ResetBoards restarts in
 * hardware mode, resets the masked boards, then runs the hook the DMA pools installed.
 */
#include "veva/layer/veva_boardmanager.h"

#include <atomic>
#include <iomanip>
#include <sstream>
#include <string>

#include "veva/connection/veva_connection.h"
#include "veva/connection/veva_multi_connection.h"
#include "veva/connection/veva_poller.h"
#include "veva/dma/vfio/vfio_driver.h"
#include "veva/internal/console.h"
#include "veva/public/veva_error.h"
#include "veva/core/veva_platform.h"
#include "veva/core/veva_state.h"

namespace veva {

namespace {

// Board indexes the per-index detection reads.
constexpr unsigned kMaxBoardIndexes = 8;
// DoResetBoards treats this mask as every board without a bit test, so it also covers instances
// above 7.
constexpr unsigned kAllBoards = 255;
// Start takes software mode only when the software bit is set and the hardware bit is not.
constexpr int kModeBits = kInitHardwareMode | kInitSoftwareMode;
// Driver versions above 1.3.2 list boards per index.
constexpr int kPerIndexDriverVersion = 0x10302;

// ResetBoards reads it atomically and SetDmaPoolResetHook swaps it, so a pool may install it from
// any thread. It is null until a pool installs one, and ResetBoards then skips the call.
std::atomic<DmaPoolResetHook> g_dmaPoolResetHook{nullptr};

// Board lookup that Instance installs into the connection layer; going through the manager makes
// it return null for an empty slot or an index outside the list.
Board* LookupForConnections(int index) { return BoardManager::Instance()->GetBoard(index); }
// Detacher installed the same way, sending a connection back through Board::Detach, which picks
// the owning board or detaches each member of a multi-stream connection.
void DetachThroughBoard(Connection* conn) { Board::Detach(conn); }

// Board types that a family can be built for.
bool TypeHasFamily(int type) {
  // Start reports any other type as not recognized before BuildBoard is reached.
  switch (type) {
    case kBoardOsprelNwl:
    case kBoardOsprelAxi:
    case kBoardAws:
    case kBoardAlibaba:
    case kBoardU200:
    case kBoardKcu1500:
    case kBoardU250:
    case kBoardU250Fat:
      return true;
    default:
      return false;
  }
}

// Four-digit, zero-padded, lower-case hex: vendor 0x10 prints as 0010, and a wider value prints in
// full.
std::string Hex4(unsigned v) {
  std::ostringstream os;
  os << std::hex << std::setw(4) << std::setfill('0') << v;
  return os.str();
}

// Builds the board of the type through its family. Cards of types 6 and 7
// share the u200 family's board.
Board* BuildBoard(int type, int index, int flags, pci_id_t* id) {
  // The Kcu1500 type is built by the U200 family's factory; every other type is built by its own
  // family.
  const int familyType = type == kBoardKcu1500 ? kBoardU200 : type;
  const BoardFactory factory = BoardFamilyFor(static_cast<uint32_t>(familyType));
  // With no family registered for the type this returns null, which Start reports as not
  // recognized.
  if (factory == nullptr) return nullptr;
  return factory(index, flags, id);
}

// Prints the index, name and PCI ID, then fails through the layer's check, so callers need no code
// path after the call.
[[noreturn]] void NotRecognized(unsigned index, const std::string& name, uint16_t vendor, uint16_t device) {
  PrintLine(gen_string_("HW board #", index, " ", name, ", PCI ID ", Hex4(vendor), ":", Hex4(device),
                        " is not recognized"));
  VEVA_CHECK(Site::kBoardNotRecognized, false);
  __builtin_unreachable();
}

}  // namespace

// Boards are checked before the poller, so the message names the first board in list order that
// still has connections.
void BoardManager::RefuseWhileInUse(const char* operation) const {
  for (const auto& board : m_boards) {
    if (board && board->GetAttachedCount() > 0) {
      veva_fail(Site::kBoardManagerInUse, "Cannot ", operation, " boards: board #", board->GetInstance(), " has ",
                board->GetAttachedCount(), " attached connection(s)");
    }
  }
  const unsigned polled = Poller::Instance()->NumRegistered();
  if (polled > 0) {
    veva_fail(Site::kBoardManagerInUse, "Cannot ", operation, " boards: ", polled,
              " stream(s) still registered with the poller");
  }
}

BoardManager::~BoardManager() = default;

BoardManager* BoardManager::Instance() {
  // As a function-local static, the hooks are installed and the manager is made exactly once, on
  // the first call, even when first calls run concurrently.
  static BoardManager* manager = [] {
    (void)SetBoardLookup(&LookupForConnections);
    (void)SetConnectionDetacher(&DetachThroughBoard);
    return new BoardManager();
  }();
  return manager;
}

// boardMask selects indexes only on the per-index path; software mode and the PCI scan ignore it.
void BoardManager::Start(int flags, unsigned boardMask) {
  BoardManager* mgr = Instance();
  mgr->RefuseWhileInUse("start");
  // A second start without Stop: the boards of the first are destroyed here,
  // not left unreachable.
  Stop();
  // Flags with both mode bits set take the hardware path.
  if ((flags & kModeBits) == kInitSoftwareMode) {
    std::unique_ptr<Board> board(BuildBoard(kBoardOsprelNwl, 0, flags, nullptr));
    if (!board) NotRecognized(0, "software", 0, 0);
    // When AddBoard refuses the board as a duplicate, it stays in the unique_ptr and is destroyed
    // at the end of the block.
    if (mgr->AddBoard(board.get())) (void)board.release();
  } else {
    const int version = VEVA_CheckDriverVersion();
    // Per-index detection is used under XRT, or with a newer driver when VFIO is not in use;
    // otherwise the PCI scan supplies the boards.
    if (VEVA_UseXrt() || (version > kPerIndexDriverVersion && !VEVA_UseVfioDriver())) {
      for (unsigned i = 0; i < kMaxBoardIndexes; ++i) {
        uint16_t vendor = 0, device = 0;
        int type = 0;
        std::string name, path;
        // The first index with no information ends the loop, so no index after a gap is read.
        if (!VEVA_GetBoardInfo(i, vendor, device, type, name, path)) break;
        // An index left out of the mask still gets a null slot, so list position equals board
        // index: mask 0b101 gives board, empty slot, board for indexes 0 to 2.
        if (((boardMask >> i) & 1u) == 0) {
          (void)mgr->AddBoard(nullptr);
          continue;
        }
        if (!TypeHasFamily(type)) NotRecognized(i, name, vendor, device);
        // id points into path, which lives until the end of this iteration.
        pci_id_t id{vendor, device, path.c_str()};
        std::unique_ptr<Board> board(BuildBoard(type, static_cast<int>(i), flags, &id));
        if (!board) NotRecognized(i, name, vendor, device);
        if (mgr->AddBoard(board.get())) (void)board.release();
      }
    } else {
      // Each scanned board is wrapped at once, so any board AddBoard refuses is destroyed. No
      // empty slots are made on this path.
      std::vector<Board*> scanned = VEVA_PciScan(flags);
      for (size_t k = 0; k < scanned.size(); ++k) {
        std::unique_ptr<Board> board(scanned[k]);
        if (mgr->AddBoard(board.get())) (void)board.release();
      }
    }
  }
  // Detection runs once every board is in the list.
  if ((flags & kInitDetectAfu) != 0) mgr->DoDetect();
}

bool BoardManager::AddBoard(Board* board) {
  if (board != nullptr) {
    for (const auto& present : m_boards) {
      // Empty slots are skipped; a duplicate is the same pointer or a board with an equal GetId.
      if (present && (present.get() == board || present->GetId() == board->GetId())) {
        PrintLine(gen_string_("WARNING: board #", board->GetInstance(), " already added"));
        return false;
      }
    }
  }
  // A null entry is accepted every time, as an empty slot.
  m_boards.emplace_back(board);
  if (board != nullptr && VEVA_UseVfioDriver()) {
    VfioDriver& vfio = VfioDriver::Process();
    if (!vfio.AddPciDevice(board->GetPciDevicePath())) {
      // The board stays usable for everything but DMA; the caller keeps it.
      PrintLine(gen_string_("WARNING: board #", board->GetInstance(), " not added to VFIO container: ",
                            vfio.m_lastError));
    }
  }
  return true;
}

Board* BoardManager::GetBoard(int index) const {
  // A negative index or one past the end gives null, and so does an empty slot, through get().
  if (index < 0 || index >= GetNumBoards()) return nullptr;
  return m_boards[static_cast<size_t>(index)].get();
}

void BoardManager::DoDetect() {
  for (const auto& board : m_boards) {
    // Each present board is probed with -1, and the result is ignored.
    if (board) (void)board->ConfigDetectAfu(-1);
  }
}

void BoardManager::DoResetBoards(unsigned mask, unsigned flags) {
  for (const auto& board : m_boards) {
    // Bit n of the mask selects the board whose GetInstance is n, not the list position: mask 0x5
    // resets instances 0 and 2.
    if (board && (mask == kAllBoards || ((mask >> board->GetInstance()) & 1u) != 0)) board->ConfigReset(flags);
  }
}

void BoardManager::ResetBoards(unsigned mask, unsigned flags) {
  // Restarting with every index in the mask throws while any connection is attached or any stream
  // is polled, and the boards reset below are newly built objects.
  Start(kInitHardwareMode, 0xFFFFFFFFu);
  Instance()->DoResetBoards(mask, flags);
  // The hook runs only after every selected board is reset, and only if a pool installed one.
  if (const DmaPoolResetHook hook = g_dmaPoolResetHook.load()) hook();
}

void BoardManager::Stop() {
  BoardManager* mgr = Instance();
  // The refusal comes before anything is destroyed. Popping from the back destroys boards newest
  // first.
  mgr->RefuseWhileInUse("stop");
  while (!mgr->m_boards.empty()) mgr->m_boards.pop_back();
}

// Returns the previous hook; passing null removes the hook.
DmaPoolResetHook SetDmaPoolResetHook(DmaPoolResetHook hook) { return g_dmaPoolResetHook.exchange(hook); }

Board* VEVA_GetBoard(int index) {
  (void)VEVA_CheckDriverVersion();
  // The driver check runs on every lookup; its return value is not used here.
  return BoardManager::Instance()->GetBoard(index);
}

int VEVA_GetBoardsCount() {
  (void)VEVA_CheckDriverVersion();
  return BoardManager::Instance()->GetNumBoards();
}

}  // namespace veva
