/*
 * Tests the text formatting of ConnectionStatsThread and the stream table of PacketSettings. The
 * format cases pin engineering units with a suffix, elapsed times and the queue summary piece. The
 * settings test covers lookups of absent streams, duplicate adds, an update and the hang dump.
 */
#include "veva/connection/veva_connection_stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "veva/connection/connection_test_support.h"
#include "veva/connection/packet_settings.h"

namespace {

using testing::HasSubstr;
using veva::ConnectionStatsThread;
using veva::PacketSettings;
using veva_conn_test::ExpectVevaError;

// Values below 10 print with two decimals and values from 100 up with one; 1536 at base 1024 is
// 1.50k. T is the largest unit, so 2e15 stays as 2000.0T.
TEST(StatsFormatTest, EngineeringUnits) {
  const struct {
    unsigned long value;
    float base;
    const char* text;
  } cases[] = {
      {0, 1000, " 0.00 "},       {5, 1000, " 5.00 "},      {999, 1000, "999.0 "},
      {1234, 1000, " 1.24k"},    {1536, 1024, " 1.50k"},   {123456, 1000, "123.5k"},
      {5000000, 1000, " 5.00M"}, {2000000000000000ul, 1000, "2000.0T"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConnectionStatsThread::ToString(c.value, c.base), c.text) << c.value;
}

// 3723456 ms is 1 h 2 m 3.456 s, and the hour part is left out when it is zero. 90000000 ms, which
// is 25 hours, prints as 01h.
TEST(StatsFormatTest, ElapsedTimes) {
  using std::chrono::milliseconds;
  const ConnectionStatsThread::time_point t0{};
  const struct {
    long ms;
    const char* text;
  } cases[] = {{3723456, "01h02m03.456s"}, {65007, "01m05.007s"}, {90000000, "01h00m00.000s"}, {0, "00m00.000s"}};
  for (const auto& c : cases) EXPECT_EQ(ConnectionStatsThread::ToString(t0, t0 + milliseconds(c.ms)), c.text);
}

// q= shows used slots as queueSize minus queueFree, so 8 - 3 = 5. With 9 free the unsigned
// difference wraps to 4294967295. hwq likewise shows 16 - 16 = 0.
TEST(StatsFormatTest, SummaryPieceWrapsAFreeCountAboveTheSize) {
  veva::Connection::status_t s;
  s.packets = 1234;
  s.bytes = 1536;
  s.queueSize = 8;
  s.queueFree = 3;
  s.hwQueueSize = 16;
  s.hwQueueFree = 16;
  EXPECT_EQ(ConnectionStatsThread::StatusPiece(s), " 1.24kpkt,  1.50kB, q=  5/  8, hwq= 0/16");
  s.queueFree = 9;
  EXPECT_THAT(ConnectionStatsThread::StatusPiece(s), HasSubstr("q=4294967295/  8"));
}

// FindSettings returns null for an absent stream unless told to require it, in which case it
// raises an error, as UpdateStream does. AddStream keeps both entries for stream 2 in order and
// leaves m_numStreams at 4. UpdateStream and FindSettings act on the first entry, and the dump
// lists both before stream 0.
TEST(PacketSettingsTest, LookupsUpdatesAndDump) {
  PacketSettings settings;
  settings.m_numStreams = 4;
  settings.m_s2cPacketSize = 4096;
  std::ostringstream empty;
  settings.DumpHangInfo(empty);
  EXPECT_EQ(empty.str(),
            "PacketSettings:\n  Number of streams: 4\n  S2C packet size: 4096\n  S2C buffer size: 0\n"
            "  S2C num buffers: 0\n");
  EXPECT_EQ(settings.FindSettings(2, false), nullptr);
  ExpectVevaError([&] { (void)settings.FindSettings(2, true); }, "src/host/veva/packet_settings",
                  "Could not find stream 2 in PacketSettings::m_streamSettings");
  ExpectVevaError([&] { settings.UpdateStream(2, 1, 2, 3); }, "src/host/veva/packet_settings",
                  "Settings for stream 2 not found");
  settings.AddStream(2, 10, 512, 20);
  settings.AddStream(2, 11, 1024, 21);
  settings.AddStream(0, 1, 64, 2);
  EXPECT_EQ(settings.m_numStreams, 4);
  settings.UpdateStream(2, 12, 2048, 22);
  const PacketSettings::stream_settings_t* s = settings.FindSettings(2, true);
  EXPECT_EQ(s->c2sPacketSize, 2048u);
  std::ostringstream dump;
  settings.DumpHangInfo(dump);
  const std::string text = dump.str();
  EXPECT_THAT(text, HasSubstr("  Settings for stream 2\n    S2C num packets: 12\n    C2S packet size: 2048\n"
                              "    C2S num packet : 22\n  Settings for stream 2\n    S2C num packets: 11\n"));
  EXPECT_LT(text.find("C2S packet size: 1024"), text.find("Settings for stream 0"));
}

}  // namespace
