#include "veva/nwl/compression_model.h"

#include <cstdlib>

#include "veva/nwl/nwl_packet.h"
#include "veva/public/veva_error.h"

namespace veva {

using nwl_internal::ModelOutputQueue;

CompressionModel::CompressionModel(int32_t streamId) : m_streamId(streamId) {}

CompressionModel::~CompressionModel() {
  infra::MutexLock lock(m_queueMutex);
  // A job cut short leaves its stream open; closing it can only fail for a
  // stream zlib does not know, and a destructor has no one to tell.
  if (m_streamOpen) (void)deflateEnd(&m_zstream);
}

void CompressionModel::OpenZlibStream() {
  // A job that started again without ending keeps no half stream.
  if (m_streamOpen) (void)deflateEnd(&m_zstream);
  m_streamOpen = false;
  m_zstream = z_stream{};
  m_zstream.zalloc = Z_NULL;
  m_zstream.zfree = Z_NULL;
  m_zstream.opaque = Z_NULL;
  if (deflateInit(&m_zstream, Z_DEFAULT_COMPRESSION) != Z_OK) {
    veva_fail(Site::kCompInit, "Could not initialize zlib stream");
  }
  m_streamOpen = true;
}

void CompressionModel::CloseZlibStream() {
  if (!m_streamOpen) return;
  m_streamOpen = false;
  if (deflateEnd(&m_zstream) != Z_OK) veva_fail(Site::kCompClose, "Could not close zlib stream");
}

int32_t CompressionModel::ConsumePacket(uint8_t* data, uint64_t length, uint64_t controlWord) {
  infra::MutexLock lock(m_queueMutex);
  const bool endOfJob = nwl_word::IsEndOfJob(controlWord);
  const bool lastJob = nwl_word::IsLastJob(controlWord);
  const uint16_t jobId = nwl_word::JobIdOf(controlWord);
  if (nwl_word::IsStartOfJob(controlWord)) OpenZlibStream();
  // A packet of a job that never started has no stream to go into.
  if (!m_streamOpen) OpenZlibStream();

  m_zstream.next_in = data;
  m_zstream.avail_in = static_cast<uInt>(length);
  // Z_FINISH at the job's end makes every job a whole zlib stream, which
  // deflateEnd then closes cleanly.
  const int flush = endOfJob ? Z_FINISH : Z_NO_FLUSH;
  int r = Z_OK;
  do {
    uint8_t* out = ModelOutputQueue::NewBuffer();
    m_zstream.next_out = out;
    m_zstream.avail_out = static_cast<uInt>(ModelOutputQueue::kBufferSize);
    r = deflate(&m_zstream, flush);
    if (r == Z_STREAM_ERROR) {
      std::free(out);
      veva_fail(Site::kCompDeflate, "Error in deflate stream");
    }
    Buffer_t packet;
    packet.data = out;
    // With the stream bits a job-0 packet that ends nothing on streams 1-3
    // does not read as the status word 0, which means "no packet".
    packet.statusBits = static_cast<uint64_t>(m_streamId & 15) << nwl_word::kStreamShift;
    packet.length = ModelOutputQueue::kBufferSize - m_zstream.avail_out;
    packet.lastPacket = endOfJob && r == Z_STREAM_END;
    packet.lastInStream = lastJob;
    packet.jobId = jobId;
    m_queue.Push(packet);
    m_packetReady.NotifyOne();
  } while (m_zstream.avail_out == 0 && r != Z_STREAM_END);
  VEVA_CHECK(Site::kCompInputLeft, m_zstream.avail_in == 0, "Unexpected non-full zlib output buffer");
  if (endOfJob) CloseZlibStream();
  return 0;
}

int32_t CompressionModel::RecycleToken(uint64_t token) {
  return RecycleOrFail(token, Site::kCompRecycle, "Could not remove software compression token ");
}

}  // namespace veva
