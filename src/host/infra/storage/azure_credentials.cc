// The Azure services object and the process's storage credentials.

#include <json/json.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "infra/crypto/base64.h"
#include "infra/storage/cloud_services.h"
#include "infra/storage/file_utils.h"
#include "infra/storage/http_client.h"
#include "infra/util/sys_logger.h"
#include "infra/util/vardex_exception.h"

namespace infra {

// Guards creation of the Azure, AWS and Alibaba service singletons: InstanceAzure here and
// Singleton in cloud_services.cc both lock it, so Authenticate runs while no other kind is being
// created.
Mutex g_cloudMutex;

namespace {

constexpr char kCloudUnit[] = "src/host/infra/storage/infra_cloud_utils";
constexpr int kBearerAssertLine = 430;
constexpr int kKeyAssertLine = 434;
constexpr char kNoCredentials[] = "Azure account credentials not initialized";
constexpr char kTokenPath[] = "/metadata/identity/oauth2/token";
constexpr char kTokenApiVersion[] = "api-version=2020-09-01";

// The process's credentials. Written whole by Authenticate (under
// g_cloudMutex), read by copy.
Mutex g_credentialsMutex;
// Copied under g_credentialsMutex by GetAzureStorageAccount. GetAzureStorageCredentials hands out
// this object itself, outside the lock.
azure::StorageCredentials g_azureStorageCredentials GUARDED_BY(g_credentialsMutex);

Mutex g_settingsMutex;
AzureSettings g_azureSettings GUARDED_BY(g_settingsMutex);

// An unset variable and one set to an empty string both come back empty, and the callers treat
// them alike.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

void StoreAzureCredentials(const azure::StorageCredentials& credentials) {
  MutexLock lock(g_credentialsMutex);
  g_azureStorageCredentials = credentials;
}

void LogError(const std::string& message) { SysLogger::Instance()->LogError(message, true); }

}  // namespace

CloudServices::~CloudServices() = default;

CloudServicesAzure::~CloudServicesAzure() = default;

// Returned by value, so a caller's copy stays whole even if SetAzureSettings replaces the record
// meanwhile.
AzureSettings CloudServices::GetAzureSettings() {
  MutexLock lock(g_settingsMutex);
  return g_azureSettings;
}

void CloudServices::SetAzureSettings(const AzureSettings& settings) {
  MutexLock lock(g_settingsMutex);
  g_azureSettings = settings;
}

std::shared_ptr<CloudServices> CloudServices::InitAzure() { return InstanceAzure(); }

std::shared_ptr<CloudServices> CloudServices::InstanceAzure() {
  // Created on the first call, under g_cloudMutex, and Authenticate runs inside that lock.
  // Concurrent first callers wait and all get the same object. A failed authentication is kept in
  // m_authenticated and is not retried by later calls.
  static std::shared_ptr<CloudServices> g_instanceAzure;
  MutexLock lock(g_cloudMutex);
  if (!g_instanceAzure) {
    auto services = std::make_shared<CloudServicesAzure>();
    services->m_authenticated = services->Authenticate();
    g_instanceAzure = services;
  }
  return g_instanceAzure;
}

// True when the plugin file named in the settings exists on the local file system.
bool CloudServices::IsAzureHost() { return FileUtils::FileExistsLocal(GetAzureSettings().pluginPath); }

azure::StorageCredentials& CloudServices::GetAzureStorageCredentials() NO_THREAD_SAFETY_ANALYSIS {
  // The record itself, for callers that set it up directly; the lock covers
  // copies made by GetAzureStorageAccount and Authenticate.
  return g_azureStorageCredentials;
}

azure::StorageAccount CloudServices::GetAzureStorageAccount() {
  azure::StorageCredentials copy;
  {
    MutexLock lock(g_credentialsMutex);
    copy = g_azureStorageCredentials;
  }
  // A record that is neither key nor token is refused here. That covers a process that never
  // authenticated and a key that failed to decode.
  if (!copy.IsBearerToken() && !copy.IsAccountKey()) throw std::runtime_error(kNoCredentials);
  const AzureSettings settings = GetAzureSettings();
  return azure::StorageAccount(copy, settings.endpointSuffix, settings.blobEndpoint);
}

bool CloudServicesAzure::Authenticate() const {
  const std::string accountName = Env("AZ_ACCOUNT_NAME");
  const std::string accountKey = Env("AZ_ACCOUNT_KEY");
  // Without an account name nothing is stored, and the process stays without storage credentials.
  if (accountName.empty()) return false;
  // An account key in the environment takes precedence over the managed-identity token and needs
  // no Azure host.
  if (!accountKey.empty()) {
    std::string keyBytes;
    // A key that is not valid base64 is stored as empty, so IsAccountKey is false and
    // GetAzureStorageAccount later throws kNoCredentials. The record is stored before the
    // assertion check.
    if (!DecodeBase64(accountKey, keyBytes)) keyBytes.clear();
    StoreAzureCredentials(azure::StorageCredentials::SharedKey(accountName, keyBytes));
    if (keyBytes.empty()) infra_assert_fail_(kCloudUnit, kKeyAssertLine, "g_azureStorageCredentials.is_account_key()");
    return true;
  }
  // The token path asks a host-local metadata service, so it is only tried where the plugin path
  // marks an Azure host.
  if (!IsAzureHost()) {
    LogError("ERROR: AZ_ACCOUNT_NAME env var is passed in a non-Azure host.");
    return false;
  }
  const AzureSettings settings = GetAzureSettings();
  HttpRequest request;
  // The resource is encoded with '/' escaped too: a resource "a/b" becomes "resource=a%2Fb". A
  // client id, when set, is appended the same way.
  request.url = "http://" + settings.metadataEndpoint + kTokenPath + "?" + kTokenApiVersion + "&resource=" +
                azure::PercentEncode(settings.storageResource, false);
  const std::string clientId = Env("AZR_IDENT_CLIENT_ID");
  if (!clientId.empty()) request.url += "&client_id=" + azure::PercentEncode(clientId, false);
  request.headers.push_back("Metadata: true");
  // The settings hold seconds; e.g. 5 becomes 5000 ms.
  request.timeoutMs = settings.tokenTimeoutS * 1000;
  // The metadata service is a link-local address of this host: asked through
  // a proxy, the token request would fail, or hand the proxy the token.
  request.config = std::make_shared<const ClientConfiguration>();
  std::string body;
  const HttpReply reply = HttpClient::Get(request, &body);
  // No reply at all, or a 200 whose transfer still reported an error, is logged with the
  // transport's text. Other statuses are logged next, with the reply body.
  if (!reply.Replied() || (!reply.error.empty() && reply.code == kHttpOk)) {
    LogError("ERROR: retrieving Azure token: " + reply.error);
    return false;
  }
  if (reply.code != kHttpOk) {
    LogError("ERROR: retrieving Azure token: " + std::to_string(reply.code) + (body.empty() ? "" : "\n" + body));
    return false;
  }
  Json::Value root;
  Json::Reader reader;
  if (!reader.parse(body, root, false)) {
    LogError("ERROR: parsing json: " + reader.getFormattedErrorMessages());
    return false;
  }
  // A reply without access_token gives an empty token. It is still stored and reported through the
  // assertion, leaving credentials that GetAzureStorageAccount refuses.
  const std::string token = root.get("access_token", "").asString();
  StoreAzureCredentials(azure::StorageCredentials::BearerToken(accountName, token));
  if (token.empty()) infra_assert_fail_(kCloudUnit, kBearerAssertLine, "g_azureStorageCredentials.is_bearer_token()");
  return true;
}

}  // namespace infra
