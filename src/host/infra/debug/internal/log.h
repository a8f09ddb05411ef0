// The information records of this library: every line goes to the process's
// system-log writer at information level without console echo.
#pragma once

#include <string>

namespace debug_internal {

void LogInfo(const std::string& msg);
// One record per line of text.
void LogInfoLines(const std::string& text);

}  // namespace debug_internal
