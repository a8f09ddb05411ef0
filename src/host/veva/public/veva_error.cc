/*
 * Prints "VEVA error: " and the message to standard output, flushes it, then throws VevaException
 * through veva_throw; LocationPrefix looks up a site's fixed file and line.
 */
#include "veva/public/veva_error.h"

#include <cstdio>

namespace veva {

VevaException::~VevaException() = default;

void veva_throw(const std::string& message) { throw VevaException(message); }

void veva_report_(const std::string& message) {
  std::fputs("VEVA error: ", stdout);
  std::fwrite(message.data(), 1, message.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  veva_throw(message);
}

std::string LocationPrefix(Site site) {
  const SourceSite& s = SourceOf(site);
  return gen_string_("Assertion failed in ", s.file, " line ", s.line, " -- ");
}

}  // namespace veva
