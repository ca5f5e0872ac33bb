/*
 * Turns the P2P client's callbacks into JSON lines and hands each to Emit as one finished string.
 * The registration and connection events also carry a fresh reading of the process counters, while
 * data events leave it out. StatsLine builds the short form, which the driver's own stats and exit
 * lines share.
 */
#include "apps/p2p_driver/driver_events.h"

#include <string_view>

#include "apps/host/json_line.h"
#include "apps/p2p_driver/process_stats.h"
#include "support/text.h"

namespace veq::driver {

std::string StatsLine(const char* kind, const char* op) {
  const ProcessStats stats = ReadProcessStats();
  return host::JsonLine(kind, op)
      .Int("datagrams_sent", stats.datagramsSent)
      .Number("cpu_ms", stats.cpuMs)
      .Finish();
}

int32_t DriverEvents::OnRegistered(const char* serverAddress, int32_t serverPort,
                                   int32_t storageId, const char* seed, const char* channelId,
                                   const char* peerUser, bool publicFlag) {
  // One reading, taken before the line is built, supplies both the datagram count and the CPU
  // time.
  const ProcessStats stats = ReadProcessStats();
  Emit(host::JsonLine("event", "registered")
           .Int("storage_id", storageId)
           .Text("seed", OrEmpty(seed))
           .Text("channel_id", OrEmpty(channelId))
           .Text("peer_user", OrEmpty(peerUser))
           .Bool("public", publicFlag)
           .Text("server", OrEmpty(serverAddress))
           .Int("server_port", serverPort)
           .Int("datagrams_sent", stats.datagramsSent)
           .Number("cpu_ms", stats.cpuMs)
           .Finish());
  return 0;
}

// The counts are taken inside the events, so that they say what it cost to
// get this far.
void DriverEvents::OnConnected() { Emit(StatsLine("event", "connected")); }

void DriverEvents::OnConnectFailed() { Emit(StatsLine("event", "connect_failed")); }

void DriverEvents::OnData(const uint8_t* data, int32_t length, const char* fromAddress,
                          int32_t fromPort) {
  // Null data or a negative length becomes an empty text, while the "length" field below still
  // shows the raw value: a length of -1 prints "text" empty and "length" -1.
  const size_t size = data == nullptr || length < 0 ? 0 : static_cast<size_t>(length);
  Emit(host::JsonLine("event", "data")
           .Text("text", std::string_view(reinterpret_cast<const char*>(data), size))
           .Int("length", length)
           .Text("from", OrEmpty(fromAddress))
           .Int("port", fromPort)
           .Finish());
}

}  // namespace veq::driver
