// veva::ConnectionOsprelNwl: the connection of the NWL card, one
// accelerator function (AFU 0 to 7) on one stream (0 to 3) of one board. It
// ties the card's data path together: a send stream registered with the
// board's one DmaSender (whose pool lends the application's send buffers)
// and a DmaReceiver with its own thread (whose packets the application reads
// and returns). It turns packet_t flags into send jobs and received packets
// per AFU and keeps the base's counters.
//
// Life cycle: the board creates it and calls DoAttach; Board::Detach deletes
// it, and the destructor runs DoDetach. Attach: receiver, the stream's token
// recycler, the board's sender (created and started by the board's first
// connection, which also sets its keep-alive bit), the send stream and its
// pool, in software mode the zip / unzip engine model, registered as the
// stream's packet consumer, and the receive thread. Detach, in reverse:
// waits until the send stream sent its final packet, deregisters it, lets
// the receive thread finish and joins it, switches SmW control off (AFU 7),
// deregisters and deletes the engine model. A step that fails does not stop
// the later ones: every thread the attach started is joined and the first
// failure is raised at the end (the destructor swallows it after it was
// printed). Detaching twice does nothing the second time.
//
// Detach never waits for ever. A stream whose final packet was never queued
// cannot end, and one that makes no progress for kStreamEndBudgetUs (on the
// send side: no packet taken; on the receive side: no packet received) will
// not: the stream is abandoned with a failure that names it. The sender
// drops it unsent, the receive thread is released by shutting the stream's
// packet mode down and is joined. Should a thread not stop even then (a
// driver call that never returns), it is left behind with the objects it
// uses, and the detach says so, rather than hanging the application.
//
// Failures on the sender's or receiver's thread reach the application: the
// next SendBuffer, ReceiveBuffer or StopSender throws them.
//
// Threads: one thread sends (GetSendBuffer, SendBuffer) and one reads
// (ReceiveBuffer, ReturnReceiveBuffer); attach and detach run on the thread
// that calls Board::Attach / Detach. The class adds no lock of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "infra/memory/buffer_pool.h"
#include "veva/connection/veva_connection.h"
#include "veva/nwl/compression_model.h"
#include "veva/nwl/decompression_model.h"
#include "veva/nwl/dma_receiver.h"
#include "veva/nwl/dma_send_stream.h"
#include "veva/nwl/dma_sender.h"

namespace veva {

// Engine type of each AFU id 0 to 7 (the control word's engine field).
extern const DmaConstants::EngineType g_afuIdToEngineType[8];

class ConnectionOsprelNwl : public Connection {
 public:
  // Progress budget of each wait of the detach.
  static constexpr uint64_t kStreamEndBudgetUs = DmaSendStream::kFinishBudgetUs;

  // vstream = board instance x 16 + stream.
  ConnectionOsprelNwl(int afuid, int vstream, unsigned options);
  ~ConnectionOsprelNwl() override;

  void Dump(std::ostream& os, const std::string& prefix) override;
  void GetSendStatus(status_t& status) const override;
  void GetReceiveStatus(status_t& status) const override;
  [[nodiscard]] bool HasReceivedData() const override;
  [[nodiscard]] unsigned GetNumSendBuffers() const override { return 0xFFFFFFFFu; }
  [[nodiscard]] unsigned GetNumSendDescriptors() const override { return 0xFFFFFFFFu; }
  [[nodiscard]] unsigned GetSendBufferSize() const override;
  [[nodiscard]] bool GetSendBuffer(packet_t& pkt) override;
  [[nodiscard]] bool SendBuffer(packet_t& pkt) override;
  void ReturnSendBuffer(buffer_t /*b*/) override {}
  void WaitForSendBuffer() override {}
  void StopSender() override;
  void StopAfterNextSend() override;
  [[nodiscard]] unsigned GetNumReceiveBuffers() const override { return 0xFFFFFFFFu; }
  [[nodiscard]] unsigned GetNumReceiveDescriptors() const override;
  [[nodiscard]] unsigned GetReceiveBufferSize() const override { return 0; }
  [[nodiscard]] bool ReceiveBuffer(packet_t& pkt) override;
  void ReturnReceiveBuffer(buffer_t b) override;
  void StopReceiver() override;
  void Signal(unsigned /*signal*/) override {}
  void ConfigTestMode(bool on) override { m_testMode = on; }
  void ConfigLoopback(unsigned multiplier) override;
  [[nodiscard]] Connection* DoAttach(const rxtx_config_t& config) override;
  void DoDetach() override;
  void PhyMemoryAlloc(uint64_t /*size*/) {}

  [[nodiscard]] DmaReceiver* Receiver() const { return m_receiver.get(); }
  [[nodiscard]] DmaSendStream* SendStream() const { return m_sendstream; }
  [[nodiscard]] DmaPacketConsumer* EngineModel() const;

 private:
  using Step = std::function<void(const std::function<void()>&)>;
  // Detach of the send side; true when the stream's final packet went out.
  bool EndSendSide(const Step& step);
  // Detach of the receive side; false when its thread could not be stopped
  // (it is left behind with the receiver).
  bool EndReceiveSide(const Step& step, bool sendEnded);

  std::unique_ptr<DmaReceiver> m_receiver;
  DmaSender* m_sender = nullptr;
  DmaSendStream* m_sendstream = nullptr;
  BufferPool* m_pool = nullptr;
  bool m_savedPreallocation = false;
  bool m_testMode = false;
  std::unique_ptr<CompressionModel> m_compressionModel;
  std::unique_ptr<DecompressionModel> m_decompressionModel;
  // The model registered with the software driver, until detach.
  DmaPacketConsumer* m_registeredModel = nullptr;
};

}  // namespace veva
