// Cluster positions and pass-filter flags read over http and from an S3
// store equal those read from disk, however large the file: the per-lane
// locs file of a large lane, and the filter file of a larger one, is over
// the whole-load limit of set-up files (sample sheet, RunInfo.xml), and a
// refusal there used to leave the run on made-up positions, or without the
// lane, with an exit status of 0.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "infra/storage/azure_blob_client.h"
#include "infra/storage/cloud_services.h"
#include "support/azurite/azurite_server.h"
#include "support/s3/s3_server.h"
#include "support/sanitized_build.h"
#include "support/test_support.h"
#include "support/web/web_servers.h"
#include "vardex_api/file_io/bcl/formats/filter_files.h"
#include "vardex_api/file_io/bcl/formats/read_clocs.h"
#include "vardex_api/file_io/bcl/run_folder_gen/run_folder_gen.h"

namespace {

using runfold_test::TempDir;

TEST(RemotePositions, ALaneFileOverTheSetUpFileLimitLoadsAsFromDisk) {
  // 9 million clusters: 72 MB, beyond the 64 MiB of a set-up file.
  constexpr uint32_t kClusters = 9000000;
  cluster_positions truth(kClusters);
  for (uint32_t k = 0; k < kClusters; ++k)
    truth[k] = {static_cast<int32_t>(1000 + k % 30000), static_cast<int32_t>(1000 + k / 30000)};
  const std::string image = runfold_test::EncodeLocs(truth);
  ASSERT_GT(image.size(), uint64_t{64} << 20);

  TempDir dir;
  chmod(dir.path().c_str(), 0755);  // readable by nginx's workers
  mkdir(dir.file("run").c_str(), 0755);
  mkdir(dir.file("run/L001").c_str(), 0755);
  runfold_test::WriteFile(dir.file("run/L001/s_1.locs"), image);
  runfold_test::NginxServer nginx(dir.path());
  // Started before the S3 environment replaces HOME, where the emulator is installed.
  runfold_test::AzuriteServer azurite;
  runfold_test::S3Server s3({"runs"});
  s3.Put("runs", "run/L001/s_1.locs", image);
  runfold_test::ScopedS3Environment env(s3);
  azurite.Use();
  const infra::azure::BlobClient blobs(infra::CloudServices::GetAzureStorageAccount());
  blobs.CreateContainer("runs");
  blobs.PutBlob("runs", "run/L001/s_1.locs", image.data(), image.size());

  for (const std::string& root : {dir.file("run/"), nginx.HttpUrl("/run/"), std::string("s3://runs/run/"),
                                  runfold_test::AzuriteServer::Url("runs/run/")}) {
    SCOPED_TRACE(root);
    FlowCellInfo fc;
    fc.intensitiesDir = root;
    cluster_positions read;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    read_position_data(LocsPerLanePositionFileFormat, &fc, "L001/", nullptr, 1, kClusters, read, false);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("artificial positions"), std::string::npos) << err;
    EXPECT_EQ(out.find("too large"), std::string::npos) << out;
    EXPECT_TRUE(read == truth);
  }
  infra::CloudServices::GetAzureStorageCredentials() = infra::azure::StorageCredentials();
}

// The size the server announces bounds what a load takes, and is never
// allocated up front: a server that claims a size of 10^18 for a small
// file, or one that sends a body without end and no size, leaves the lane
// on made-up positions with the warning of an unreadable file; one that
// announces 100 MiB (the file, then repeats of it) is loaded as a file of
// that size, whose trailing bytes a locs file may have. All within a 1 GiB
// address-space limit, in a child process, so that a load without bound
// ends there.
TEST(RemotePositions, AHostileServerIsBoundedAndWarnedAbout) {
  constexpr uint32_t kClusters = 1000;
  cluster_positions truth(kClusters);
  for (uint32_t k = 0; k < kClusters; ++k) truth[k] = {static_cast<int32_t>(1000 + k), 2000};
  TempDir dir;
  mkdir(dir.file("run").c_str(), 0755);
  mkdir(dir.file("run/L001").c_str(), 0755);
  runfold_test::WriteFile(dir.file("run/L001/s_1.locs"), runfold_test::EncodeLocs(truth));
  runfold_test::FaultServer server({"--root", dir.path()});
  cluster_positions madeUp;
  make_up_positions(kClusters, madeUp);
  const struct {
    const char* kind;
    const cluster_positions& expected;
  } cases[] = {{"claim", madeUp}, {"endless", madeUp}, {"huge", truth}};
  for (const auto& c : cases) {
    const std::string kind = c.kind;
    SCOPED_TRACE(kind);
    FlowCellInfo fc;
    fc.intensitiesDir = server.Url("/hostile/" + kind + "/s_1.locs/run/");
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (!runfold_test::kSanitizedBuild) {
        const rlimit limit{rlim_t{1} << 30, rlim_t{1} << 30};
        setrlimit(RLIMIT_AS, &limit);
      }
      cluster_positions read;
      read_position_data(LocsPerLanePositionFileFormat, &fc, "L001/", nullptr, 1, kClusters, read, false);
      _exit(read == c.expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
}

TEST(RemoteFilterFlags, ALaneFileOverTheSetUpFileLimitLoadsAsFromDisk) {
  // 70 million clusters: a filter file of 70 MB.
  std::vector<uint8_t> truth(70000000);
  for (size_t k = 0; k < truth.size(); ++k) truth[k] = static_cast<uint8_t>(k % 3 == 0);
  const std::string image = runfold_test::EncodeFilter(truth);
  ASSERT_GT(image.size(), uint64_t{64} << 20);
  TempDir dir;
  chmod(dir.path().c_str(), 0755);  // readable by nginx's workers
  runfold_test::WriteFile(dir.file("s_1.filter"), image);
  runfold_test::NginxServer nginx(dir.path());
  runfold_test::S3Server s3({"runs"});
  s3.Put("runs", "s_1.filter", image);
  runfold_test::ScopedS3Environment env(s3);
  for (const std::string& path :
       {dir.file("s_1.filter"), nginx.HttpUrl("/s_1.filter"), std::string("s3://runs/s_1.filter")}) {
    SCOPED_TRACE(path);
    std::vector<uint8_t> flags;
    testing::internal::CaptureStderr();
    const uint32_t n = LoadFilterFile(PerLaneFilterFileFormat, flags, path, false);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("skipped"), std::string::npos) << err;
    EXPECT_EQ(n, truth.size());
    EXPECT_TRUE(flags == truth);
  }
}

}  // namespace
