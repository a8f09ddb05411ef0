// veva::BoardLock: holds the boards of an application run against other
// processes of the host. In single-application mode (the default) the
// constructor reserves every selected board in the hardware registry for
// this process, waiting - one try per second, a report line at once and one
// per full minute waited, each after a watchdog check-in - for as long as a
// live process holds one of them; in both modes it then records the boards
// as used by this client and arms the signal handler's reset-on-crash. The
// destructor undoes all of it.
//
// Failures: no selection in single-application mode fails the layer's way
// ("BoardLock cannot be created before selecting board(s)"); a refusal of
// the registry ("Some process has crashed, please run vardex_reset
// manually") or a holder that died ("Process <pid> has crashed, please run
// vardex_reset manually") throws VardexException; nothing is reserved then.
// The destructor cannot throw: a release the registry refuses is reported on
// standard output ("VEVA error: ...") and the rest of the release goes on.
//
// One thread builds and destroys a lock; the wait has no limit of its own.
// The pause between tries is the layer's time (veva_time.h).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace veva {

class BoardLock {
 public:
  BoardLock();
  ~BoardLock();
  BoardLock(const BoardLock&) = delete;
  BoardLock& operator=(const BoardLock&) = delete;

  [[nodiscard]] const std::vector<int32_t>& boards() const { return m_boards; }

 private:
  void WaitForBoards();

  std::vector<int32_t> m_boards;
};

}  // namespace veva
