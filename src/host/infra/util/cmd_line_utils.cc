/*
 * Produces copies of command-line arguments and URL texts with secrets replaced by fill
 * characters, for printing. GetMasked walks argv once. An SSE key option has its value masked,
 * either after its '=' through MaskSseKey or as the whole next argument. Every other argument goes
 * through MaskUrlSecrets, which masks the userinfo and the secret query values of each URL in it.
 * MaskUrlCredentials masks a single proxy-style address, MaskValue and MaskIfNeeded mask whole
 * values, and DecodeBoardSpec parses a "first[+count]" text.
 */
#include "infra/util/cmd_line_utils.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>

namespace {

const char* const kSseKeyOptions[] = {"--sse-key", "--sse-read-key", "--sse-write-key"};

// Compares case-insensitively by lowering a copy. Besides the exact names, any name longer than
// six characters that ends in "-token", such as "X-Amz-Security-Token", counts.
bool IsSecretQueryName(std::string name) {
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // "signature" is the older pre-signed form's; its AWSAccessKeyId is no
  // secret and stays readable.
  if (name == "x-amz-signature" || name == "signature" || name == "sig" || name == "token") return true;
  return name.size() > 6 && name.compare(name.size() - 6, 6, "-token") == 0;
}

// Masks the query values of the URL query that starts at text[begin] ('?')
// and ends at end.
void MaskQuery(std::string& text, size_t begin, size_t end) {
  // Each round takes one name=value pair up to the next '&' or the end; a pair with no '=' before
  // its '&' is left as it is. Example: "?a=1&X-Amz-Signature=abc" becomes
  // "?a=1&X-Amz-Signature=XXX".
  size_t p = begin + 1;
  while (p < end) {
    size_t amp = text.find('&', p);
    if (amp == std::string::npos || amp > end) amp = end;
    const size_t eq = text.find('=', p);
    if (eq != std::string::npos && eq < amp && IsSecretQueryName(text.substr(p, eq - p))) {
      for (size_t i = eq + 1; i < amp; ++i) text[i] = 'X';
    }
    p = amp + 1;
  }
}

}  // namespace

std::vector<std::string> CmdLineUtils::GetMasked(int argc, const char* const* argv) const {
  std::vector<std::string> out;
  bool nextIsKey = false;
  // Example: {"--sse-key", "abcd"} gives {"--sse-key", "XXXX"}, and "--sse-key=abcd" gives
  // "--sse-key=XXXX". An option in the last position leaves nextIsKey set with nothing left to
  // mask.
  for (int i = 0; i < argc; ++i) {
    const char* arg = argv[i] ? argv[i] : "";
    if (nextIsKey) {
      nextIsKey = false;
      out.push_back(std::string(std::strlen(arg), 'X'));
      continue;
    }
    bool matched = false;
    for (const char* option : kSseKeyOptions) {
      const size_t n = std::strlen(option);
      // Options match by prefix; the character after the prefix decides whether the value is
      // inline.
      if (std::strncmp(arg, option, n) != 0) continue;
      matched = true;
      if (arg[n] == '=') {
        out.push_back(MaskSseKey(arg));
      } else {
        out.push_back(arg);
        nextIsKey = true;
      }
      break;
    }
    if (!matched) out.push_back(MaskUrlSecrets(arg));
  }
  return out;
}

std::string CmdLineUtils::MaskSseKey(const char* arg) {
  std::string s = arg ? arg : "";
  const size_t eq = s.find('=');
  // Only a "--" option keeps its name and '='; any other text is masked from its first character.
  const size_t keep = (s.compare(0, 2, "--") == 0 && eq != std::string::npos) ? eq + 1 : 0;
  for (size_t i = keep; i < s.size(); ++i) s[i] = 'X';
  return s;
}

