// The Alibaba FPGA-instance services against a stand-in metadata service on
// 127.0.0.1 and a stand-in FPGA tool (a script that logs its arguments and
// prints prepared JSON replies).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/filesystem.hpp>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "infra/storage/cloud_services.h"
#include "support/cloud/metadata_server.h"
#include "support/web/web_servers.h"
#include "support/expect_infra_error.h"
#include "support/quiet_system_log.h"
#include "support/test_support.h"

namespace infra {
namespace {

using runfold_test::ExpectInfraError;
using runfold_test::MetadataServer;
using runfold_test::ReadFile;
using runfold_test::TempDir;
using runfold_test::WriteFile;

testing::Environment* const kQuiet = testing::AddGlobalTestEnvironment(new runfold_test::QuietSystemLog);

constexpr char kUnit[] = "src/host/infra/storage/infra_cloud_utils";
constexpr char kIdPath[] = "/latest/meta-data/instance-id";
constexpr char kRegionPath[] = "/latest/meta-data/region-id";
const char kTwoFpgas[] =
    R"({"Instances":{"instance":[{"ShellUUID":"sh-1","FpgaUUID":"fpga-1"},{"FpgaUUID":"fpga-2"}]}})";

class AlibabaFpgaTest : public testing::Test {
 protected:
  void SetUp() override {
    CloudServices::ResetAlibabaForTesting();
    m_saved = CloudServices::GetAlibabaSettings();
    AlibabaSettings settings;
    settings.toolPath = RUNFOLD_FPGA_TOOL_STUB;
    settings.metadataEndpoint = m_server.Endpoint();
    CloudServices::SetAlibabaSettings(settings);
    setenv("FPGA_STUB_DIR", m_tool.path().c_str(), 1);
    m_server.Reply(kIdPath, "i-123");
    m_server.Reply(kRegionPath, "cn-hangzhou");
  }
  void TearDown() override {
    CloudServices::SetAlibabaSettings(m_saved);
    CloudServices::ResetAlibabaForTesting();
  }
  void ToolReply(const std::string& command, const std::string& json, int status = 0) {
    WriteFile(m_tool.file(command + ".json"), json);
    WriteFile(m_tool.file(command + ".status"), std::to_string(status));
  }
  // Each tool run's arguments, one text per run.
  std::vector<std::string> Calls() {
    std::vector<std::string> calls;
    if (!boost::filesystem::exists(m_tool.file("calls.log"))) return calls;
    std::string current;
    for (const auto& line : Lines(ReadFile(m_tool.file("calls.log")))) {
      if (line == "--") {
        calls.push_back(current);
        current.clear();
      } else {
        current += (current.empty() ? "" : " ") + line;
      }
    }
    return calls;
  }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
      const size_t end = text.find('\n', pos);
      lines.push_back(text.substr(pos, end - pos));
      pos = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }
  bool Info(std::string& id, std::string& region, std::string& shell, std::string& fpga) {
    return CloudServices::GetAlibabaInstanceInfo(id, region, shell, fpga);
  }

  MetadataServer m_server;
  TempDir m_tool;
  AlibabaSettings m_saved;
};

TEST_F(AlibabaFpgaTest, MetadataIsFetchedOnceAndChecked) {
  std::string value;
  ASSERT_TRUE(CloudServices::GetAlibabaInstanceId(value));
  EXPECT_EQ(value, "i-123");
  ASSERT_TRUE(CloudServices::GetAlibabaInstanceId(value));
  ASSERT_TRUE(CloudServices::GetAlibabaRegion(value));
  EXPECT_EQ(value, "cn-hangzhou");
  // An empty answer is not kept: the next call asks again.
  m_server.Reply("/latest/meta-data/serial-number", "");
  ASSERT_TRUE(CloudServices::GetAlibabaInstanceSerial(value));
  EXPECT_EQ(value, "");
  ASSERT_TRUE(CloudServices::GetAlibabaInstanceSerial(value));
  EXPECT_EQ(m_server.Requests(),
            "/latest/meta-data/instance-id\t\n/latest/meta-data/region-id\t\n"
            "/latest/meta-data/serial-number\t\n/latest/meta-data/serial-number\t\n");

  // A failed fetch, and a value with shell metacharacters, are refused and
  // leave nothing cached.
  CloudServices::ResetAlibabaForTesting();
  const std::string refused = "ERROR: refused instance metadata value from http://" + m_server.Endpoint() + kIdPath;
  for (const auto& [body, status, line] : std::vector<std::tuple<std::string, int, std::string>>{
           {"gone", 404, "Server HTTP error 404 (Not found)"},
           {"i-1;touch /tmp/x", 200, refused},
           {"i-1 $(id)", 200, refused},
           {"i-1`id`", 200, refused}}) {
    m_server.Reply(kIdPath, body, status);
    testing::internal::CaptureStderr();
    value = "unchanged";
    EXPECT_FALSE(CloudServices::GetAlibabaInstanceId(value)) << body;
    EXPECT_EQ(value, "unchanged");
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr(line)) << body;
  }
  std::string id, region, shell, fpga;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(Info(id, region, shell, fpga));
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Calls().empty());
}

