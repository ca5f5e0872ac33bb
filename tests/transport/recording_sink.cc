/*
 * Keeps copies of what the engine's callbacks pass in, so that a test can inspect them later from
 * its own thread. Each callback appends its record under the mutex, and the accessors hand back
 * copies taken under the same mutex. A test usually polls those copies through Eventually. An
 * optional action runs last, once the mutex is released.
 */
#include "tests/transport/recording_sink.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace veq::test {
namespace {
constexpr auto kWaitLimit = std::chrono::seconds(10);
constexpr auto kPollInterval = std::chrono::milliseconds(2);
}  // namespace

bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  // The condition is tested before the deadline, so it runs at least once and again after each
  // sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

int32_t RecordingSink::OnError(int32_t code, int32_t detail, std::string text) {
  platform::MutexLock hold(&mutex_);
  errors_.push_back({code, detail, std::move(text)});
  return 0;
}

namespace {
// Per thread, so a delivery on another thread during a clock batch is not marked.
thread_local bool t_onClock = false;
}  // namespace

int32_t RecordingSink::OnClockBatch(const UdpPayload* payloads, int32_t count) {
  t_onClock = true;
  const int32_t result = IUdpTransportSink::OnReceiveBatch(payloads, count);
  t_onClock = false;
  return result;
}

int32_t RecordingSink::OnReceive(const uint8_t* data, int32_t length, const char* address,
                                 uint16_t port) {
  // `data` must point just past the header inside a full receive buffer; a payload that fills the
  // buffer leaves an empty tail, which counts as zero.
  const uint8_t* tailEnd = data + (kReceiveBufferSize - kFrameHeaderSize);
  const bool tailIsZero = std::all_of(data + length, tailEnd, [](uint8_t b) { return b == 0; });
  Delivery delivery{Bytes(data, data + length), address, port, tailIsZero, t_onClock,
                    std::this_thread::get_id()};
  std::function<void(const Delivery&)> action;
  {
    platform::MutexLock hold(&mutex_);
    deliveries_.push_back(delivery);
    action = receiveAction_;
  }
  // Runs on a copy without the mutex, so the action may call this sink; if it throws, the delivery
  // stays recorded.
  if (action) action(delivery);
  return 0;
}

int32_t RecordingSink::OnTimeout(const PendingPacket* record) {
  std::function<void(const PendingPacket*)> action;
  {
    platform::MutexLock hold(&mutex_);
    // The header's length field sets how much is copied: payload "old" gives 8 + 3 = 11 bytes.
    const uint16_t length = DecodeFrameHeader(record->Datagram()).length;
    const uint8_t* datagram = record->Datagram();
    expiries_.push_back({record->sendTick, Bytes(datagram, datagram + kFrameHeaderSize + length)});
    action = timeoutAction_;
  }
  if (action) action(record);
  return 0;
}

void RecordingSink::SetTimeoutAction(std::function<void(const PendingPacket*)> action) {
  platform::MutexLock hold(&mutex_);
  timeoutAction_ = std::move(action);
}

// A callback that has already copied the previous action may still run it after this returns, so
// its captures must stay valid.
void RecordingSink::SetReceiveAction(std::function<void(const Delivery&)> action) {
  platform::MutexLock hold(&mutex_);
  receiveAction_ = std::move(action);
}


std::vector<ErrorReport> RecordingSink::errors() const {
  platform::MutexLock hold(&mutex_);
  return errors_;
}

std::vector<Delivery> RecordingSink::deliveries() const {
  platform::MutexLock hold(&mutex_);
  return deliveries_;
}

std::vector<Expiry> RecordingSink::expiries() const {
  platform::MutexLock hold(&mutex_);
  return expiries_;
}

}  // namespace veq::test
