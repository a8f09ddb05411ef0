// A real S3-compatible object store for tests: s3rver (npm, installed by
// scripts/install-test-servers.sh) started on 127.0.0.1 on a port it picks,
// with its data in a scratch folder and the given buckets made at start.
// Clients reach it through signature_gate.py, which checks request
// signatures against the one key pair (kAccessKey, kSecretKey): s3rver
// itself checks only that the access key id is known. Both are stopped and
// reaped when the object goes.
//
// Put and Get go through the command-line client (curl's own request
// signing), so test set-up and checks do not depend on the code under test.
//
// ScopedS3Environment points the process's S3 settings at a server for the
// life of the object (AWS_* variables and HOME, restored afterwards); tests
// that use it must not run threads that read the environment meanwhile.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "support/web/web_servers.h"

namespace runfold_test {

class S3Server {
 public:
  static constexpr const char* kAccessKey = "S3RVER";
  static constexpr const char* kSecretKey = "S3RVER";
  static constexpr const char* kRegion = "us-east-1";

  explicit S3Server(const std::vector<std::string>& buckets);
  // "http://127.0.0.1:<port>"
  std::string Endpoint() const;
  // Stores an object; fails the running test when the server refuses it.
  void Put(const std::string& bucket, const std::string& key, const std::string& data) const;
  // The object's bytes, or none when it cannot be read.
  std::optional<std::string> Get(const std::string& bucket, const std::string& key) const;
  void Stop() {
    m_gate.Stop();
    m_process.Stop();
  }

 private:
  TempDir m_dir;
  ChildProcess m_process;
  ChildProcess m_gate;
  int m_port = 0;
  int m_gatePort = 0;
};

class ScopedS3Environment {
 public:
  // Credentials default to the server's own pair; a fresh HOME without
  // profile files keeps the user's ~/.aws out of the test.
  explicit ScopedS3Environment(const S3Server& server, const std::string& accessKey = S3Server::kAccessKey,
                               const std::string& secretKey = S3Server::kSecretKey);
  ~ScopedS3Environment();
  ScopedS3Environment(const ScopedS3Environment&) = delete;
  ScopedS3Environment& operator=(const ScopedS3Environment&) = delete;
  const std::string& home() const { return m_home.path(); }

 private:
  void Set(const char* name, const std::string& value);
  TempDir m_home;
  std::map<std::string, std::optional<std::string>> m_saved;
};

}  // namespace runfold_test
