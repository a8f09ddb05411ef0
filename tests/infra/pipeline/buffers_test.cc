// Pipeline buffers, their managers, the manager registry and the buffer
// writer.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/pipeline/buffer_registry.h"
#include "infra/pipeline/buffer_writer.h"
#include "infra/pipeline/data_buffer.h"
#include "support/expect_infra_error.h"

namespace infra {
namespace {

using runfold_test::ExpectInfraError;

// The registry errors and the buffer and writer errors are raised in different units, so each
// ExpectInfraError names the unit its message comes from.
constexpr char kRegistryUnit[] = "src/host/infra/pipeline/infra_pipeline_buffer";
constexpr char kBufferUnit[] = "src/host/infra/public/infra_pipeline_buffer";
constexpr uint32_t kMiB = 1048576;

// A manager that is not registered by its constructor, for registry tests.
class BareManager : public ByteDataBufferManager {
 public:
  // These managers live on the test's stack, so each registry test unregisters every id it took
  // before they go out of scope.
  BareManager() : ByteDataBufferManager("bare", 16) {}
};

// If the first free id is X, then b gets a larger id and c gets X again once X is unregistered.
// This shows the lowest free id is reused rather than the next one in sequence.
TEST(BufferRegistry, AutomaticIdsStartAt16384AndReuseTheLowestFree) {
  BareManager a, b, c;
  const uint32_t first = DataBufferManagerRegister(&a);
  const uint32_t second = DataBufferManagerRegister(&b);
  // Other managers of this program may hold ids; the first free one is used.
  EXPECT_GE(first, MGRID_AUTO_START);
  EXPECT_GT(second, first);
  EXPECT_EQ(DataBufferManagerForId(first), &a);
  DataBufferManagerUnregister(first);
  EXPECT_EQ(DataBufferManagerRegister(&c), first);
  EXPECT_EQ(DataBufferManagerForId(first), &c);
  DataBufferManagerUnregister(first);
  DataBufferManagerUnregister(second);
}

// This holds only if every earlier test unregistered its ids; a leftover registration would take
// 16384 and shift both results.
TEST(BufferRegistry, FirstRegistrationOfAFreshProcessIs16384) {
  // No manager lives at this point in this program, so the lowest id is free.
  BareManager a, b;
  EXPECT_EQ(DataBufferManagerRegister(&a), 16384u);
  EXPECT_EQ(DataBufferManagerRegister(&b), 16385u);
  DataBufferManagerUnregister(16384);
  DataBufferManagerUnregister(16385);
}

TEST(BufferRegistry, ForcedIdsAndLookupErrors) {
  BareManager a, b;
  // Forced ids must lie below MGRID_AUTO_START: 16383 is accepted, 16384 is refused, and a second
  // forced 16383 fails as a duplicate.
  EXPECT_EQ(DataBufferManagerRegisterForcedId(&a, 16383), 16383u);
  ExpectInfraError([&] { (void)DataBufferManagerRegisterForcedId(&b, 16384); }, kRegistryUnit,
                   "forcedid < MGRID_AUTO_START -- Invalid BufferManager forced ID");
  ExpectInfraError([&] { (void)DataBufferManagerRegisterForcedId(&b, 16383); }, kRegistryUnit,
                   "BufferManager forced IDs 16383 already allocated");
  DataBufferManagerUnregister(16383);
  // Unregistering an id twice and looking up an id that was never registered (77) raise the same
  // not-found error.
  ExpectInfraError([&] { DataBufferManagerUnregister(16383); }, kRegistryUnit,
                   "Internal error, BufferManager not found");
  ExpectInfraError([&] { (void)DataBufferManagerForId(77); }, kRegistryUnit,
                   "Internal error, BufferManager not found");
}

TEST(DataBufferManager, LendsOldestFirstAndTakesBackOnLastRelease) {
  auto mgr = GenericBufferManager::Create("bufmgr", 2, 64);
  EXPECT_EQ(mgr->NumBuffers(), 2u);
  EXPECT_EQ(mgr->BufferSize(), 64u);
  ByteDataBuffer* a = mgr->GetBuffer();
  ByteDataBuffer* b = mgr->GetBuffer();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  // The Acquire and Release pair leaves the count at 1, so a only goes back to the manager on the
  // second Release.
  EXPECT_EQ(a->RefCount(), 1);
  EXPECT_EQ(a->m_bufmgrId, static_cast<uint32_t>(mgr->Id()));
  // The buffer id keeps the manager id in its low bits and the buffer's index from bit 16 up. For
  // example, with manager id 16384, the second buffer is 16384 | 65536 = 81920.
  EXPECT_EQ(static_cast<GenericDataBuffer*>(b)->GetBufferId(), static_cast<uint32_t>(mgr->Id()) | (1u << 16));
  // Both buffers are lent out, so TryGetBuffer returns null instead of blocking.
  EXPECT_EQ(mgr->TryGetBuffer(), nullptr);
  a->Acquire();
  a->Release();
  EXPECT_FALSE(mgr->AllReturned());
  a->Release();
  b->Release();
  EXPECT_TRUE(mgr->AllReturned());
  // FIFO free list: a went back first, so it comes out first.
  ByteDataBuffer* again = mgr->GetBuffer();
  EXPECT_EQ(again, a);
  again->Release();
}

TEST(DataBufferManager, MisuseIsRefused) {
  auto mgr = GenericBufferManager::Create("bufmgr", 1, 8);
  auto other = GenericBufferManager::Create("bufmgr", 1, 8);
  ByteDataBuffer* buf = mgr->GetBuffer();
  ExpectInfraError([&] { mgr->AddBuffers(1); }, kBufferUnit, "Adding buffers while buffer manager in use");
  // The other manager has lent nothing yet, so this put fails as unbalanced. Once it has a buffer
  // out, the same put fails on ownership instead.
  ExpectInfraError([&] { other->PutBuffer(buf); }, kBufferUnit, "Unbalanced buffer get/put calls");
  ByteDataBuffer* foreign = other->GetBuffer();
  ExpectInfraError([&] { other->PutBuffer(buf); }, kBufferUnit, "Buffer returned to the wrong buffer manager");
  foreign->Release();
  buf->Release();
  // After the last Release the count is 0. Any further Release or Acquire raises an error and
  // leaves the count at 0.
  ExpectInfraError([&] { buf->Release(); }, kBufferUnit, "Release on a released buffer?");
  ExpectInfraError([&] { buf->Acquire(); }, kBufferUnit, "Acquire on a released buffer?");
  EXPECT_EQ(buf->RefCount(), 0);
  EXPECT_TRUE(mgr->AllReturned());
}

TEST(DataBufferManager, CancelWakesWaitersAndGivesNoMoreBuffers) {
  auto mgr = GenericBufferManager::Create("bufmgr", 1, 8);
  ByteDataBuffer* held = mgr->GetBuffer();
  ByteDataBuffer* got = held;
  // The waiter blocks because the only buffer is held. got starts as held, so a null result proves
  // the woken GetBuffer itself returned null.
  std::thread waiter([&] { got = mgr->GetBuffer(); });
  mgr->Cancel();
  waiter.join();
  EXPECT_EQ(got, nullptr);
  held->Release();
  EXPECT_EQ(mgr->GetBuffer(), nullptr) << "free buffers stay unreachable after a cancel";
}

// ---- Buffer writer ----

struct Packing {
  const char* name;
  uint32_t bufferSize;
  // Each entry is the byte count of one run of WriteData calls.
  std::vector<size_t> parts;
  std::vector<uint32_t> fullAfterPart;  // sizes of the full buffers, in order
  uint32_t flushed;                     // size of the flushed buffer, 0 = none
};

class WriterPacking : public testing::TestWithParam<Packing> {};

TEST_P(WriterPacking, FullBuffersInOrderAndThePartialOnFlush) {
  const Packing& c = GetParam();
  auto mgr = GenericBufferManager::Create("bufmgr", 4, c.bufferSize);
  DataBufferWriter writer(mgr);
  std::vector<unsigned char> source;
  for (size_t p : c.parts) {
    // Each byte is derived from its position, so a dropped or reordered byte fails the final
    // comparison.
    for (size_t i = 0; i < p; ++i) source.push_back(static_cast<unsigned char>((source.size() * 7) >> 3));
  }
  std::vector<unsigned char> out;
  std::vector<uint32_t> fullSizes;
  const unsigned char* src = source.data();
  for (size_t p : c.parts) {
    size_t left = p;
    while (left > 0) {
      // WriteData advances src and lowers left by what it copied. On a null return with bytes
      // left, the loop simply calls it again.
      ByteDataBuffer* full = writer.WriteData(src, left);
      if (full == nullptr) continue;
      fullSizes.push_back(full->m_size);
      out.insert(out.end(), full->m_data, full->m_data + full->m_size);
      // Releasing each full buffer at once keeps the four-buffer manager supplied and lets
      // AllReturned pass at the end.
      full->Release();
    }
    EXPECT_FALSE(writer.HoldsBuffer() && writer.IsActive() && left != 0);
  }
  EXPECT_EQ(fullSizes, c.fullAfterPart);
  ByteDataBuffer* rest = writer.FlushData();
  if (c.flushed == 0) {
    EXPECT_EQ(rest, nullptr);
  } else {
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(rest->m_size, c.flushed);
    out.insert(out.end(), rest->m_data, rest->m_data + rest->m_size);
    rest->Release();
  }
  EXPECT_EQ(out, source);
  EXPECT_TRUE(mgr->AllReturned());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriterPacking,
    testing::Values(Packing{"five_and_five_mib", 8 * kMiB, {5 * kMiB, 5 * kMiB}, {8 * kMiB}, 2 * kMiB},
                    Packing{"exact_boundary", 8, {8}, {8}, 0},
                    Packing{"nothing_written", 8, {}, {}, 0},
                    Packing{"zero_count_part", 8, {0, 3}, {}, 3},
                    Packing{"one_part_spans_three_buffers", 8, {20}, {8, 8}, 4}),
    [](const testing::TestParamInfo<Packing>& info) { return std::string(info.param.name); });

TEST(DataBufferWriter, ACancelledManagerMakesTheWriterInactiveWithoutWaiting) {
  auto mgr = GenericBufferManager::Create("bufmgr", 1, 8);
  DataBufferWriter writer(mgr);
  mgr->Cancel();
  const unsigned char bytes[4] = {1, 2, 3, 4};
  const unsigned char* src = bytes;
  size_t left = sizeof bytes;
  // With the manager cancelled, WriteData gets no buffer, copies nothing (left stays 4) and marks
  // the writer inactive.
  EXPECT_EQ(writer.WriteData(src, left), nullptr);
  EXPECT_FALSE(writer.IsActive());
  EXPECT_EQ(left, sizeof bytes);
  EXPECT_EQ(writer.WriteData(src, left), nullptr) << "an inactive writer returns at once";
}

TEST(DataBufferWriter, RefusesANullManagerAndANullSource) {
  // The null manager is refused in the constructor. The null source is refused even though left is
  // 3.
  ExpectInfraError([] { DataBufferWriter w(nullptr); }, kBufferUnit,
                   "m_bufmgr -- DataBufferWriter requires a valid buffer manager");
  auto mgr = GenericBufferManager::Create("bufmgr", 1, 8);
  DataBufferWriter writer(mgr);
  const unsigned char* src = nullptr;
  size_t left = 3;
  ExpectInfraError([&] { (void)writer.WriteData(src, left); }, kBufferUnit, "srcptr != nullptr -- ");
}

}  // namespace
}  // namespace infra
