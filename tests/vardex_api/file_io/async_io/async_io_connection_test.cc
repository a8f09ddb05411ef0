// AsyncIo over DMA buffers: the hardware-connection variant (send buffers
// for reading, receive tokens back after writing) and the dispatcher-client
// variant (descriptors handed out by ReadBuffer), against small in-memory
// connections.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "infra/public/mutex.h"
#include "vardex_api/dma_connection.h"
#include "vardex_api/file_io/async_io.h"
#include "vardex_api/file_io/testing/file_io_test_util.h"
#include "vardex_api/file_io/vapi_connection.h"

// Engines and connections live on the heap: ThreadSanitizer forgets a mutex
// when its heap memory is freed, but not when another test reuses its stack
// slot.

namespace {

using file_io_testing::RandomBytes;
using file_io_testing::ReadAll;
using runfold_test::ReadFile;
using runfold_test::TempDir;
using runfold_test::WriteFile;

// A fixed set of page-aligned send buffers; a buffer is free again once its
// token comes back through the transmit recycler.
class FakeConnection : public veva::Connection {
 public:
  // Allocates count page-aligned buffers of size bytes. Each buffer's index is its token, and all
  // start free.
  FakeConnection(size_t count, uint32_t size) : m_size(size), m_tx(this), m_rx(this) {
    for (size_t i = 0; i < count; ++i) {
      m_storage.emplace_back(static_cast<u8*>(aligned_alloc(4096, size)), &free);
      m_free.push_back(i);
    }
  }
  // Hands out the oldest free buffer, or returns false when none is free. WaitForSendBuffer blocks
  // until the transmit recycler frees one.
  bool GetSendBuffer(veva::packet_t& packet) override {
    infra::MutexLock lock(m_mutex);
    if (m_free.empty()) return false;
    const size_t i = m_free.front();
    m_free.pop_front();
    packet.data = m_storage[i].get();
    packet.length = m_size;
    return true;
  }
  void WaitForSendBuffer() override {
    infra::MutexLock lock(m_mutex);
    m_cond.Wait(m_mutex, [&]() REQUIRES(m_mutex) { return !m_free.empty(); });
  }
  veva::TokenRecycler& RxTokenRecycler() override { return m_rx; }
  veva::TokenRecycler& TxTokenRecycler() override { return m_tx; }

  // The client gives a send buffer back by its index (its token).
  void Recycle(u8* buf) {
    // Finds the buffer by address and returns its index through the transmit recycler, as the
    // engine's consumer would.
    for (size_t i = 0; i < m_storage.size(); ++i) {
      if (m_storage[i].get() == buf) m_tx.RecycleToken(i);
    }
  }
  std::vector<uint64_t> receiveTokens() {
    infra::MutexLock lock(m_mutex);
    return m_rxTokens;
  }

 private:
  // One class serves both directions. Comparing this with &m_tx tells them apart: the transmit
  // recycler frees the index and wakes any waiters, while the receive recycler records the token
  // for the test to inspect.
  class Recycler : public veva::TokenRecycler {
   public:
    explicit Recycler(FakeConnection* c) : m_c(c) {}
    void RecycleToken(uint64_t token) override {
      infra::MutexLock lock(m_c->m_mutex);
      if (this == &m_c->m_tx) {
        m_c->m_free.push_back(token);
        m_c->m_cond.NotifyAll();
      } else {
        m_c->m_rxTokens.push_back(token);
      }
    }

   private:
    FakeConnection* m_c;
  };

