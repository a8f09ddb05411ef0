/*
 * Tests TransferHandle and PartState on their own, with no server: the status table, waits, moves
 * between part maps, hand-over order of streamed downloads, progress counting across retries,
 * cancel and restart, injected faults, concurrent errors, debug tracing and streamed upload writes
 * into a buffer pool. A wait that must block is checked by a future that is still unfinished after
 * kBlockedFor. A later notify or status change must then release it, and get() joins the thread
 * before the locals it captured by reference go away.
 */
#include "object_transfer/transfer_handle.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <utility>

#include <gtest/gtest.h>

#include "support/assertion_matcher.h"

namespace {

using Aws::Transfer::IsFinishedStatus;
using Aws::Transfer::IsTransitionAllowed;
using Aws::Transfer::PartPointer;
using Aws::Transfer::PartState;
using Aws::Transfer::TransferDirection;
using Aws::Transfer::TransferHandle;
using Aws::Transfer::TransferStatus;

// A wait still running after this long counts as blocked; a wait that wrongly returns only after
// this span goes unseen.
constexpr auto kBlockedFor = std::chrono::milliseconds(150);

// The constructor taking a file path makes a download, as the direction check in the next test
// shows.
std::shared_ptr<TransferHandle> NewDownload() { return std::make_shared<TransferHandle>("b", "k", "/tmp/target"); }

PartPointer NewPart(int id, uint64_t size, bool last = false) { return std::make_shared<PartState>(id, 0, size, last); }

// Four constructors are used in this file: a path makes a download, a size with a file makes an
// upload, a callback makes a streaming download and a buffer pool makes a streaming upload.
TEST(TransferHandleTest, NewHandleStartsEmpty) {
  auto h = NewDownload();
  EXPECT_EQ(h->GetStatus(), TransferStatus::NOT_STARTED);
  EXPECT_FALSE(h->HasParts());
  EXPECT_EQ(h->GetBytesTransferred(), 0u);
  EXPECT_TRUE(h->ShouldContinue());
  EXPECT_EQ(h->GetTransferDirection(), TransferDirection::DOWNLOAD);
  EXPECT_FALSE(h->IsDlStreaming());
  EXPECT_FALSE(h->IsUlStreaming());
  TransferHandle upload("b", "k", 42, "f");
  EXPECT_EQ(upload.GetTransferDirection(), TransferDirection::UPLOAD);
  EXPECT_EQ(upload.GetBytesTotalSize(), 42u);
  // With no fault injected, every part number answers false.
  for (int p = 1; p < 5; ++p) EXPECT_FALSE(h->InjectedFault(p));
}

// The whole transition table: rows are "from", columns "to", in the order
// RESERVED, NOT_STARTED, IN_PROGRESS, CANCELED, FAILED, COMPLETED, ABORTED.
TEST(TransferHandleTest, TransitionTable) {
  // Every finished status may return to NOT_STARTED or IN_PROGRESS, so a finished transfer can be
  // started again. CANCELED may also move on to ABORTED, but FAILED may not.
  const bool table[7][7] = {
      {false, true, true, false, false, false, false},  // RESERVED
      {true, true, true, true, true, true, true},        // NOT_STARTED
      {true, true, true, true, true, true, true},        // IN_PROGRESS
      {false, true, true, false, false, false, true},    // CANCELED
      {false, true, true, false, false, false, false},   // FAILED
      {false, true, true, false, false, false, false},   // COMPLETED
      {false, true, true, false, false, false, false},   // ABORTED
  };
  const bool finished[7] = {true, false, false, true, true, true, true};
  for (int from = 0; from < 7; ++from) {
    // The casts rely on the enum values 0 to 6 running in the order given above.
    EXPECT_EQ(IsFinishedStatus(static_cast<TransferStatus>(from)), finished[from]) << from;
    for (int to = 0; to < 7; ++to) {
      EXPECT_EQ(IsTransitionAllowed(static_cast<TransferStatus>(from), static_cast<TransferStatus>(to)), table[from][to])
          << from << " -> " << to;
    }
  }
}

TEST(TransferHandleTest, UpdateStatusKeepsTheFirstFinishedStatus) {
  // Traced through the table: COMPLETED to FAILED is not allowed, so COMPLETED stays. CANCELED to
  // ABORTED is allowed. FAILED to NOT_STARTED is allowed, so "first" holds only where the table
  // forbids the move, and CANCELED twice keeps CANCELED. A forbidden update is ignored rather than
  // asserted.
  struct Case {
    TransferStatus first, second, expected;
  };
  const Case cases[] = {
      {TransferStatus::COMPLETED, TransferStatus::FAILED, TransferStatus::COMPLETED},
      {TransferStatus::CANCELED, TransferStatus::ABORTED, TransferStatus::ABORTED},
      {TransferStatus::FAILED, TransferStatus::ABORTED, TransferStatus::FAILED},
      {TransferStatus::FAILED, TransferStatus::NOT_STARTED, TransferStatus::NOT_STARTED},
      {TransferStatus::CANCELED, TransferStatus::CANCELED, TransferStatus::CANCELED},
  };
  for (const Case& c : cases) {
    auto h = NewDownload();
    h->UpdateStatus(TransferStatus::IN_PROGRESS);
    h->UpdateStatus(c.first);
    h->UpdateStatus(c.second);
    EXPECT_EQ(h->GetStatus(), c.expected) << static_cast<int>(c.first) << " then " << static_cast<int>(c.second);
  }
}

TEST(TransferHandleTest, WaitUntilFinishedWaitsForStatusAndPendingParts) {
  auto h = NewDownload();
  h->UpdateStatus(TransferStatus::COMPLETED);
  // Nothing pending: this returns without blocking.
  h->WaitUntilFinished();  // finished, nothing pending: returns at once

  auto cancelled = NewDownload();
  auto part = NewPart(1, 10);
  cancelled->AddQueuedPart(part);
  // Adding to pending takes the part out of queued, so the part is pending when the cancel lands.
  cancelled->AddPendingPart(part);
  cancelled->UpdateStatus(TransferStatus::CANCELED);
  auto waiter = std::async(std::launch::async, [&] { cancelled->WaitUntilFinished(); });
  EXPECT_EQ(waiter.wait_for(kBlockedFor), std::future_status::timeout) << "a pending part holds the wait";
  cancelled->ChangePartToFailed(part);
  EXPECT_EQ(waiter.wait_for(kBlockedFor), std::future_status::timeout) << "moving a part notifies nobody";
  // The notify makes the waiter check again, find nothing pending and return.
  cancelled->StreamDlNotify();
  waiter.get();

  auto notStarted = NewDownload();
  auto w2 = std::async(std::launch::async, [&] { notStarted->WaitUntilFinished(); });
  // Entering IN_PROGRESS is not a finish, so the waiter stays blocked; the FAILED update below
  // releases it.
  notStarted->UpdateStatus(TransferStatus::IN_PROGRESS);
  EXPECT_EQ(w2.wait_for(kBlockedFor), std::future_status::timeout);
  notStarted->UpdateStatus(TransferStatus::FAILED);
  w2.get();
}

TEST(TransferHandleTest, PartMapsMoveOnlyTheNamedMaps) {
  auto h = NewDownload();
  auto p1 = NewPart(1, 4);
  auto p2 = NewPart(2, 4, /*last=*/true);
  h->AddQueuedPart(p1);
  h->AddQueuedPart(p2);
  h->AddPendingPart(p1);
  EXPECT_EQ(h->GetQueuedParts().size(), 1u);
  EXPECT_EQ(h->GetPendingParts().size(), 1u);

  // A late success after the part was marked failed leaves the failed map.
  h->ChangePartToFailed(p1);
  EXPECT_TRUE(h->HasFailedParts());
  // Completing a part also removes its failed entry.
  h->ChangePartToCompleted(p1, "e1");
  EXPECT_FALSE(h->HasFailedParts());
  EXPECT_EQ(h->GetMetadata().count("ETag"), 0u) << "only the last part records its ETag";

  // A part both pending and failed loses only its pending entry.
  h->AddPendingPart(p2);
  {
    // A separate object with the same id 2; it is only ever marked failed, so id 2 is in the
    // failed map.
    auto dup = NewPart(2, 4, true);
    h->ChangePartToFailed(dup);
    // Puts p2 back in pending so part 2 is in both maps before it completes.
    h->AddPendingPart(p2);
  }
  h->ChangePartToCompleted(p2, "abc");
  EXPECT_FALSE(h->HasPendingParts());
  EXPECT_TRUE(h->HasFailedParts());
  EXPECT_EQ(h->GetMetadata().at("ETag"), "abc");
  EXPECT_EQ(h->GetCompletedParts().size(), 2u);
  // The ETag is stored on the part as well as in the handle's metadata.
  EXPECT_EQ(p2->GetETag(), "abc");
}

TEST(TransferHandleTest, OnlyTheFinalHandOverOfAStreamingDownloadIsFlaggedLast) {
  // Parts finish ('c') and are handed over ('h') on different threads, so a
  // part that finished earlier can reach its hand-over after the others.
  // Whatever the interleaving, the last flag goes with the third hand-over.
  const struct {
    const char* steps;  // pairs of (c|h, part)
  } cases[] = {
      {"c1c2c3h1h2h3"},
      {"c1c2c3h3h1h2"},
      {"c1h1c3c2h2h3"},
      {"c2c3h3c1h1h2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps);
    std::vector<std::pair<int, bool>> handedOver;
    auto h = std::make_shared<TransferHandle>(
        "b", "k", [&](TransferHandle&, int part, Aws::Transfer::PartBuffer*, size_t size, bool last) {
          EXPECT_EQ(size, 4u);
          handedOver.emplace_back(part, last);
        });
    // 12 bytes: three parts of 4.
    h->SetBytesTotalSize(12);
    std::vector<PartPointer> parts;
    for (int id = 1; id <= 3; ++id) {
      parts.push_back(NewPart(id, 4, id == 3));
      h->AddQueuedPart(parts.back());
      h->AddPendingPart(parts.back());
    }
    for (const char* step = c.steps; *step != '\0'; step += 2) {
      // Maps '1'..'3' to indexes 0..2.
      const PartPointer& part = parts[static_cast<size_t>(step[1] - '1')];
      if (step[0] == 'c') {
        // Counting a part's bytes comes before marking it completed, as in a real finish.
        part->OnDataTransferredInFull(h);
        h->ChangePartToCompleted(part, "");
      } else {
        h->StreamDlBufferCallback(part);
      }
    }
    ASSERT_EQ(handedOver.size(), 3u);
    EXPECT_FALSE(handedOver[0].second);
    EXPECT_FALSE(handedOver[1].second);
    EXPECT_TRUE(handedOver[2].second);
  }
}

TEST(TransferHandleTest, RetriedBytesAreCountedOnce) {
  // Progress counts toward the handle only where it goes past the part's best. First try: 700,
  // best 700, total 700. Retry: 400 does not pass 700, so no change; another 600 brings the retry
  // to 1000, 300 past the best, total 1000.
  auto h = NewDownload();
  auto part = NewPart(1, 1000);
  h->AddQueuedPart(part);
  part->OnDataTransferred(700, h);
  EXPECT_EQ(h->GetBytesTransferred(), 700u);
  h->ChangePartToFailed(part);
  h->AddQueuedPart(part);
  part->OnDataTransferred(400, h);
  EXPECT_EQ(h->GetBytesTransferred(), 700u) << "bytes below the best progress were counted already";
  part->OnDataTransferred(600, h);
  EXPECT_EQ(h->GetBytesTransferred(), 1000u);
  EXPECT_EQ(part->GetBestProgressInBytes(), 1000u);
}

TEST(TransferHandleTest, CancelRestartAndCompletionLock) {
  auto h = NewDownload();
  // The first lock wins and the second is refused.
  EXPECT_TRUE(h->LockForCompletion());
  EXPECT_FALSE(h->LockForCompletion());
  h->Cancel();
  EXPECT_FALSE(h->ShouldContinue());
  h->Restart();
  EXPECT_TRUE(h->ShouldContinue());
  // Restart clears the cancel as well as the completion lock.
  EXPECT_TRUE(h->LockForCompletion()) << "Restart opens the completion lock again";
}

TEST(TransferHandleTest, InjectedFaultCounts) {
  struct Case {
    int32_t count;
    int trueAnswers;  // -1: every answer
  };
  // Count 2 gives two true answers and 1 gives one. 0 also gives one, the same as 1, and -1 gives
  // true every time. Part 2 is never affected.
  for (const Case c : {Case{2, 2}, Case{1, 1}, Case{0, 1}, Case{-1, -1}}) {
    auto h = NewDownload();
    h->InjectFault(3, c.count);
    EXPECT_FALSE(h->InjectedFault(2));
    int answers = 0;
    for (int i = 0; i < 10; ++i) answers += h->InjectedFault(3) ? 1 : 0;
    EXPECT_EQ(answers, c.trueAnswers < 0 ? 10 : c.trueAnswers) << "count " << c.count;
  }
}

// Part responses of one upload arrive on several client threads and each
// failing one sets the last error while others read it (the thread sanitizer
// sees an unguarded error).
TEST(TransferHandleTest, LastErrorIsSetAndReadFromSeveralThreads) {
  auto handle = NewDownload();
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Names this long go past the small-string buffer of common standard libraries, so copying
        // them touches heap memory the sanitizer watches.
        const std::string name = "Part" + std::to_string(t) + "Failed" + std::string(40, 'x');
        handle->SetError(Aws::Transfer::TransferError(infra::s3::ErrorType::kUnknown, name, "part failed", true));
        const auto seen = handle->GetLastError();
        EXPECT_EQ(seen.message, "part failed");
        // A prefix test: whichever thread's error is seen, its name must begin with "Part".
        EXPECT_EQ(seen.exceptionName.rfind("Part", 0), 0u);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(handle->GetLastError().message, "part failed");
}

TEST(TransferHandleTest, TraceLinesFollowTheSwitch) {
  auto h = NewDownload();
  testing::internal::CaptureStdout();
  h->UpdateStatus(TransferStatus::IN_PROGRESS);
  // Debug is off by default, so status changes print nothing.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  h->SetDebug(true);
  testing::internal::CaptureStdout();
  h->UpdateStatus(TransferStatus::FAILED);
  const std::string out = testing::internal::GetCapturedStdout();
  // Status 4 is FAILED in the enum order given above the transition table.
  EXPECT_NE(out.find("THDL k: update to status 4\n"), std::string::npos) << out;
  EXPECT_NE(out.find("THDL k: signal finished\n"), std::string::npos) << out;
  EXPECT_NE(out.find("THDL k: update to status 4 (done)\n"), std::string::npos) << out;
}

namespace streaming_upload {

using Aws::Transfer::PartBuffer;
using Aws::Transfer::PartBufferPool;

// A pool of `count` buffers of `size` bytes, and the handle writing into it.
struct UploadRig {
  // The vector owns the buffers and the pool holds raw pointers to them. Members are destroyed in
  // reverse order, so handle and pool go before the buffers.
  UploadRig(size_t count, size_t size) {
    for (size_t i = 0; i < count; ++i) {
      buffers.push_back(std::make_unique<PartBuffer>(size));
      pool.PutResource(buffers.back().get());
    }
    handle = std::make_shared<TransferHandle>("b", "k", pool);
  }
  std::vector<std::unique_ptr<PartBuffer>> buffers;
  PartBufferPool pool;
  std::shared_ptr<TransferHandle> handle;
};

TEST(StreamingUploadHandleTest, WritesQueuePartsAndTheEndMarkTogether) {
  // Three 8-byte buffers: two data writes and the end mark use one each.
  UploadRig rig(3, 8);
  const std::string data = "0123456789abcdef";
  EXPECT_TRUE(rig.handle->IsUlStreaming());
  rig.handle->StreamUlWrite(1, reinterpret_cast<const unsigned char*>(data.data()), 8, false);
  EXPECT_FALSE(rig.handle->UlStreamingEof());
  // The total size is known only once the end mark arrives: 0 before it, 16 after.
  EXPECT_EQ(rig.handle->GetBytesTotalSize(), 0u);
  rig.handle->StreamUlWrite(2, reinterpret_cast<const unsigned char*>(data.data() + 8), 8, false);
  rig.handle->StreamUlWrite(3, nullptr, 0, true);
  EXPECT_TRUE(rig.handle->UlStreamingEof());
  EXPECT_EQ(rig.handle->GetBytesTotalSize(), 16u);
  const auto queued = rig.handle->GetQueuedParts();
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(queued.at(2)->GetRangeBegin(), 8u);
  EXPECT_EQ(queued.at(3)->GetSizeInBytes(), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(queued.at(2)->GetStreamingBuffer()->GetUnderlyingData()), 8),
            "89abcdef");
  EXPECT_FALSE(rig.handle->UlStreamingCompleted()) << "parts are still queued";
  // The empty end-mark write also takes a buffer, which leaves none free.
  EXPECT_EQ(rig.pool.FreeCount(), 0u);
}

TEST(StreamingUploadHandleTest, WritesOutsideTheProtocolAreRefused) {
  UploadRig rig(2, 4);
  const unsigned char five[5] = {1, 2, 3, 4, 5};
  // An empty write must carry the end mark, a write may not exceed a buffer (5 bytes against 4),
  // and a download handle has no upload buffers.
  ExpectAssertion([&] { rig.handle->StreamUlWrite(1, nullptr, 0, false); }, "eof -- ");
  ExpectAssertion([&] { rig.handle->StreamUlWrite(1, five, 5, false); }, "bufsize <= tbuf->GetLength() -- ");
  TransferHandle download("b", "k", "");
  ExpectAssertion([&] { download.StreamUlWrite(1, five, 1, false); }, "m_ulBufferMgr != nullptr -- ");
}

TEST(StreamingUploadHandleTest, TheUploadTaskWakesForAWriteAndForACancel) {
  UploadRig rig(2, 4);
  const unsigned char bytes[4] = {1, 2, 3, 4};
  auto waiter = std::async(std::launch::async, [&] { return rig.handle->UlStreamingWaitForData(); });
  EXPECT_EQ(waiter.wait_for(kBlockedFor), std::future_status::timeout);
  rig.handle->StreamUlWrite(1, bytes, 4, false);
  // false means there is work to do, true means the stream is over.
  EXPECT_FALSE(waiter.get()) << "there is work: a queued part";

  // Moving part 1 to pending leaves nothing queued, so the next wait blocks.
  rig.handle->AddPendingPart(rig.handle->GetQueuedParts().at(1));
  auto idle = std::async(std::launch::async, [&] { return rig.handle->UlStreamingWaitForData(); });
  EXPECT_EQ(idle.wait_for(kBlockedFor), std::future_status::timeout);
  rig.handle->Cancel();
  EXPECT_TRUE(idle.get()) << "a cancel ends the wait, nothing more to do";
}

}  // namespace streaming_upload

}  // namespace
