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
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "infra/public/mutex.h"
#include "infra/storage/azure_blob_client.h"

namespace infra {

// Guards the creation of the cloud-service singletons.
extern Mutex g_cloudMutex;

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
  // The instance-metadata service (host[:port]).
  std::string metadataEndpoint = "100.100.100.200";
  long requestTimeoutS = 30;
};

class CloudServices {
 public:
  virtual ~CloudServices();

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

}  // namespace infra
