/*
 * Starts one S3 test server and one pass-through child process for the whole suite, each reached
 * by its own static client, then gives every test a gated executor and a callback recorder. Config
 * wires the manager's callbacks into the recorder through a shared pointer, so a callback that
 * fires late still finds it alive. The static helpers use the direct client to put and fetch
 * objects and to build per-test keys. Through the pass-through they probe open upload ids and, via
 * curl, make it refuse upcoming completions. Every helper needs SetUpTestSuite to have run first.
 */
#include "transfer_fixture.h"

namespace transfer_test {

using Aws::Transfer::TransferHandle;
using Aws::Transfer::TransferManager;
using Aws::Transfer::TransferManagerConfiguration;

// Shared by every test of the suite: created in SetUpTestSuite and released in TearDownTestSuite.
runfold_test::S3Server* TransferTest::s_server = nullptr;
std::shared_ptr<infra::s3::Client> TransferTest::s_client;
runfold_test::ChildProcess* TransferTest::s_passThrough = nullptr;
std::string TransferTest::s_passThroughEndpoint;
std::shared_ptr<infra::s3::Client> TransferTest::s_abortingClient;

infra::s3::ClientConfiguration ClientConfig(const std::string& endpoint) {
  infra::s3::ClientConfiguration config;
  config.region = runfold_test::S3Server::kRegion;
  config.endpointOverride = endpoint;
  config.credentials =
      infra::s3::Credentials{runfold_test::S3Server::kAccessKey, runfold_test::S3Server::kSecretKey, ""};
  // Each call builds a new 8-thread pool, so two clients never share threads.
  config.executor = std::make_shared<infra::s3::PooledExecutor>(8);
  return config;
}

// Same size and seed always give the same bytes, so a test can rebuild its expected data; each
// byte is the top 8 bits of the next state, and size 0 gives an empty string.
std::string Pattern(size_t size, unsigned seed) {
  std::string data(size, '\0');
  // The +1 keeps seed 0 from starting the state at 0.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    data[i] = static_cast<char>(x >> 24);
  }
  return data;
}

// The wrapped task goes to the inner pool at once; only its running is gated. It blocks on a pool
// thread while held, and a task already past the wait runs even if Hold comes later.
bool GatedExecutor::Submit(std::function<void()> task) {
  return m_inner.Submit([this, task = std::move(task)] {
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      // The predicate makes a spurious wakeup harmless and lets a task go straight through when
      // Open came before it reached the wait.
      m_cv.wait(lock, [&] { return !m_held; });
    }
    task();
  });
}

void GatedExecutor::Hold() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_held = true;
}

// The flag is cleared under the same mutex the waiters test it under, so a notify sent after
// unlocking cannot be missed.
void GatedExecutor::Open() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held = false;
  }
  m_cv.notify_all();
}

void TransferTest::SetUpTestSuite() {
  s_server = new runfold_test::S3Server({kBucket});
  s_client = std::make_shared<infra::s3::Client>(ClientConfig(s_server->Endpoint()));
  // The server comes first because both the pass-through and the clients need its endpoint; the
  // child's first output line is the port it listens on.
  s_passThrough = new runfold_test::ChildProcess(
      {runfold_test::PythonInterpreter(), RUNFOLD_ABORT_PASS_THROUGH, s_server->Endpoint()}, "/dev/null",
      true);
  const std::string port = s_passThrough->ReadLine();
  // A missing port only records a failure; every test on the aborting client then fails against a
  // broken endpoint.
  EXPECT_FALSE(port.empty()) << "the pass-through did not start";
  s_passThroughEndpoint = "http://127.0.0.1:" + port;
  s_abortingClient = std::make_shared<infra::s3::Client>(ClientConfig(s_passThroughEndpoint));
}

void TransferTest::TearDownTestSuite() {
  // Clients go before the processes they talk to, in reverse order of creation.
  s_abortingClient.reset();
  s_client.reset();
  delete s_passThrough;
  s_passThrough = nullptr;
  delete s_server;
  s_server = nullptr;
}

