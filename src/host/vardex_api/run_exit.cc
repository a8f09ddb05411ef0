/*
 * Both helpers end by throwing RunExit, so callers unwind rather than exit here.
 */
#include "vardex_api/run_exit.h"

#include "infra/util/customer_log.h"

void raise_run_exit(const std::string& message, int status) { throw RunExit(message, status); }

void run_error_exit(const std::string& message) {
  clog_error("%s", message.c_str());
  throw RunExit(message, 1);
}
