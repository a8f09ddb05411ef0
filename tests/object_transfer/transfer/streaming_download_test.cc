// Streaming downloads against s3rver: part layouts of whole objects and
// ranges, refused ranges, missing objects, injected part failures and their
// retry, a consumer that holds buffers, cancels, and the pool's buffers all
// back at the end.

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/assertion_matcher.h"
#include "transfer_fixture.h"

namespace transfer_test {
namespace {

using Aws::Transfer::PartBuffer;
using Aws::Transfer::TransferHandle;
using Aws::Transfer::TransferManager;
using Aws::Transfer::TransferStatus;

// What the part callback received.
struct Received {
  // Guards every field below: the part callback writes them on client threads while the test
  // thread reads them.
  std::mutex mutex;
  std::map<int, std::string> parts;  // part number -> bytes
  // Counts finished callbacks. It is incremented only after the buffer is given back, so reaching
  // a count also means those buffers are free.
  int handOvers = 0;
  // Counts hand-overs flagged as last; `lastFlagPart` keeps the part number of the most recent
  // one.
  int lastFlags = 0;
  int lastFlagPart = 0;
  std::vector<PartBuffer*> held;  // buffers not given back yet

  // A COMPLETED status does not mean every hand-over has run: the last
  // parts' callbacks may still be on their way on client threads.
  void WaitForHandOvers(int count) {
    // On timeout it returns without failing, so the assertions that follow report the shortfall.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (handOvers >= count || std::chrono::steady_clock::now() > deadline) return;
      }
      // Sleeps outside the lock so the callback can take it meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // Concatenates in part-number order, because `std::map` orders its keys, whatever order the
  // parts arrived in.
  std::string Joined() {
    std::lock_guard<std::mutex> lock(mutex);
    std::string all;
    for (const auto& p : parts) all += p.second;
    return all;
  }
};

class StreamingDownloadTest : public TransferTest {
 protected:
  // The part callback: records the part and gives the buffer back, unless
  // the test keeps up to `keep` buffers.
  Aws::Transfer::DownloadBufferCallback Collect(const std::shared_ptr<TransferManager>& manager, Received& received,
                                                size_t keep = 0, std::function<void(int)> onPart = nullptr) {
    // Captures a raw pointer. A `shared_ptr` copy inside the callback would add to the manager's
    // `use_count`, which later tests wait to drop to one before destroying the manager.
    TransferManager* m = manager.get();
    return [m, &received, keep, onPart](TransferHandle&, int part, PartBuffer* buffer, size_t size, bool last) {
      bool give = true;
      {
        std::lock_guard<std::mutex> lock(received.mutex);
        // Copies `size` bytes, not the buffer's capacity, before the buffer can be returned and
        // reused.
        received.parts[part] = std::string(reinterpret_cast<const char*>(buffer->GetUnderlyingData()), size);
        if (last) {
          ++received.lastFlags;
          received.lastFlagPart = part;
        }
        // The first `keep` buffers of the whole download are held; every hand-over after that
        // returns its buffer at once.
        if (received.held.size() < keep) {
          received.held.push_back(buffer);
          give = false;
        }
      }
      // Runs outside the lock and before the buffer goes back, so `onPart` can call into the
      // handle, for example `Cancel`.
      if (onPart) onPart(part);
      if (give) m->ReturnBuffer(buffer);
      std::lock_guard<std::mutex> lock(received.mutex);
      ++received.handOvers;  // counted once the buffer is back
    };
  }

