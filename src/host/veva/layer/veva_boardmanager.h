// veva::BoardManager: the process's board objects, in a list whose position
// is the board index every other part of the layer uses (VEVA_GetBoard, the
// vstream number of Board::Attach, the board mask of VEVA_Init). An entry may
// be an empty slot (a detected board that was not asked for), so positions
// and board indexes stay equal.
//
// Boards are built through the factories board families registered
// (RegisterBoardFamily): software mode builds the type-0 family's board at
// index 0 with no construction record; hardware mode reads each board index's
// information and builds the family of its board type, or takes the boards of
// the PCI scan (legacy driver, VFIO).
//
// Ownership: the manager owns the boards it holds. Start destroys the boards
// of an earlier start before it builds new ones; a failing Start keeps the
// boards it added before the failure (Stop destroys them). Stop destroys the
// boards newest first. No board is destroyed under a live connection: Start
// and Stop refuse (the layer's failure, "Cannot start boards: board #<n> has
// <k> attached connection(s)", or "Cannot stop ...") while a board has
// attached connections or the poller still has streams registered.
//
// Installs, on first use, the board lookup of stream connections and the
// detacher of multi-stream connections, so both reach boards through the
// manager.
//
// Thread-safety: Start, Stop, ResetBoards and AddBoard change the list and
// run while no other thread reads boards (initialisation, reset, shutdown).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "veva/public/veva_board.h"

namespace veva {

class BoardManager {
 public:
  BoardManager() = default;
  virtual ~BoardManager();
  BoardManager(const BoardManager&) = delete;
  BoardManager& operator=(const BoardManager&) = delete;

  static BoardManager* Instance();
  static void Start(int flags, unsigned boardMask);
  static void Stop();
  // Start(hardware, all), ConfigReset(flags) on every board of the mask (255:
  // every board), then the DMA pools' reset hook.
  static void ResetBoards(unsigned mask, unsigned flags);

  // Appends a board (the manager takes it) or an empty slot (null). A board
  // that is already present, or has the id of one that is, is refused with
  // "WARNING: board #<instance> already added": false, the caller keeps it.
  // With VFIO in use, an added board's PCI device joins the process's VFIO
  // container (VfioDriver::Process); when that fails the board stays in the
  // list and "WARNING: board #<instance> not added to VFIO container:
  // <reason>" is printed.
  [[nodiscard]] bool AddBoard(Board* board);
  [[nodiscard]] Board* GetBoard(int index) const;
  [[nodiscard]] int GetNumBoards() const { return static_cast<int>(m_boards.size()); }
  void DoDetect();
  void DoResetBoards(unsigned mask, unsigned flags);

 private:
  void RefuseWhileInUse(const char* operation) const;

  std::vector<std::unique_ptr<Board>> m_boards;
};

// Hook the board manager calls after a reset to reset the DMA pools
// (DmaPool::ResetAll). The layer cannot link the pools itself (they need a
// link-time choice of buffer-object backing), so the pools install it whenever
// a pool is made: before that there is no pool to reset. Returns the hook before.
using DmaPoolResetHook = void (*)();
DmaPoolResetHook SetDmaPoolResetHook(DmaPoolResetHook hook);

// The process-wide manager's board at the index (null outside the list or for
// an empty slot) and its number of entries; both run the driver check first.
[[nodiscard]] Board* VEVA_GetBoard(int index);
[[nodiscard]] int VEVA_GetBoardsCount();

}  // namespace veva