std::string CmdLineUtils::MaskUrlCredentials(const char* arg) {
  const std::string s = arg ? arg : "";
  const size_t scheme = s.find("://");
  const size_t at = s.find('@');
  if (scheme != std::string::npos && at != std::string::npos && at > scheme) {
    std::string out = s.substr(0, scheme + 3);
    bool password = false;
    for (size_t i = scheme + 3; i < at; ++i) {
      if (s[i] == ':') {
        out.push_back(':');
        password = true;
      } else {
        out.push_back(password ? 'Y' : 'X');
      }
    }
    out.append(s, at, std::string::npos);
    return out;
  }
  const size_t dot = s.find('.');
  if (dot != std::string::npos) {
    size_t start = dot;
    while (start > 0 && std::isalnum(static_cast<unsigned char>(s[start - 1]))) --start;
    return "XXX:YYY@" + s.substr(start);
  }
  return "XXX:YYY@ZZZ";
}

std::string CmdLineUtils::MaskUrlSecrets(const std::string& text) {
  std::string out = text;
  size_t from = 0;
  while (true) {
    const size_t scheme = out.find("://", from);
    if (scheme == std::string::npos) break;
    const size_t authBegin = scheme + 3;
    size_t authEnd = out.find_first_of("/?#", authBegin);
    if (authEnd == std::string::npos) authEnd = out.size();
    // Another URL inside this one (for example in a query value) starts the
    // next round; this one ends at whitespace or at the next scheme.
    size_t urlEnd = out.find_first_of(" \t\n", authBegin);
    if (urlEnd == std::string::npos) urlEnd = out.size();
    // The last '@' before the authority's end is taken, so any earlier '@' inside the password is
    // masked with the rest.
    const size_t at = out.rfind('@', authEnd == 0 ? 0 : authEnd - 1);
    if (at != std::string::npos && at >= authBegin && at < authEnd) {
      bool password = false;
      for (size_t i = authBegin; i < at; ++i) {
        if (out[i] == ':') {
          password = true;
        } else {
          out[i] = password ? 'Y' : 'X';
        }
      }
    }
    const size_t query = out.find('?', authBegin);
    if (query != std::string::npos && query < urlEnd) {
      size_t queryEnd = out.find('#', query);
      if (queryEnd == std::string::npos || queryEnd > urlEnd) queryEnd = urlEnd;
      MaskQuery(out, query, queryEnd);
    }
    // The next search starts just past this URL's "://", so a URL nested in a query value gets a
    // round of its own.
    from = authBegin;
  }
  return out;
}

// A null text gives an empty result; otherwise there is one fill character per byte.
std::string CmdLineUtils::MaskValue(const char* text, char fill) {
  return std::string(text ? std::strlen(text) : 0, fill);
}

void CmdLineUtils::MaskValue(std::string& text, char fill) {
  for (char& c : text) c = fill;
}

void CmdLineUtils::MaskIfNeeded(const std::string& name, std::string& value, char fill) {
  // Names match exactly and case-sensitively.
  static const std::set<std::string> g_masked_names = {"credentials-1", "credentials-2"};
  if (g_masked_names.count(name)) MaskValue(value, fill);
}

// Examples: "3" gives first 3 and count 1; "3+" gives count -1; "3+4" gives count 4; "3+0" and
// "3x" fail with a message. std::stoi skips leading whitespace, accepts a sign, and throws
// std::invalid_argument on a text such as "x+4".
bool CmdLineUtils::DecodeBoardSpec(const std::string& desc, int& first, int& count) {
  const size_t plus = desc.find('+');
  size_t used = 0;
  first = std::stoi(desc, &used);
  if (plus == std::string::npos) {
    if (used != desc.size()) {
      std::printf("ERROR: Invalid integer in %s\n", desc.c_str());
      return false;
    }
    count = 1;
    return true;
  }
  if (used != plus) {
    std::printf("ERROR: Invalid integer before '+' in %s\n", desc.c_str());
    return false;
  }
  if (plus + 1 == desc.size()) {
    count = -1;
    return true;
  }
  const std::string rest = desc.substr(plus + 1);
  count = std::stoi(rest, &used);
  if (used == rest.size() && count > 0) return true;
  std::printf("ERROR: Invalid integer after '+' in %s\n", desc.c_str());
  return false;
}
