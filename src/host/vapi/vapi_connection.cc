/*
 * Adapts one AFU channel over one of two transports: a client AFU interface, or a direct hardware
 * veva::Connection. Each buffer operation branches on which of the two is set. SendData splits a
 * byte range into send buffers and marks job end and transmission end; ReceiveData gathers receive
 * buffers until the receive end is seen. The memory AFU instead uses WriteMemory and ReadMemory.
 * On hardware these go straight to the board's embedded memory; otherwise they pipeline
 * address-tagged chunks and poll for answers under an idle limit. m_eotx and m_eorx are set by the
 * send and receive paths and cleared only by ClearFlags; they cut later transfers short until
 * cleared.
 */
#include "vapi/vapi_connection.h"

#include <cstdio>
#include <cstring>

#include "infra/util/vardex_exception.h"
#include "veva/core/veva_time.h"

namespace vapi {
namespace {

constexpr const char* kUnit = "src/host/vapi/vapi_connection";
// RequestOf passes on only this bit of the caller's flags.
constexpr uint16_t kWait = 0x0001;
constexpr uint16_t kLast = 0x0004;
constexpr uint16_t kEoj = 0x0008;
// IsEnd needs both bits at once; a buffer with only one of them does not end the transmission.
constexpr uint16_t kEndOfTransmission = kLast | kEoj;
constexpr uint16_t kMemRead = 0x0040;
constexpr uint16_t kMemWrite = 0x0080;
// Cleared before each data transfer so that a plain send or receive never carries a memory
// direction.
constexpr uint16_t kMemBits = kMemRead | kMemWrite;
// Results are gathered in steps this large so a long result is not copied
// again at every buffer.
constexpr size_t kReserveStep = 2097152;
// AFUs whose hardware engines read the two end bits the other way round.
constexpr int kHmmAfu = 4;
constexpr int kSmwAfu = 7;
constexpr int kGraphAfu = 13;
constexpr int kLoopbackAfu = 3;
// Boards above this architecture number carry the second IP generation.
constexpr int kOldIpLimit = 20;

// The descriptor's buffer id names the hardware pool in its owner half.
veva::buffer_t HandleOf(vd::bufid_t id) { return veva::buffer_t::Make(id.owner, id.index); }

// Job id goes in the high 16 bits of the packet flags and the descriptor flags in the low 16; for
// example, jobid 5 and flags 0x000C become 0x0005000C. FillFrom splits them back the same way.
veva::packet_t PacketOf(const vd::bufdesc_t& d) {
  veva::packet_t p;
  p.buf = HandleOf(d.bufid);
  p.ptr = reinterpret_cast<uint8_t*>(d.va);
  p.size = d.size;
  p.flags = (uint32_t(d.jobid) << 16) | d.flags;
  p.status = 0;
  p.memaddr = d.param;
  p.vstream = int32_t(d.param2);
  return p;
}

// An empty request with no buffer or data; the hardware fills in the buffer it hands out.
veva::packet_t RequestOf(const vd::bufdesc_t& d) {
  veva::packet_t p;
  p.buf = veva::buffer_t::INVALID;
  p.ptr = nullptr;
  p.size = 0;
  p.flags = d.flags & kWait;
  p.status = 0;
  p.memaddr = 0;
  p.vstream = 0;
  return p;
}

// withParam2 is true only on the receive path, so a send buffer keeps the caller's param2; the
// buffer's owner comes from the low half of the handle value and its index from the high half.
void FillFrom(const veva::packet_t& p, vd::bufdesc_t& d, bool withParam2) {
  d.va = reinterpret_cast<uint64_t>(p.ptr);
  d.bufid.owner = uint16_t(uint32_t(p.buf) & 0xFFFF);
  d.bufid.index = uint16_t(uint32_t(p.buf) >> 16);
  d.size = p.size;
  d.param = p.memaddr;
  d.flags = uint16_t(p.flags & 0xFFFF);
  d.jobid = uint16_t(p.flags >> 16);
  if (withParam2) d.param2 = uint32_t(p.vstream);
}

// Flushes right away so these messages keep their order relative to other output on stdout.
void Line(const char* fmt, int number) {
  std::printf(fmt, number);
  std::fflush(stdout);
}

// Milliseconds, truncated from the layer's microsecond clock; used only for the memory idle
// limits.
uint64_t NowMs() { return veva::LayerNowUs() / 1000; }

}  // namespace

// Client-interface transport: the interface must be present, and the AFU id comes from it.
Connection::Connection(std::unique_ptr<vd::ClientAfuIntf> client) : m_afuintf(std::move(client)) {
  VARDEX_ASSERT_AT(kUnit, 60, m_afuintf, "ERROR: Client AFU Interface not configured!");
  m_afuId = m_afuintf->GetAfuId();
}

// Hardware transport. The new-IP flag is taken from board 0's architecture number and decides
// loopback support and how a failed receive ends. The loopback AFU is put in test mode at once; on
// new IP its loopback mode is also set to 0, and the board is told not to use the new input
// format.
Connection::Connection(veva::Connection* hw) : m_hwconn(hw) {
  VARDEX_ASSERT_AT(kUnit, 66, hw != nullptr, "no hardware connection");
  m_afuId = hw->AfuId();
  m_vstreamId = hw->GetVstreamId();
  veva::Board* board = hw->GetBoard(0);
  m_newHwIp = board != nullptr && board->GetArchVersion() > kOldIpLimit;
  if (m_afuId == kLoopbackAfu) {
    if (m_newHwIp) hw->ConfigLoopback(0);
    hw->ConfigTestMode(true);
    if (board) board->ConfigUseNewInputVBAMFormat(false);
  }
}

Connection::~Connection() = default;

// Only the hardware transport has a virtual stream id; the client transport reports -1.
int Connection::GetVstreamId() const { return m_hwconn ? m_vstreamId : -1; }
// Low four bits of the virtual stream id; for example, 0x23 gives 3.
int Connection::GetStreamId() const { return m_vstreamId < 0 ? -1 : (m_vstreamId & 0xF); }

// Must run between jobs: once either flag is set, SendData stops after its next buffer and
// ReceiveData returns at once.
void Connection::ClearFlags() {
  m_eotx = false;
  m_eorx = false;
  if (m_hwconn) m_hwconn->ClearEndOfStream();
}

// The client interface's id is cut to 16 bits to fit the descriptor's job field.
uint16_t Connection::NextJobId() {
  if (m_hwconn) return m_hwconn->NextHwJobId();
  return uint16_t(m_afuintf->NextHwJobId());
}

uint16_t Connection::StartJob() { return NextJobId(); }

bool Connection::IsEnd(const vd::bufdesc_t& d) const { return (d.flags & kEndOfTransmission) == kEndOfTransmission; }

// The client transport fills desc directly, passing -1 as the timeout argument. The hardware
// transport asks with the wait bit only and copies the granted buffer back without touching
// param2.
bool Connection::GetSendBuffer(vd::bufdesc_t& desc) {
  if (!m_hwconn) return m_afuintf->GetSendBuffer(desc, -1);
  veva::packet_t p = RequestOf(desc);
  if (!m_hwconn->GetSendBuffer(p)) return false;
  FillFrom(p, desc, false);
  return true;
}

// The client transport reaches the failure macro; only the hardware transport can wait here.
void Connection::WaitForSendBuffer() {
  if (!m_hwconn) VARDEX_FAIL_AT(kUnit, 121, "WaitForSendBuffer() not yet supported for vardexd!");
  m_hwconn->WaitForSendBuffer();
}

// On hardware the end-of-transmission state comes from the connection itself; on the client path
// it is set when the descriptor carries both end bits.
bool Connection::SendBuffer(vd::bufdesc_t& desc) {
  if (m_hwconn) {
    veva::packet_t p = PacketOf(desc);
    const bool ok = m_hwconn->SendBuffer(p);
    m_eotx = m_hwconn->EndOfTx();
    return ok;
  }
  if (!m_afuintf->SendBuffer(desc)) return false;
  if (IsEnd(desc)) m_eotx = true;
  return true;
}

// Same split as SendBuffer, for the receive end flag; the hardware path also copies the virtual
// stream into param2.
bool Connection::ReceiveBuffer(vd::bufdesc_t& desc) {
  if (m_hwconn) {
    veva::packet_t p = RequestOf(desc);
    if (!m_hwconn->ReceiveBuffer(p)) return false;
    FillFrom(p, desc, true);
    m_eorx = m_hwconn->EndOfRx();
    return true;
  }
  if (!m_afuintf->ReceiveBuffer(desc, -1)) return false;
  if (IsEnd(desc)) m_eorx = true;
  return true;
}

// The hardware return reports no result, so that path always answers true.
bool Connection::ReturnReceiveBuffer(vd::bufid_t id) {
  if (m_hwconn) {
    m_hwconn->ReturnReceiveBuffer(HandleOf(id));
    return true;
  }
  return m_afuintf->ReturnReceiveBuffer(id);
}

// One buffer at a time for callers that handle descriptors themselves. It refuses once the receive
// end was seen, and strips the memory bits from the caller's flags before asking.
bool Connection::ReceiveNextBuffer(vd::bufdesc_t& desc) {
  if (m_afuId == kMemoryAfu) VARDEX_FAIL_AT(kUnit, 775, "Invalid API call");
  if (m_eorx) {
    Line("vapic%d: eorx already hit\n", 779);
    return false;
  }
  desc.flags = uint16_t(desc.flags & ~kMemBits);
  if (ReceiveBuffer(desc)) return true;
  m_error = "receive buffer failed";
  std::printf("vapic%d: recv failed (eorx %d)\n", 787, int(m_eorx));
  std::fflush(stdout);
  return false;
}

bool Connection::SendData(const std::string& data, bool eot, int jobid) {
  return SendData(reinterpret_cast<const uint8_t*>(data.data()), data.size(), eot, jobid);
}

// A negative jobid draws a fresh job id, otherwise its low 16 bits are used (0x12345 becomes
// 0x2345). Example with 4096-byte buffers: length 10000 is sent as 4096, 4096 and 1808 bytes, and
// only the last carries the end-of-job bit. length 0 sends nothing and returns true.
bool Connection::SendData(const uint8_t* data, uint64_t length, bool eot, int jobid) {
  if (m_afuId == kMemoryAfu) VARDEX_FAIL_AT(kUnit, 490, "Invalid API call");
  const uint16_t job = jobid >= 0 ? uint16_t(jobid & 0xFFFF) : NextJobId();
  // Only on the hardware transport do these three AFUs get the end bits swapped.
  const bool swapEnds = m_hwconn && (m_afuId == kHmmAfu || m_afuId == kSmwAfu || m_afuId == kGraphAfu);
  uint64_t remaining = length;
  while (remaining > 0) {
    vd::bufdesc_t d{};
    d.flags = kWait;
    if (!GetSendBuffer(d)) {
      m_error = "get send buffer failed";
      Line("cconn%d: get send failed\n", 503);
      return false;
    }
    d.jobid = job;
    d.flags = uint16_t(d.flags & ~kMemBits);
    bool lastChunk = false;
    if (d.size >= remaining) {
      d.size = uint32_t(remaining);
      d.flags |= kEoj;
      lastChunk = true;
      remaining = 0;
    } else {
      remaining -= d.size;
    }
    // eot marks every chunk of this call, not just the last one.
    if (eot) d.flags |= kLast;
    // Rebuilds the two end bits from scratch: the last chunk gets the "last" bit and eot gets the
    // end-of-job bit, the reverse of the default mapping above.
    if (swapEnds) {
      d.flags = uint16_t(d.flags & ~kEndOfTransmission);
      if (lastChunk) d.flags |= kLast;
      if (eot) d.flags |= kEoj;
    }
    std::memcpy(reinterpret_cast<void*>(d.va), data, d.size);
    if (!SendBuffer(d)) {
      m_error = "send buffer failed";
      Line("cconn%d: send failed\n", 542);
      return false;
    }
    data += d.size;
    // The transport reported end of transmission, so the remaining data is not sent and the call
    // still succeeds.
    if (m_eotx) return true;
  }
  return true;
}

// out is emptied first; if the receive end was already seen, the call succeeds with an empty
// result.
bool Connection::ReceiveData(std::string& out) {
  if (m_afuId == kMemoryAfu) VARDEX_FAIL_AT(kUnit, 560, "Invalid API call");
  out.clear();
  if (m_eorx) return true;
  for (;;) {
    vd::bufdesc_t d{};
    d.flags = kWait;
    if (!ReceiveBuffer(d)) break;
    const size_t want = out.size() + d.size;
    // Rounds capacity up to a multiple of 2 MiB. For example, the first 100-byte buffer reserves
    // 2097152 bytes, and a total of 2097153 reserves 4194304.
    out.reserve((want + kReserveStep - 1) / kReserveStep * kReserveStep);
    out.append(reinterpret_cast<const char*>(d.va), d.size);
    (void)ReturnReceiveBuffer(d.bufid);
    if (m_eorx) return true;
  }
  // On the hardware transport with old IP, a failed receive just ends the result and counts as
  // success; everywhere else it is an error.
  if (m_hwconn && !m_newHwIp) return true;
  m_error = "receive buffer failed";
  std::printf("vapic%d: recv failed (eorx %d)\n", 585, int(m_eorx));
  std::fflush(stdout);
  return false;
}

// Uses the client interface directly, so only the client path may call it; 0 is passed as the
// timeout, and the pause happens here instead.
bool Connection::PollAnswer(vd::bufdesc_t& desc) {
  // An answer that never comes must not block the transfer past its idle
  // limit, so the dispatcher is asked without waiting and the pause is ours.
  if (m_afuintf->ReceiveBuffer(desc, 0)) return true;
  veva::LayerSleepUs(kMemoryPollUs);
  return false;
}

// Every memory chunk carries the direction and the "last" bit; the chunk that exhausts remaining
// also gets end-of-job. A failed buffer request leaves remaining untouched so the caller can
// retry.
bool Connection::TakeMemoryChunk(vd::bufdesc_t& d, uint64_t& remaining, uint64_t addr, uint16_t job,
                                 uint16_t direction) {
  if (!GetSendBuffer(d)) return false;
  d.param = addr;
  d.jobid = job;
  d.flags = uint16_t((d.flags & ~kMemBits) | direction | kLast);
  if (d.size >= remaining) {
    d.size = uint32_t(remaining);
    d.flags |= kEoj;
    remaining = 0;
  } else {
    remaining -= d.size;
  }
  return true;
}

// On hardware the board writes synchronously. On the client path each pass sends at most one chunk
// and polls for at most one acknowledgement. outstanding counts chunks not yet acknowledged, and
// success needs all data sent and every acknowledgement received. Each send or acknowledgement
// restarts the idle timer. With 4096-byte buffers, 10000 bytes go out as three chunks and the call
// returns after the third acknowledgement.
bool Connection::WriteMemory(const uint8_t* data, uint64_t size, uint64_t addr) {
  if (m_afuId != kMemoryAfu) VARDEX_FAIL_AT(kUnit, 300, "Invalid API call");
  if (size == 0) return true;
  if (m_hwconn) {
    veva::Board* board = m_hwconn->GetBoard(0);
    VARDEX_ASSERT_AT(kUnit, 303, board, "no board");
    board->EmbeddedMemoryWriteData(const_cast<uint8_t*>(data), addr, size);
    return true;
  }
  const uint16_t job = NextJobId();
  uint64_t idleSince = NowMs();
  uint64_t remaining = size;
  int outstanding = 0;
  for (;;) {
    if (NowMs() - idleSince > kMemoryIdleLimitMs) {
      Line("conn%d: timeout waiting for memory write\n", 312);
      return false;
    }
    vd::bufdesc_t d{};
    if (remaining > 0 && TakeMemoryChunk(d, remaining, addr, job, kMemWrite)) {
      std::memcpy(reinterpret_cast<void*>(d.va), data, d.size);
      data += d.size;
      addr += d.size;
      if (!SendBuffer(d)) {
        Line("### cconn%d: memwrite failed\n", 338);
        return false;
      }
      idleSince = NowMs();
      ++outstanding;
    }
    vd::bufdesc_t ack{};
    if (!PollAnswer(ack)) continue;
    if (IsEnd(ack)) m_eorx = true;
    --outstanding;
    if (remaining == 0 && outstanding == 0) {
      std::printf("cconn%d: memwrite ACK %08x OK, done\n", 367, ack.bufid.Value());
      std::fflush(stdout);
      return true;
    }
    idleSince = NowMs();
  }
}

// Read requests carry an address and a size but no payload; the answers bring the data, which is
// copied into data in the order it arrives. The call finishes when every byte has been requested
// and received; an answer larger than the bytes still expected stops it.
bool Connection::ReadMemory(uint8_t* data, uint64_t size, uint64_t addr) {
  if (m_afuId != kMemoryAfu) VARDEX_FAIL_AT(kUnit, 390, "Invalid API call");
  if (size == 0) return true;
  if (m_hwconn) {
    veva::Board* board = m_hwconn->GetBoard(0);
    VARDEX_ASSERT_AT(kUnit, 393, board, "no board");
    board->EmbeddedMemoryReadData(data, addr, size);
    return true;
  }
  const uint16_t job = NextJobId();
  uint64_t idleSince = NowMs();
  uint64_t toRequest = size;
  uint64_t toReceive = size;
  for (;;) {
    if (NowMs() - idleSince > kMemoryIdleLimitMs) {
      Line("cconn%d: timeout during memory read\n", 405);
      return false;
    }
    vd::bufdesc_t d{};
    if (toRequest > 0 && TakeMemoryChunk(d, toRequest, addr, job, kMemRead)) {
      if (!SendBuffer(d)) {
        m_error = "send buffer failed";
        Line("cconn%d: send failed\n", 429);
        return false;
      }
      idleSince = NowMs();
      addr += d.size;
    }
    vd::bufdesc_t r{};
    if (!PollAnswer(r)) continue;
    idleSince = NowMs();
    if (r.size > toReceive) {
      m_error = "read buffer overflow";
      std::printf("cconn%d: memread buffer of size %u bytes, overflows buffer of size %lu\n", 459, r.size,
                  static_cast<unsigned long>(toReceive));
      std::fflush(stdout);
      return false;
    }
    std::memcpy(data, reinterpret_cast<const void*>(r.va), r.size);
    (void)ReturnReceiveBuffer(r.bufid);
    toReceive -= r.size;
    if (toRequest == 0 && toReceive == 0) return true;
    data += r.size;
  }
}

// Only the hardware transport with new IP can change loopback mode.
bool Connection::SetLoopbackMode(int mode) {
  if (m_hwconn && m_newHwIp) {
    m_hwconn->ConfigLoopback(unsigned(mode));
    return true;
  }
  std::printf("Warning: SetLoopbackMode() not yet supported by vardexd\n");
  std::fflush(stdout);
  return false;
}

// On the client path count and size are left as the caller passed them.
void Connection::GetReceiveBufferInfo(unsigned& count, unsigned& size) const {
  if (!m_hwconn) {
    std::printf("Error: GetReceiveBufferInfo() not yet supported by vardexd");
    std::fflush(stdout);
    return;
  }
  count = m_hwconn->GetNumReceiveBuffers();
  size = m_hwconn->GetReceiveBufferSize();
}

void Connection::GetSendBufferInfo(unsigned& count, unsigned& size) const {
  if (m_hwconn) {
    count = m_hwconn->GetNumSendBuffers();
    size = m_hwconn->GetSendBufferSize();
    return;
  }
  VARDEX_ASSERT_AT(kUnit, 640, m_afuintf, "ERROR: Client AFU Interface not configured!");
  m_afuintf->GetTxBufferInfo(count, size);
}

// 0xFFFFFFFF is the answer for the client path, which has no such count.
unsigned Connection::GetNumReceiveDescriptors() const {
  if (m_hwconn) return m_hwconn->GetNumReceiveDescriptors();
  std::printf("Error: GetNumReceiveDescriptors() not yet supported by vardexd");
  std::fflush(stdout);
  return 0xFFFFFFFF;
}

// Callers check for the hardware transport first; board 0 must exist.
veva::Board* Connection::StatsBoard() const {
  veva::Board* board = m_hwconn->GetBoard(0);
  VARDEX_ASSERT_AT(kUnit, 680, board);
  return board;
}

int Connection::StatsStream() const { return m_vstreamId < 0 ? -1 : (m_vstreamId & 0xF); }

namespace {
// Prints the text as given, without a line feed, and reports failure to the caller.
bool Unsupported(const char* text) {
  std::printf("%s", text);
  std::fflush(stdout);
  return false;
}
}  // namespace

// The debug getter's own result is discarded, so the hardware path always reports success.
bool Connection::GetLoopbackStats(veva::IpDriver::loopback_stats_t& stats) {
  if (!m_hwconn) return Unsupported("Error: GetLoopbackStats() not yet supported by vardexd");
  (void)StatsBoard()->DebugGetLoopbackStats(stats, unsigned(StatsStream()));
  return true;
}
// As above, the getter's result is discarded and the stream is given as unsigned.
bool Connection::GetStreamStats(veva::IpDriver::stream_stats_t& stats) {
  if (!m_hwconn) return Unsupported("Error: GetStreamStats() not yet supported by vardexd");
  (void)StatsBoard()->DebugGetStreamStats(stats, unsigned(StatsStream()));
  return true;
}
bool Connection::GetMapperStats(veva::IpDriver::mapper_stats_t& stats) {
  if (!m_hwconn) return Unsupported("Error: GetMapperStats() not yet supported by vardexd");
  StatsBoard()->GetMapperStats(stats, StatsStream());
  return true;
}
bool Connection::GetHmmConfig(veva::IpDriver::hmm_config_t& config) {
  if (!m_hwconn) return Unsupported("Error: GetHmmConfig() not yet supported by vardexd");
  StatsBoard()->GetHmmConfig(config, StatsStream());
  return true;
}
bool Connection::GetHmmStats(veva::IpDriver::hmm_stats_t& stats) {
  if (!m_hwconn) return Unsupported("Error: GetHmmStats() not yet supported by vardexd");
  StatsBoard()->GetHmmStats(stats, StatsStream());
  return true;
}
bool Connection::GetSmwStats(veva::IpDriver::smw_stats_t& stats) {
  if (!m_hwconn) return Unsupported("Error: GetSmwStats() not yet supported by vardexd");
  StatsBoard()->GetSmwStats(stats, StatsStream());
  return true;
}
bool Connection::DebugGetHmmStats(const std::string& name, unsigned& a, unsigned& b) {
  if (!m_hwconn) return Unsupported("Error: DebugGetHmmStats() not yet supported by vardexd");
  StatsBoard()->DebugGetHmmStats(name, a, b);
  return true;
}
bool Connection::DebugGetSmwStats(const std::string& name, unsigned& a, unsigned& b) {
  if (!m_hwconn) return Unsupported("Error: DebugGetSmwStats() not yet supported by vardexd");
  StatsBoard()->DebugGetSmwStats(name, a, b);
  return true;
}

}  // namespace vapi
