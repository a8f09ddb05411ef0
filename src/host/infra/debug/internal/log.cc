/*
 * Passes this library's information records to the process-wide system logger, with the false
 * argument keeping them off the console.
 */
#include "infra/debug/internal/log.h"

#include "infra/util/sys_logger.h"

namespace debug_internal {

void LogInfo(const std::string& msg) { SysLogger::Instance()->LogInfo(msg, false); }

void LogInfoLines(const std::string& text) { SysLogger::Instance()->LogInfoLines(text, false); }

}  // namespace debug_internal
