/*
 * Starts s3rver under node on a port it picks and reads that port from its start-up lines. It then
 * starts a signature-checking gate that forwards to it. Endpoint names the gate, so every client
 * request, including the signed curl calls behind Put and Get, is checked there.
 * ScopedS3Environment records each variable's value the first time Set touches it, and its
 * destructor restores or unsets that variable.
 */
#include "support/s3/s3_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace runfold_test {

namespace {

constexpr const char* kListeningLine = "S3rver listening on 127.0.0.1:";
constexpr int kStartLines = 4;

std::string ToolsDir() {
  // A non-empty RUNFOLD_TEST_TOOLS wins. Otherwise the tools live under HOME's cache, and a
  // missing HOME gives a path from the root.
  if (const char* dir = std::getenv("RUNFOLD_TEST_TOOLS"); dir != nullptr && *dir != '\0') return dir;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.cache/runfold/test-tools";
}

// curl's own signing: service "s3", region of the server.
std::vector<std::string> CurlSigned(const std::string& url) {
  // With -f, curl exits non-zero on an HTTP error status, which Put reports and Get turns into no
  // value. The unsigned-payload header leaves the body out of the signature.
  return {"curl",
          "-s",
          "-f",
          "--aws-sigv4",
          std::string("aws:amz:") + S3Server::kRegion + ":s3",
          "--user",
          std::string(S3Server::kAccessKey) + ":" + S3Server::kSecretKey,
          "-H",
          "x-amz-content-sha256: UNSIGNED-PAYLOAD",
          url};
}

}  // namespace

S3Server::S3Server(const std::vector<std::string>& buckets) {
  const std::string script = ToolsDir() + "/node_modules/s3rver/bin/s3rver.js";
  // When the script is missing, a failure is recorded and both ports stay 0, so Endpoint then
  // names port 0.
  if (::access(script.c_str(), R_OK) != 0) {
    ADD_FAILURE() << "s3rver is not installed at " << script << ": run scripts/install-test-servers.sh";
    return;
  }
  // Its listing tokens use a cipher newer OpenSSL versions keep in the
  // legacy provider.
  std::vector<std::string> argv = {"node", "--openssl-legacy-provider", script, "-d", m_dir.file("data"), "-a", "127.0.0.1", "-p", "0",
                                   "-s", "--no-vhost-buckets"};
  // Each bucket becomes its own --configure-bucket pair and is created at start.
  for (const std::string& bucket : buckets) {
    argv.push_back("--configure-bucket");
    argv.push_back(bucket);
  }
  m_process = ChildProcess(argv, m_dir.file("server.log"), true);
  // The server starts its output with an empty line.
  const std::string prefix = kListeningLine;
  std::string line;
  for (int i = 0; i < kStartLines && m_port == 0; ++i) {
    line = m_process.ReadLine();
    if (line.compare(0, prefix.size(), prefix) == 0) m_port = std::atoi(line.c_str() + prefix.size());
  }
  EXPECT_GT(m_port, 0) << "s3rver did not start: " << line << ReadFile(m_dir.file("server.log"));
  // Without a server port the gate has nothing to forward to, so it is not started and m_gatePort
  // stays 0.
  if (m_port == 0) return;
  // The server does not check signatures: the gate in front of it does.
  m_gate = ChildProcess({runfold_test::PythonInterpreter(), RUNFOLD_SIGNATURE_GATE, "--upstream",
                         std::to_string(m_port), "--key", std::string(kAccessKey) + ":" + kSecretKey},
                        m_dir.file("gate.log"), true);
  m_gatePort = std::atoi(m_gate.ReadLine().c_str());
  EXPECT_GT(m_gatePort, 0) << "signature gate did not start: " << ReadFile(m_dir.file("gate.log"));
}

std::string S3Server::Endpoint() const { return "http://127.0.0.1:" + std::to_string(m_gatePort); }

void S3Server::Put(const std::string& bucket, const std::string& key, const std::string& data) const {
  // The counter is shared by every S3Server in the process and gives each upload its own source
  // file, so no upload overwrites another's data.
  static int counter = 0;
  const std::string file = m_dir.file("put." + std::to_string(++counter));
  WriteFile(file, data);
  std::vector<std::string> argv = CurlSigned(Endpoint() + "/" + bucket + "/" + key);
  // -T sends the file as a PUT body, and the response body is discarded.
  argv.insert(argv.end(), {"-T", file, "-o", "/dev/null"});
  ChildProcess child(argv, m_dir.file("curl.log"));
  EXPECT_EQ(child.Wait(), 0) << "storing " << bucket << "/" << key << ": " << ReadFile(m_dir.file("curl.log"));
}

std::optional<std::string> S3Server::Get(const std::string& bucket, const std::string& key) const {
  static int counter = 0;
  const std::string file = m_dir.file("get." + std::to_string(++counter));
  std::vector<std::string> argv = CurlSigned(Endpoint() + "/" + bucket + "/" + key);
  argv.insert(argv.end(), {"-o", file});
  ChildProcess child(argv, m_dir.file("curl.log"));
  // A refused signature, a missing object (through -f) or a curl that could not start (Wait gives
  // -1) all count as no object.
  if (child.Wait() != 0) return std::nullopt;
  return ReadFile(file);
}

ScopedS3Environment::ScopedS3Environment(const S3Server& server, const std::string& accessKey,
                                         const std::string& secretKey) {
  Set("AWS_ENDPOINT_URL_S3", server.Endpoint());
  // Empty values unset these variables, so only the S3-specific endpoint, the given keys and the
  // region remain set.
  Set("AWS_ENDPOINT_URL", "");
  Set("AWS_ACCESS_KEY_ID", accessKey);
  Set("AWS_SECRET_ACCESS_KEY", secretKey);
  Set("AWS_SESSION_TOKEN", "");
  Set("AWS_PROFILE", "");
  Set("AWS_REGION", S3Server::kRegion);
  Set("HOME", m_home.path());
}

ScopedS3Environment::~ScopedS3Environment() {
  // Variables that existed before get their old value back, and those that did not are removed
  // again.
  for (const auto& [name, value] : m_saved) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

void ScopedS3Environment::Set(const char* name, const std::string& value) {
  // Only the first Set of a name records its old value, so setting a name twice still restores the
  // value from before the object.
  if (m_saved.find(name) == m_saved.end()) {
    const char* old = std::getenv(name);
    m_saved[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value.empty()) {
    unsetenv(name);
  } else {
    setenv(name, value.c_str(), 1);
  }
}

}  // namespace runfold_test
