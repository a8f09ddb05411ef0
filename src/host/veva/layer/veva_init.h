// The hardware layer's entry points for a process: initialisation
// (VEVA_Init, VEVA_InitAuto), shutdown, the selected boards, and thin
// wrappers over the inter-process client registry.
//
// VEVA_Init (flags, board mask): fills the register database once, applies
// hardware mode when neither mode bit is given (software mode also sets
// g_swMode), starts the board manager, attaches the registry, and, unless
// flag 0x100 says otherwise, cleans orphaned clients and registers the
// process ("Unable to register application: too many users" when the
// registry is full). Flag 0x40 (maintenance) cleans crashing clients too and
// registers nothing. The first call makes the process's exit-time context,
// whose destruction at normal exit does what VEVA_Shutdown does, and hands
// the process signal handler the selected boards and VEVA_MarkForReset for
// its crash path.
//
// VEVA_InitAuto (flags): the same with every board, cleaning orphans even
// with 0x100, registering without checking the result; returns the first
// present board or null. It makes no exit-time context.
//
// VEVA_Shutdown: stops the stream poller and deregisters the process with
// clean-up. The boards stay in the board manager.
//
// Selection: VEVA_GetSelectedBoard(n) is the board at selection index + n
// (index itself for n < 0), null outside the selected range or for an empty
// slot; it and VEVA_GetAllSelectedBoards fail with "No board selected" when
// neither an index nor a count was selected.
//
// Thread-safety: initialisation and shutdown run before other threads use
// boards and after they stop; the registry wrappers lock inside the registry.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "veva/public/veva_board.h"

namespace veva {

void VEVA_Init(int flags, unsigned boardMask);
[[nodiscard]] Board* VEVA_InitAuto(int flags);
void VEVA_Shutdown();

[[nodiscard]] Board* VEVA_GetSelectedBoard(int n);
[[nodiscard]] std::vector<Board*> VEVA_GetAllSelectedBoards();
// The card-memory layout of VEVA_GetSelectedBoard(0) (see veva_afu.h);
// "No board selected" when there is none.
void VEVA_PrintBoardMemoryInfo();
[[nodiscard]] std::vector<int> VEVA_GetAllBoardInstances();

[[nodiscard]] std::vector<int> VEVA_GetCrashingProcesses();
void VEVA_CleanupClients(const std::vector<int>& pids);
void VEVA_DumpStatus(std::ostream& out, bool echo);
void VEVA_DumpState(std::ostream& out);
[[nodiscard]] std::vector<int> VEVA_GetClients();
[[nodiscard]] bool VEVA_GetClientInfo(int pid, std::string& name, std::string& user);
void VEVA_CleanupOrphans(bool includeCrashing);

}  // namespace veva