TEST_F(AlibabaFpgaTest, FailedMetadataReadsGiveTheUrlDataTexts) {
  // A service that accepts the connection and never answers.
  runfold_test::SilentListener silent;
  const std::string silentEndpoint = silent.Endpoint();
  const std::string deadEndpoint = "127.0.0.1:" + std::to_string(runfold_test::FreePort());
  struct Case {
    std::string endpoint;
    int status;
    std::string line;
  };
  const std::vector<Case> cases = {
      {m_server.Endpoint(), 404, "Server HTTP error 404 (Not found)"},
      {m_server.Endpoint(), 500, "Server HTTP error 500"},
      {deadEndpoint, 200, "Server communication error 0"},
      {silentEndpoint, 200, "Timeout waiting on reply from server http://" + silentEndpoint + std::string(kIdPath)},
  };
  CloudServices::SetRequestTimeoutMs(500);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint + " " + std::to_string(c.status));
    CloudServices::ResetAlibabaForTesting();
    AlibabaSettings settings = CloudServices::GetAlibabaSettings();
    settings.metadataEndpoint = c.endpoint;
    CloudServices::SetAlibabaSettings(settings);
    m_server.Reply(kIdPath, "gone", c.status);
    std::string value = "unchanged";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(CloudServices::GetAlibabaInstanceId(value));
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr(c.line));
    EXPECT_EQ(value, "unchanged");
  }
  CloudServices::SetRequestTimeoutMs(0);
}

TEST_F(AlibabaFpgaTest, InstanceFpgasAreListedOnceAndIndexed) {
  ToolReply("list_instances", kTwoFpgas);
  EXPECT_TRUE(CloudServices::AlibabaInit());
  EXPECT_TRUE(CloudServices::AlibabaInit());
  std::string id, region, shell, fpga;
  ASSERT_TRUE(Info(id, region, shell, fpga));
  EXPECT_EQ(id, "i-123");
  EXPECT_EQ(region, "cn-hangzhou");
  EXPECT_EQ(fpga, "fpga-1");
  EXPECT_EQ(shell, "sh-1");
  // One run of the tool, with its arguments as separate words.
  EXPECT_EQ(Calls(), std::vector<std::string>{"list_instances --instanceId=i-123"});
  EXPECT_EQ(CloudServices::GetAlibabaFpgaId(shell, 1), "fpga-2");
  EXPECT_EQ(shell, "00000000");  // the element names no shell
  ExpectInfraError([&] { (void)CloudServices::GetAlibabaFpgaId(shell, 2); }, kUnit, "Invalid FPGA index 2, max is 1");
}

