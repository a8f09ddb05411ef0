// The whole-file CRC-32C through the read factory's stages: a local file,
// an S3 object (s3rver) and a file served over HTTP give the CRC of their
// bytes, continued from the given value; files that cannot be read leave it
// unchanged.
#include "infra/pipeline/file_crc32c.h"

#include <gtest/gtest.h>

#include <string>

#include "infra/crypto/crc32c.h"
#include "support/random_bytes.h"
#include "support/s3/s3_server.h"
#include "support/test_support.h"
#include "support/web/web_servers.h"

namespace infra {
namespace {

uint32_t Crc(uint32_t start, const std::string& data) { return crc32c_hw(start, data.data(), data.size()); }

TEST(FileCrc32c, LocalRemoteAndUnreadableFiles) {
  runfold_test::TempDir dir;
  // More than one buffer of every kind (1 MiB local and HTTP, 5 MiB S3).
  const std::string data = runfold_test::RandomBytes(6 * 1048576 + 5, 3);
  runfold_test::WriteFile(dir.file("f"), data);
  runfold_test::S3Server s3({"crc"});
  runfold_test::ScopedS3Environment env(s3);
  s3.Put("crc", "runs/f", data);
  runfold_test::NginxServer web(dir.path());
  uint32_t crc = 1234;

  const std::string paths[] = {dir.file("f"), "s3://crc/runs/f", web.HttpUrl("/f")};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    testing::internal::CaptureStdout();
    crc = 0;
    const bool ok = ComputeFileCrc32c(path, crc);
    uint32_t continued = Crc(0, "abc");
    const bool okContinued = ComputeFileCrc32c(path, continued);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok);
    EXPECT_EQ(crc, Crc(0, data));
    ASSERT_TRUE(okContinued);
    EXPECT_EQ(continued, Crc(0, "abc" + data));
  }

  crc = 1234;
  EXPECT_FALSE(ComputeFileCrc32c(dir.path(), crc)) << "a folder is not a file";
  EXPECT_EQ(crc, 1234u);
  const std::string unreadable[] = {dir.file("missing"), "s3://nobucket/f", "ftp://host/f"};
  for (const std::string& path : unreadable) {
    SCOPED_TRACE(path);
    crc = 1234;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ComputeFileCrc32c(path, crc));
    const std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(crc, 1234u);
    EXPECT_NE(out.find("INFRA error: "), std::string::npos) << "the reason is printed";
  }
}

}  // namespace
}  // namespace infra
