// A sink that records every callback of the engine, for tests to wait on.
//
// Threads: the engine's receive thread, worker and sending threads call in;
// the test thread reads. `mutex_` guards the records and the actions.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "tests/transport/udp_peer.h"
#include "transport/udp_engine.h"

namespace veq::test {

struct ErrorReport {
  int32_t code;
  int32_t detail;
  std::string text;
};

struct Delivery {
  Bytes payload;
  std::string address;
  uint16_t port;
  bool tailIsZero;  // the rest of the receive buffer after the payload
  bool onClock;     // came in an OnClockBatch
  std::thread::id thread;
};

struct Expiry {
  uint32_t sendTick;
  Bytes datagram;  // header and payload as they were sent
};

// Polls `done` until it holds or 10 s pass; true if it held. For conditions
// that no callback announces (a record acknowledged) as well as for callbacks.
bool Eventually(const std::function<bool()>& done);

class RecordingSink final : public IUdpTransportSink {
 public:
  int32_t OnError(int32_t code, int32_t detail, std::string text) override;
  int32_t OnReceive(const uint8_t* data, int32_t length, const char* address, uint16_t port) override;
  int32_t OnTimeout(const PendingPacket* record) override;
  // One OnReceive per payload, as the engine's default does, marked onClock.
  int32_t OnClockBatch(const UdpPayload* payloads, int32_t count) override;

  // Called inside OnTimeout, under the engine's lock, when set.
  void SetTimeoutAction(std::function<void(const PendingPacket*)> action);
  // Called inside OnReceive, after the delivery is recorded, when set.
  void SetReceiveAction(std::function<void(const Delivery&)> action);

  std::vector<ErrorReport> errors() const;
  std::vector<Delivery> deliveries() const;
  std::vector<Expiry> expiries() const;

 private:
  mutable platform::Mutex mutex_;
  std::vector<ErrorReport> errors_ GUARDED_BY(mutex_);
  std::vector<Delivery> deliveries_ GUARDED_BY(mutex_);
  std::vector<Expiry> expiries_ GUARDED_BY(mutex_);
  std::function<void(const PendingPacket*)> timeoutAction_ GUARDED_BY(mutex_);
  std::function<void(const Delivery&)> receiveAction_ GUARDED_BY(mutex_);
};

}  // namespace veq::test