TransferManagerConfiguration TransferTest::Config(uint64_t partSize, uint64_t poolBytes) {
  // Using m_executor lets Hold and Open gate the manager's own tasks.
  TransferManagerConfiguration config(&m_executor);
  config.s3Client = s_client;
  config.partSize = partSize;
  config.bufferPoolBytes = poolBytes;
  // The lambdas copy this shared pointer, so a callback running after the test body still writes
  // into a live recorder.
  std::shared_ptr<Recorder> recorder = m_recorderPtr;
  config.transferStatusUpdatedCallback = [recorder](const TransferManager*,
                                                    const std::shared_ptr<const TransferHandle>& handle) {
    ++recorder->statusCalls;
    // Every status change wakes both kinds of streaming waiter; the upload call needs a non-const
    // handle, hence the const_cast.
    if (handle->IsDlStreaming()) handle->StreamDlNotify();
    if (handle->IsUlStreaming()) const_cast<TransferHandle&>(*handle).StreamUlNotify();
  };
  config.uploadProgressCallback = [recorder](const TransferManager*, const std::shared_ptr<const TransferHandle>&) {
    ++recorder->uploadProgressCalls;
  };
  config.errorCallback = [recorder](TransferManager*, const std::shared_ptr<TransferHandle>&,
                                    const Aws::Transfer::TransferError& error) {
    std::lock_guard<std::mutex> lock(recorder->mutex);
    recorder->errors.push_back(error);
  };
  config.transferInitiatedCallback = [recorder](const TransferManager*,
                                                const std::shared_ptr<const TransferHandle>& handle) {
    std::lock_guard<std::mutex> lock(recorder->mutex);
    recorder->initiated.push_back(std::const_pointer_cast<TransferHandle>(handle));
  };
  return config;
}

TransferManagerConfiguration TransferTest::AbortingConfig(uint64_t partSize, uint64_t poolBytes) {
  TransferManagerConfiguration config = Config(partSize, poolBytes);
  // Identical callbacks and executor; only the client goes through the pass-through.
  config.s3Client = s_abortingClient;
  return config;
}

std::shared_ptr<TransferManager> TransferTest::Manager(uint64_t partSize, uint64_t poolBytes) {
  return TransferManager::Create(Config(partSize, poolBytes));
}

void TransferTest::Put(const std::string& key, const std::string& data) {
  infra::s3::PutObjectRequest put;
  put.bucket = kBucket;
  put.key = key;
  put.data = data.data();
  put.size = data.size();
  const auto outcome = s_client->PutObject(put);
  // A fatal assertion inside a helper returns only from the helper, so the calling test runs on
  // after a failed put.
  ASSERT_TRUE(outcome.IsSuccess()) << outcome.GetError().message;
}

std::optional<std::string> TransferTest::Get(const std::string& key) {
  infra::s3::GetObjectRequest get;
  get.bucket = kBucket;
  get.key = key;
  const auto outcome = s_client->GetObject(get);
  // Any failure, a missing key included, becomes nullopt; tests check absence with has_value().
  if (!outcome.IsSuccess()) return std::nullopt;
  return outcome.GetResult().body;
}

std::string TransferTest::Key(const std::string& name) const {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // For test Foo and name "stream" this gives "Foo/stream".
  return std::string(info->name()) + "/" + name;
}

void TransferTest::RefuseNextCompletions(int count) {
  runfold_test::TempDir dir;
  // curl -f turns an HTTP error status into a nonzero exit, which the check below reports along
  // with curl's log.
  runfold_test::ChildProcess curl({"curl", "-s", "-f", "-X", "POST",
                                   s_passThroughEndpoint + "/__control/fail-completes?count=" +
                                       std::to_string(count) + "&status=403&message=refused"},
                                  dir.file("curl.log"));
  EXPECT_EQ(curl.Wait(), 0) << runfold_test::ReadFile(dir.file("curl.log"));
}

bool TransferTest::UploadExists(const std::string& key, const std::string& uploadId) {
  // A part sent to an upload that was aborted or completed is refused.
  const std::string byte = "x";
  infra::s3::UploadPartRequest part;
  part.bucket = kBucket;
  part.key = key;
  part.uploadId = uploadId;
  part.partNumber = 1;
  part.data = byte.data();
  part.size = byte.size();
  // On an upload that is still open, this stores a one-byte part 1 in place of any earlier part 1.
  return s_abortingClient->UploadPart(part).IsSuccess();
}

}  // namespace transfer_test