TEST_F(AlibabaFpgaTest, ListingRepliesAreChecked) {
  const struct {
    std::string reply;
    int status;
    std::string message;
  } cases[] = {
      {"", 1, "Alibaba instance info retrieval failed"},
      {"not json", 0, "Alibaba instance info retrieval failed"},
      {R"({"Instances":{}})", 0, "No instance information found in reply from server"},
      {R"({"Instances":{"instance":[]}})", 0, "No instance information found in reply from server"},
      {R"({"Instances":{"instance":[{"ShellUUID":"s"}]}})", 0, "No FPGA UUID found in server reply"},
      {R"({"Instances":{"instance":[{"FpgaUUID":"f;reboot"}]}})", 0, "Refused FPGA UUID 'f;reboot' in server reply"},
      {R"j({"Instances":{"instance":[{"FpgaUUID":"f","ShellUUID":"$(id)"}]}})j", 0,
       "Refused shell UUID '$(id)' in server reply"},
  };
  for (const auto& c : cases) {
    CloudServices::ResetAlibabaForTesting();
    ToolReply("list_instances", c.reply, c.status);
    std::string id, region, shell, fpga;
    testing::internal::CaptureStdout();
    std::string what;
    try {
      (void)Info(id, region, shell, fpga);
    } catch (const InfraException& e) {
      what = e.what();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(what, testing::EndsWith(" -- " + c.message)) << c.reply;
    EXPECT_THAT(what, testing::HasSubstr(kUnit)) << c.reply;
    if (c.reply == "not json") {
      EXPECT_THAT(out, testing::HasSubstr("ERROR reading JSON reply from server: "));
    }
  }
}

TEST_F(AlibabaFpgaTest, StatusRepliesAreCheckedAndUpdateTheShell) {
  ToolReply("list_instances", kTwoFpgas);
  ASSERT_TRUE(CloudServices::AlibabaInit());
  const std::string good =
      R"({"InstanceId":"i-123","FpgaUUID":"fpga-2","shellUUID":"sh-new","FpgaImageUUID":"img-9","TaskStatus":"valid"})";
  ToolReply("fpga_status", good);
  std::string shell, image, status;
  ASSERT_TRUE(CloudServices::GetAlibabaFpgaStatus("fpga-2", shell, image, status));
  EXPECT_EQ(shell, "sh-new");
  EXPECT_EQ(image, "img-9");
  EXPECT_EQ(status, "valid");
  EXPECT_EQ(Calls().back(), "fpga_status --instanceId=i-123 --fpgauuid=fpga-2");
  std::string cachedShell;
  EXPECT_EQ(CloudServices::GetAlibabaFpgaId(cachedShell, 1), "fpga-2");
  EXPECT_EQ(cachedShell, "sh-new");

  const struct {
    std::string reply;
    std::string message;
  } cases[] = {
      {R"({"InstanceId":"i-9","FpgaUUID":"fpga-2"})", "Wrong instance i-9 in reply, was expecting i-123"},
      {R"({"InstanceId":"i-123","FpgaUUID":"fpga-1"})", "Wrong FPGA UUID fpga-1 in reply, was expecting fpga-2"},
      {R"({"InstanceId":"i-123","FpgaUUID":"fpga-2","FpgaImageUUID":"i","TaskStatus":"v"})",
       "No shell UUID found in server reply"},
      {R"({"InstanceId":"i-123","FpgaUUID":"fpga-2","shellUUID":"s","TaskStatus":"v"})",
       "No Image UUID found in server reply"},
      {R"({"InstanceId":"i-123","FpgaUUID":"fpga-2","shellUUID":"s","FpgaImageUUID":"i"})",
       "No FPGA status found in server reply"},
      {R"({"InstanceId":"i-123","FpgaUUID":"fpga-2","shellUUID":"s&&x","FpgaImageUUID":"i","TaskStatus":"v"})",
       "Refused shell UUID 's&&x' in server reply"},
  };
  for (const auto& c : cases) {
    ToolReply("fpga_status", c.reply);
    ExpectInfraError([&] { (void)CloudServices::GetAlibabaFpgaStatus("fpga-2", shell, image, status); }, kUnit,
                     c.message);
  }
  ToolReply("fpga_status", good, 3);
  ExpectInfraError([&] { (void)CloudServices::GetAlibabaFpgaStatus("fpga-2", shell, image, status); }, kUnit,
                   "Alibaba FPGA status retrieval failed");
  ExpectInfraError([&] { (void)CloudServices::GetAlibabaFpgaStatus("", shell, image, status); }, kUnit,
                   "No FPGA UUID provided");
}

TEST_F(AlibabaFpgaTest, ImageLoadsAreStartedAndChecked) {
  ToolReply("download_image", R"({"InstanceId":"i-123","FpgaUUID":"fpga-1","FpgaImageUUID":"img-2"})");
  EXPECT_TRUE(CloudServices::AlibabaPartialReconfig("fpga-1", "sh-1", "img-2"));
  EXPECT_EQ(Calls(), std::vector<std::string>{"download_image --instanceId=i-123 --fpgauuid=fpga-1 --fpgatype=xilinx "
                                              "--imageuuid=img-2 --imagetype=afu --shell=sh-1"});
  ExpectInfraError([&] { (void)CloudServices::AlibabaPartialReconfig("fpga-1", "sh-1", "img-3"); }, kUnit,
                   "Wrong Image UUID img-2 in reply, was expecting img-3");
  const struct {
    const char* fpga;
    const char* shell;
    const char* image;
    const char* message;
  } missing[] = {
      {"", "s", "i", "No FPGA UUID provided"},
      {"f", "", "i", "No shell UUID provided"},
      {"f", "s", "", "No image UUID provided"},
  };
  const size_t runs = Calls().size();
  for (const auto& m : missing) {
    ExpectInfraError([&] { (void)CloudServices::AlibabaPartialReconfig(m.fpga, m.shell, m.image); }, kUnit,
                     m.message);
  }
  EXPECT_EQ(Calls().size(), runs);  // nothing was run for them
}

}  // namespace
}  // namespace infra
