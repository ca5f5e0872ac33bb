// DriverEvents: the P2P client's events, printed as JSON lines on stdout.
//
//   {"kind":"event","op":"registered","time_ms":T,"storage_id":N,"seed":S,
//    "channel_id":C,"peer_user":U,"public":B,"server":A,"server_port":P,
//    "datagrams_sent":N,"cpu_ms":X}
//   {"kind":"event","op":"connected","time_ms":T,"datagrams_sent":N,"cpu_ms":X}
//   {"kind":"event","op":"connect_failed","time_ms":T,"datagrams_sent":N,"cpu_ms":X}
//   {"kind":"event","op":"data","time_ms":T,"text":D,"length":L,"from":A,"port":P}
//
// time_ms is CLOCK_MONOTONIC in milliseconds, comparable between processes.
//
// Threads: OnRegistered, OnConnected and OnData arrive on the P2P dispatcher
// thread, OnConnectFailed on a punch worker's; the driver's main thread
// prints command results. `out_` serialises the lines.
#pragma once

#include <string>

#include "apps/host/line_output.h"
#include "p2p/p2p_client_interface.h"

namespace veq::driver {

class DriverEvents final : public IP2PClientEvents {
 public:
  explicit DriverEvents(host::LineOutput* out) : out_(out) {}

  int32_t OnRegistered(const char* serverAddress, int32_t serverPort, int32_t storageId,
                       const char* seed, const char* channelId, const char* peerUser,
                       bool publicFlag) override;
  void Reserved2() override {}
  void OnConnected() override;
  void OnConnectFailed() override;
  void OnData(const uint8_t* data, int32_t length, const char* fromAddress,
              int32_t fromPort) override;

  // Prints one line; false when stdout is gone.
  bool Emit(const std::string& line) { return out_->Write(line); }

 private:
  host::LineOutput* const out_;
};

// A {"kind":kind,"op":op,...} line with the process's datagram and CPU counts.
std::string StatsLine(const char* kind, const char* op);

}  // namespace veq::driver
