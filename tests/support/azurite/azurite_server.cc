/*
 * Runs the blob storage emulator and a counting proxy as child processes for the storage tests.
 * AzuriteServer finds the installed emulator through the install script's check-only mode and
 * starts it on a fresh local port, retrying a few times. Use() then points the process-wide Azure
 * settings, environment variables and Shared Key credentials at it. CountingProxy starts a Python
 * proxy in front of a running emulator, learns its port from the first line the proxy prints, and
 * Read() fetches its counters over HTTP with curl, pulling integer fields out of the JSON by plain
 * string search.
 */
#include "support/azurite/azurite_server.h"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "infra/crypto/base64.h"
#include "infra/storage/cloud_services.h"

namespace runfold_test {

const char kDevAccountName[] = "devstoreaccount1";
// This base64 text is decoded in Use() to build the Shared Key credentials.
const char kDevAccountKey[] =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

namespace {

// The emulator's node start-up can take a while on a loaded machine.
constexpr int kStartTimeoutMs = 60000;
// Each attempt picks a new port, so a port taken between FreePort and start-up only costs one
// attempt.
constexpr int kStartAttempts = 3;

// With RUNFOLD_AZURITE_CHECK_ONLY=1 the install script is run only to print the binary's path; its
// stderr is discarded. The first output line is taken, trailing CR/LF is stripped, and an empty
// result means not installed or popen failed.
std::string InstalledBinary() {
  const std::string script = std::string(RUNFOLD_AZURITE_INSTALL) + " 2>/dev/null";
  std::string path;
  if (FILE* pipe = ::popen(("RUNFOLD_AZURITE_CHECK_ONLY=1 bash " + script).c_str(), "r")) {
    char line[4096];
    if (std::fgets(line, sizeof line, pipe) != nullptr) path = line;
    ::pclose(pipe);
  }
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  return path;
}

}  // namespace

AzuriteServer::AzuriteServer() {
  const std::string binary = InstalledBinary();
  // Without the binary, the test is marked failed and the server is left with no process and port
  // 0.
  if (binary.empty()) {
    ADD_FAILURE() << "the blob storage emulator is not installed; run: bash " << RUNFOLD_AZURITE_INSTALL;
    return;
  }
  // The loop stops as soon as one attempt leaves a running process.
  for (int attempt = 0; attempt < kStartAttempts && !m_process.Running(); ++attempt) {
    m_port = FreePort();
    m_process = ChildProcess({binary, "--blobHost", "127.0.0.1", "--blobPort", std::to_string(m_port), "--location",
                              m_dir.path(), "--silent", "--disableTelemetry", "--skipApiVersionCheck"},
                             m_dir.file("azurite.log"));
    // A port that never opens within the timeout, or a process that has already died, is stopped,
    // so Running() turns false and the next attempt starts.
    if (!WaitForPort(m_port, kStartTimeoutMs) || !m_process.Alive()) m_process.Stop();
  }
  // On a final failure, the emulator's log is attached to the test message.
  EXPECT_TRUE(m_process.Running()) << ReadFile(m_dir.file("azurite.log"));
}

AzuriteServer::~AzuriteServer() { m_process.Stop(); }

std::string AzuriteServer::Endpoint() const {
  return "http://127.0.0.1:" + std::to_string(m_port) + "/" + kDevAccountName;
}

// Changes process-wide state: the Azure settings, two environment variables that overwrite any
// earlier values, and the shared credentials record.
void AzuriteServer::Use() const {
  infra::AzureSettings settings = infra::CloudServices::GetAzureSettings();
  settings.blobEndpoint = Endpoint();
  infra::CloudServices::SetAzureSettings(settings);
  ::setenv("AZ_ACCOUNT_NAME", kDevAccountName, 1);
  ::setenv("AZ_ACCOUNT_KEY", kDevAccountKey, 1);
  std::string key;
  if (!infra::DecodeBase64(kDevAccountKey, key)) ADD_FAILURE() << "development key does not decode";
  infra::CloudServices::GetAzureStorageCredentials() = infra::azure::StorageCredentials::SharedKey(kDevAccountName, key);
}

// Builds the public https host form for the development account, not the local endpoint.
std::string AzuriteServer::Url(const std::string& containerAndBlob) {
  return std::string("https://") + kDevAccountName + ".blob.core.windows.net/" + containerAndBlob;
}

CountingProxy::CountingProxy(const AzuriteServer& target, int blockDelayMs, int failBlock, int holdUntil) {
  m_process =
      ChildProcess({runfold_test::PythonInterpreter(), RUNFOLD_COUNTING_PROXY, std::to_string(target.Port()),
                    "--block-delay-ms", std::to_string(blockDelayMs), "--fail-block",
                    std::to_string(failBlock), "--hold-until", std::to_string(holdUntil)},
                   m_dir.file("proxy.log"), true);
  // The proxy's first output line is its port; atoi gives 0 for anything non-numeric, which the
  // next check turns into a test failure that shows the proxy log.
  m_port = std::atoi(m_process.ReadLine().c_str());
  EXPECT_GT(m_port, 0) << ReadFile(m_dir.file("proxy.log"));
}

std::string CountingProxy::Endpoint() const {
  return "http://127.0.0.1:" + std::to_string(m_port) + "/" + kDevAccountName;
}

// If curl fails, the test is marked failed and all counters are left at 0.
CountingProxy::Stats CountingProxy::Read() const {
  const std::string out = m_dir.file("stats.json");
  const std::string cmd = "curl -s -o " + out + " http://127.0.0.1:" + std::to_string(m_port) + "/__stats";
  Stats stats;
  if (std::system(cmd.c_str()) != 0) {
    ADD_FAILURE() << "no statistics from the counting proxy";
    return stats;
  }
  const std::string json = ReadFile(out);
  // Skips the quote, the name, the closing quote and the colon (name length + 3) and reads the
  // integer that follows. A missing field gives −1, so it can be told apart from a real zero.
  auto field = [&json](const std::string& name) {
    const size_t at = json.find("\"" + name + "\":");
    return at == std::string::npos ? -1 : std::atoi(json.c_str() + at + name.size() + 3);
  };
  stats.blocks = field("blocks");
  stats.maxInFlight = field("maxInFlight");
  stats.blockLists = field("blockLists");
  stats.ranges = field("ranges");
  return stats;
}

}  // namespace runfold_test
