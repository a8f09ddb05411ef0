/*
 * Keeps the per-stream records of PacketSettings in a list and finds them by linear scan from the
 * front. The first record of a stream is therefore the only one UpdateStream and FindSettings ever
 * reach, and a duplicate added later stays untouched. DumpHangInfo writes the board-wide send
 * values, then each record in the order it was added.
 */
#include "veva/connection/packet_settings.h"

#include "veva/public/veva_error.h"

namespace veva {

void PacketSettings::AddStream(int stream, int s2cNumPackets, uint32_t c2sPacketSize, int c2sNumPackets) {
  m_streamSettings.push_back({stream, s2cNumPackets, c2sPacketSize, c2sNumPackets});
}

void PacketSettings::UpdateStream(int stream, int s2cNumPackets, uint32_t c2sPacketSize, int c2sNumPackets) {
  for (stream_settings_t& s : m_streamSettings) {
    // Stops at the first match, so later duplicates keep their old values.
    if (s.stream == stream) {
      s.s2cNumPackets = s2cNumPackets;
      s.c2sPacketSize = c2sPacketSize;
      s.c2sNumPackets = c2sNumPackets;
      return;
    }
  }
  // Raises instead of appending, so an update never creates a stream.
  veva_fail(Site::kPktUpdateMissing, "Settings for stream ", stream, " not found");
}

const PacketSettings::stream_settings_t* PacketSettings::FindSettings(int stream, bool mustExist) const {
  for (const stream_settings_t& s : m_streamSettings) {
    if (s.stream == stream) return &s;
  }
  if (mustExist) {
    veva_fail(Site::kPktFindMissing, "Could not find stream ", stream, " in PacketSettings::m_streamSettings");
  }
  // Null is reachable only when `mustExist` is false.
  return nullptr;
}

void PacketSettings::DumpHangInfo(std::ostream& os) const {
  // Switches the stream to decimal, since a caller may have left it in hex. It stays decimal
  // afterwards.
  os << std::dec << "PacketSettings:" << std::endl;
  os << "  Number of streams: " << m_numStreams << std::endl;
  os << "  S2C packet size: " << m_s2cPacketSize << std::endl;
  os << "  S2C buffer size: " << m_s2cBufferSize << std::endl;
  os << "  S2C num buffers: " << m_s2cNumBuffers << std::endl;
  for (const stream_settings_t& s : m_streamSettings) {
    os << "  Settings for stream " << s.stream << std::endl;
    os << "    S2C num packets: " << s.s2cNumPackets << std::endl;
    os << "    C2S packet size: " << s.c2sPacketSize << std::endl;
    os << "    C2S num packet : " << s.c2sNumPackets << std::endl;
  }
}

}  // namespace veva
