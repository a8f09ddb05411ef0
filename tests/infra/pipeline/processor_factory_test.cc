// The stage factories: the rules of the job list, the host types each
// factory serves (with their refusal texts), the stages and buffer shapes
// they choose, and built stages run for real: a read factory's stage over
// more local files than a stage's queue holds, a write factory's S3 stage
// against s3rver and its Azure stage against the blob storage emulator.
#include "infra/pipeline/processor_factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infra/pipeline/azure_stages.h"
#include "infra/pipeline/data_buffer.h"
#include "infra/pipeline/s3_download.h"
#include "infra/pipeline/s3_upload.h"
#include "infra/pipeline/testing/collected.h"
#include "infra/storage/cloud_services.h"
#include "support/azurite/azurite_server.h"
#include "support/expect_infra_error.h"
#include "support/random_bytes.h"
#include "support/s3/s3_server.h"
#include "support/test_support.h"

namespace infra {
namespace {

using pipeline_testing::Collected;
using runfold_test::CaptureInfraError;
using runfold_test::ExpectInfraError;
using testing::HasSubstr;
using testing::StartsWith;

// Unit name passed with each expected factory error to ExpectInfraError.
constexpr char kUnit[] = "src/host/infra/pipeline/infra_pipeline_intf";
// 1024 * 1024 bytes.
constexpr uint32_t kMiB = 1048576;
const job_desc kPlain{0, 0, 0};
const job_desc kLast{JOB_FLAG_LAST, 0, 0};

TEST(ProcessorFactory, TheThreeWaysOfFillingTheListExcludeEachOther) {
  {
    ReadProcessorFactory f;
    f.SetInput("a", kPlain);
    // After SetInput, a later AddInput is refused and the single job stays as it was.
    ExpectInfraError([&] { f.AddInput("b", kPlain); }, kUnit, "Jobs being added, now trying to set");
    ExpectInfraError([&] { f.SetInput("b", kPlain); }, kUnit, "Jobs already set, now adding b");
    // SetInputs names only its first job in the message, followed by "...".
    ExpectInfraError([&] { f.SetInputs({"b", "c"}, kPlain); }, kUnit, "Jobs already set, now adding b...");
    ASSERT_EQ(f.m_jobs.size(), 1u);
    // m_addingJobs stays false after SetInput; only AddInput sets it, as the next block shows.
    EXPECT_FALSE(f.m_addingJobs);
  }
  {
    ReadProcessorFactory f;
    f.AddInput("a", kPlain).AddInput("b", kLast);
    EXPECT_TRUE(f.m_addingJobs);
    ExpectInfraError([&] { f.SetInput("c", kPlain); }, kUnit, "Jobs already set, now adding c");
    ASSERT_EQ(f.m_jobs.size(), 2u);
    EXPECT_EQ(f.m_jobs[0].desc.flags, 0u);
    EXPECT_EQ(f.m_jobs[1].desc.flags, JOB_FLAG_LAST);
  }
  {
    // Only the last job is flagged; the descriptor is otherwise copied.
    ReadProcessorFactory f;
    // Three names with one range descriptor give flags RANGE, RANGE and RANGE|LAST, with the same
    // range on each job.
    f.SetInputs({"a", "b", "c"}, job_desc{JOB_FLAG_RANGE, 5, 9});
    ASSERT_EQ(f.m_jobs.size(), 3u);
    const uint32_t expected[] = {JOB_FLAG_RANGE, JOB_FLAG_RANGE, JOB_FLAG_RANGE | JOB_FLAG_LAST};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(f.m_jobs[i].desc.flags, expected[i]);
      EXPECT_EQ(f.m_jobs[i].desc.rangeEnd, 9u);
    }
    ExpectInfraError([&] { f.AddInput("d", kPlain); }, kUnit, "Jobs being added, now trying to set");
  }
  {
    ReadProcessorFactory f;
    // A last flag passed in for more than one job is refused, naming the first job, and the list
    // stays empty; with a single name the same descriptor is accepted.
    ExpectInfraError([&] { f.SetInputs({"a", "b"}, kLast); }, kUnit, "JOB_FLAG_LAST set on non-last job a");
    EXPECT_TRUE(f.m_jobs.empty());
    f.SetInputs({"a"}, kLast);
    ASSERT_EQ(f.m_jobs.size(), 1u);
    EXPECT_EQ(f.m_jobs[0].desc.flags, JOB_FLAG_LAST);
  }
}

TEST(ProcessorFactory, ListsWithoutOneServedHostTypeAreRefused) {
  const std::string azure = runfold_test::AzuriteServer::Url("c/blob");
  const struct {
    std::vector<std::string> names;
    int hostType;
    bool read;   // the read factory serves it
    bool write;  // the write factory serves it
  } cases[] = {
      {{}, 0, false, false},
      {{"ftp://host/file"}, 0, false, false},
      {{"fifo:///tmp/pipe"}, 5, false, false},
      {{"http://host/a", "https://host/b"}, 0, false, false},
      {{"/data/a", "s3://bucket/b"}, 0, false, false},
      {{"/data/a", "rel/b"}, 1, true, true},
      {{"s3://bucket/a", "s3://other/b"}, 2, true, true},
      {{"http://host/a"}, 3, true, false},
      {{"https://host/a", "https://host/b"}, 4, true, false},
      {{azure}, 6, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.empty() ? "(empty)" : c.names.front());
    ReadProcessorFactory reader;
    WriteProcessorFactory writer;
    for (const auto& name : c.names) {
      // Both factories receive the same names, so any difference in result comes from which host
      // types each one serves.
      reader.AddInput(name, kPlain);
      writer.AddOutput(name);
    }
    EXPECT_EQ(reader.GetHostType(), c.hostType);
    EXPECT_EQ(writer.GetHostType(), c.hostType);
    if (!c.read) ExpectInfraError([&] { (void)reader.MakeShared(); }, kUnit, "Mixed or unrecognized file location");
    if (!c.write) {
      ExpectInfraError([&] { (void)writer.MakeShared(); }, kUnit, "Mixed or unrecognized file location");
    }
    // A refused build still leaves every job in the list.
    EXPECT_EQ(reader.m_jobs.size(), c.names.size());
  }
}

TEST(ProcessorFactory, ReadStagesAndTheirBufferShapes) {
  const std::string azure = runfold_test::AzuriteServer::Url("c/blob");
  const struct {
    std::string name;
    uint32_t threads, buffers, size;
    std::string stage;
    uint32_t outBuffers, outSize;
  } cases[] = {
      {"/data/f", 0, 0, 0, "aiodl", 2, 4194304},
      {"/data/f", 3, 0, kMiB, "aiodl", 6, kMiB},
      {"s3://b/k", 0, 0, 0, "s3dl", 2, 16 * kMiB},
      {"s3://b/k", 2, 7, 5242880, "s3dl", 7, 5242880},
      {"http://h/f", 0, 0, 0, "httpdl", 2, 16 * kMiB},
      {"https://h/f", 1, 3, 2 * kMiB, "httpdl", 3, 2 * kMiB},
      {azure, 0, 0, 0, "azdl", AzureDownloadProcessor::kMinBuffers, AzureDownloadProcessor::kDefaultBufferSize},
      {azure, 4, 9, 8 * kMiB, "azdl", 9, 8 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.size));
    ReadProcessorFactory f;
    f.m_numThreads = c.threads;
    f.m_numBuffers = c.buffers;
    f.m_bufferSize = c.size;
    f.SetInput(c.name, kLast);
    // MakeShared computes m_outNumBuffers and m_outBufferSize for the stage it picks, which the
    // test reads back next.
    const auto stage = f.MakeShared();
    EXPECT_THAT(stage->GetName(), StartsWith(c.stage + "#"));
    EXPECT_EQ(f.m_outNumBuffers, c.outBuffers);
    EXPECT_EQ(f.m_outBufferSize, c.outSize);
    // The job list is pushed into the new stage's queue as it is built.
    EXPECT_TRUE(stage->GetJobQueue()->InUse()) << "the job was fed";
  }
  ReadProcessorFactory f;
  // One byte below the S3 minimum that the message states.
  f.m_bufferSize = 5242879;
  f.SetInput("s3://b/k", kLast);
  ExpectInfraError([&] { (void)f.MakeShared(); }, kUnit, "Buffer size for S3 must be at least 5242880 got 5242879");
}

