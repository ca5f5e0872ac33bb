// What both forms of the relay connection share: framing the texts and
// handing decoded frames to the handlers.
#include "apps/host/relay_client.h"

namespace veq::host {

// The thread keeps a pointer to this client and owns the handlers, so the client has to outlive
// it; Stop, also run by the destructor, joins it.
void RelayClient::Start(Handlers handlers) {
  reader_ = std::thread(&RelayClient::ReadLoop, this, std::move(handlers));
}

bool RelayClient::Send(const char* fromId, const char* toId, const char* data, int32_t length) {
  // A negative length would turn into a huge size_t below. Null data is accepted with length 0 and
  // sent as an empty text.
  if (length < 0 || (data == nullptr && length > 0)) return false;
  std::string frame;
  if (!EncodeFrame(fromId ? fromId : "", toId ? toId : "",
                   std::string_view(data ? data : "", static_cast<size_t>(length)), &frame)) {
    return false;
  }
  platform::MutexLock hold(&send_mutex_);
  return WriteLocked(frame);
}

int32_t RelayClient::SendChatText(const char* fromId, const char* toId, const char* data,
                                  int32_t length) {
  if (!Send(fromId, toId, data, length)) return 0;
  // An empty text reports 1, since 0 is the failure value.
  return length > 0 ? length : 1;
}

bool RelayClient::DeliverFrames(FrameDecoder* decoder, const char* chunk, size_t size,
                                const Handlers& handlers) {
  decoder->Append(chunk, size);
  RelayFrame frame;
  FrameDecoder::Result result;
  // One chunk may complete several frames, or none. Frames ahead of a malformed one are still
  // delivered before the error is returned.
  while ((result = decoder->Next(&frame)) == FrameDecoder::Result::kFrame) {
    if (frame.IsWelcome()) {
      if (handlers.onWelcome) handlers.onWelcome();
    } else if (handlers.onText) {
      handlers.onText(std::move(frame));
    }
  }
  return result != FrameDecoder::Result::kError;
}

}  // namespace veq::host
