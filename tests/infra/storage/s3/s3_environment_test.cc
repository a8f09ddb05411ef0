// Region, endpoint and credentials from the environment and the profile files.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>

#include "infra/storage/s3/s3_client.h"
#include "support/test_support.h"

namespace infra {
namespace s3 {
namespace {

using runfold_test::TempDir;
using runfold_test::WriteFile;

constexpr const char* kVariables[] = {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                                      "AWS_PROFILE",       "AWS_REGION",            "AWS_ENDPOINT_URL_S3",
                                      "AWS_ENDPOINT_URL",  "HOME"};

// Each test starts from an environment holding only what it sets.
class S3Environment : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) {
      const char* value = std::getenv(name);
      m_saved[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
      unsetenv(name);
    }
    setenv("HOME", m_home.path().c_str(), 1);
    ASSERT_EQ(system(("mkdir -p " + m_home.file(".aws")).c_str()), 0);
  }
  void TearDown() override {
    for (const auto& [name, value] : m_saved) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  void Profiles(const std::string& credentials, const std::string& config) {
    WriteFile(m_home.file(".aws/credentials"), credentials);
    WriteFile(m_home.file(".aws/config"), config);
  }

  TempDir m_home;
  std::map<std::string, std::optional<std::string>> m_saved;
};

const char* kCredentialsFile =
    "# comment\n"
    "[default]\n"
    "aws_access_key_id = DEFAULTKEY\n"
    "aws_secret_access_key = defaultsecret\n"
    "\n"
    "[work]\n"
    "aws_access_key_id=WORKKEY\n"
    "aws_secret_access_key=worksecret\n"
    "aws_session_token=worktoken\n";
const char* kConfigFile =
    "[default]\n"
    "region = eu-central-1\n"
    "[profile work]\n"
    "region = ap-south-1\n"
    "[profile onlyconfig]\n"
    "aws_access_key_id = CONFIGKEY\n"
    "aws_secret_access_key = configsecret\n";

TEST_F(S3Environment, CredentialsFollowVariablesThenProfiles) {
  Profiles(kCredentialsFile, kConfigFile);
  struct Case {
    std::map<std::string, std::string> env;
    std::string key, secret, token;
  } cases[] = {
      {{}, "DEFAULTKEY", "defaultsecret", ""},
      {{{"AWS_PROFILE", "work"}}, "WORKKEY", "worksecret", "worktoken"},
      {{{"AWS_PROFILE", "onlyconfig"}}, "CONFIGKEY", "configsecret", ""},
      {{{"AWS_PROFILE", "absent"}}, "", "", ""},
      // Variables win over every profile; the token goes with them.
      {{{"AWS_PROFILE", "work"}, {"AWS_ACCESS_KEY_ID", "ENVKEY"}, {"AWS_SECRET_ACCESS_KEY", "envsecret"},
        {"AWS_SESSION_TOKEN", "envtoken"}},
       "ENVKEY", "envsecret", "envtoken"},
      // A key id without its secret is no credential: the profile applies.
      {{{"AWS_ACCESS_KEY_ID", "ENVKEY"}}, "DEFAULTKEY", "defaultsecret", ""},
  };
  for (const Case& c : cases) {
    for (const auto& [name, value] : c.env) setenv(name.c_str(), value.c_str(), 1);
    const Credentials got = ResolveCredentials();
    EXPECT_EQ(got.accessKeyId, c.key) << (c.env.empty() ? "" : c.env.begin()->second);
    EXPECT_EQ(got.secretKey, c.secret);
    EXPECT_EQ(got.sessionToken, c.token);
    for (const auto& [name, value] : c.env) unsetenv(name.c_str());
  }
}

TEST_F(S3Environment, NoProfileFilesMeansNoCredentials) {
  EXPECT_TRUE(ResolveCredentials().Empty());
  EXPECT_EQ(EnvironmentConfiguration().region, "us-east-1");
  EXPECT_EQ(EnvironmentConfiguration().endpointOverride, "");
}

TEST_F(S3Environment, RegionAndEndpoint) {
  Profiles(kCredentialsFile, kConfigFile);
  EXPECT_EQ(EnvironmentConfiguration().region, "eu-central-1");
  setenv("AWS_PROFILE", "work", 1);
  EXPECT_EQ(EnvironmentConfiguration().region, "ap-south-1");
  setenv("AWS_REGION", "us-west-2", 1);
  EXPECT_EQ(EnvironmentConfiguration().region, "us-west-2");

  setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:9000/", 1);
  EXPECT_EQ(EnvironmentConfiguration().endpointOverride, "http://127.0.0.1:9000");
  setenv("AWS_ENDPOINT_URL_S3", "http://127.0.0.1:9100", 1);
  EXPECT_EQ(EnvironmentConfiguration().endpointOverride, "http://127.0.0.1:9100");
}

}  // namespace
}  // namespace s3
}  // namespace infra
