/*
 * Inflates each job's data, a run of gzip members, into output buffers from ModelOutputQueue and
 * queues them as packets for the stream's receiver, with every step under m_queueMutex.
 * ConsumePacket opens the zlib stream at a job's first packet and points zlib at the packet's
 * bytes. It then calls Inflate, which runs inflate until the input is used up, queues each full
 * buffer, starts a new member through ReopenInput, and queues the partly filled buffer as the
 * final packet when the job's last member ends. The buffer being filled (m_outBuffer with
 * next_out/avail_out) lives on across packets and members. At the end of a job the stream and any
 * unqueued buffer are always dropped, whether the job succeeded or failed.
 */
#include "veva/nwl/decompression_model.h"

#include <cstdlib>
#include <cstring>

#include "veva/nwl/nwl_packet.h"
#include "veva/public/veva_error.h"

namespace veva {

using nwl_internal::ModelOutputQueue;

// The block-gzip end-of-file member, compared byte for byte with the input that remains after a
// member ends; its bytes are fixed by that format.
const uint8_t DeflateEOF::data[28] = {0x1f, 0x8b, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff,
                                      0x06, 0x00, 0x42, 0x43, 0x02, 0x00, 0x1b, 0x00, 0x03, 0x00,
                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

namespace {
// Adding 16 to zlib's windowBits makes inflate accept only a gzip wrapper; 15 selects the largest
// window.
constexpr int kGzipOnlyWindowBits = 15 + 16;
}  // namespace

DecompressionModel::DecompressionModel(int32_t streamId) : m_streamId(streamId) {}

// Taking the lock waits out any ConsumePacket still using the stream; the partly filled buffer
// that was never queued is freed here.
DecompressionModel::~DecompressionModel() {
  infra::MutexLock lock(m_queueMutex);
  if (m_streamOpen) (void)inflateEnd(&m_zstream);
  std::free(m_outBuffer);
}

void DecompressionModel::OpenZlibStream() {
  VEVA_CHECK(Site::kDecompOpen, !m_streamOpen, "Opening zlib stream");
  // OpenZlibStream zeroes the whole z_stream, so callers that need the input and output positions
  // (ReopenInput) must save them first; Z_NULL allocators select zlib's defaults.
  m_zstream = z_stream{};
  m_zstream.zalloc = Z_NULL;
  m_zstream.zfree = Z_NULL;
  m_zstream.opaque = Z_NULL;
  m_zstream.next_in = Z_NULL;
  m_zstream.avail_in = 0;
  m_zstream.next_out = Z_NULL;
  m_zstream.avail_out = 0;
  if (inflateInit2(&m_zstream, kGzipOnlyWindowBits) != Z_OK) {
    veva_fail(Site::kDecompInit, "Could not initialize zlib stream");
  }
  m_streamOpen = true;
  m_memberEnded = false;
}

void DecompressionModel::CloseZlibStream() {
  // Closing an already closed stream is a no-op, so DropStream can run after a failure whether or
  // not the stream is open.
  if (!m_streamOpen) return;
  (void)inflateEnd(&m_zstream);
  m_streamOpen = false;
}

// True only when exactly the 28 end-of-file bytes remain: with 28 matching bytes left it is true,
// with 29 bytes left it is false, and that input is treated as a further member.
bool DecompressionModel::StreamAtTerminatingNullBlock() const {
  return m_zstream.avail_in == DeflateEOF::len &&
         std::memcmp(m_zstream.next_in, DeflateEOF::data, DeflateEOF::len) == 0;
}

// After Z_STREAM_END inflate reads no further member, so the stream is restarted. Example: with
// avail_out 1000, next_out becomes m_outBuffer + kBufferSize - 1000, and the next member fills the
// same buffer. With avail_out 0 the output stays empty, so Inflate allocates a new buffer.
void DecompressionModel::ReopenInput() {
  const uInt availIn = m_zstream.avail_in;
  Bytef* nextIn = m_zstream.next_in;
  const uInt availOut = m_zstream.avail_out;
  CloseZlibStream();
  OpenZlibStream();
  m_zstream.next_in = nextIn;
  m_zstream.avail_in = availIn;
  if (availOut != 0) {
    m_zstream.next_out = m_outBuffer + (ModelOutputQueue::kBufferSize - availOut);
    m_zstream.avail_out = availOut;
  }
}

// Hands m_outBuffer to the queue. A length of 0 queues a packet with no data and frees the buffer
// (nullptr included). m_outBuffer is cleared either way, so ownership moves exactly once.
void DecompressionModel::QueueOutput(uint64_t length, bool last, bool lastJob, uint16_t jobId) {
  Buffer_t packet;
  if (length == 0) {
    std::free(m_outBuffer);
  } else {
    packet.data = m_outBuffer;
  }
  m_outBuffer = nullptr;
  // Only the low 4 bits of the stream id go into the stream field.
  packet.statusBits = static_cast<uint64_t>(m_streamId & 15) << nwl_word::kStreamShift;
  packet.length = length;
  packet.lastPacket = last;
  packet.lastInStream = lastJob;
  packet.jobId = jobId;
  m_queue.Push(packet);
  m_packetReady.NotifyAll();
}

int32_t DecompressionModel::ConsumePacket(uint8_t* data, uint64_t length, uint64_t controlWord) {
  infra::MutexLock lock(m_queueMutex);
  const bool endOfJob = nwl_word::IsEndOfJob(controlWord);
  const bool lastJob = nwl_word::IsLastJob(controlWord);
  const uint16_t jobId = nwl_word::JobIdOf(controlWord);
  // DropStream closes the stream at every job end, so the stream is open here only within a job,
  // and m_jobInput counts from the job's first packet.
  if (!m_streamOpen) {
    OpenZlibStream();
    m_jobInput = 0;
  }
  m_jobInput += length;

  m_zstream.next_in = data;
  m_zstream.avail_in = static_cast<uInt>(length);
  bool finalQueued = false;
  try {
    finalQueued = Inflate(endOfJob, lastJob, jobId);
  } catch (...) {
    // A failing packet that ends its job still ends the stream, so the next
    // job starts clean.
    if (endOfJob) DropStream();
    throw;
  }
  if (endOfJob) {
    // The job's data ended on a member boundary (or the job had none) but
    // its last packet brought nothing more to decode: the output held so far
    // is the job's final packet, so the receiver still sees the job end.
    if (!finalQueued && m_streamOpen && (m_memberEnded || m_jobInput == 0)) {
      // No buffer is held when the job sent 0 bytes or when the last buffer filled and was queued
      // exactly; a 0-byte final packet is then queued so the receiver still sees lastPacket.
      const uint64_t held = m_outBuffer == nullptr ? 0 : ModelOutputQueue::kBufferSize - m_zstream.avail_out;
      QueueOutput(held, true, lastJob, jobId);
      m_zstream.avail_out = 0;
      finalQueued = true;
    }
    DropStream();
    // The stream and buffer are dropped first, so a job that ends inside a member fails with
    // nothing left open.
    if (!finalQueued) veva_fail(Site::kDecompTruncated, "Job ended inside a gzip member");
  }
  return 0;
}

void DecompressionModel::DropStream() {
  CloseZlibStream();
  std::free(m_outBuffer);
  m_outBuffer = nullptr;
  m_zstream.avail_out = 0;
}

bool DecompressionModel::Inflate(bool endOfJob, bool lastJob, uint16_t jobId) {
  while (m_zstream.avail_in != 0) {
    // A new buffer is allocated only once the previous one was queued; a partly filled buffer
    // keeps collecting output across packets.
    if (m_zstream.avail_out == 0) {
      m_outBuffer = ModelOutputQueue::NewBuffer();
      m_zstream.next_out = m_outBuffer;
      m_zstream.avail_out = static_cast<uInt>(ModelOutputQueue::kBufferSize);
    }
    const uInt inBefore = m_zstream.avail_in;
    const uInt outBefore = m_zstream.avail_out;
    const int r = inflate(&m_zstream, Z_NO_FLUSH);
    if (r == Z_NEED_DICT) veva_fail(Site::kDecompNeedDict, "zlib error: need dictionary");
    if (r == Z_DATA_ERROR) veva_fail(Site::kDecompDataError, "zlib data error");
    if (r == Z_MEM_ERROR) veva_fail(Site::kDecompMemError, "zlib memory error");
    // Progress is judged by the pointers moving, not by the return code: Z_BUF_ERROR is not failed
    // on directly, and a call that moves nothing is caught below.
    const bool progressed = m_zstream.avail_in != inBefore || m_zstream.avail_out != outBefore;
    if (r == Z_STREAM_END) {
      m_memberEnded = true;
    } else if (progressed) {
      m_memberEnded = false;
    }
    // The final packet is queued only when a member ends in the job's last packet and nothing
    // remains, or only the end-of-file member remains; that member is left undecoded.
    if (r == Z_STREAM_END && endOfJob && (m_zstream.avail_in == 0 || StreamAtTerminatingNullBlock())) {
      QueueOutput(ModelOutputQueue::kBufferSize - m_zstream.avail_out, true, lastJob, jobId);
      m_zstream.avail_out = 0;
      return true;
    }
    // A full buffer goes out as a non-final packet; avail_out stays 0, so the next pass allocates.
    if (m_zstream.avail_out == 0) {
      QueueOutput(ModelOutputQueue::kBufferSize, false, lastJob, jobId);
    }
    // Further input after a member is the next member; the end-of-file member alone is never
    // reopened here.
    if (r == Z_STREAM_END && m_zstream.avail_in != 0 && !StreamAtTerminatingNullBlock()) {
      ReopenInput();
      continue;
    }
    // An end-of-file block inside a job, or input inflate cannot take: no
    // later call would advance either.
    if (!progressed) {
      const uInt left = m_zstream.avail_in;
      DropStream();
      veva_fail(Site::kDecompNoProgress, "zlib stream makes no progress with ", left, " bytes of input left");
    }
  }
  return false;
}

// Token bookkeeping is shared with the other models through QueuedPacketModel.
int32_t DecompressionModel::RecycleToken(uint64_t token) {
  return RecycleOrFail(token, Site::kDecompRecycle, "Could not remove software decompression token ");
}

}  // namespace veva
