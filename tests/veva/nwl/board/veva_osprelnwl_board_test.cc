// The NWL board and connection: construction and its refusals, register
// access, the sender's hand-over and stop, reset; software mode end to end
// through VEVA_Init(0x20) with the family registered (zip and unzip streams,
// detach joins every thread and releases every reservation).
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "veva/connection/refcounted_token.h"
#include "veva/layer/veva_layer_support.h"
#include "veva/nwl/fake_module/fake_dma_module.h"
#include "veva/nwl/mock_dma_driver.h"
#include "veva/nwl/nwl_test_data.h"
#include "veva/sim_board/sim_nor_flash.h"
#include "veva/nwl/board/veva_osprelnwl_board.h"
#include "veva/nwl/board/veva_osprelnwl_connection.h"
#include "veva/core/veva_time.h"
#include "veva/flash/mcs_image_support.h"
#include "veva/veva_test_support.h"
#include "veva/nwl/board/nwl_board_test_support.h"

namespace nwl_board_test {
namespace {

// ------------------------------------------------------------ construction

TEST_F(NwlBoardTest, ConstructionRefusesInstancesAndModesAndLeavesTheDmaSlotFree) {
  // Only instances 0 to 3 are accepted. After the refusal no Dma is left registered under index 4.
  ExpectVevaError([] { BoardOsprelNwl b(4, kSoftware, nullptr); }, kBoardUnit,
                  " line 119 -- BoardOsprelNwl only supports 4 instances\n");
  EXPECT_EQ(veva::Dma::Instance(4), nullptr);
  // 0x30 is both kSoftware (0x20) and kHardware (0x10) at once, reported in decimal as mode 48. A
  // flags value of 0 has neither bit.
  const struct {
    int flags;
    const char* tail;
  } modes[] = {{0x0, " line 133 -- BoardOsprelNwl doesn't support mode 0"},
               {0x30, " line 133 -- BoardOsprelNwl doesn't support mode 48"}};
  for (const auto& m : modes) {
    ExpectVevaError([&] { BoardOsprelNwl b(1, m.flags, nullptr); }, kBoardUnit, m.tail);
    // The refused board's Dma is gone, so the index can be built again.
    EXPECT_EQ(veva::Dma::Instance(1), nullptr);
  }
  // The id equals the instance, and the bitstream directory lies under the fixture's root().
  BoardOsprelNwl board(1, kSoftware, nullptr);
  EXPECT_EQ(board.GetId(), 0x01u);
  EXPECT_TRUE(board.GetDma()->IsMockDriver());
  EXPECT_EQ(board.GetRegisterMgr()->GetDma(), board.GetDma());
  EXPECT_EQ(board.GetSender(), nullptr);
  EXPECT_TRUE(board.HasFeaturePci() && board.HasFeatureFlash() && board.HasFeatureEmbeddedMemory());
  EXPECT_EQ(board.BitstreamDir(), root() + "/opt/talvek/bitstream/");
}

TEST_F(NwlBoardTest, FamilyRegistrationMakesTheFactoryOfTypeZero) {
  (void)veva::RegisterNwlBoardFamily();
  // Registering the family installs MakeOsprelNwlBoard as the factory for type 0. The board it
  // builds takes its id from the index passed in.
  veva::BoardFactory factory = veva::BoardFamilyFor(0);
  ASSERT_EQ(factory, &veva::MakeOsprelNwlBoard);
  std::unique_ptr<Board> board(factory(2, kSoftware, nullptr));
  EXPECT_NE(dynamic_cast<BoardOsprelNwl*>(board.get()), nullptr);
  EXPECT_EQ(board->GetId(), 0x02u);
}

// ------------------------------------------------------------ registers

TEST_F(NwlBoardTest, RegisterAccessInSoftwareMode) {
  BoardOsprelNwl board(0, kSoftware, nullptr);
  board.Connect();
  // The values start at 7, so the zero checks prove that software-mode reads overwrite them.
  uint32_t v = 7;
  uint64_t v64 = 7;
  EXPECT_EQ(board.ConfigRead(0x10, v, nullptr), 0);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(board.StatusRead64(0x10, v64, nullptr), 0);
  EXPECT_EQ(v64, 0u);
  EXPECT_EQ(board.ConfigWrite(0x10, 5, nullptr), 0);
  board.PciBarWrite(0x8120, 0x1234);
  EXPECT_EQ(board.PciBarRead(0x8120), 0x1234u);
  // With the flag set, the 64-bit write puts the low word at 0x8200 and the high word at 0x8204.
  // The 64-bit read then joins them back together.
  board.PciBarWrite64(0x8200, 0x0000000A0000000Bull, true);
  EXPECT_EQ(board.PciBarRead(0x8204), 0xAu);
  EXPECT_EQ(board.PciBarRead(0x8200), 0xBu);
  EXPECT_EQ(board.PciBarRead64(0x8200, false), 0x0000000A0000000Bull);
  board.Disconnect();
}

// A failing ConfigRead of the high word: the low word is never read and the
// value stays.
class FailingHighWord : public BoardOsprelNwl {
 public:
  using BoardOsprelNwl::BoardOsprelNwl;
  // Records every register read and fails the one at 0x24 with 5, without touching `value`.
  int ConfigRead(unsigned reg, uint32_t& value, void* context) override {
    reads.push_back(reg);
    if (reg == 0x24) return 5;
    return BoardOsprelNwl::ConfigRead(reg, value, context);
  }
  std::vector<unsigned> reads;
};

TEST_F(NwlBoardTest, StatusRead64StopsAtAFailingHighWord) {
  FailingHighWord board(0, kSoftware, nullptr);
  uint64_t value = 99;
  // StatusRead64 of 0x20 reads the high word at 0x24 first. Its failure is returned at once, so
  // the low word is never read and `value` keeps 99.
  EXPECT_EQ(board.StatusRead64(0x20, value, nullptr), 5);
  EXPECT_EQ(value, 99u);
  EXPECT_EQ(board.reads, std::vector<unsigned>({0x24}));
}

// ------------------------------------------------------------ sender

TEST_F(NwlBoardTest, SetSenderTwiceFreesTheFirstAndStopSenderEndsTheThread) {
  BoardOsprelNwl board(0, kSoftware, nullptr);
  board.Connect();
  std::atomic<int> deleted{0};
  // The baseline is taken before any sender starts, so each started sender thread shows as one
  // more.
  const int threads = BaselineThreadCount();
  auto* first = new CountingSender(board.GetRegisterMgr(), board.GetDma(), &deleted);
  first->SetKeepAlive(true);
  first->Start();
  board.SetSender(first);
  EXPECT_EQ(ThreadCount(), threads + 1);
  auto* second = new CountingSender(board.GetRegisterMgr(), board.GetDma(), &deleted);
  // Setting a second sender makes the board stop and delete the first one. The second is set
  // without being started.
  board.SetSender(second);
  // The first one's thread was stopped and the object freed.
  EXPECT_EQ(deleted.load(), 1);
  EXPECT_TRUE(ThreadCountBecomes(threads));
  EXPECT_EQ(board.GetSender(), second);

  second->SetKeepAlive(true);
  second->Start();
  // Without the delete flag the sender stays, its thread ended.
  board.StopSender(false);
  EXPECT_EQ(board.GetSender(), second);
  EXPECT_EQ(second->StreamsRunning(), 0);
  EXPECT_TRUE(ThreadCountBecomes(threads));
  board.StopSender(true);
  EXPECT_EQ(board.GetSender(), nullptr);
  EXPECT_EQ(deleted.load(), 2);
  board.StopSender(true);  // no sender: nothing to do
  board.Disconnect();
}

TEST_F(NwlBoardTest, DestroyingTheBoardStopsAndFreesItsSender) {
  std::atomic<int> deleted{0};
  const int threads = BaselineThreadCount();
  {
    BoardOsprelNwl board(0, kSoftware, nullptr);
    board.Connect();
    auto* sender = new CountingSender(board.GetRegisterMgr(), board.GetDma(), &deleted);
    sender->SetKeepAlive(true);
    sender->Start();
    board.SetSender(sender);
  }
  // Leaving the scope destroyed the board. That deleted its sender, ended the sender's thread and
  // removed Dma instance 0 from the table.
  EXPECT_EQ(deleted.load(), 1);
  EXPECT_TRUE(ThreadCountBecomes(threads));
  EXPECT_EQ(veva::Dma::Instance(0), nullptr);
}

bool LoggedStart(const std::vector<std::string>& log, const std::string& start) {
  // rfind at position 0 matches lines that begin with `start`.
  for (const auto& line : log)
    if (line.rfind(start, 0) == 0) return true;
  return false;
}

TEST_F(NwlBoardTest, ConfigResetByMask) {
  // 0 and 1: only the Dma's instance table.
  for (int mask : {0, 1}) {
    // The mask is also used as the instance here, so each board has its own Dma slot. Masks 0 and
    // 1 only drop that slot and leave the Dma disconnected.
    BoardOsprelNwl board(mask, kSoftware, nullptr);
    ASSERT_EQ(veva::Dma::Instance(mask), board.GetDma());
    board.ConfigReset(static_cast<unsigned>(mask));
    EXPECT_EQ(veva::Dma::Instance(mask), nullptr);
    EXPECT_FALSE(board.GetDma()->IsConnected());
  }
  // Above 1: a soft reset, streams off, hardware enabled, window released;
  // bit 2 also clears the DMA interrupts.
  const struct {
    int instance;
    unsigned mask;
    bool clearsInterrupts;
  } cases[] = {{2, 2, false}, {3, 4, true}};
  for (const auto& c : cases) {
    BoardOsprelNwl board(c.instance, kSoftware, nullptr);
    board.Connect();
    // The registers get non-reset values first, so the checks below can show what the reset
    // changed. The connection survives the reset: the connect count stays at 1.
    board.PciBarWrite(0x8110, 0x13);
    board.PciBarWrite(0x8160, 0x5);
    ClearLog();
    board.ConfigReset(c.mask);
    EXPECT_EQ(board.GetConnectCount(), 1);
    EXPECT_TRUE(board.GetDma()->IsConnected());
    EXPECT_EQ(board.PciBarRead(0x8110), 0u);
    EXPECT_EQ(board.PciBarRead(0x8160), 0xFFFFFFFFu);
    EXPECT_EQ(board.PciBarRead(0xF000), 1u);
    EXPECT_TRUE(Logged("Performing a hardware soft reset"));
    EXPECT_EQ(LoggedStart(Log(), "Clearing DMA interrupts"), c.clearsInterrupts) << c.mask;
    board.Disconnect();
  }
}

// ------------------------------------------------------------ connection

// Sends `data` as one job on a zip / unzip connection, cut into send
// buffers: every buffer carries bit 2 (last job), the final one bit 3 too.
void SendJob(Connection* conn, const nwl_test::Bytes& data) {
  // Each buffer takes at most kSendBuffer (1 MiB) of data. For example, 5000 bytes go as one
  // buffer that carries both end marks.
  for (std::size_t at = 0; at < data.size(); at += kSendBuffer) {
    const std::size_t n = std::min<std::size_t>(kSendBuffer, data.size() - at);
    veva::packet_t p;
    p.flags = veva::kPacketWait;
    ASSERT_TRUE(conn->GetSendBuffer(p));
    // A fresh send buffer always reports its full size. It is cut down to the bytes actually
    // copied before sending.
    ASSERT_EQ(p.size, kSendBuffer);
    std::copy(data.begin() + at, data.begin() + at + n, p.ptr);
    p.size = static_cast<uint32_t>(n);
    p.flags = veva::kPacketWait | veva::JobIdFlags(3) | veva::kPacketEndMarkA |
              (at + n == data.size() ? veva::kPacketEndMarkB : 0u);
    ASSERT_TRUE(conn->SendBuffer(p));
  }
}

// Reads every packet up to the end flags, returning each buffer.
nwl_test::Bytes ReadAll(Connection* conn) {
  nwl_test::Bytes out;
  // Each buffer goes back to the connection right after its bytes are copied, so receive buffers
  // never run out.
  for (;;) {
    veva::packet_t p;
    p.flags = veva::kPacketWait;
    EXPECT_TRUE(conn->ReceiveBuffer(p));
    out.insert(out.end(), p.ptr, p.ptr + p.size);
    conn->ReturnReceiveBuffer(p.buf);
    // Every bit of kPacketEndOfStream must be set. The job id must be 3, as SendJob gives it.
    if ((p.flags & veva::kPacketEndOfStream) == veva::kPacketEndOfStream) {
      EXPECT_EQ(veva::PacketJobId(p.flags), 3u);
      break;
    }
  }
  EXPECT_TRUE(conn->EndOfRx());
  return out;
}


TEST_F(NwlBoardTest, AttachRefusalsAndASecondConnectionSharesTheSender) {
  BoardOsprelNwl* board = SoftwareBoard({1, 2});
  ASSERT_NE(board, nullptr);
  // The refused attach reserves no stream and creates no sender.
  ExpectVevaError([&] { (void)Board::Attach(8, 0, Config(), false); }, kConnUnit, " line 57 -- Invalid afuid 8");
  EXPECT_EQ(veva::SHMEM_StreamIsReserved(0), 0);
  EXPECT_EQ(board->GetSender(), nullptr);

  Connection* zip = Board::Attach(6, 1, Config(), false);
  ASSERT_NE(zip, nullptr);
  veva::DmaSender* sender = board->GetSender();
  ASSERT_NE(sender, nullptr);
  veva::packet_t p;
  p.flags = 0;
  // Flags of 0 ask for no-wait mode, which both directions refuse.
  ExpectVevaError([&] { (void)zip->SendBuffer(p); }, kConnUnit, " line 211 -- no-wait mode not supported");
  ExpectVevaError([&] { (void)zip->ReceiveBuffer(p); }, kConnUnit, " line 323 -- no-wait mode not supported");
  ExpectVevaError([&] { zip->ConfigLoopback(2); }, kConnUnit, " line 435 -- Loopback not supported for AFU zip");
  EXPECT_EQ(zip->GetNumSendBuffers(), 0xFFFFFFFFu);
  EXPECT_EQ(zip->GetNumReceiveDescriptors(), 16u);
  EXPECT_EQ(zip->GetSendBufferSize(), kSendBuffer);
  EXPECT_EQ(zip->GetReceiveBufferSize(), 0u);
  EXPECT_NE(static_cast<veva::ConnectionOsprelNwl*>(zip)->EngineModel(), nullptr);

  // The second connection of the board uses the first one's sender.
  Connection* unzip = Board::Attach(5, 2, Config(), false);
  EXPECT_EQ(board->GetSender(), sender);

  const nwl_test::Bytes small(5000, 'A');
  // The unzip job runs on its own thread, so both connections have a job in flight on the shared
  // sender at once. 15 + 16 window bits selects zlib's gzip wrapper.
  std::thread unzipSide([&] {
    SendJob(unzip, nwl_test::Deflate(small, 15 + 16));
    EXPECT_EQ(ReadAll(unzip), small);
  });
  SendJob(zip, small);
  EXPECT_EQ(nwl_test::Inflate(ReadAll(zip)), small);
  unzipSide.join();
  Board::Detach(zip);
  Board::Detach(unzip);
  board->StopSender(true);
  board->Disconnect();
}

TEST_F(NwlBoardTest, SoftwareModeZipsAndUnzipsAThreeMebibyteJobEndToEnd) {
  const nwl_test::Bytes input = nwl_test::Input();
  const nwl_test::Bytes gzipped = nwl_test::Deflate(input, 15 + 16);
  BoardOsprelNwl* board = SoftwareBoard({1, 2});
  ASSERT_NE(board, nullptr);
  // Taken after the board is set up, so only the threads of the attaches count.
  const int threads = BaselineThreadCount();

  Connection* zip = Board::Attach(6, 1, Config(), false);
  Connection* unzip = Board::Attach(5, 2, Config(), false);
  ASSERT_NE(zip, nullptr);
  ASSERT_NE(unzip, nullptr);
  EXPECT_EQ(board->GetAttachedCount(), 2);
  EXPECT_EQ(veva::SHMEM_StreamIsReserved(1), getpid());
  EXPECT_EQ(veva::SHMEM_StreamIsReserved(2), getpid());
  // One sender thread for the board, one receive thread per connection.
  EXPECT_EQ(ThreadCount(), threads + 3);

  nwl_test::Bytes zipOut, unzipOut;
  // The readers start before the writers, so receive buffers drain while the jobs are still being
  // sent.
  std::thread zipReader([&] { zipOut = ReadAll(zip); });
  std::thread unzipReader([&] { unzipOut = ReadAll(unzip); });
  std::thread unzipWriter([&] { SendJob(unzip, gzipped); });
  SendJob(zip, input);
  unzipWriter.join();
  zipReader.join();
  unzipReader.join();
  // Reading past the end is refused.
  veva::packet_t p;
  p.flags = veva::kPacketWait;
  ExpectVevaError([&] { (void)zip->ReceiveBuffer(p); }, kConnUnit,
                  " line 321 -- m_endOfRx == false -- Attempt to receive data after end of RX");
  veva::Connection::status_t status;
  zip->GetSendStatus(status);
  EXPECT_EQ(status.packets, 3u);
  EXPECT_EQ(status.bytes, input.size());
  // Two matches txNumBuffers in Config().
  EXPECT_EQ(status.buffersTotal, 2u);
  EXPECT_TRUE(zip->HasReceivedData());

  Board::Detach(zip);
  Board::Detach(unzip);
  // The receive threads are gone; one thread, the board's sender, remains until StopSender.
  EXPECT_TRUE(ThreadCountBecomes(threads + 1));
  EXPECT_EQ(board->GetAttachedCount(), 0);
  EXPECT_EQ(veva::SHMEM_StreamIsReserved(1), 0);
  EXPECT_EQ(veva::SHMEM_StreamIsReserved(2), 0);
  board->StopSender(true);
  EXPECT_TRUE(ThreadCountBecomes(threads));
  board->Disconnect();

  EXPECT_EQ(nwl_test::Inflate(zipOut), input);
  EXPECT_EQ(unzipOut.size(), input.size());
  EXPECT_TRUE(unzipOut == input);
}

// A connection detached before its stream ended: the detach returns, names
// the abandoned stream, joins the receive thread and frees the stream, which
// then carries a job end to end again. The destructor runs the same detach.
TEST_F(NwlBoardTest, DetachBeforeTheStreamEndsAbandonsItInsteadOfWaitingForEver) {
  BoardOsprelNwl* board = SoftwareBoard({0, 1});
  ASSERT_NE(board, nullptr);
  // The first attach in the loop creates the board's sender, which stays for every case, hence the
  // baseline plus one.
  const int threads = BaselineThreadCount();
  const std::string abandoned =
      "VEVA error: Assertion failed in " + kConnUnit + " line 158 -- Detach of stream ";
  const struct {
    const char* name;
    int afu;
    int stream;
    bool sendUnended;  // one buffer sent without its end marks
    bool direct;       // DoDetach called before Board::Detach deletes it
  } cases[] = {
      {"zip, nothing sent", 6, 1, false, false},
      {"zip, a buffer without its end marks", 6, 1, true, true},
      // Software mode has no mapper model: its receive waits for one.
      {"mapper, nothing sent", 0, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection* conn = Board::Attach(c.afu, c.stream, Config(), false);
    ASSERT_NE(conn, nullptr);
    if (c.sendUnended) {
      veva::packet_t p;
      p.flags = veva::kPacketWait;
      ASSERT_TRUE(conn->GetSendBuffer(p));
      p.size = 1000;
      p.flags = veva::kPacketWait | veva::JobIdFlags(3);
      ASSERT_TRUE(conn->SendBuffer(p));
    }
    // Captured because the abandon message is printed on standard output.
    testing::internal::CaptureStdout();
    std::string raised;
    ExpectReturnsWithin(
        [&] {
          if (c.direct) {
            try {
              // DoDetach raises the abandon message. Board::Detach still runs afterwards and must
              // return too.
              conn->DoDetach();
            } catch (const veva::VevaException& e) {
              raised = e.what();
            }
          }
          Board::Detach(conn);
        },
        std::chrono::seconds(30), c.name);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string message = abandoned + std::to_string(c.stream) +
                                " before the stream ended: its last packet was never queued; the stream is abandoned";
    EXPECT_THAT(out, testing::HasSubstr(message + "\n"));
    if (c.direct) {
      EXPECT_EQ("VEVA error: " + raised, message);
    }
    // The receive thread is gone; the board's sender stays.
    EXPECT_TRUE(ThreadCountBecomes(threads + 1));
    EXPECT_EQ(veva::SHMEM_StreamIsReserved(c.stream), 0);
  }

  // The abandoned stream works again, and a stream that ends detaches
  // without a word.
  Connection* zip = Board::Attach(6, 1, Config(), false);
  ASSERT_NE(zip, nullptr);
  const nwl_test::Bytes small(5000, 'A');
  nwl_test::Bytes out;
  std::thread reader([&] { out = ReadAll(zip); });
  SendJob(zip, small);
  reader.join();
  EXPECT_EQ(nwl_test::Inflate(out), small);
  testing::internal::CaptureStdout();
  ExpectReturnsWithin([&] { Board::Detach(zip); }, std::chrono::seconds(30), "an ended stream");
  EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::Not(testing::HasSubstr("VEVA error")));
  board->StopSender(true);
  EXPECT_TRUE(ThreadCountBecomes(threads));
  board->Disconnect();
}

}  // namespace
}  // namespace nwl_board_test
