/*
 * Attaches one stream of an NWL board and moves its packets. Each connection owns a DmaReceiver
 * and registers its own stream on the board's one DmaSender; the first connection to attach
 * creates that sender and starts its thread, and later ones reuse it. Outside hardware mode, the
 * zip and unzip AFUs also register a compression or decompression model with the software driver.
 * Sends turn packet flags into JobInfo end marks according to the AFU, and receives turn
 * C2SPacketInfo records back into flags. Detach ends the send side, then the receive side, SmW
 * control and the model registration; it rethrows the first failure only after every step has run.
 */
#include "veva/nwl/board/veva_osprelnwl_connection.h"

#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

#include "veva/connection/refcounted_token.h"
#include "veva/nwl/mock_dma_driver.h"
#include "veva/public/veva_error.h"
#include "veva/core/veva_afu.h"
#include "veva/nwl/board/veva_osprelnwl_board.h"

namespace veva {

// Indexed by afuid in the order of the Afu enum below, so 0 to 7 each name an engine type;
// DoAttach rejects any other id before indexing.
const DmaConstants::EngineType g_afuIdToEngineType[8] = {
    DmaConstants::MAPPER,          DmaConstants::RNA_MAPPER, DmaConstants::VBAM_LOOPBACK,
    DmaConstants::SIMPLE_LOOPBACK, DmaConstants::HMM,        DmaConstants::DECOMPRESSOR,
    DmaConstants::COMPRESSOR,      DmaConstants::SMW,
};

namespace {

enum Afu : int {
  kDnaMapper = 0,
  kRnaMapper = 1,
  kVbamLoopback = 2,
  kSimpleLoopback = 3,
  kHmm = 4,
  kUnzip = 5,
  kZip = 6,
  kSmw = 7,
};

// A record with this engine status is reported as kPacketStatus4096; any other nonzero status is
// reported as kPacketStatusOther.
constexpr uint32_t kEngineStatusFull = 0x1000;
// Engine type 1 in the user control word, which ConfigLoopback writes.
constexpr uint64_t kLoopbackEngineField = 1ULL << nwl_word::kEngineTypeShift;

// The cast is unchecked: it relies on the connection's board being a BoardOsprelNwl.
BoardOsprelNwl* NwlBoard(Board* board) { return static_cast<BoardOsprelNwl*>(board); }

}  // namespace

ConnectionOsprelNwl::ConnectionOsprelNwl(int afuid, int vstream, unsigned options)
    : Connection(afuid, vstream, options) {}

ConnectionOsprelNwl::~ConnectionOsprelNwl() {
  // A destructor must not throw; DoDetach has already run all its steps before it rethrows, so a
  // swallowed failure still leaves the threads handled.
  try {
    DoDetach();
  } catch (const std::exception&) {
    // Printed where it was raised; the threads are joined all the same.
  }
}

void ConnectionOsprelNwl::Dump(std::ostream& /*os*/, const std::string& /*prefix*/) {}

Connection* ConnectionOsprelNwl::DoAttach(const rxtx_config_t& config) {
  BoardOsprelNwl* board = NwlBoard(GetBoard());
  Dma* dma = board->GetDma();
  RegisterMgr* regMgr = board->GetRegisterMgr();
  if (m_afuid < 0 || m_afuid > kSmw) veva_fail(Site::kNwlConnAfuId, "Invalid afuid ", m_afuid);
  const DmaConstants::EngineType engine = g_afuIdToEngineType[m_afuid];

  m_receiver = std::make_unique<DmaReceiver>(regMgr, dma, m_streamid, config.rxBufferSize,
                                             static_cast<int32_t>(config.rxNumBuffers), false);
  // Receive tokens returned for this stream id go back to this connection's recycler.
  TokenRefcounts::Instance(static_cast<uint8_t>(m_streamid))->SetRxRecycler(m_rxRecycler);

  // The sender is shared per board. Only the connection that creates it marks createdSender, and
  // that connection starts its thread below, after its own receiver runs.
  m_sender = board->GetSender();
  bool createdSender = false;
  if (m_sender == nullptr) {
    auto* sender = new DmaSender(regMgr, dma, config.txPacketSize, false);
    sender->SetKeepAlive(true);
    board->SetSender(sender);
    m_sender = board->GetSender();
    VEVA_CHECK(Site::kNwlConnSender, m_sender != NULL);
    createdSender = true;
  }
  // Gives this connection its own send stream on the shared sender, sized by the tx settings of
  // the config.
  m_sendstream = m_sender->RegisterStream(m_streamid, engine, config.txBufferSize,
                                          static_cast<int32_t>(config.txNumBuffers),
                                          static_cast<int32_t>(config.txHwBuffers));
  {
    // The stream's pool is read under the stream's mutex, which the sender thread also holds.
    std::lock_guard<std::mutex> lock(m_sendstream->Mutex());
    m_pool = m_sendstream->Pool();
  }
  VEVA_CHECK(Site::kNwlConnPool, m_pool != NULL, "Buffer pool is NULL");
  // The previous preallocation setting is kept so that EndSendSide can restore it, but only once
  // the stream has ended.
  m_savedPreallocation = m_pool->SetPreallocation(true);

  if (board->GetMode() != Board::kModeHardware) {
    if (m_afuid == kZip) {
      m_compressionModel = std::make_unique<CompressionModel>(m_streamid);
      m_registeredModel = m_compressionModel.get();
    } else if (m_afuid == kUnzip) {
      m_decompressionModel = std::make_unique<DecompressionModel>(m_streamid);
      m_registeredModel = m_decompressionModel.get();
    }
    // The software driver hands the stream's sends to its model and waits on
    // the model for receives: without the registration a receive would wait
    // for ever.
    if (m_registeredModel != nullptr) RegisterDmaPacketConsumer(m_registeredModel, m_streamid);
  }

  // The receiver runs before a newly created sender starts, so replies to the first sends already
  // have a reader.
  m_receiver->Run();
  if (createdSender) {
    if (m_sender->IsVerbose()) {
      std::fputs("Starting DmaSender thread\n", stdout);
      std::fflush(stdout);
    }
    m_sender->Start();
  }
  return this;
}

void ConnectionOsprelNwl::DoDetach() {
  std::exception_ptr failure;
  // Runs one detach action, keeps the first exception and drops later ones, so that every
  // following step still runs.
  const Step step = [&failure](const std::function<void()>& action) {
    try {
      action();
    } catch (const std::exception&) {
      if (!failure) failure = std::current_exception();
    }
  };
  step([&] {
    VEVA_CHECK(Site::kNwlConnDetachPair, (m_receiver && m_sendstream) || (!m_receiver && !m_sendstream));
  });
  // The send side goes first. The receiver is only waited on normally when the send side ended;
  // otherwise it is abandoned at once.
  const bool sendEnded = EndSendSide(step);
  const bool receiverGone = EndReceiveSide(step, sendEnded);
  if (m_afuid == kSmw && m_board != nullptr) step([&] { NwlBoard(m_board)->SmwControlOff(); });
  // Leaking the models keeps them alive for a receive thread that may still be inside them;
  // deregistration is then skipped as well.
  if (!receiverGone) {
    // The receive thread left behind may still be inside the model.
    (void)m_compressionModel.release();
    (void)m_decompressionModel.release();
    m_registeredModel = nullptr;
  }
  if (m_registeredModel != nullptr) {
    step([&] { DeregisterDmaPacketConsumer(m_registeredModel, m_streamid); });
    m_registeredModel = nullptr;
  }
  m_compressionModel.reset();
  m_decompressionModel.reset();
  if (failure) std::rethrow_exception(failure);
}

bool ConnectionOsprelNwl::EndSendSide(const Step& step) {
  BufferPool* pool = m_pool;
  // The pool is cleared before any return, so GetSendBuffer and GetSendStatus fail after detach.
  m_pool = nullptr;
  if (m_sendstream == nullptr) return true;
  DmaSendStream* stream = m_sendstream;
  bool ended = false;
  std::string why;
  // The code waits only when the final packet was queued or the sender no longer runs the stream.
  // Otherwise no wait is made and the stream counts as not ended.
  if (stream->FinalPacketQueued() || !m_sender->IsStreamRunning(m_streamid)) {
    step([&] { ended = stream->WaitToFinishWithin(kStreamEndBudgetUs); });
    why = gen_string_("it has taken no packet for ", kStreamEndBudgetUs / 1000000, " seconds");
  } else {
    why = "its last packet was never queued";
  }
  // A stream still running after the wait is reported through step, abandoned, and waited for once
  // more.
  if (m_sender->IsStreamRunning(m_streamid)) {
    step([&] {
      veva_fail(Site::kNwlConnDetachAbandoned, "Detach of stream ", m_streamid, " before the stream ended: ", why,
                "; the stream is abandoned");
    });
    m_sender->AbandonStream(m_streamid);
    step([&] { (void)stream->WaitToFinishWithin(kStreamEndBudgetUs); });
  }
  m_sendstream = nullptr;
  // A stream still running after abandonment is not deregistered, and false makes the receive side
  // abandon its thread too.
  if (m_sender->IsStreamRunning(m_streamid)) {
    // The send thread is stuck inside the driver and may still use the
    // stream: it stays registered, and the sender deletes it at the end.
    step([&] {
      veva_fail(Site::kNwlConnDetachAbandoned, "Detach of stream ", m_streamid,
                ": the send thread did not drop the stream; it is left to the sender");
    });
    return false;
  }
  // The pool goes with the stream; an abandoned one may still lend buffers.
  if (ended && pool != nullptr) step([&] { (void)pool->SetPreallocation(m_savedPreallocation); });
  step([&] { m_sender->DeregisterStream(stream); });
  return ended;
}

bool ConnectionOsprelNwl::EndReceiveSide(const Step& step, bool sendEnded) {
  if (!m_receiver) return true;
  step([&] { StopReceiver(); });
  // A thread waiting for a token the application will not return leaves now.
  m_receiver->RequestStop();
  // If the send side did not end, this is false without waiting, and the receiver goes straight to
  // Abandon with no failure of its own.
  bool finished = sendEnded && m_receiver->WaitFinishedWithin(kStreamEndBudgetUs);
  if (!finished) {
    if (sendEnded) {
      step([&] {
        veva_fail(Site::kNwlConnDetachAbandoned, "Detach of stream ", m_streamid,
                  " before the stream ended: its last packet has not arrived for ",
                  kStreamEndBudgetUs / 1000000, " seconds; the stream is abandoned");
      });
    }
    m_receiver->Abandon();
    finished = m_receiver->WaitFinishedWithin(kStreamEndBudgetUs);
  }
  if (!finished) {
    step([&] {
      veva_fail(Site::kNwlConnDetachAbandoned, "Detach of stream ", m_streamid,
                ": the receive thread did not stop; it is left behind");
    });
    // Joining would hang: the thread keeps the receiver for good.
    (void)m_receiver.release();
    return false;
  }
  // Joins the receive thread, which has left (after stopping the stream and
  // its packet mode when the stream ended).
  m_receiver.reset();
  return true;
}

bool ConnectionOsprelNwl::GetSendBuffer(packet_t& pkt) {
  VEVA_CHECK(Site::kNwlConnGetSendBufferPool, m_pool != NULL, "Buffer pool not allocated");
  pkt.size = static_cast<uint32_t>(m_pool->getBufferSize());
  pkt.ptr = m_pool->borrow((pkt.flags & kPacketWait) != 0, true);
  return pkt.ptr != nullptr;
}

bool ConnectionOsprelNwl::SendBuffer(packet_t& pkt) {
  if ((pkt.flags & kPacketWait) == 0) veva_fail(Site::kNwlConnSendNoWait, "no-wait mode not supported");
  const bool bit2 = (pkt.flags & kPacketEndMarkA) != 0;
  const bool bit3 = (pkt.flags & kPacketEndMarkB) != 0;
  JobInfo job;
  // The job id is taken from the upper 16 flag bits; for example flags 0x00050004 give job 5.
  job.jobID = static_cast<uint16_t>(pkt.flags >> 16);
  job.buffer = pkt.ptr;
  job.numBytes = pkt.size;
  bool sendDone = false;
  // Each AFU maps the two end marks differently. For the mappers, HMM and SmW, mark A ends the job
  // and the transmission, and every job is the last. Simple loopback swaps the roles of the two
  // marks. Zip and unzip pass both marks through but never set the end of TX.
  switch (m_afuid) {
    case kDnaMapper:
    case kRnaMapper:
    case kHmm:
    case kSmw:
      job.endOfJob = bit2;
      job.lastJob = true;
      sendDone = bit2;
      break;
    case kVbamLoopback:
      job.endOfJob = bit2;
      job.lastJob = m_testMode ? bit3 : true;
      sendDone = bit2;
      break;
    case kSimpleLoopback:
      job.endOfJob = bit3;
      job.lastJob = bit2;
      sendDone = bit3;
      break;
    case kUnzip:
    case kZip:
      job.endOfJob = bit3;
      job.lastJob = bit2;
      break;
    default:
      veva_fail(Site::kNwlConnSendAfu, "send to AFU ", VEVA_GetAfuName(m_afuid), " not supported");
  }
  // A sender whose thread failed would never send the job.
  m_sender->ThrowIfFailed();
  m_sendstream->Push(job);
  if (sendDone) m_endOfTx.store(true);
  CountSent(pkt.size);
  return true;
}

bool ConnectionOsprelNwl::ReceiveBuffer(packet_t& pkt) {
  // Any receive after the end of RX throws.
  if (m_endOfRx.load()) {
    veva_check_failed_(Site::kNwlConnEndOfRx, "m_endOfRx == false", "Attempt to receive data after end of RX");
  }
  if ((pkt.flags & kPacketWait) == 0) veva_fail(Site::kNwlConnReceiveNoWait, "no-wait mode not supported");
  // Flags are cleared before use; for zip and unzip they are rebuilt from the record's job id.
  pkt.flags = 0;
  C2SPacketInfo record;
  const bool have = m_receiver->TakePacket(record);
  if (have) {
    pkt.buf = buffer_t(static_cast<uint32_t>(record.token));
    pkt.size = static_cast<uint32_t>(record.numBytes);
    pkt.ptr = record.buffer;
  } else {
    pkt.buf = buffer_t(0);
    pkt.size = 0;
    pkt.ptr = nullptr;
  }
  const bool endOfJob = have && record.lastPacketInJob;
  const bool lastJob = have && record.lastJobInStream;
  switch (m_afuid) {
    case kDnaMapper:
    case kRnaMapper:
      // For the mappers and loopbacks, a call without a record marks the end: it sets mark A and
      // the end of RX, and returns false.
      if (have) return true;
      pkt.flags |= kPacketEndMarkA;
      m_endOfRx.store(true);
      return false;
    case kVbamLoopback:
    case kSimpleLoopback:
      if (have) {
        if (m_testMode && endOfJob) pkt.flags |= kPacketEndMarkB;
        return true;
      }
      pkt.flags |= kPacketEndMarkA;
      m_endOfRx.store(true);
      return false;
    case kHmm:
    case kSmw:
      // For HMM and SmW, a call without a record returns false without ending RX. Only a record
      // that is both the last packet of its job and the last job of the stream ends RX.
      if (!have) return false;
      if (endOfJob && lastJob) {
        pkt.flags |= kPacketEndMarkA;
        m_endOfRx.store(true);
      }
      CountReceived(pkt.size);
      return true;
    case kUnzip:
    case kZip:
      // The final packet sets the end of RX before the list can run dry, so
      // a reader never gets here without a record.
      if (!have) return false;
      // Job id 5 with both end bits gives flags 0x50000 plus marks A and B, and ends RX.
      pkt.flags = static_cast<uint32_t>(record.jobID) << 16;
      if (endOfJob) pkt.flags |= kPacketEndMarkB;
      if (lastJob) pkt.flags |= kPacketEndMarkA;
      if (endOfJob && lastJob) m_endOfRx.store(true);
      if (record.engineStatus != 0) {
        pkt.status = record.engineStatus;
        pkt.flags |= record.engineStatus == kEngineStatusFull ? kPacketStatus4096 : kPacketStatusOther;
      }
      CountReceived(pkt.size);
      return true;
    default:
      veva_fail(Site::kNwlConnReceiveAfu, "receive from AFU ", VEVA_GetAfuName(m_afuid), " not supported");
  }
}

void ConnectionOsprelNwl::ReturnReceiveBuffer(buffer_t b) {
  // The buffer_t value is the 32-bit receive token, handed back to the receiver for reuse.
  if (m_receiver) m_receiver->RecycleToken(static_cast<uint64_t>(static_cast<uint32_t>(b)));
}

void ConnectionOsprelNwl::StopSender() {
  if (m_sendstream != nullptr) m_sendstream->WaitToFinish();
}

void ConnectionOsprelNwl::StopAfterNextSend() {
  if (m_sendstream != nullptr) m_sendstream->NextPacketIsLast();
}

void ConnectionOsprelNwl::StopReceiver() {
  VEVA_CHECK(Site::kNwlConnStopReceiver, m_receiver);
  m_receiver->AllowExit();
}

void ConnectionOsprelNwl::ConfigLoopback(unsigned multiplier) {
  if (m_afuid != kVbamLoopback) {
    veva_fail(Site::kNwlConnLoopbackAfu, "Loopback not supported for AFU ", VEVA_GetAfuName(m_afuid));
  }
  // m_sendstream must exist, which means the connection is attached; the user control word is
  // shared with the sender thread under this mutex.
  std::lock_guard<std::mutex> lock(m_sendstream->Mutex());
  // The code already stands at its bits 12-13.
  const auto code = static_cast<uint64_t>(PacketIter::GetMultiplier(static_cast<int>(multiplier)));
  uint64_t& word = m_sendstream->UserControl();
  // A later call replaces the factor of an earlier one.
  word = (word & ~(nwl_word::kEngineTypeMask | nwl_word::kMultiplierMask)) | kLoopbackEngineField | code;
}

void ConnectionOsprelNwl::GetSendStatus(status_t& status) const {
  VEVA_CHECK(Site::kNwlConnStatusPool, m_pool != NULL, "Buffer pool not allocated");
  const uint64_t size = m_pool->getBufferSize();
  // Counts are in whole buffers. A 1 MiB pool of 64 KiB buffers with 192 KiB borrowed gives 16
  // total, 13 free and 3 used.
  status.buffersTotal = static_cast<uint32_t>(m_pool->getTotalSize() / size);
  const auto free = static_cast<uint32_t>((m_pool->getTotalSize() - m_pool->getTotalBorrowed()) / size);
  status.buffersUsed = status.buffersTotal - free;
  status.bufferSize = static_cast<uint32_t>(size);
  status.packets = m_txPackets.load();
  status.bytes = m_txBytes.load();
}

void ConnectionOsprelNwl::GetReceiveStatus(status_t& status) const {
  uint32_t total = 0, size = 0, free = 0;
  // Without a receiver, the total, size and used counts stay 0.
  if (m_receiver) m_receiver->GetState(total, size, free);
  status.buffersTotal = total;
  status.bufferSize = size;
  status.buffersUsed = total - free;
  status.packets = m_rxPackets.load();
  status.bytes = m_rxBytes.load();
}

bool ConnectionOsprelNwl::HasReceivedData() const { return m_receiver && m_receiver->ReceiveCalls() > 0; }

unsigned ConnectionOsprelNwl::GetSendBufferSize() const {
  if (m_sendstream == nullptr) return 0;
  std::lock_guard<std::mutex> lock(m_sendstream->Mutex());
  BufferPool* pool = m_sendstream->Pool();
  return pool == nullptr ? 0 : static_cast<unsigned>(pool->getBufferSize());
}

unsigned ConnectionOsprelNwl::GetNumReceiveDescriptors() const {
  return m_receiver ? m_receiver->NumMaxTokens() : 0;
}

DmaPacketConsumer* ConnectionOsprelNwl::EngineModel() const { return m_registeredModel; }

}  // namespace veva
