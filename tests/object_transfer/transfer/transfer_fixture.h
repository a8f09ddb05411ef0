// Shared set-up of the transfer manager tests: one s3rver for the whole test
// program, an S3 client pointed at it, an executor whose work can be held
// back (so a test can act on a handle before its task runs), and a recorder
// of the manager's callbacks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/storage/s3/s3_client.h"
#include "object_transfer/transfer_manager.h"
#include "support/s3/s3_server.h"

namespace transfer_test {

inline constexpr const char* kBucket = "transfers";
inline constexpr uint64_t kMiB = 1024 * 1024;

// A client configuration for the store at endpoint, with the test store's
// key pair and a pool of its own for the asynchronous calls.
infra::s3::ClientConfiguration ClientConfig(const std::string& endpoint);

// Bytes that differ from part to part, so a part at the wrong offset shows.
std::string Pattern(size_t size, unsigned seed = 7);

// An executor of a few threads whose tasks wait while it is held.
class GatedExecutor : public infra::s3::Executor {
 public:
  explicit GatedExecutor(size_t threads = 4) : m_inner(threads) {}
  [[nodiscard]] bool Submit(std::function<void()> task) override;
  void Hold();
  void Open();

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_held = false;
  infra::s3::PooledExecutor m_inner;
};

// Errors and status calls the manager reported.
struct Recorder {
  std::mutex mutex;
  std::vector<Aws::Transfer::TransferError> errors;
  std::atomic<int> statusCalls{0};
  std::atomic<int> uploadProgressCalls{0};
  std::vector<std::shared_ptr<Aws::Transfer::TransferHandle>> initiated;

  size_t ErrorCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return errors.size();
  }
  Aws::Transfer::TransferError LastError() {
    std::lock_guard<std::mutex> lock(mutex);
    return errors.empty() ? Aws::Transfer::TransferError() : errors.back();
  }
};

class TransferTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

  // A configuration on the test's client and executor whose callbacks feed
  // the recorder; the status callback wakes streaming waiters.
  Aws::Transfer::TransferManagerConfiguration Config(uint64_t partSize, uint64_t poolBytes);
  // The same on a client that reaches the store through a pass-through that
  // also answers AbortMultipartUpload, which s3rver lacks.
  Aws::Transfer::TransferManagerConfiguration AbortingConfig(uint64_t partSize, uint64_t poolBytes);
  std::shared_ptr<Aws::Transfer::TransferManager> Manager(uint64_t partSize, uint64_t poolBytes);

  static void Put(const std::string& key, const std::string& data);
  static std::optional<std::string> Get(const std::string& key);
  // A key of its own for each test, below the test's name.
  std::string Key(const std::string& name) const;
  // Whether a multipart upload id is still open on the server.
  bool UploadExists(const std::string& key, const std::string& uploadId);
  // The pass-through of AbortingConfig answers the next `count` completions
  // of multipart uploads with 403 instead of passing them on (0: none).
  static void RefuseNextCompletions(int count);

  static runfold_test::S3Server* s_server;
  static std::shared_ptr<infra::s3::Client> s_client;
  static runfold_test::ChildProcess* s_passThrough;
  static std::string s_passThroughEndpoint;
  static std::shared_ptr<infra::s3::Client> s_abortingClient;
  GatedExecutor m_executor;
  // Shared with the callbacks, which may still run on a client thread after
  // the test's last wait has returned.
  std::shared_ptr<Recorder> m_recorderPtr = std::make_shared<Recorder>();
  Recorder& m_recorder = *m_recorderPtr;
};

}  // namespace transfer_test
