// Raising helpers of the pipeline units. Every message names the unit by a
// fixed source name and a fixed line number, so moving code does not change
// what users see: "Assertion failed in <unit> line <n> -- [<cond> -- ]<text>",
// printed after "INFRA error: " on standard output and thrown as
// infra::InfraException.
#pragma once

#include "infra/util/vardex_exception.h"

namespace infra::pipeline_internal {

inline constexpr char kProcessorUnit[] = "src/host/infra/pipeline/infra_pipeline_processor";
inline constexpr char kBufferUnit[] = "src/host/infra/pipeline/infra_pipeline_buffer";
inline constexpr char kPublicBufferUnit[] = "src/host/infra/public/infra_pipeline_buffer";
inline constexpr char kStreamUnit[] = "src/host/infra/pipeline/infra_pipeline_stream";
inline constexpr char kLoggerUnit[] = "src/host/infra/pipeline/infra_pipeline_logger";
inline constexpr char kAioUnit[] = "src/host/infra/pipeline/infra_pipeline_aio";
inline constexpr char kAwsUnit[] = "src/host/infra/pipeline/infra_pipeline_aws";
inline constexpr char kIntfUnit[] = "src/host/infra/pipeline/infra_pipeline_intf";

}  // namespace infra::pipeline_internal

// Condition form: the condition text is given as written in the message.
#define PIPE_ASSERT(unit, line, ok, condText, ...)                                      \
  do {                                                                                  \
    if (!(ok)) ::infra::infra_assert_fail_(unit, line, condText, ##__VA_ARGS__);        \
  } while (0)

// Form without condition.
#define PIPE_FAIL(unit, line, ...) ::infra::infra_raise_(unit, line, ##__VA_ARGS__)

namespace infra::pipeline_internal {

// For checks inside destructors, which cannot raise: prints the message the
// same way and ends the process.
[[noreturn]] void FatalInDestructor(const char* unit, int line, const std::string& text);

}  // namespace infra::pipeline_internal
