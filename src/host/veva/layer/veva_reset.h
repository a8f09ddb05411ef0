// Board reset, resume, partial reconfiguration and PCI rescan: the
// maintenance functions of the hardware layer and the protocol by which
// processes agree on when a board may be reset (the registry's reset mask,
// each client's used boards and crashing flag).
//
//  - VEVA_MarkForReset: the crash path stops this process's streams, marks
//    the boards for reset and flags the process as crashing (0, or -1 without
//    a client record).
//  - VEVA_Reset(flags): maintenance start (VEVA_Init 0x40), then, unless a
//    running non-crashing client uses a selected board ("RESET declined: "),
//    one worker per board resets it under the board's FPGA lock with signals
//    masked and, with flag 0x08, reloads its image (0x10: public bitstream).
//    Returns the first non-zero reload code, else 0.
//  - VEVA_DeferredReset: resets the boards that are marked or were used by
//    dead crashing clients, once no running client uses them; each reset runs
//    under the board's FPGA lock with signals masked. Afterwards the marks are
//    cleared and the crashed clients' used boards are cleared in the registry,
//    so the same boards are not reset again on every call.
//  - VEVA_Resume: re-detects the AFUs of every selected board, one worker each.
//  - VEVA_PartialReconfig(jobs, reason): reserves the union of the selected
//    boards and the boards the jobs name (a job naming a board outside the
//    selection is refused), waiting in 1 s steps (a line every 3 s), runs
//    one worker per job with a board, releases the reservation; true when
//    every job's result is 0.
//  - VEVA_PciRescan(board or null): stops the monitor service, resets the
//    PCI links, removes and rescans the devices, clears the reset marks and
//    starts the service again, with column lines on standard output.
//
// Workers: every worker catches what it raises; after all are joined, the
// first failure is raised again on the calling thread. No exception ends the
// process from a worker.
//
// Seams: the sleeps of the waiting loops and of the boot wait are the
// layer's time (veva_time.h); the service control can be replaced (tests);
// the service is controlled through the service command run directly, never
// through a shell.
#pragma once

#include <string>
#include <vector>

#include "veva/public/veva_board.h"

namespace veva {

// Bits of the reset flag word that the layer itself reads.
constexpr unsigned kResetReload = 0x08;
constexpr unsigned kResetPublicBitstream = 0x10;
// The flag word of the deferred resets.
constexpr unsigned kDeferredResetFlags = 7;

[[nodiscard]] int VEVA_MarkForReset(const std::vector<int>& boards, std::string& reason);
[[nodiscard]] int VEVA_MarkForReset(int board, std::string& reason);
[[nodiscard]] int VEVA_Reset(unsigned flags);
void VEVA_DeferredReset();
void VEVA_Resume();

struct prjob {
  Board* board = nullptr;
  int image = 0;
  unsigned flags = 0;
  int result = 0;
  std::string message;
};

[[nodiscard]] bool VEVA_PartialReconfig(std::vector<prjob>& jobs, std::string& reason);
[[nodiscard]] bool VEVA_PciRescan(Board* board);

// Seam of the service control. Null members restore the default.
struct ServiceControl {
  bool (*stop)(const char* name);
  bool (*start)(const char* name);
};
ServiceControl SetServiceControl(ServiceControl control);

}  // namespace veva