  static void ExpectAllBuffersBack(const std::shared_ptr<TransferManager>& manager) {
    // Every buffer the manager created must be free again, so no part leaked one.
    EXPECT_EQ(manager->FreeBufferCount(), manager->BufferCount());
  }
};

TEST_F(StreamingDownloadTest, LaysOutPartsOfWholeObjectsAndRanges) {
  struct Case {
    size_t objectSize;
    uint64_t begin, end;
    std::vector<size_t> partSizes;
    bool multipart;
  };
  const Case cases[] = {
      {13, 0, 0, {4, 4, 4, 1}, true},  // bytes=0-3, 4-7, 8-11, 12-12
      {4, 0, 0, {4}, false},           // one ranged part, bytes=0-3
      {15, 10, 20, {4, 1}, true},      // the end is clipped: bytes=10-13, 14-14
      {15, 10, 14, {4}, false},        // bytes=10-13
      {13, 2, 11, {4, 4, 1}, true},    // bytes=2-5, 6-9, 10-10
      {9, 0, 9, {4, 4, 1}, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(n));
    const std::string key = Key("object" + std::to_string(n++));
    // `n` was already incremented on the line above, so each case gets a different pattern seed.
    const std::string data = Pattern(c.objectSize, static_cast<unsigned>(n));
    Put(key, data);
    // A 12-byte pool of 4-byte parts gives three buffers.
    auto manager = Manager(4, 4 * 3);
    Received received;
    auto handle = manager->DownloadFile(kBucket, key, c.begin, c.end, Collect(manager, received));
    handle->WaitUntilFinished();
    ASSERT_EQ(handle->GetStatus(), TransferStatus::COMPLETED);
    // For {15,10,20}: min(20,15) = 15, so 15 - 10 = 5 bytes in total, laid out as 4 + 1.
    const uint64_t end = (c.begin == 0 && c.end == 0) ? c.objectSize : std::min<uint64_t>(c.end, c.objectSize);
    EXPECT_EQ(handle->GetBytesTotalSize(), end - c.begin);
    EXPECT_EQ(handle->GetBytesTransferred(), end - c.begin);
    EXPECT_EQ(handle->IsMultipart(), c.multipart);
    // A COMPLETED status can come before the last callbacks, so wait for them before checking the
    // parts under the lock.
    received.WaitForHandOvers(static_cast<int>(c.partSizes.size()));
    std::lock_guard<std::mutex> lock(received.mutex);
    ASSERT_EQ(received.parts.size(), c.partSizes.size());
    // Each expected part is the next slice of `data`, starting at `begin`.
    size_t offset = c.begin;
    for (size_t i = 0; i < c.partSizes.size(); ++i) {
      EXPECT_EQ(received.parts[static_cast<int>(i + 1)], data.substr(offset, c.partSizes[i])) << "part " << i + 1;
      offset += c.partSizes[i];
    }
    EXPECT_GE(received.lastFlags, 1);
    ExpectAllBuffersBack(manager);
  }
}

TEST_F(StreamingDownloadTest, EmptyObjectIsOneEmptyLastHandOver) {
  const std::string key = Key("empty");
  // A zero-byte object still produces one hand-over: size 0, flagged last.
  Put(key, "");
  auto manager = Manager(4, 8);
  Received received;
  auto handle = manager->DownloadFile(kBucket, key, 0, 0, Collect(manager, received));
  handle->WaitUntilFinished();
  EXPECT_EQ(handle->GetStatus(), TransferStatus::COMPLETED);
  std::lock_guard<std::mutex> lock(received.mutex);
  EXPECT_EQ(received.handOvers, 1);
  EXPECT_EQ(received.lastFlags, 1);
  EXPECT_EQ(received.parts[1], "");
  ExpectAllBuffersBack(manager);
}

TEST_F(StreamingDownloadTest, RefusesRangesOutsideTheObjectWithoutARequest) {
  const std::string key = Key("k");
  Put(key, Pattern(15));
  struct Case {
    uint64_t begin, end;
  };
  // {20,10} and {5,0} have begin after end; {15,30} begins at the object size of 15, so it holds
  // no byte. Only 0,0 means the whole object.
  for (const Case c : {Case{20, 10}, Case{15, 30}, Case{5, 0}}) {
    auto manager = Manager(4, 8);
    Received received;
    // The recorder lives for the whole fixture, so each loop case compares against its own
    // starting count.
    const size_t errorsBefore = m_recorder.ErrorCount();
    auto handle = manager->DownloadFile(kBucket, key, c.begin, c.end, Collect(manager, received));
    handle->WaitUntilFinished();
    EXPECT_EQ(handle->GetStatus(), TransferStatus::FAILED);
    EXPECT_FALSE(handle->HasParts()) << "no part, so no GET";
    const auto& error = handle->GetLastError();
    EXPECT_EQ(error.type, infra::s3::ErrorType::kInvalidParameterValue);
    EXPECT_EQ(error.exceptionName, "InvalidParameterValue");
    EXPECT_EQ(error.message, "Invalid range " + std::to_string(c.begin) + "-" + std::to_string(c.end) +
                                 " for S3 file " + kBucket + "/" + key + " of size 15 bytes");
    EXPECT_FALSE(error.retryable) << "the same range fails the same way again";
    EXPECT_EQ(m_recorder.ErrorCount(), errorsBefore + 1);
    EXPECT_EQ(received.handOvers, 0);
  }
}

TEST_F(StreamingDownloadTest, RefusesAClaimedSizeNoObjectCanHave) {
  // A store (the fault server posing as one) whose head claims 10^18
  // bytes: refused before any part is laid out or fetched.
  runfold_test::FaultServer store;
  // Config(8, 16) gives two 8-byte buffers. The client is pointed at the fault server instead of
  // the real store.
  auto config = Config(8, 16);
  config.s3Client = std::make_shared<infra::s3::Client>(ClientConfig(store.Url("")));
  auto manager = TransferManager::Create(config);
  Received received;
  auto handle = manager->DownloadFile("claim", "5000", 0, 0, Collect(manager, received));
  handle->WaitUntilFinished();
  EXPECT_EQ(handle->GetStatus(), TransferStatus::FAILED);
  EXPECT_FALSE(handle->HasParts());
  EXPECT_EQ(handle->GetLastError().message,
            "S3 file claim/5000 claims a size of 1000000000000000000 bytes, more than an object can have");
  EXPECT_FALSE(handle->GetLastError().retryable);
  // The fault server saw no request at all, so the size was rejected from the head response alone.
  EXPECT_EQ(store.CountAll(), 0);  // no GET
}

TEST_F(StreamingDownloadTest, RetryAfterAFailedHeadKeepsTheRange) {
  const std::string key = Key("late");
  auto manager = Manager(4, 8);
  Received received;
  // The object does not exist yet, so the head request fails with 404 before any part is laid out.
  auto handle = manager->DownloadFile(kBucket, key, 3, 9, Collect(manager, received));
  handle->WaitUntilFinished();
  ASSERT_EQ(handle->GetStatus(), TransferStatus::FAILED);
  EXPECT_EQ(handle->GetLastError().responseCode, 404);
  EXPECT_EQ(m_recorder.ErrorCount(), 1u);

  const std::string data = Pattern(20);
  Put(key, data);
  // The retry keeps the range 3-9: 6 bytes in 4-byte parts gives two parts, so two hand-overs.
  manager->RetryDownloadStreaming(handle);
  handle->WaitUntilFinished();
  ASSERT_EQ(handle->GetStatus(), TransferStatus::COMPLETED);
  received.WaitForHandOvers(2);
  EXPECT_EQ(received.Joined(), data.substr(3, 6));
  EXPECT_EQ(handle->GetBytesTotalSize(), 6u);
}

TEST_F(StreamingDownloadTest, FailedPartIsNotHandedOverAndRetryFetchesOnlyIt) {
  const std::string key = Key("faulty");
  const std::string data = Pattern(16);
  Put(key, data);
  // 16 bytes in 4-byte parts gives four parts, with four buffers, so every part can be in flight
  // at once.
  auto manager = Manager(4, 4 * 4);
  Received received;
  // Holding the executor keeps parts from running until the fault on part 2 is injected; otherwise
  // part 2 could finish first.
  m_executor.Hold();
  auto handle = manager->DownloadFile(kBucket, key, 0, 0, Collect(manager, received));
  handle->InjectFault(2, 1);
  m_executor.Open();
  handle->WaitUntilFinished();
  ASSERT_EQ(handle->GetStatus(), TransferStatus::FAILED);
  EXPECT_EQ(handle->GetLastError().exceptionName, "InjectedFault");
  EXPECT_EQ(handle->GetLastError().message, "Injected DL fault");
  EXPECT_EQ(handle->GetLastError().TypeNumber(), 100);
  // Parts 1, 3 and 4 arrive; part 2 is never handed over.
  received.WaitForHandOvers(3);
  {
    std::lock_guard<std::mutex> lock(received.mutex);
    EXPECT_EQ(received.parts.count(2), 0u);
    EXPECT_EQ(received.handOvers, 3);
    EXPECT_EQ(received.lastFlags, 0) << "no hand-over is last while a part failed";
  }
  ExpectAllBuffersBack(manager);

  manager->RetryDownloadStreaming(handle);
  handle->WaitUntilFinished();
  ASSERT_EQ(handle->GetStatus(), TransferStatus::COMPLETED);
  // Four hand-overs: the three earlier ones plus the retried part 2.
  received.WaitForHandOvers(4);
  std::lock_guard<std::mutex> lock(received.mutex);
  EXPECT_EQ(received.handOvers, 4) << "parts that arrived are not fetched or handed over again";
  EXPECT_EQ(received.lastFlags, 1);
  // The last flag goes to the hand-over that completes the download, here the retried part 2, not
  // the highest part number.
  EXPECT_EQ(received.lastFlagPart, 2);
  EXPECT_EQ(handle->GetBytesTransferred(), 16u) << "no byte counted twice";
  std::string all;
  for (const auto& p : received.parts) all += p.second;
  EXPECT_EQ(all, data);
}

TEST_F(StreamingDownloadTest, HeldBuffersHoldBackTheDownload) {
  const std::string key = Key("slow");
  const std::string data = Pattern(20);
  Put(key, data);
  // 20 bytes in 4-byte parts gives five parts, but there are only two buffers.
  auto manager = Manager(4, 8);  // two buffers
  Received received;
  auto handle = manager->DownloadFile(kBucket, key, 0, 0, Collect(manager, received, /*keep=*/2));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Wait until the first two parts (8 bytes) have arrived; the callback keeps both buffers.
  while (received.Joined().size() < 8 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Gives a third request time to show up if the walk were not waiting for a buffer.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<PartBuffer*> held;
  {
    std::lock_guard<std::mutex> lock(received.mutex);
    EXPECT_EQ(received.handOvers, 2) << "no request while the caller holds every buffer";
    held = received.held;
  }
  // Returning the held buffers lets the walk go on. `held` is now full at `keep`, so the remaining
  // three parts return their buffers themselves.
  for (PartBuffer* b : held) manager->ReturnBuffer(b);
  handle->WaitUntilFinished();
  EXPECT_EQ(handle->GetStatus(), TransferStatus::COMPLETED);
  // Five hand-overs: two held plus three more.
  received.WaitForHandOvers(5);
  EXPECT_EQ(received.Joined(), data);
  ExpectAllBuffersBack(manager);
}

TEST_F(StreamingDownloadTest, CancelBeforeTheWalkFetchesNothing) {
  const std::string key = Key("never");
  Put(key, Pattern(12));
  auto manager = Manager(4, 8);
  Received received;
  // Holds the executor so the cancel lands before the walk has started any part.
  m_executor.Hold();
  auto handle = manager->DownloadFile(kBucket, key, 0, 0, Collect(manager, received));
  handle->Cancel();
  m_executor.Open();
  handle->WaitUntilFinished();
  EXPECT_EQ(handle->GetStatus(), TransferStatus::FAILED) << "the walk failed its parts before any request";
  // 12 bytes in 4-byte parts gives three parts, all failed.
  EXPECT_EQ(handle->GetFailedParts().size(), 3u);
  EXPECT_EQ(received.handOvers, 0);
  ExpectAllBuffersBack(manager);
}

TEST_F(StreamingDownloadTest, CancelDuringTheWalkHandsOverNothingAfterIt) {
  const std::string key = Key("stopped");
  Put(key, Pattern(40));
  // 40 bytes in 4-byte parts gives ten parts; with a single buffer they go one after another.
  auto manager = Manager(4, 4);  // one buffer: one request at a time
  Received received;
  // The callback can run before `DownloadFile` has returned the handle, so it waits on this future
  // to reach the handle.
  std::promise<TransferHandle*> handleReady;
  auto ready = handleReady.get_future().share();
  std::atomic<int> afterCancel{0};
  std::atomic<bool> cancelled{false};
  auto handle = manager->DownloadFile(kBucket, key, 0, 0,
                                      Collect(manager, received, 0, [&](int part) {
                                        // Counts hand-overs that start after the cancel; none may
                                        // happen.
                                        if (cancelled) ++afterCancel;
                                        if (part == 2) {
                                          ready.get()->Cancel();
                                          cancelled = true;
                                        }
                                      }));
  handleReady.set_value(handle.get());
  handle->WaitUntilFinished();
  EXPECT_TRUE(handle->GetStatus() == TransferStatus::FAILED || handle->GetStatus() == TransferStatus::CANCELED);
  received.WaitForHandOvers(2);
  EXPECT_EQ(afterCancel.load(), 0);
  // Only parts 1 and 2, the one whose callback cancelled, were handed over.
  EXPECT_EQ(received.handOvers, 2);
  ExpectAllBuffersBack(manager);
}

TEST_F(StreamingDownloadTest, StreamingCancelEndsAWalkWaitingForABuffer) {
  const std::string key = Key("abandoned");
  Put(key, Pattern(12));
  // One buffer, which the consumer keeps after part 1, so the walk waits for a buffer for part 2.
  auto manager = Manager(4, 4);
  Received received;
  auto handle = manager->DownloadFile(kBucket, key, 0, 0, Collect(manager, received, /*keep=*/1));
  while (received.Joined().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  handle->Cancel();
  // `StreamingCancel` ends the walk's wait for a buffer, letting the handle finish.
  manager->StreamingCancel();
  handle->WaitUntilFinished();
  EXPECT_EQ(handle->GetStatus(), TransferStatus::FAILED);
  manager->StreamingCancelCleanup(handle);  // a download handle: changes nothing
  // Parts 2 and 3 of the three failed.
  EXPECT_EQ(handle->GetFailedParts().size(), 2u);
  // The kept buffer goes back only now, after which every buffer must be free.
  manager->ReturnBuffer(received.held.at(0));
  ExpectAllBuffersBack(manager);
}

TEST_F(StreamingDownloadTest, DestroyingTheManagerWaitsForLentBuffers) {
  const std::string key = Key("lent");
  Put(key, Pattern(4));
  auto manager = Manager(4, 12);
  // 12 bytes of pool in 4-byte parts gives three buffers.
  EXPECT_EQ(manager->BufferCount(), 3u);
  Received received;
  auto handle = manager->DownloadFile(kBucket, key, 0, 0, Collect(manager, received, /*keep=*/1));
  handle->WaitUntilFinished();
  ASSERT_EQ(received.held.size(), 1u);
  // The response handler shares the manager until it has returned.
  while (manager.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Kept so the buffer can still be returned after the `shared_ptr` has moved into the destroying
  // task.
  TransferManager* raw = manager.get();
  // Destroys the manager on another thread, because destruction blocks while a buffer is lent.
  auto destroyed = std::async(std::launch::async, [m = std::move(manager)]() mutable { m.reset(); });
  // Still blocked after 200 ms, because the consumer holds one buffer.
  EXPECT_EQ(destroyed.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  raw->ReturnBuffer(received.held[0]);
  // Returns once the buffer is back and destruction has finished.
  destroyed.get();
}

TEST_F(StreamingDownloadTest, TraceLinesFollowTheManagersSwitch) {
  const std::string key = Key("traced");
  Put(key, Pattern(8));
  auto manager = Manager(4, 8);
  // Turns on the manager's trace lines; the handle's own switch stays off.
  manager->SetDebug(true);
  Received received;
  // Captures stdout so the trace lines can be searched below.
  testing::internal::CaptureStdout();
  m_executor.Hold();
  auto handle = manager->DownloadFile(kBucket, key, 0, 0, Collect(manager, received));
  handle->InjectFault(2, 1);
  m_executor.Open();
  handle->WaitUntilFinished();
  while (manager.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const std::string out = testing::internal::GetCapturedStdout();
  // Each entry is searched for as a substring. The release-buffer line is matched without its
  // leading "] " and without an ending, since more text follows it.
  for (const std::string& line : {"] TMGR " + key + ": DL start part 1, cont=1\n",
                                 "] TMGR " + key + ": DL start part 2, cont=1\n",
                                 "] TMGR " + key + ": DL part 1 OK\n",
                                 "] TMGR " + key + ": DL part 2 error;100;InjectedFault;Injected DL fault (injected)\n",
                                 "TMGR " + key + ": DL part 2 release buffer ",
                                 "] TMGR " + key + ": DL status q=0, p=0, f=1, c=1\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\nin:\n" << out;
  }
  // No handle trace line appears, because only the manager's switch was turned on.
  EXPECT_EQ(out.find("THDL"), std::string::npos) << "the handle's own switch is off";
}

TEST_F(StreamingDownloadTest, MissingObjectFailsWithTheClientsError) {
  auto manager = Manager(4, 8);
  Received received;
  auto handle = manager->DownloadFile(kBucket, Key("absent"), 0, 0, Collect(manager, received));
  handle->WaitUntilFinished();
  EXPECT_EQ(handle->GetStatus(), TransferStatus::FAILED);
  EXPECT_EQ(handle->GetLastError().responseCode, 404);
  EXPECT_EQ(m_recorder.ErrorCount(), 1u);
  // `ReturnBuffer` asserts on a null buffer.
  ExpectAssertion([&] { manager->ReturnBuffer(nullptr); }, "buffer != nullptr -- ");
}

TEST_F(StreamingDownloadTest, ManagerConfigurationAndPoolSizes) {
  GatedExecutor executor;
  Aws::Transfer::TransferManagerConfiguration defaults(&executor);
  // These defaults give 52428800 / 5242880 = 10 buffers, as checked below.
  EXPECT_EQ(defaults.bufferPoolBytes, 52428800u);
  EXPECT_EQ(defaults.partSize, 5242880u);
  EXPECT_FALSE(defaults.transferStatusUpdatedCallback);
  EXPECT_FALSE(defaults.errorCallback);
  defaults.s3Client = s_client;
  EXPECT_EQ(TransferManager::Create(defaults)->BufferCount(), 10u);

  struct Case {
    uint64_t pool, part;
    size_t buffers;
  };
  // The buffer count is pool bytes divided by part size, rounded up: 12 MiB / 5 MiB = 2.4 gives 3,
  // 301 / 100 gives 4, 50 / 100 gives 1, and a zero pool gives 0.
  for (const Case c : {Case{12 * kMiB, 5 * kMiB, 3}, Case{3 * 100 + 1, 100, 4}, Case{50, 100, 1}, Case{0, 100, 0}}) {
    auto config = Config(c.part, c.pool);
    EXPECT_EQ(TransferManager::Create(config)->BufferCount(), c.buffers) << c.pool << "/" << c.part;
  }

  Aws::Transfer::TransferManagerConfiguration bare(&executor);
  bare.s3Client = s_client;
  bare.encryptionKey = "key";
  auto manager = TransferManager::Create(bare);
  // An encryption key alone does not turn encryption on.
  EXPECT_FALSE(manager->HasEncryption()) << "a key without a mode asks for nothing";
  auto handle = std::make_shared<TransferHandle>("b", "k", "");
  // Neither callback is set, so these calls must do nothing and not crash.
  manager->TriggerTransferStatusUpdatedCallback(handle);  // no callbacks set: nothing happens
  manager->TriggerErrorCallback(handle, Aws::Transfer::TransferError());
  // The result follows the handle's cancel flag: a fresh handle gives FAILED, after `Cancel` it
  // gives CANCELED, and `Restart` clears the flag again.
  EXPECT_EQ(manager->DetermineIfFailedOrCanceled(*handle), TransferStatus::FAILED);
  handle->Cancel();
  EXPECT_EQ(manager->DetermineIfFailedOrCanceled(*handle), TransferStatus::CANCELED);
  handle->Restart();
  EXPECT_EQ(manager->DetermineIfFailedOrCanceled(*handle), TransferStatus::FAILED);

  Aws::Transfer::TransferManagerConfiguration noClient(&executor);
  ExpectAssertion([&] { (void)TransferManager::Create(noClient); }, "m_transferConfig.s3Client -- ");
  // The largest `uint64` end is printed as given, with no overflow or clipping.
  EXPECT_EQ(Aws::Transfer::FormatRangeSpecifier(0, 18446744073709551615ull), "bytes=0-18446744073709551615");
}

}  // namespace
}  // namespace transfer_test
