// infra::CloudServices: the cloud environment the process runs in.
//
// Azure: the process-wide storage credentials, set once per process by the
// Azure services object (InstanceAzure, under g_cloudMutex) from the
// environment: AZ_ACCOUNT_NAME with AZ_ACCOUNT_KEY gives Shared Key
// credentials; AZ_ACCOUNT_NAME alone, on an Azure host, a managed-identity
// bearer token from the instance-metadata endpoint (optionally for the
// identity AZR_IDENT_CLIENT_ID). Until then GetAzureStorageAccount throws
// std::runtime_error "Azure account credentials not initialized". The token
// request has a time-out (AzureSettings::tokenTimeoutS); keys and tokens are
// never printed or logged.
//
// Alibaba FPGA instances: the instance's identity (metadata endpoint) and
// its FPGAs (the vendor's FPGA tool, run with an argument vector, never a
// shell), cached for the life of the process, and the tool's status and
// image-load calls. Every id taken from a reply is checked against
// [A-Za-z0-9._:-]+ before it is used. Not thread-safe: one caller at a time.
//
// Where the services live (metadata endpoints, the tool's path, the storage
// domain, a private blob endpoint) are settings whose defaults are the
// platform's addresses; tests point them at 127.0.0.1.
//
// Kinds: CloudServicesAws (object-store access; keeps the server-side
// encryption parameters of object reads and writes) and
// CloudServicesAlibaba (cloud FPGA instances), each a lazily created
// singleton (Instance, InstanceAlibaba) shared by its callers and released
// at process exit. Both hold the cloud client library initialised: the
// first of them to be created initialises it, the last to go shuts it down.
// One mutex serialises the creation of every singleton; the returned
// pointers may be used from any thread. The encryption setters and getters
// take no lock: set them before transfers start.
//
// Static operations:
//  - GetAwsClientConfiguration: the client configuration, with the proxy of
//    the environment (https_proxy, else http_proxy; lower-case names only),
//    unless no_proxy lists one of this host's IP addresses or a tail of its
//    domain name. Every object-store and web client is made from it. It
//    never fails: a proxy text it cannot use gives a "WARNING: ..." line on
//    standard output and no proxy. What it found goes to the system log
//    (information, no echo), proxy credentials masked. Thread-safe; it reads
//    the environment again on every call.
//  - GetUrlData: one GET of a small text (instance metadata) with the user
//    and password of SetCredentials, at most RequestTimeoutMs long,
//    following redirects only within the same scheme, host and port. A
//    failure is logged as an error (system log and standard error) and
//    answered false. Calls may overlap.
//  - RunCommand: runs a program from an argument vector (no shell, so no
//    argument can change what runs) and collects its standard output; the
//    JSON form parses that output.
//  - GetJsonValue, Trim: small helpers of those replies.
//
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "infra/public/mutex.h"
#include "infra/storage/azure_blob_client.h"
#include "infra/storage/client_configuration.h"

namespace infra {

// Guards the creation of the cloud-service singletons.
extern Mutex g_cloudMutex;

// Options of the cloud client library's set-up.
struct ClientLibraryOptions {
  // The library sets up and cleans up the HTTP and TLS libraries itself.
  bool initHttpLibrary = true;
};

struct AzureSettings {
  // The instance-metadata service (host[:port]).
  std::string metadataEndpoint = "169.254.169.254";
  // The storage service a managed-identity token is asked for.
  std::string storageResource = "https://storage.azure.com/";
  // The blob storage domain: accounts answer at <account>.blob.<suffix>.
  std::string endpointSuffix = "core.windows.net";
  // A blob service endpoint used instead of the public one
  // ("http://127.0.0.1:10000/<account>"); empty for the public one.
  std::string blobEndpoint;
  // The runtime plug-in whose presence marks an Azure host.
  std::string pluginPath = "/opt/xilinx/xrt/lib/libazure_mpd_plugin.so";
  long tokenTimeoutS = 30;
};

struct AlibabaSettings {
  std::string toolPath = "/opt/talvek/alibaba/faascmd";
  // The instance-metadata service (host[:port]), read through GetUrlData
  // within its RequestTimeoutMs.
  std::string metadataEndpoint = "100.100.100.200";
};

class CloudServices {
 public:
  virtual ~CloudServices();

  // The base kinds support no encryption: the setters answer false with
  // "encryption not supported", the getters false.
  [[nodiscard]] virtual bool SetReadEncryptionParams(const std::string& mode, const std::string& key,
                                                     std::string& error);
  [[nodiscard]] virtual bool GetReadEncryptionParams(std::string& mode, std::string& key);
  [[nodiscard]] virtual bool SetWriteEncryptionParams(const std::string& mode, const std::string& key,
                                                      std::string& error);
  [[nodiscard]] virtual bool GetWriteEncryptionParams(std::string& mode, std::string& key);

  static std::shared_ptr<CloudServices> Instance();
  static std::shared_ptr<CloudServices> Init() { return Instance(); }
  static std::shared_ptr<CloudServices> InstanceAlibaba();
  static std::shared_ptr<CloudServices> InitAlibaba() { return InstanceAlibaba(); }

  [[nodiscard]] static ClientConfiguration GetAwsClientConfiguration();

