// URL texts from the command line and from object locations: path decoding
// and secret masking must not crash, decoding must be stable when applied
// again, and masking must keep the text's length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "infra/util/cmd_line_utils.h"
#include "infra/util/string_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string once = infra::StringUtils::GetDecodedPathURL(text);
  if (infra::StringUtils::GetDecodedPathURL(once) != once) std::abort();
  if (CmdLineUtils::MaskUrlSecrets(text).size() != text.size()) std::abort();
  const std::string cstr = text.substr(0, text.find('\0'));
  (void)CmdLineUtils::MaskUrlCredentials(cstr.c_str());
  (void)CmdLineUtils::MaskSseKey(cstr.c_str());
  return 0;
}
