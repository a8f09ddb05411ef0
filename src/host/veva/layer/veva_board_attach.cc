// Attach and detach of connections: the part of veva::Board that needs the
// connection kinds and the board manager.
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "veva/connection/veva_connection.h"
#include "veva/connection/veva_multi_connection.h"
#include "veva/layer/veva_boardmanager.h"
#include "veva/public/veva_board.h"
#include "veva/public/veva_error.h"
#include "veva/core/veva_afu.h"
#include "veva/core/veva_shmem.h"

namespace veva {

namespace {

int VstreamOf(const Board& board, const Connection& conn) {
  return static_cast<int>(board.GetInstance()) * kStreamsPerBoard + conn.StreamId();
}

}  // namespace

Connection* Board::Attach(int afu, int vstream, const rxtx_config_t& config, bool option) {
  if (static_cast<unsigned>(afu) > static_cast<unsigned>(kMaxAfuId)) {
    veva_fail(Site::kBoardAttachAfuId, "Invalid AFU id ", afu);
  }
  Board* board = VEVA_GetBoard(static_cast<int>(static_cast<uint32_t>(vstream) / kStreamsPerBoard));
  VEVA_CHECK(Site::kBoardAttachNoBoard, board);
  if (board->m_mode == kModeHardware && !(afu >= kAfuMemory && afu <= kAfuRnaConfig) &&
      ((board->m_afuMask >> afu) & 1u) == 0) {
    veva_fail(Site::kBoardAttachAfuNotLoaded, "AFU ", VEVA_GetAfuName(afu), " not loaded");
  }
  // The stream is reserved before the family touches it: a stream another
  // live process holds is refused while its queue, enable bit and buffers
  // are still that process's.
  const int stream = vstream & (kStreamsPerBoard - 1);
  const int own = static_cast<int>(board->GetInstance()) * kStreamsPerBoard + stream;
  // The registry keeps one reservation per stream, not one per attach: when
  // this process holds the stream already (an earlier connection still
  // attached), a failing attach must leave that reservation alone.
  const bool heldBefore = SHMEM_StreamIsReserved(own) == static_cast<int>(getpid());
  const int afuBefore = heldBefore ? SHMEM_GetAfusForBoard(static_cast<int>(board->GetInstance()))[stream] : afu;
  if (SHMEM_ReserveStream(own, afu) < 0) {
    veva_fail(Site::kBoardAttachStreamHeld, "Stream ", own, " is in use by another process");
  }
  const auto releaseOwnReservation = [&] {
    if (!heldBefore) {
      (void)SHMEM_ReleaseStream(own);
    } else if (afuBefore != afu) {
      (void)SHMEM_ReserveStream(own, afuBefore);
    }
  };
  Connection* conn = nullptr;
  try {
    conn = board->DoAttach(afu, stream, config, option);
  } catch (...) {
    releaseOwnReservation();
    throw;
  }
  if (conn == nullptr) {
    releaseOwnReservation();
    return nullptr;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(board->m_connectionLock);
    ++board->m_numAttached;
  }
  VEVA_CHECK(Site::kBoardAttachNoBoard, conn->OwnBoard() != nullptr, "Invalid call");
  return conn;
}

Connection* Board::Attach(int afu, const std::vector<int>& vstreams, const rxtx_config_t& config, bool option) {
  auto multi = std::make_unique<MultiConnection>(afu, config, 0);
  rxtx_config_t share = config;
  const uint32_t n = static_cast<uint32_t>(std::max<size_t>(vstreams.size(), 1));
  share.rxNumBuffers = std::max<uint32_t>(config.rxNumBuffers / n, 1);
  share.txNumBuffers = std::max<uint32_t>(config.txNumBuffers / n, 1);
  try {
    for (const int vstream : vstreams) {
      Connection* member = Attach(afu, vstream, share, option);
      try {
        multi->Add(member);   // refuses a null member with its own assertion
      } catch (...) {
        if (member != nullptr) Detach(member);
        throw;
      }
    }
  } catch (...) {
    // Members already attached are detached (their reservations released)
    // before the failure passes on.
    multi->DetachAll();
    throw;
  }
  return multi.release();
}

void Board::Detach(Connection* conn) {
  VEVA_CHECK(Site::kBoardDetachNull, conn);
  if (Board* own = conn->OwnBoard()) {
    Board* board = VEVA_GetBoard(static_cast<int>(own->GetInstance()));
    VEVA_CHECK(Site::kBoardDetachNull, board);
    board->DoDetach(conn);
    return;
  }
  auto* multi = dynamic_cast<MultiConnection*>(conn);
  VEVA_CHECK(Site::kBoardDetachNull, multi);
  multi->DetachAll();
}

void Board::DoDetach(Connection* conn) {
  VEVA_CHECK(Site::kBoardDoDetachNull, conn != NULL);
  // The counters are updated under the board lock (UpdateAfuDataForClose
  // takes it); the connection is torn down outside it, because its teardown
  // takes the FPGA lock, which always comes before the board lock.
  UpdateAfuDataForClose(conn);
  delete conn;
}

void Board::UpdateAfuDataForOpen(Connection* conn) {
  if (conn == nullptr) return;
  {
    std::lock_guard<std::recursive_mutex> lock(m_connectionLock);
    ++m_numAttached;
  }
  VEVA_CHECK(Site::kBoardAttachNoBoard, conn->OwnBoard() != nullptr, "Invalid call");
  (void)SHMEM_ReserveStream(VstreamOf(*this, *conn), conn->AfuId());
}

void Board::UpdateAfuDataForClose(Connection* conn) {
  if (conn == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(m_connectionLock);
  if (m_numAttached <= 0) veva_fail(Site::kBoardMoreClosed, "More closed than opened connections");
  VEVA_CHECK(Site::kBoardAttachNoBoard, conn->OwnBoard() != nullptr, "Invalid call");
  (void)SHMEM_ReleaseStream(VstreamOf(*this, *conn));
  --m_numAttached;
}

}  // namespace veva