TEST(ProcessorFactory, WriteStagesTakeOneOutput) {
  {
    WriteProcessorFactory f;
    f.SetOutput("s3://b/k");
    f.m_numThreads = 2;
    const auto stage = f.MakeWriter();
    EXPECT_THAT(stage->GetName(), StartsWith("s3ul#"));
    // An S3 output with 2 threads and default sizes yields 4 buffers of 16 MiB.
    EXPECT_EQ(f.m_outNumBuffers, 4u);
    EXPECT_EQ(f.m_outBufferSize, 16 * kMiB);
  }
  {
    // A local output leaves the results as they were.
    WriteProcessorFactory f;
    f.SetOutput("/tmp/out.bin");
    f.m_outNumBuffers = 7;
    f.m_outBufferSize = 9;
    EXPECT_THAT(f.MakeWriter()->GetName(), StartsWith("aioul#"));
    EXPECT_EQ(f.m_outNumBuffers, 7u);
    EXPECT_EQ(f.m_outBufferSize, 9u);
  }
  const struct {
    std::vector<std::string> names;
    uint32_t size;
    std::string message;
  } refused[] = {
      {{"s3://b/k", "s3://b/l"}, 0, "Too many outputs specified for S3"},
      {{"/tmp/a", "/tmp/b"}, 0, "Too many outputs specified for AIO"},
      {{"s3://b/k"}, 5242879, "Buffer size for S3 must be at least 5242880 got 5242879"},
  };
  for (const auto& c : refused) {
    WriteProcessorFactory f;
    for (const auto& name : c.names) f.AddOutput(name);
    f.m_bufferSize = c.size;
    ExpectInfraError([&] { (void)f.MakeShared(); }, kUnit, c.message);
  }
}

