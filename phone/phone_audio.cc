// Audio: captured frames encoded and sent on every ready channel, the call
// data received on the capture component's frame clock, and the capture
// component started and stopped for the call.
#include "audio/audio_capture.h"
#include "audio/audio_packet.h"
#include "channel/call_lock.h"
#include "channel/call_trace.h"
#include "channel/channel_manager.h"
#include "phone/phone.h"
#include "support/catch_all.h"
#include "transport/udp_send_batch.h"

namespace veq {
namespace {

constexpr char kCaptureStartedTrace[] = "Start Capture\t[OK]\n";

// Lets go of the call lock taken by OnCaptureFrame.
class SCOPED_CAPABILITY CaptureHold {
 public:
  CaptureHold() REQUIRES(theCallLock) {}
  ~CaptureHold() RELEASE() { CallLock::Leave(); }
  CaptureHold(const CaptureHold&) = delete;
  CaptureHold& operator=(const CaptureHold&) = delete;
};

}  // namespace

void Phone::OnCaptureFrame(const uint8_t* frame, int32_t length) {
  CatchAll([&] {
    // The component's Stop, called under the call lock, waits for this report:
    // while a stop is under way the frame is given up instead of waiting.
    if (!CallLock::EnterUnless(captureStopping_)) return;
    CaptureHold hold;
    if (!channelManager_ || !codec_ || !channelManager_->HasChannels()) return;
    const int32_t total = BuildAudioPacket(codec_, frame, length, sendPacket_);
    if (total <= 0) return;
    ChannelCursor cursor;
    channelManager_->FirstChannel(&cursor);
    Connector* connector = nullptr;
    // The frame goes to every peer with one batch send when the walk ends,
    // instead of one system call per peer.
    UdpSendBatch batch;
    while (channelManager_->NextChannel(&connector, &cursor)) {
      // Send skips a channel that is not ready; a failed send skips one frame.
      connector->Send(0, 0, sendPacket_, total);
    }
  });
}

void Phone::OnFrameClock() {
  CatchAll([&] {
    // Under the call lock, taken as for a frame report: the call data is
    // handled here as the dispatcher would, and the lock is entered before
    // the transport's dispatch lock is tried, never after.
    if (!CallLock::EnterUnless(captureStopping_)) return;
    CaptureHold hold;
    if (channelManager_) channelManager_->ReceiveOnClock();
  });
}

bool Phone::StartCapture() {
  CallLock::AssertHeld();
  if (!capture_) return false;
  if (capture_->IsStarted()) return true;
  const bool started = capture_->Start(this);
  PostTraceAppend(kCaptureStartedTrace);
  return started;
}

void Phone::StopCapture() {
  CallLock::AssertHeld();
  if (!capture_) return;
  captureStopping_.store(true);
  CallLock::WakeWaiters();
  capture_->Stop();
  captureStopping_.store(false);
}

void Phone::DestroyCapture() {
  CallLock::AssertHeld();
  captureStopping_.store(true);
  CallLock::WakeWaiters();
  capture_->Stop();
  capture_->Close();
  delete capture_;
  capture_ = nullptr;
  captureStopping_.store(false);
}

}  // namespace veq
