/*
 * Prints an assertion message in the pipeline's standard form, then aborts, for checks inside
 * destructors that cannot throw.
 */
#include "infra/pipeline/internal/checks.h"

#include <cstdlib>
#include <iostream>

namespace infra::pipeline_internal {

void FatalInDestructor(const char* unit, int line, const std::string& text) {
  std::cout << "INFRA error: " << gen_string_("Assertion failed in ", unit, " line ", line, " -- ", text) << std::endl;
  std::abort();
}

}  // namespace infra::pipeline_internal