TEST(ProcessorFactory, AReadStageServesMoreFilesThanItsQueueHolds) {
  runfold_test::TempDir dir;
  std::vector<std::string> names;
  std::string expected;
  // Twenty files of 1000 + 37 * i bytes each, more jobs than the stage's queue holds, so the jobs
  // must be fed while the stage runs.
  for (int i = 0; i < 20; ++i) {
    const std::string data = runfold_test::RandomBytes(1000 + 37 * i, i);
    names.push_back(dir.file("f" + std::to_string(i)));
    runfold_test::WriteFile(names.back(), data);
    expected += data;
  }
  ReadProcessorFactory f;
  f.m_bufferSize = 4096;
  f.SetInputs(names, kPlain);
  const auto stage = f.MakeShared();
  // The manager is sized from the output shape MakeShared computed for this stage.
  stage->UseProduceBufferManager(GenericBufferManager::Create("bufmgr", f.m_outNumBuffers, f.m_outBufferSize));
  Collected got;
  stage->RegisterProduceCallback(got.Callback());
  stage->Run();
  stage->WaitUntilFinished();
  EXPECT_TRUE(got.bytes == expected);
  // The jobs were given with no flags, yet SetInputs flagged the final one, so the final produced
  // buffer carries LAST.
  EXPECT_EQ(got.flags.back(), JOB_FLAG_LAST);
}