  const uint32_t m_size;
  std::vector<std::unique_ptr<u8, decltype(&free)>> m_storage;
  infra::Mutex m_mutex;
  infra::CondVar m_cond;
  std::deque<size_t> m_free GUARDED_BY(m_mutex);
  std::vector<uint64_t> m_rxTokens GUARDED_BY(m_mutex);
  Recycler m_tx;
  Recycler m_rx;
};

// Reads a 50000-byte file through three 4096-byte send buffers, handing each one back with
// Recycle. Then it writes the same bytes in two calls tagged with tokens 7 and 8. The file must
// match, and the receive recycler must get both tokens; they are sorted because their order is not
// checked.
TEST(AsyncIoConnection, ReadsIntoSendBuffersAndWritesHandTokensBack) {
  TempDir dir;
  const std::string data = RandomBytes(50000, 1);
  WriteFile(dir.file("in"), data);
  auto conn = std::make_unique<FakeConnection>(3, 4096);
  {
    auto io = std::make_unique<AsyncIo>(conn.get(), 3, false, false);
    io->OpenFile(dir.file("in"), FileScanner::READ);
    io->RunRead();
    std::string got;
    for (;;) {
      u8* buf = nullptr;
      bool last = false;
      const int64_t n = io->Read(&buf, last, 0);
      if (n > 0) got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
      if (n > 0) conn->Recycle(buf);  // the consumer hands the DMA buffer back
      if (last || n == 0) break;
    }
    EXPECT_EQ(got, data);
  }
  {
    auto io = std::make_unique<AsyncIo>(conn.get(), 3, false, false);
    const int fd = io->OpenFile(dir.file("out"), FileScanner::WRITE);
    io->RunWrite();
    io->Write(fd, reinterpret_cast<const u8*>(data.data()), 20000, uint64_t{7});
    io->Write(fd, reinterpret_cast<const u8*>(data.data()) + 20000, 30000, uint64_t{8});
    io->CloseFile(fd, nullptr);
  }
  EXPECT_EQ(ReadFile(dir.file("out")), data);
  std::vector<uint64_t> tokens = conn->receiveTokens();
  std::sort(tokens.begin(), tokens.end());
  EXPECT_EQ(tokens, (std::vector<uint64_t>{7, 8}));
}

// Hands out descriptors for 8192-byte buffers, with index set to the storage slot and token to
// 1000 + index. Release frees a buffer by its index and wakes anyone waiting.
class FakeDispatcher : public vapi::Connection {
 public:
  explicit FakeDispatcher(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      m_storage.emplace_back(static_cast<u8*>(aligned_alloc(4096, 8192)), &free);
      m_free.push_back(i);
    }
  }
  bool GetSendBuffer(vd::bufdesc_t& desc) override {
    infra::MutexLock lock(m_mutex);
    if (m_free.empty()) return false;
    const size_t i = m_free.front();
    m_free.pop_front();
    desc.va = m_storage[i].get();
    desc.size = 8192;
    desc.index = static_cast<uint32_t>(i);
    desc.token = 1000 + i;
    return true;
  }
  void WaitForSendBuffer() override {
    infra::MutexLock lock(m_mutex);
    m_cond.Wait(m_mutex, [&]() REQUIRES(m_mutex) { return !m_free.empty(); });
  }
  void Release(const vd::bufdesc_t& desc) {
    infra::MutexLock lock(m_mutex);
    m_free.push_back(desc.index);
    m_cond.NotifyAll();
  }

 private:
  std::vector<std::unique_ptr<u8, decltype(&free)>> m_storage;
  infra::Mutex m_mutex;
  infra::CondVar m_cond;
  std::deque<size_t> m_free GUARDED_BY(m_mutex);
};

// Each descriptor from ReadBuffer must come back with its fields intact. Once the engine is
// destroyed, the dispatcher's use count must drop back to 1.
TEST(AsyncIoConnection, DispatcherReadsHandOutDescriptors) {
  TempDir dir;
  const std::string data = RandomBytes(100000, 2);
  WriteFile(dir.file("in"), data);
  auto dispatcher = std::make_shared<FakeDispatcher>(3);
  {
    auto io = std::make_unique<AsyncIo>(dispatcher, 3, false, false);
    io->OpenFile(dir.file("in"), FileScanner::READ);
    io->RunRead();
    std::string got;
    for (;;) {
      vd::bufdesc_t desc;
      bool last = false;
      const int64_t n = io->ReadBuffer(desc, last);
      if (n > 0) {
        EXPECT_EQ(desc.token, 1000u + desc.index);  // the whole record comes back unchanged
        got.append(static_cast<char*>(desc.va), static_cast<size_t>(n));
        dispatcher->Release(desc);
      }
      if (last || n == 0) break;
    }
    EXPECT_EQ(got, data);
  }
  EXPECT_EQ(dispatcher.use_count(), 1);  // the engine let go of its share
}

// The engine is built with an empty dispatcher pointer. Opening and RunRead succeed, but Read
// raises the Assertion on m_vapiConn.
TEST(AsyncIoConnection, AnEngineWithoutBufferSourceCannotRead) {
  TempDir dir;
  WriteFile(dir.file("in"), RandomBytes(1000, 3));
  auto io = std::make_unique<AsyncIo>(std::shared_ptr<vapi::Connection>(), 2, false, false);
  io->OpenFile(dir.file("in"), FileScanner::READ);
  io->RunRead();
  u8* buf = nullptr;
  bool last = false;
  EXPECT_VARDEX_THROW(
      (void)io->Read(&buf, last, 0), Assertion,
      "m_vapiConn -- Error: Must have VAPI connection configured for ASYNC read into DMA buffer!");
}

}  // namespace
