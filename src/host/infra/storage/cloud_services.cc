/*
 * Holds the process-wide cloud-services objects and the helpers they share. Each kind's singleton
 * is made lazily under g_cloudMutex. The AWS and Alibaba kinds count themselves in g_awsInitCount,
 * so libcurl's global state is set up by the first live object and torn down by the last. The AWS
 * kind keeps separate read and write encryption records (mode plus key bytes), while the base kind
 * refuses encryption. The remaining code builds a proxy configuration from the environment,
 * fetches URLs with the credentials and timeout set here, and runs commands whose output may be
 * parsed as JSON.
 */
#include "infra/storage/cloud_services.h"

#include <curl/curl.h>
#include <json/reader.h>
#include <json/writer.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>

#include "infra/crypto/base64.h"
#include "infra/linux/run_command.h"
#include "infra/linux/system_info.h"
#include "infra/public/mutex.h"
#include "infra/storage/http_client.h"
#include "infra/storage/internal/curl_transport.h"
#include "infra/storage/internal/proxy_rules.h"
#include "infra/util/string_utils.h"
#include "infra/util/sys_logger.h"

namespace infra {

namespace {

using storage_internal::NoProxyMatch;

constexpr char kEncryptionNotSupported[] = "encryption not supported";
constexpr char kEncryptionOff[] = "off";

// The server-side encryption modes an object store names.
constexpr const char* kEncryptionModes[] = {"AES256", "aws:kms"};

// Texts of the statuses 400 to 404, indexed by status minus 400.
constexpr const char* http4xx_string[] = {"Bad request", "Unauthorized", "Payment required", "Forbidden",
                                          "Not found"};
// A status from 400 to 404 indexes http4xx_string; any other status gets no text.
constexpr long kFirstNamedStatus = 400;
constexpr long kLastNamedStatus = 404;
// Below this no HTTP answer arrived.
constexpr long kLowestHttpStatus = 100;
// Metadata services answer in place; a few hops cover a moved path.
constexpr int kMaxRedirects = 5;

// Counts live AWS and Alibaba objects, whether or not they initialize the HTTP library. Only the
// transitions 0 to 1 and 1 to 0 touch libcurl's global state.
std::atomic<int32_t> g_awsInitCount{0};

Mutex g_settingsMutex;
std::string g_user GUARDED_BY(g_settingsMutex);
std::string g_pass GUARDED_BY(g_settingsMutex);
// Read without a lock by each GetUrlData call; a non-positive value passed to SetRequestTimeoutMs,
// such as 0 or -5, restores kRequestTimeoutMs.
std::atomic<long> g_requestTimeoutMs{CloudServices::kRequestTimeoutMs};

// fetch_add returns the old count, so only the object that finds 0 initializes. With two objects,
// 0 to 1 initializes and 1 to 2 does nothing.
void LibraryAcquire(const ClientLibraryOptions& options) {
  if (g_awsInitCount.fetch_add(1) == 0 && options.initHttpLibrary) curl_global_init(CURL_GLOBAL_DEFAULT);
}

void LibraryRelease(const ClientLibraryOptions& options) {
  // Mirrors LibraryAcquire: only the release that finds 1 cleans up. With two objects, 2 to 1 does
  // nothing and 1 to 0 cleans up.
  if (g_awsInitCount.fetch_sub(1) == 1 && options.initHttpLibrary) curl_global_cleanup();
}

// An exact, case-sensitive match: "aes256" is not a mode, while "off" is compared
// case-insensitively by the callers.
bool IsEncryptionMode(const std::string& mode) {
  for (const char* known : kEncryptionModes) {
    if (mode == known) return true;
  }
  return false;
}

template <typename Kind>
std::shared_ptr<CloudServices> Singleton(std::shared_ptr<CloudServices>& slot) {
  // Each kind passes its own static slot, so kinds never share an object; the lock is the one
  // InstanceAzure also takes.
  MutexLock lock(g_cloudMutex);
  if (!slot) slot = std::make_shared<Kind>();
  return slot;
}

}  // namespace

// ---------------------------------------------------------------- kinds

bool CloudServices::SetReadEncryptionParams(const std::string&, const std::string&, std::string& error) {
  // The base kind refuses every mode, including off, and says why in error.
  error = kEncryptionNotSupported;
  return false;
}

// The outputs are left untouched.
bool CloudServices::GetReadEncryptionParams(std::string&, std::string&) { return false; }

bool CloudServices::SetWriteEncryptionParams(const std::string&, const std::string&, std::string& error) {
  error = kEncryptionNotSupported;
  return false;
}

bool CloudServices::GetWriteEncryptionParams(std::string&, std::string&) { return false; }

std::shared_ptr<CloudServices> CloudServices::Instance() {
  static std::shared_ptr<CloudServices> g_instance;
  return Singleton<CloudServicesAws>(g_instance);
}

std::shared_ptr<CloudServices> CloudServices::InstanceAlibaba() {
  static std::shared_ptr<CloudServices> g_instanceAlibaba;
  return Singleton<CloudServicesAlibaba>(g_instanceAlibaba);
}

CloudServicesAws::CloudServicesAws() { LibraryAcquire(m_options); }

CloudServicesAws::~CloudServicesAws() { LibraryRelease(m_options); }

CloudServicesAlibaba::CloudServicesAlibaba() { LibraryAcquire(m_options); }

CloudServicesAlibaba::~CloudServicesAlibaba() { LibraryRelease(m_options); }

int32_t CloudClientLibraryUsers() { return g_awsInitCount.load(); }

bool CloudServicesAws::SetEncryptionParams(const std::string& mode, const std::string& key, ekey_t& record,
                                           std::string& error) {
  // The record is reset first, so any rejected input leaves encryption off instead of keeping the
  // previous mode and key.
  record.mode = kEncryptionOff;
  record.key.clear();
  // Any case of "off", such as "OFF", ends here with the record already off.
  if (strcasecmp(mode.c_str(), kEncryptionOff) == 0) return true;
  if (!IsEncryptionMode(mode)) {
    error = "mode not recognized";
    return false;
  }
  std::string bytes;
  // Hex is tried before base64, so a key that is valid hex is always read as hex, even if it would
  // also decode as base64.
  if (!StringUtils::Hex2Bin(key, bytes) && !DecodeBase64(key, bytes)) {
    error = "key is neither hex nor base64 format";
    return false;
  }
  record.mode = mode;
  record.key = bytes;
  return true;
}

bool CloudServicesAws::GetEncryptionParams(const ekey_t& record, std::string& mode, std::string& key) {
  // An empty mode, off, or an unrecognized mode all report no encryption, and mode and key are
  // left untouched.
  if (record.mode.empty() || strcasecmp(record.mode.c_str(), kEncryptionOff) == 0 || !IsEncryptionMode(record.mode)) {
    return false;
  }
  mode = record.mode;
  key = record.key;
  return true;
}

bool CloudServicesAws::SetReadEncryptionParams(const std::string& mode, const std::string& key, std::string& error) {
  return SetEncryptionParams(mode, key, m_readKey, error);
}

bool CloudServicesAws::GetReadEncryptionParams(std::string& mode, std::string& key) {
  return GetEncryptionParams(m_readKey, mode, key);
}

bool CloudServicesAws::SetWriteEncryptionParams(const std::string& mode, const std::string& key, std::string& error) {
  return SetEncryptionParams(mode, key, m_writeKey, error);
}

bool CloudServicesAws::GetWriteEncryptionParams(std::string& mode, std::string& key) {
  return GetEncryptionParams(m_writeKey, mode, key);
}

// ---------------------------------------------------------------- client configuration

ClientConfiguration CloudServices::GetAwsClientConfiguration() {
  // Returned whenever requests should go direct.
  const ClientConfiguration none;
  SysLogger* log = SysLogger::Instance();
  std::set<std::string> addresses;
  // GetAllIpAddresses gives a space-separated list; empty pieces from repeated spaces are dropped.
  for (const std::string& address : StringUtils::Split(GetAllIpAddresses(), ' ')) {
    if (!address.empty()) addresses.insert(address);
  }
  const std::string domain = GetDomainName();
  // no_proxy is read before the proxy variables, so a match on one of this host's addresses or on
  // its domain disables the proxy even when https_proxy is set. Only the lowercase variable names
  // are consulted.
  if (const char* noProxy = std::getenv("no_proxy")) {
    log->LogInfo(std::string("no_proxy=") + noProxy);
    const storage_internal::NoProxyHit hit = storage_internal::MatchNoProxy(noProxy, addresses, domain);
    if (hit.kind == NoProxyMatch::kAddress) {
      log->LogInfo("proxy ignored because IP " + hit.entry + " was found in no_proxy");
      return none;
    }
    if (hit.kind == NoProxyMatch::kName) {
      log->LogInfo("proxy ignored because host/domain " + domain + " was found in no_proxy");
      return none;
    }
  }
  // https_proxy takes precedence. http_proxy is read only when https_proxy is unset; an empty
  // https_proxy still counts as set.
  const char* variable = "https_proxy";
  const char* text = std::getenv(variable);
  if (text == nullptr) {
    variable = "http_proxy";
    text = std::getenv(variable);
  }
  if (text == nullptr) return none;
  // The masked text keeps proxy credentials out of the log.
  log->LogInfo(std::string(variable) + "=" + storage_internal::MaskedProxyText(text));
  std::string warning;
  const ClientConfiguration config = storage_internal::ConfigurationFromProxyText(text, &warning);
  // A proxy text that yields any warning is not used: the warning goes to standard output and
  // requests go direct.
  if (!warning.empty()) {
    std::cout << warning << std::flush;
    return none;
  }
  log->LogInfo("proxy detected, will use " + config.MaskedProxy());
  return config;
}

// ---------------------------------------------------------------- settings

void CloudServices::SetRequestTimeoutMs(long ms) { g_requestTimeoutMs = ms > 0 ? ms : kRequestTimeoutMs; }

long CloudServices::RequestTimeoutMs() { return g_requestTimeoutMs.load(); }

// User and password are replaced together under one lock, so GetUrlData never pairs one call's
// user with another call's password.
void CloudServices::SetCredentials(const std::string& user, const std::string& password) {
  MutexLock lock(g_settingsMutex);
  g_user = user;
  g_pass = password;
}

// ---------------------------------------------------------------- URL data

bool CloudServices::GetUrlData(const std::string& url, std::string& out) {
  HttpRequest request;
  request.url = url;
  {
    MutexLock lock(g_settingsMutex);
    request.user = g_user;
    request.password = g_pass;
  }
  request.timeoutMs = RequestTimeoutMs();
  // Up to kMaxRedirects same-origin redirects are followed.
  request.sameOriginRedirects = kMaxRedirects;
  std::string body;
  const HttpReply reply = HttpClient::Get(request, &body);
  SysLogger* log = SysLogger::Instance();
  // A timeout is reported on its own, with the URL masked, before the status is looked at.
  if (reply.timedOut) {
    log->LogError("Timeout waiting on reply from server " + HttpClient::Masked(url), true);
    return false;
  }
  // A reply cut short counts as no answer.
  const long code = reply.Replied() && reply.error.empty() ? reply.code : 0;
  // Covers no reply, a reply cut short (code forced to 0) and any code below 100; the log shows 0
  // in the first two cases.
  if (code < kLowestHttpStatus) {
    log->LogError("Server communication error " + std::to_string(code), true);
    return false;
  }
  // Only 200 is success; another 2xx such as 204 falls through to the error message.
  if (code == kHttpOk) {
    out = body;
    return true;
  }
  std::string message = "Server HTTP error " + std::to_string(code);
  // For example, 403 indexes entry 3 and logs "Server HTTP error 403 (Forbidden)", while 500 logs
  // just "Server HTTP error 500".
  if (code >= kFirstNamedStatus && code <= kLastNamedStatus) {
    message += std::string(" (") + http4xx_string[code - kFirstNamedStatus] + ")";
  }
  log->LogError(message, true);
  return false;
}

// ---------------------------------------------------------------- commands and JSON

bool CloudServices::RunCommand(const std::vector<std::string>& argv, std::string& output) {
  std::string collected;
  const CommandResult result = RunCommandCapture(argv, &collected);
  // When the command could not start, output holds the errno text instead of command output.
  if (!result.started) {
    output = std::strerror(result.errno_value);
    return false;
  }
  output = collected;
  // The output is kept even on a non-zero exit, so callers can show what the command printed.
  return result.exit_status == 0;
}

bool CloudServices::RunCommand(const std::vector<std::string>& argv, Json::Value& value) {
  std::string output;
  // A command that failed to start or exited non-zero stops here, before any parsing.
  if (!RunCommand(argv, output)) return false;
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // On failure the parser's errors and the raw output are printed to standard output.
  if (!reader->parse(output.data(), output.data() + output.size(), &value, &errors)) {
    std::cout << "ERROR reading JSON reply from server: " << errors << "\nREPLY: " << output << "\n" << std::flush;
    return false;
  }
  return true;
}

bool CloudServices::GetJsonValue(const Json::Value& value, std::string& out, const std::string& name) {
  // A non-object, or a name that is absent, returns false with out unchanged.
  if (!value.isObject()) return false;
  for (const std::string& member : value.getMemberNames()) {
    if (member != name) continue;
    const Json::Value& found = value[member];
    // Scalars come back as their text: null as empty, a bool as "true" or "false". Arrays and
    // objects are written as one-line JSON; e.g. {"a":[1,2]} with name "a" gives "[1,2]".
    if (found.isString() || found.isNumeric() || found.isBool() || found.isNull()) {
      out = found.asString();
    } else {
      Json::StreamWriterBuilder writer;
      writer["indentation"] = "";
      out = Json::writeString(writer, found);
    }
    return true;
  }
  return false;
}

void CloudServices::Trim(std::string& text, size_t n) {
  // Cuts the text to its first n bytes; a shorter text, or n equal to its size, is left alone.
  if (n < text.size()) text.resize(n);
}

}  // namespace infra
