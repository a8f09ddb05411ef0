// Uploads against s3rver: streaming uploads written part by part, file and
// stream uploads in one request or in parts, injected part failures and
// retries that resend only the failed parts, cancel and abort, a source that
// shrinks after it was measured, and round trips back through the file
// download.

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/assertion_matcher.h"
#include "support/test_support.h"
#include "transfer_fixture.h"

namespace transfer_test {
namespace {

using Aws::Transfer::TransferHandle;
using Aws::Transfer::TransferManager;
using Aws::Transfer::TransferStatus;

// The smallest part size S3 accepts for every part but the last.
constexpr uint64_t kPart = 5 * kMiB;

// The pointer aliases s, which must outlive every use of it.
const unsigned char* Bytes(const std::string& s, size_t offset = 0) {
  return reinterpret_cast<const unsigned char*>(s.data()) + offset;
}

// Waits until the handle's status is `status` (a later change of a finished
// transfer, such as CANCELED to ABORTED, wakes no waiter).
bool WaitForStatus(const TransferHandle& handle, TransferStatus status) {
  // Polls every 10 ms and gives up after 30 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (handle.GetStatus() != status) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// WaitUntilFinished, bounded: false when the handle has not finished within
// 30 s, after which its waiter is released by force so the test can go on.
bool FinishesInTime(const std::shared_ptr<TransferHandle>& handle) {
  // The lambda copies the shared pointer, so the handle stays alive for the thread. A std::async
  // future blocks in its destructor, so the forced release below is what lets this function
  // return.
  auto waited = std::async(std::launch::async, [handle] { handle->WaitUntilFinished(); });
  if (waited.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return true;
  handle->Cancel();
  // IN_PROGRESS to CANCELED is allowed, and a finishing status wakes the waiter.
  handle->UpdateStatus(TransferStatus::CANCELED);
  return false;
}

class UploadTest : public TransferTest {
 protected:
  // Files go to the test's own temporary directory, m_dir.
  std::string WriteTempFile(const std::string& name, const std::string& data) {
    const std::string path = m_dir.file(name);
    runfold_test::WriteFile(path, data);
    return path;
  }
  runfold_test::TempDir m_dir;
};

TEST_F(UploadTest, StreamingUploadOfPartsWrittenBeforeTheUploadExistsEndedByAnEmptyWrite) {
  // A pool of four part-sized buffers: three data parts plus the end-mark part, which also takes
  // one.
  auto manager = Manager(kPart, 4 * kPart);
  const std::string data = Pattern(3 * kPart);
  const std::string key = Key("stream");
  // Held, so the upload task cannot start while parts 1 and 2 are queued and the status stays
  // NOT_STARTED.
  m_executor.Hold();
  auto handle = manager->UploadFile(kBucket, key, "application/octet-stream", {{"origin", "test"}});
  handle->StreamUlWrite(1, Bytes(data), kPart, false);
  handle->StreamUlWrite(2, Bytes(data, kPart), kPart, false);
  EXPECT_EQ(handle->GetStatus(), TransferStatus::NOT_STARTED);
  m_executor.Open();
  handle->StreamUlWrite(3, Bytes(data, 2 * kPart), kPart, false);
  handle->StreamUlWrite(4, nullptr, 0, true);
  handle->WaitUntilFinished();
  ASSERT_EQ(handle->GetStatus(), TransferStatus::COMPLETED) << handle->GetLastError().message;
  EXPECT_TRUE(handle->UlStreamingCompleted());
  EXPECT_EQ(handle->GetBytesTotalSize(), data.size());
  // Four parts: three of data and the empty end part.
  EXPECT_EQ(handle->GetCompletedParts().size(), 4u);
  EXPECT_EQ(Get(key), data);
  // After completion every buffer is back in the pool.
  EXPECT_EQ(manager->FreeBufferCount(), manager->BufferCount());
}

TEST_F(UploadTest, StreamingUploadWhoseLastDataWriteEndsTheStream) {
  // Two buffers are enough because the last data write carries the end mark, so no separate end
  // part is made.
  auto manager = Manager(kPart, 2 * kPart);
  const std::string data = Pattern(kPart + kPart / 3);
  const std::string key = Key("stream");
  auto handle = manager->UploadFile(kBucket, key, "", {});
  handle->StreamUlWrite(1, Bytes(data), kPart, false);
  handle->StreamUlWrite(2, Bytes(data, kPart), data.size() - kPart, true);
  handle->WaitUntilFinished();
  ASSERT_EQ(handle->GetStatus(), TransferStatus::COMPLETED) << handle->GetLastError().message;
  EXPECT_EQ(handle->GetBytesTotalSize(), data.size());
  EXPECT_EQ(Get(key), data);
}

TEST_F(UploadTest, StreamingRetryResendsOnlyTheFailedPartFromItsKeptBuffer) {
  // Three buffers for three parts; part 2 fails once, the first time it is sent.
  auto manager = Manager(kPart, 3 * kPart);
  const std::string data = Pattern(2 * kPart + 100);
  const std::string key = Key("stream");
  auto handle = manager->UploadFile(kBucket, key, "", {});
  handle->InjectFault(2, 1);
  handle->StreamUlWrite(1, Bytes(data), kPart, false);
  handle->StreamUlWrite(2, Bytes(data, kPart), kPart, false);
  handle->StreamUlWrite(3, Bytes(data, 2 * kPart), 100, true);
  handle->WaitUntilFinished();
  ASSERT_EQ(handle->GetStatus(), TransferStatus::FAILED);
  EXPECT_EQ(handle->GetLastError().exceptionName, "InjectedFault");
  EXPECT_EQ(handle->GetLastError().message, "Injected UL fault");
  EXPECT_FALSE(handle->UlStreamingCompleted());
  // A failed streaming part keeps its data for the retry, since the caller cannot write it again.
  EXPECT_EQ(manager->FreeBufferCount(), manager->BufferCount() - 1) << "the failed part keeps its buffer";
  // Two progress calls: parts 1 and 3 were stored.
  EXPECT_EQ(m_recorder.uploadProgressCalls.load(), 2);

  manager->RetryUploadStreaming(handle);
  handle->WaitUntilFinished();
  ASSERT_EQ(handle->GetStatus(), TransferStatus::COMPLETED) << handle->GetLastError().message;
  EXPECT_EQ(m_recorder.uploadProgressCalls.load(), 3) << "only the failed part was sent again";
  EXPECT_EQ(handle->GetBytesTransferred(), data.size());
  EXPECT_EQ(Get(key), data);
  EXPECT_EQ(manager->FreeBufferCount(), manager->BufferCount());
}

TEST_F(UploadTest, AFailedPartIsReportedBeforeTheLastPartFinishesTheUpload) {
  // Part 1 fails and its error report is still on its way when part 2, the
  // last one, comes back: the upload may finish only after the report, or a
  // caller that retries once WaitUntilFinished returns would take the late
  // report for a failure of the retry.
  auto config = Config(kPart, 3 * kPart);
  // Copied into the custom callback so it outlives the test body, like the fixture's own
  // callbacks.
  const std::shared_ptr<Recorder> recorder = m_recorderPtr;
  const auto reporting = std::make_shared<std::atomic<bool>>(false);
  config.errorCallback = [recorder, reporting](TransferManager*, const std::shared_ptr<TransferHandle>& handle,
                                               const Aws::Transfer::TransferError& error) {
    reporting->store(true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Part 1 has failed, so a completed part can only be part 2. The report waits for it and then
    // sleeps, so it arrives after the last part's response.
    while (handle->GetCompletedParts().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a slow report
    std::lock_guard<std::mutex> lock(recorder->mutex);
    recorder->errors.push_back(error);
  };
  auto manager = TransferManager::Create(config);
  const std::string data = Pattern(kPart + 100);
  const std::string key = Key("stream");
  auto handle = manager->UploadFile(kBucket, key, "", {});
  handle->InjectFault(1, 1);
  handle->StreamUlWrite(1, Bytes(data), kPart, false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!reporting->load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(reporting->load());
  // The last part is written only once the report is under way, so its response always races the
  // slow report.
  handle->StreamUlWrite(2, Bytes(data, kPart), 100, true);
  handle->WaitUntilFinished();
  ASSERT_EQ(handle->GetStatus(), TransferStatus::FAILED);
  // One error right after the wait proves the finish waited for the report.
  EXPECT_EQ(m_recorder.ErrorCount(), 1u) << "the upload finished before its failure was reported";

  manager->RetryUploadStreaming(handle);
  handle->WaitUntilFinished();
  ASSERT_EQ(handle->GetStatus(), TransferStatus::COMPLETED) << handle->GetLastError().message;
  EXPECT_EQ(Get(key), data);
  EXPECT_EQ(m_recorder.ErrorCount(), 1u);
}

TEST_F(UploadTest, CancelledStreamingUploadEndsAndIsAbortedOnTheServer) {
  // The pass-through answers AbortMultipartUpload, which s3rver does not.
  auto manager = TransferManager::Create(AbortingConfig(kPart, 3 * kPart));
  const std::string data = Pattern(2 * kPart);
  const std::string key = Key("stream");
  auto handle = manager->UploadFile(kBucket, key, "", {});
  handle->StreamUlWrite(1, Bytes(data), kPart, false);
  while (handle->GetCompletedParts().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Part 1 is already stored, so the multipart upload has an id before the cancel.
  handle->StreamUlWrite(2, Bytes(data, kPart), kPart, false);
  handle->Cancel();
  handle->WaitUntilFinished();  // must not hang: nothing marks the end of this stream
  ASSERT_EQ(handle->GetStatus(), TransferStatus::CANCELED);
  const std::string uploadId = handle->GetMultiPartId();
  ASSERT_FALSE(uploadId.empty());

  // Cancel is followed by cleanup; afterwards part 2's unsent buffer is back, the status is
  // ABORTED and the upload id no longer exists.
  manager->StreamingCancel();
  manager->StreamingCancelCleanup(handle);
  EXPECT_EQ(manager->FreeBufferCount(), manager->BufferCount()) << "the unsent part's buffer came back";
  EXPECT_EQ(handle->GetStatus(), TransferStatus::ABORTED);
  EXPECT_FALSE(UploadExists(key, uploadId));
  EXPECT_FALSE(Get(key).has_value());
}

TEST_F(UploadTest, StreamingUploadThatCannotStartGivesItsBuffersBackOnCleanup) {
  auto manager = Manager(kPart, 2 * kPart);
  const std::string data = Pattern(100);
  // Starting the upload fails on the missing bucket: one error is reported and no upload is left
  // open.
  auto handle = manager->UploadFile("no-such-bucket", Key("stream"), "", {});
  handle->StreamUlWrite(1, Bytes(data), data.size(), true);
  handle->WaitUntilFinished();
  ASSERT_EQ(handle->GetStatus(), TransferStatus::FAILED);
  EXPECT_EQ(m_recorder.ErrorCount(), 1u);
  manager->StreamingCancel();
  manager->StreamingCancelCleanup(handle);
  EXPECT_EQ(manager->FreeBufferCount(), manager->BufferCount());
}

TEST_F(UploadTest, FileUploadsRoundTripInOneRequestOrInParts) {
  struct Case {
    uint64_t size;
    size_t parts;  // 1: a single PutObject
  };
  // Sizes 0, 1 and exactly kPart each go in one PutObject; kPart+1 takes 2 parts; 2.5 kPart takes
  // 3 (5, 5 and 2.5 MiB); 6 kPart+3 takes 7.
  const Case cases[] = {{0, 1}, {1, 1}, {kPart, 1}, {kPart + 1, 2}, {kPart * 5 / 2, 3}, {6 * kPart + 3, 7}};
  auto manager = Manager(kPart, 3 * kPart);
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    const std::string data = Pattern(c.size, static_cast<unsigned>(c.size % 1000));
    const std::string key = Key(std::to_string(c.size));
    const std::string path = WriteTempFile("up" + std::to_string(c.size), data);
    auto handle = manager->UploadFile(path, kBucket, key, "text/plain", {{"run", "r1"}});
    handle->WaitUntilFinished();
    ASSERT_EQ(handle->GetStatus(), TransferStatus::COMPLETED) << handle->GetLastError().message;
    EXPECT_EQ(handle->IsMultipart(), c.parts > 1);
    const auto completed = handle->GetCompletedParts();
    ASSERT_EQ(completed.size(), c.parts);
    // Even a single PutObject counts as one completed part whose ETag is the handle's.
    EXPECT_EQ(handle->GetMetadata().at("ETag"), completed.rbegin()->second->GetETag());
    EXPECT_EQ(handle->GetBytesTransferred(), c.size);
    EXPECT_EQ(Get(key), data);

    // And back through the file download: one GET, or ranged parts.
    const std::string back = m_dir.file("down" + std::to_string(c.size));
    // The 26 stale bytes are longer than the 0- and 1-byte objects, so an exact match proves the
    // download replaced the file rather than writing over its start.
    runfold_test::WriteFile(back, "stale content that must go");
    auto down = manager->DownloadFile(kBucket, key, back);
    down->WaitUntilFinished();
    ASSERT_EQ(down->GetStatus(), TransferStatus::COMPLETED) << down->GetLastError().message;
    EXPECT_EQ(down->IsMultipart(), c.parts > 1);
    EXPECT_EQ(runfold_test::ReadFile(back), data);
  }
  EXPECT_EQ(manager->FreeBufferCount(), manager->BufferCount());
}

TEST_F(UploadTest, StreamUploadAndAMissingFile) {
  auto manager = Manager(kPart, 2 * kPart);
  const std::string data = Pattern(kPart + 7);
  // kPart+7 bytes from a stream, so the upload is multipart.
  auto stream = std::make_shared<std::stringstream>(data);
  const std::string key = Key("from-stream");
  auto handle = manager->UploadFile(stream, kBucket, key, "", {});
  handle->WaitUntilFinished();
  ASSERT_EQ(handle->GetStatus(), TransferStatus::COMPLETED) << handle->GetLastError().message;
  EXPECT_EQ(Get(key), data);

  m_executor.Hold();
  // Held, so the check shows the failure comes from UploadFile itself, with no task run and no
  // error callback.
  auto missing = manager->UploadFile(m_dir.file("absent"), kBucket, Key("absent"), "", {});
  EXPECT_EQ(missing->GetStatus(), TransferStatus::FAILED) << "failed at once, nothing submitted";
  EXPECT_EQ(missing->GetLastError().TypeNumber(), 133);
  EXPECT_EQ(missing->GetLastError().exceptionName, "NoSuchUpload");
  EXPECT_EQ(missing->GetLastError().message, "The requested file could not be opened.");
  EXPECT_EQ(m_recorder.ErrorCount(), 0u);
  m_executor.Open();
  // An upload that never became multipart has no upload id to abort.
  ExpectAssertion([&] { manager->AbortMultipartUpload(missing); }, "inProgressHandle->IsMultipart() -- ");
}

TEST_F(UploadTest, MultipartRetryRereadsOnlyTheFailedParts) {
  // 3 kPart+11 bytes make four parts; only two buffers exist, so part tasks wait for buffers.
  auto manager = Manager(kPart, 2 * kPart);
  const std::string data = Pattern(3 * kPart + 11);
  const std::string path = WriteTempFile("four-parts", data);
  const std::string key = Key("four-parts");
  // Held until both faults are set, so no part is sent before them.
  m_executor.Hold();
  auto handle = manager->UploadFile(path, kBucket, key, "", {});
  handle->InjectFault(2, 1);
  handle->InjectFault(3, 1);
  m_executor.Open();
  handle->WaitUntilFinished();
  ASSERT_EQ(handle->GetStatus(), TransferStatus::FAILED);
  EXPECT_EQ(handle->GetFailedParts().size(), 2u);
  // Parts 1 and 4 stored.
  EXPECT_EQ(m_recorder.uploadProgressCalls.load(), 2);
  // Unlike a streamed part, a file part can be read again, so a failed one returns its buffer.
  EXPECT_EQ(manager->FreeBufferCount(), manager->BufferCount()) << "failed file parts give their buffer back";
  const std::string uploadId = handle->GetMultiPartId();

  auto retried = manager->RetryUpload(path, handle);
  EXPECT_EQ(retried, handle);
  handle->WaitUntilFinished();
  ASSERT_EQ(handle->GetStatus(), TransferStatus::COMPLETED) << handle->GetLastError().message;
  EXPECT_EQ(m_recorder.uploadProgressCalls.load(), 4) << "parts 2 and 3 only";
  // The retry keeps the same upload id and adds parts 2 and 3 to it.
  EXPECT_EQ(handle->GetMultiPartId(), uploadId);
  EXPECT_EQ(Get(key), data);
  ExpectAssertion([&] { (void)manager->RetryUpload(path, handle); },
                  "retryHandle->GetStatus() != TransferStatus::COMPLETED -- ");
}

TEST_F(UploadTest, ARetryAfterARefusedCompletionEndsTheUpload) {
  // Every part is stored and only the completion is refused: the retry has
  // no part to send, and must still complete the upload (or fail it again)
  // and wake its waiters.
  struct Case {
    int refusals;
    TransferStatus afterRetry;
  };
  // One refusal: the retry's completion passes. Two: it is refused again and the upload stays
  // FAILED.
  const Case cases[] = {{1, TransferStatus::COMPLETED}, {2, TransferStatus::FAILED}};
  auto manager = TransferManager::Create(AbortingConfig(kPart, 2 * kPart));
  for (const Case& c : cases) {
    SCOPED_TRACE("completion refused " + std::to_string(c.refusals) + " times");
    // kPart+5 bytes, so two parts, both stored before the completion is refused.
    const std::string data = Pattern(kPart + 5, static_cast<unsigned>(c.refusals));
    const std::string name = "refused" + std::to_string(c.refusals);
    const std::string path = WriteTempFile(name, data);
    const std::string key = Key(name);
    RefuseNextCompletions(c.refusals);
    auto handle = manager->UploadFile(path, kBucket, key, "", {});
    // Bounded, because a completion that never wakes its waiters would hang the test.
    ASSERT_TRUE(FinishesInTime(handle));
    ASSERT_EQ(handle->GetStatus(), TransferStatus::FAILED);
    EXPECT_EQ(handle->GetCompletedParts().size(), 2u);
    EXPECT_TRUE(handle->GetFailedParts().empty());
    EXPECT_EQ(handle->GetLastError().message, "refused");
    const size_t errors = m_recorder.ErrorCount();

    EXPECT_EQ(manager->RetryUpload(path, handle), handle);
    ASSERT_TRUE(FinishesInTime(handle)) << "the retry never ended";
    ASSERT_EQ(handle->GetStatus(), c.afterRetry) << handle->GetLastError().message;
    if (c.afterRetry == TransferStatus::COMPLETED) {
      EXPECT_EQ(Get(key), data);
      EXPECT_EQ(m_recorder.ErrorCount(), errors);
    } else {
      EXPECT_FALSE(Get(key).has_value());
      EXPECT_EQ(m_recorder.ErrorCount(), errors + 1) << "the second refusal is reported";
    }
  }
  // Clears any refusals still pending so later tests see normal completions.
  RefuseNextCompletions(0);
  EXPECT_EQ(manager->FreeBufferCount(), manager->BufferCount());
}

// The upload task is held after sending its parts until the last part is
// stored, and the last part's response is held between storing the part and
// completing the upload until the task has returned: the task must not take
// the completion and end the upload as failed with every part stored.
TEST_F(UploadTest, TheLastPartsResponseCompletesTheUploadWhateverTheUploadTaskDoesMeanwhile) {
  // The single thread runs the marker task only after the upload task has returned.
  infra::s3::PooledExecutor tasks(1);  // one thread: a task queued behind the upload task runs after it
  auto config = Config(kPart, 2 * kPart);
  config.transferExecutor = &tasks;
  std::promise<void> allStored;
  std::atomic<bool> stored{false};
  config.uploadProgressCallback = [&](const TransferManager*, const std::shared_ptr<const TransferHandle>& handle) {
    // Acts once, on the first report of both parts stored. It releases the upload task, then holds
    // this response until the upload task has ended.
    if (handle->GetCompletedParts().size() != 2 || stored.exchange(true)) return;
    allStored.set_value();
    std::promise<void> taskEnded;
    ASSERT_TRUE(tasks.Submit([&taskEnded] { taskEnded.set_value(); }));
    EXPECT_EQ(taskEnded.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  };
  auto manager = TransferManager::Create(config);
  // Keeps the upload task from returning until both parts are stored.
  manager->SetPartsSentHookForTesting([&](const TransferHandle&) {
    EXPECT_EQ(allStored.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  });
  const std::string data = Pattern(kPart + 5);
  const std::string key = Key("two-parts");
  auto handle = manager->UploadFile(WriteTempFile("two-parts", data), kBucket, key, "", {});
  handle->WaitUntilFinished();
  EXPECT_TRUE(stored.load());
  ASSERT_EQ(handle->GetStatus(), TransferStatus::COMPLETED) << handle->GetLastError().message;
  EXPECT_EQ(Get(key), data);
  EXPECT_EQ(manager->FreeBufferCount(), manager->BufferCount());
}

TEST_F(UploadTest, AFileThatShrinksAfterSizingFailsItsPartsInsteadOfSendingStaleBytes) {
  auto manager = Manager(kPart, 3 * kPart);
  const std::string key = Key("shrinks");
  // 2 kPart+10 bytes are measured as three parts.
  const std::string path = WriteTempFile("shrinks", Pattern(2 * kPart + 10));
  m_executor.Hold();
  auto handle = manager->UploadFile(path, kBucket, key, "", {});
  // While held, the file shrinks to kPart+3 bytes: part 2 can read only 3 of its bytes and part 3
  // none, so both fail.
  runfold_test::WriteFile(path, Pattern(kPart + 3));
  m_executor.Open();
  handle->WaitUntilFinished();
  ASSERT_EQ(handle->GetStatus(), TransferStatus::FAILED);
  EXPECT_EQ(handle->GetLastError().exceptionName, "ShortRead");
  EXPECT_EQ(handle->GetFailedParts().size(), 2u);
  EXPECT_FALSE(Get(key).has_value());
  EXPECT_EQ(manager->FreeBufferCount(), manager->BufferCount());
}

TEST_F(UploadTest, AbortOfACancelledMultipartUploadLeavesNoUploadBehind) {
  // With one buffer, the cancel after the first stored part stops the rest.
  auto config = AbortingConfig(kPart, kPart);  // one buffer: one part in flight at a time
  config.uploadProgressCallback = [](const TransferManager*, const std::shared_ptr<const TransferHandle>& handle) {
    const_cast<TransferHandle&>(*handle).Cancel();
  };
  auto manager = TransferManager::Create(config);
  const std::string data = Pattern(3 * kPart);
  const std::string path = WriteTempFile("aborted", data);
  const std::string key = Key("aborted");
  auto handle = manager->UploadFile(path, kBucket, key, "", {});
  handle->WaitUntilFinished();
  ASSERT_EQ(handle->GetStatus(), TransferStatus::CANCELED);
  const std::string uploadId = handle->GetMultiPartId();
  ASSERT_FALSE(uploadId.empty());
  // The cancelled upload is still open on the server until it is aborted.
  EXPECT_TRUE(UploadExists(key, uploadId));

  manager->AbortMultipartUpload(handle);
  // Polled, because the move to ABORTED wakes no waiter.
  ASSERT_TRUE(WaitForStatus(*handle, TransferStatus::ABORTED));
  EXPECT_FALSE(UploadExists(key, uploadId));
  EXPECT_FALSE(Get(key).has_value());

  // A retry of an aborted upload is a new upload with a new handle.
  auto again = Manager(kPart, 2 * kPart)->RetryUpload(path, handle);
  EXPECT_NE(again, handle);
  again->WaitUntilFinished();
  ASSERT_EQ(again->GetStatus(), TransferStatus::COMPLETED) << again->GetLastError().message;
  // A new upload gets a new upload id from the server.
  EXPECT_NE(again->GetMultiPartId(), uploadId);
  EXPECT_EQ(Get(key), data);
}

}  // namespace
}  // namespace transfer_test
