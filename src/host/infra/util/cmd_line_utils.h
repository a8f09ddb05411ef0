// Masking of secrets in command lines and configuration values before they
// reach a log or the replay record, and the parser of board ranges.
//
// GetMasked returns one string per argument, in order, with:
//  - the value of --sse-key, --sse-read-key and --sse-write-key masked, in the
//    option=key form (the option name and "=" stay) and when the key is the
//    next argument (that argument is masked completely);
//  - in every argument that contains "://": the user and password of the URL
//    and the values of signature and token query parameters (X-Amz-Signature,
//    sig, token, *-token) replaced by "X" characters of the same length.
// Every operation is stateless and thread-safe.
#pragma once

#include <string>
#include <vector>

class CmdLineUtils {
 public:
  CmdLineUtils() = default;

  [[nodiscard]] std::vector<std::string> GetMasked(int argc, const char* const* argv) const;

  // The argument with its key value masked: an option "--name=value" keeps
  // "--name=" and every character of the value becomes "X"; any other text
  // (a bare key) becomes all "X".
  [[nodiscard]] static std::string MaskSseKey(const char* arg);

  // User and password of "scheme://user:password@host..." as "X" (user) and
  // "Y" (password) runs; without "://...@": "XXX:YYY@" + the host name found
  // before the first point, or "XXX:YYY@ZZZ" when there is no point.
  [[nodiscard]] static std::string MaskUrlCredentials(const char* arg);

  // Masks the secrets of every URL inside text (credentials in the authority,
  // signature and token query values); text without "://" is returned as is.
  [[nodiscard]] static std::string MaskUrlSecrets(const std::string& text);

  [[nodiscard]] static std::string MaskValue(const char* text, char fill);
  static void MaskValue(std::string& text, char fill);

  // Masks value in place when name is "credentials-1" or "credentials-2".
  static void MaskIfNeeded(const std::string& name, std::string& value, char fill);

  // Parses "N", "N+" (count -1) or "N+M" (M > 0). Malformed text prints an
  // "ERROR: Invalid integer ..." line on standard output and gives false; a
  // number part that std::stoi rejects throws its exception.
  [[nodiscard]] static bool DecodeBoardSpec(const std::string& desc, int& first, int& count);
};
