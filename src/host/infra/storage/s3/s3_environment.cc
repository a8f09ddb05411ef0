// Region, endpoint and credentials from the conventions users already have
// for S3 tools: environment variables and the shared profile files under
// ~/.aws/.

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "infra/storage/s3/s3_client.h"

namespace infra {
namespace s3 {

namespace {

using Section = std::map<std::string, std::string>;

// A variable that is unset and one set to the empty string both give the empty string, and every
// caller treats empty as absent.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The section of an INI-style profile file; in the config file a named
// profile's header is "[profile name]" while the credentials file uses
// "[name]"; both forms are accepted in both files.
Section ReadProfile(const std::string& path, const std::string& profile) {
  Section section;
  std::ifstream in(path);
  // A missing or unreadable file gives an empty section, so every lookup in it returns an empty
  // value.
  if (!in) return section;
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      std::string name = Trim(line.substr(1, line.size() - 2));
      // Strips the eight-character "profile " prefix, so "[profile dev]" and "[dev]" both select
      // profile "dev"; a later header for the same profile opens it again.
      if (name.rfind("profile ", 0) == 0) name = Trim(name.substr(8));
      inside = name == profile;
      continue;
    }
    if (!inside) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // The key ends at the first '=', so a value may itself hold '='; a key repeated within the
    // profile keeps its last value.
    section[Trim(line.substr(0, eq))] = Trim(line.substr(eq + 1));
  }
  return section;
}

std::string ProfileName() {
  const std::string profile = Env("AWS_PROFILE");
  return profile.empty() ? "default" : profile;
}

std::string AwsDir() {
  const std::string home = Env("HOME");
  return home.empty() ? std::string() : home + "/.aws/";
}

std::string Get(const Section& section, const char* key) {
  const auto it = section.find(key);
  return it == section.end() ? std::string() : it->second;
}

}  // namespace

ClientConfiguration EnvironmentConfiguration() {
  ClientConfiguration config;
  std::string region = Env("AWS_REGION");
  // The region is read only from the config file, never from the credentials file, and only when
  // HOME is set.
  if (region.empty() && !AwsDir().empty()) region = Get(ReadProfile(AwsDir() + "config", ProfileName()), "region");
  if (!region.empty()) config.region = region;
  std::string endpoint = Env("AWS_ENDPOINT_URL_S3");
  if (endpoint.empty()) endpoint = Env("AWS_ENDPOINT_URL");
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  config.endpointOverride = endpoint;
  return config;
}

Credentials ResolveCredentials() {
  Credentials credentials;
  credentials.accessKeyId = Env("AWS_ACCESS_KEY_ID");
  credentials.secretKey = Env("AWS_SECRET_ACCESS_KEY");
  // The environment pair is used only when both variables are set, and only then is the session
  // token read from the environment.
  if (!credentials.Empty()) {
    credentials.sessionToken = Env("AWS_SESSION_TOKEN");
    return credentials;
  }
  if (AwsDir().empty()) return Credentials();
  // The credentials file is searched before the config file; the key and the secret must come from
  // the same file, because each pass overwrites all three fields.
  for (const char* file : {"credentials", "config"}) {
    const Section section = ReadProfile(AwsDir() + file, ProfileName());
    credentials.accessKeyId = Get(section, "aws_access_key_id");
    credentials.secretKey = Get(section, "aws_secret_access_key");
    credentials.sessionToken = Get(section, "aws_session_token");
    if (!credentials.Empty()) return credentials;
  }
  return Credentials();
}

}  // namespace s3
}  // namespace infra
