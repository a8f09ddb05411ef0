// veva::SignalMask: masks the process's handled signals (the signal
// handler's MaskSignals) for a scope and unmasks them at its end, so that a
// board reset or any other card operation that must not be cut in half
// completes before a signal's handler runs. Every such guard of the layer
// and of its board families is this one.
//
// Not copyable; scopes nest as the signal handler's mask calls do. One
// thread per object.
#pragma once

#include "infra/debug/vardex_signal_handler.h"

namespace veva {

class SignalMask {
 public:
  SignalMask() { (void)VardexSignalHandler::Instance().MaskSignals(); }
  ~SignalMask() { (void)VardexSignalHandler::Instance().UnmaskSignals(); }
  SignalMask(const SignalMask&) = delete;
  SignalMask& operator=(const SignalMask&) = delete;
};

}  // namespace veva