  // The whole-request limit of GetUrlData and CurlEasy::Get.
  static constexpr long kRequestTimeoutMs = 60000;
  static void SetRequestTimeoutMs(long ms);  // 0 restores the default
  [[nodiscard]] static long RequestTimeoutMs();

  static void SetCredentials(const std::string& user, const std::string& password);
  // True with the body on status 200.
  [[nodiscard]] static bool GetUrlData(const std::string& url, std::string& out);

  // True when the program ran and exited with status 0; output holds what
  // it printed (standard error is not collected), or the system's reason
  // when it could not be started.
  [[nodiscard]] static bool RunCommand(const std::vector<std::string>& argv, std::string& output);
  // The same, with the output parsed as JSON. A reply that is not JSON is
  // printed on standard output with the parser's complaint.
  [[nodiscard]] static bool RunCommand(const std::vector<std::string>& argv, Json::Value& value);
  // The top-level member as text (strings as they are, other values as
  // JSON); false when value is not an object or has no such member.
  [[nodiscard]] static bool GetJsonValue(const Json::Value& value, std::string& out, const std::string& name);
  // Cuts text to at most n characters.
  static void Trim(std::string& text, size_t n);

  // ---- Azure ----
  static std::shared_ptr<CloudServices> InitAzure();
  static std::shared_ptr<CloudServices> InstanceAzure();
  [[nodiscard]] static bool IsAzureHost();
  static azure::StorageCredentials& GetAzureStorageCredentials();
  // A new account over the process's credentials; throws without them.
  [[nodiscard]] static azure::StorageAccount GetAzureStorageAccount();
  [[nodiscard]] static AzureSettings GetAzureSettings();
  static void SetAzureSettings(const AzureSettings& settings);

  // ---- Alibaba FPGA instances ----
  [[nodiscard]] static bool GetAlibabaInstanceId(std::string& id);
  [[nodiscard]] static bool GetAlibabaInstanceSerial(std::string& serial);
  [[nodiscard]] static bool GetAlibabaRegion(std::string& region);
  [[nodiscard]] static bool GetAlibabaInstanceInfo(std::string& id, std::string& region, std::string& shell,
                                                   std::string& fpga);
  [[nodiscard]] static bool AlibabaInit();
  [[nodiscard]] static std::string GetAlibabaFpgaId(std::string& shell, uint32_t index);
  [[nodiscard]] static bool GetAlibabaFpgaStatus(const std::string& fpga, std::string& shell, std::string& image,
                                                 std::string& status);
  [[nodiscard]] static bool AlibabaPartialReconfig(const std::string& fpga, const std::string& shell,
                                                   const std::string& image);
  [[nodiscard]] static AlibabaSettings GetAlibabaSettings();
  static void SetAlibabaSettings(const AlibabaSettings& settings);
  // Forgets the cached identity and FPGA lists (tests).
  static void ResetAlibabaForTesting();

 protected:
  CloudServices() = default;
};

class CloudServicesAzure : public CloudServices {
 public:
  CloudServicesAzure() = default;
  ~CloudServicesAzure() override;
  // Sets the process's credentials from the environment; whether it did.
  [[nodiscard]] bool Authenticate() const;
  [[nodiscard]] bool Authenticated() const { return m_authenticated; }

 private:
  friend class CloudServices;
  bool m_authenticated = false;
};

class CloudServicesAws : public CloudServices {
 public:
  struct ekey_t {
    std::string mode;  // "off" or a server-side encryption mode; empty: not configured
    std::string key;   // raw key bytes; empty when the store manages the key
  };

  CloudServicesAws();
  ~CloudServicesAws() override;
  CloudServicesAws(const CloudServicesAws&) = delete;
  CloudServicesAws& operator=(const CloudServicesAws&) = delete;

  [[nodiscard]] bool SetReadEncryptionParams(const std::string& mode, const std::string& key,
                                             std::string& error) override;
  [[nodiscard]] bool GetReadEncryptionParams(std::string& mode, std::string& key) override;
  [[nodiscard]] bool SetWriteEncryptionParams(const std::string& mode, const std::string& key,
                                              std::string& error) override;
  [[nodiscard]] bool GetWriteEncryptionParams(std::string& mode, std::string& key) override;

  // Mode "off" (any case) switches encryption off; "AES256" and "aws:kms"
  // take a key given in hexadecimal or, failing that, Base64 (empty: keys
  // managed by the store). Anything else, or a key in neither form, stores
  // "off" and answers false with the reason.
  [[nodiscard]] static bool SetEncryptionParams(const std::string& mode, const std::string& key, ekey_t& record,
                                                std::string& error);
  [[nodiscard]] static bool GetEncryptionParams(const ekey_t& record, std::string& mode, std::string& key);

 private:
  ClientLibraryOptions m_options;
  ekey_t m_writeKey;
  ekey_t m_readKey;
};

class CloudServicesAlibaba : public CloudServices {
 public:
  CloudServicesAlibaba();
  ~CloudServicesAlibaba() override;
  CloudServicesAlibaba(const CloudServicesAlibaba&) = delete;
  CloudServicesAlibaba& operator=(const CloudServicesAlibaba&) = delete;

 private:
  ClientLibraryOptions m_options;
};

// The number of live service objects that hold the client library
// initialised.
[[nodiscard]] int32_t CloudClientLibraryUsers();

}  // namespace infra
