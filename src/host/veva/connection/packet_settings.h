// veva::PacketSettings: the packet geometry a board is configured with
// before streaming: the send (S2C, host to card) values of the whole board
// and one record per stream (keyed by stream; the first record of a stream
// wins every lookup). The owner fills it and hands it to the board, which
// only reads it; no lock.
#pragma once

#include <cstdint>
#include <list>
#include <ostream>

namespace veva {

class PacketSettings {
 public:
  struct stream_settings_t {
    int stream;
    int s2cNumPackets;
    uint32_t c2sPacketSize;
    int c2sNumPackets;
  };

  // Appends a record; no check.
  void AddStream(int stream, int s2cNumPackets, uint32_t c2sPacketSize, int c2sNumPackets);
  // Overwrites the stream's first record; fails when it has none.
  void UpdateStream(int stream, int s2cNumPackets, uint32_t c2sPacketSize, int c2sNumPackets);
  // The stream's first record; without one fails (mustExist) or gives null.
  [[nodiscard]] const stream_settings_t* FindSettings(int stream, bool mustExist) const;
  void DumpHangInfo(std::ostream& os) const;
  // The records in the order they were added.
  [[nodiscard]] const std::list<stream_settings_t>& Streams() const { return m_streamSettings; }

  int m_numStreams = 0;
  uint32_t m_s2cPacketSize = 0;
  uint32_t m_s2cBufferSize = 0;
  int m_s2cNumBuffers = 0;

 private:
  std::list<stream_settings_t> m_streamSettings;
};

}  // namespace veva