// Writes data through a stage the write factory built, on its own thread.
std::string WriteThrough(WriteProcessorFactory& f, const std::string& data) {
  // Runs a stage built by f on its own thread, writes data in one WriteBuffer call that ends the
  // stream, waits for the stage, and returns any captured error text, "" when there is none.
  const auto stage = f.MakeWriter();
  stage->UseProduceBufferManager(GenericBufferManager::Create("bufmgr", f.m_outNumBuffers, f.m_outBufferSize));
  stage->UseOwnThread(true);
  std::string out;
  const std::string error = CaptureInfraError(
      [&] {
        stage->Run();
        EXPECT_TRUE(stage->WriteBuffer(data.data(), data.size(), true));
        stage->WaitUntilFinished();
      },
      &out);
  // The stage must also have ended normally, not just without error text.
  EXPECT_EQ(stage->GetState(), DataProcessor::kFinished);
  return error;
}

TEST(ProcessorFactory, AnS3WriteStageUploadsAndAReadStageReadsBack) {
  runfold_test::S3Server server({"fac"});
  runfold_test::ScopedS3Environment env(server);
  const std::string data = runfold_test::RandomBytes(6 * kMiB + 3, 5);
  WriteProcessorFactory w;
  w.m_bufferSize = S3_BUF_SIZE_MIN;
  w.m_numThreads = 2;
  w.SetOutput("s3://fac/dir/obj");
  // An empty string means the upload raised no error.
  ASSERT_EQ(WriteThrough(w, data), "");
  EXPECT_TRUE(server.Get("fac", "dir/obj") == data);

  ReadProcessorFactory r;
  r.m_bufferSize = S3_BUF_SIZE_MIN;
  r.SetInput("s3://fac/dir/obj", kLast);
  const auto stage = r.MakeShared();
  stage->UseProduceBufferManager(GenericBufferManager::Create("bufmgr", r.m_outNumBuffers, r.m_outBufferSize));
  Collected got;
  stage->RegisterProduceCallback(got.Callback());
  // Captures the stage's standard output so it stays out of the test log.
  testing::internal::CaptureStdout();
  stage->Run();
  stage->WaitUntilFinished();
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(got.bytes == data);
}

TEST(ProcessorFactory, AnAzureWriteStageUploadsToTheFirstOutput) {
  runfold_test::AzuriteServer azurite;
  azurite.Use();
  azure::BlobClient client(CloudServices::GetAzureStorageAccount());
  client.CreateContainer("fac");
  const std::string first = runfold_test::AzuriteServer::Url("fac/first");
  const std::string second = runfold_test::AzuriteServer::Url("fac/second");
  const std::string data = runfold_test::RandomBytes(kMiB + 17, 6);

  WriteProcessorFactory w;
  w.m_bufferSize = 5 * kMiB;
  // Two outputs are given, yet the upload goes only to the first and the second is never created.
  w.AddOutput(first).AddOutput(second);
  ASSERT_EQ(WriteThrough(w, data), "");
  std::string stored;
  client.GetBlob("fac", "first", stored);
  EXPECT_TRUE(stored == data);
  EXPECT_FALSE(client.BlobExists("fac", "second"));

  // An existing blob is replaced only with force.
  WriteProcessorFactory again;
  again.m_bufferSize = 5 * kMiB;
  again.SetOutput(first);
  std::string out;
  // Building a stage over a blob that exists, without force, is refused with this text.
  const std::string error = CaptureInfraError([&] { (void)again.MakeShared(); }, &out);
  EXPECT_THAT(error, testing::EndsWith(" -- Could not SetOutput.: " + first + " exists Pass --force to overwrite."));
  again.m_force = true;
  testing::internal::CaptureStdout();
  EXPECT_NE(again.MakeShared(), nullptr);
  testing::internal::GetCapturedStdout();
  // Resets the shared Azure credentials to a default value so later tests do not reuse this
  // server's.
  CloudServices::GetAzureStorageCredentials() = azure::StorageCredentials();
}

}  // namespace
}  // namespace infra
