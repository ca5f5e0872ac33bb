// The phone's life: construction and destruction, set-up (Init, PostInit,
// Start), tear-down (Teardown, Destroy), the identity, and the small IPhone
// operations; also the outbox helpers that every part of the phone uses.
#include "phone/phone.h"

#include <new>
#include <utility>

#include "audio/audio_capture.h"
#include "audio/audio_codec.h"
#include "audio/render_pool.h"
#include "channel/call_lock.h"
#include "channel/call_trace.h"
#include "channel/channel_manager.h"
#include "phone/event_names.h"
#include "phone/phone_singleton.h"
#include "support/catch_all.h"
#include "support/text.h"

namespace veq {
namespace {

constexpr char kRenderPoolTrace[] = "Render Pool is OK\n";

// Generations tell a live phone from a destroyed one without touching it.
std::atomic<uint64_t> lastGeneration{0};
std::atomic<uint64_t> liveGeneration{0};  // 0: no phone lives

// Never destroyed (read while the process ends).
std::string& SharedLocalIdText() REQUIRES(theCallLock) {
  static std::string* text = new std::string;
  return *text;
}

}  // namespace

Phone* thePhone = nullptr;

std::string SharedLocalId() {
  CallGuard guard;
  return SharedLocalIdText();
}

bool Phone::IsLive(uint64_t generation) {
  return generation != 0 && liveGeneration.load() == generation;
}

Phone::Phone() : generation_(++lastGeneration) {
  liveGeneration.store(generation_);
  // The tick runs from here until the phone is destroyed; a timer that cannot
  // be started only means that requests never expire.
  tick_.Start(&ticker_);
}

Phone::~Phone() {
  // Without the call lock: Stop waits for a tick in progress on another thread,
  // and a tick takes the lock.
  tick_.Stop();
  CallGuard guard;
  callState_ = kCallStateNotSetUp;
  pending_.Clear();
  uint64_t mine = generation_;
  liveGeneration.compare_exchange_strong(mine, 0);
}

void Phone::Init(IHostMessenger* host, const char* localId, const char* hostChannel,
                 const char* serverAddress, int32_t serverPort, IChatSender* sender) {
  CallGuard guard;
  host_ = host;
  localId_ = OrEmpty(localId);
  hostChannel_ = OrEmpty(hostChannel);
  serverAddress_ = OrEmpty(serverAddress);
  serverPort_ = serverPort;
  sender_ = sender;
  if (channelManager_) SharedLocalIdText() = localId_;
}

bool Phone::PostInit() {
  CallGuard guard;
  if (!host_) return false;
  if (!channelManager_) channelManager_ = GetChannelManager();
  if (!channelManager_) return false;
  channelManager_->SetOwner(this);

  // A codec that found no codec component is still a codec: it encodes and
  // decodes nothing, so calls connect without sound. Only a codec that
  // cannot be made at all fails the set-up.
  if (!codec_) codec_ = GetAudioCodec();
  if (!codec_) {
    Notify([](IHostMessenger* host) { host->OnPhoneEvent(nullptr, nullptr, kEventNoCodec); });
    return false;
  }

  if (!renderPool_) {
    renderPool_ = new (std::nothrow) RenderPool;
    if (renderPool_) {
      channelManager_->SetRenderPool(renderPool_);
      PostTraceWrite(kRenderPoolTrace);
    }
  }
  callState_ = kCallStateIdle;
  ready_ = 1;
  return true;
}

bool Phone::Start() {
  return CatchAll(false, [&] {
    CallGuard guard;
    if (started_ == 1) return true;
    if (!thePhone || !host_ || !sender_) return false;
    if (!capture_) {
      // Without memory for the wrapper the phone goes on without capture (and
      // cannot answer calls).
      capture_ = new (std::nothrow) AudioCapture;
      if (capture_ && !capture_->Open()) {
        DestroyCapture();
        Notify([](IHostMessenger* host) {
          host->OnPhoneEvent(nullptr, nullptr, kEventCaptureFailed);
        });
        Teardown();
        return false;
      }
    }
    callState_ = kCallStateIdle;
    started_ = 1;
    return true;
  });
}

bool Phone::Teardown() {
  CallGuard guard;
  bool ok = true;
  if (capture_) DestroyCapture();
  if (codec_) {
    ok = codec_->ReleaseAll() && ok;
    DestroyAudioCodec();
    codec_ = nullptr;
  }
  if (renderPool_) {
    if (channelManager_) channelManager_->SetRenderPool(nullptr);
    renderPool_->CloseAll();
    delete renderPool_;
    renderPool_ = nullptr;
  }
  if (channelManager_) {
    ok = DestroyChannelManager() && ok;
    channelManager_ = nullptr;
  }
  return ok;
}

#if defined(VEQ_IPHONE_DELETER_SLOT)
void* Phone::DeleteThis(unsigned int flags) {
  if ((flags & 1u) != 0) {
    delete this;
  } else {
    this->~Phone();
  }
  return this;
}
#endif

bool Phone::Destroy() {
  return CatchAll(false, [&] {
    {
      CallGuard guard;
      if (!thePhone) return false;
      Teardown();
      if (thePhone == this) thePhone = nullptr;
      uint64_t mine = generation_;
      liveGeneration.compare_exchange_strong(mine, 0);
    }  // the outbox runs here: the channels' clients are released
    delete this;
    return true;
  });
}

bool Phone::SetIdentity(const char* localId, const char* hostChannel, IChatSender* sender,
                        int32_t) {
  return CatchAll(false, [&] {
    CallGuard guard;
    if (localId) {
      localId_ = localId;
      if (channelManager_) SharedLocalIdText() = localId_;
    }
    if (hostChannel) hostChannel_ = hostChannel;
    if (sender) sender_ = sender;
    return true;
  });
}

bool Phone::IsInCall() {
  return CatchAll(false, [&] {
    CallGuard guard;
    return callState_ == kCallStateInCall;
  });
}

bool Phone::IsReady() {
  return CatchAll(false, [&] {
    CallGuard guard;
    return ready_ == 1;
  });
}

int32_t Phone::GetEventName(int32_t code, char* buffer, int32_t length) {
  return CatchAll(int32_t{-1}, [&] {
    return veq::GetEventName(code, buffer, length);
  });
}

int32_t Phone::CallState() {
  CallGuard guard;
  return callState_;
}

int32_t Phone::CallRole() {
  CallGuard guard;
  return callRole_;
}

bool Phone::IsStarted() {
  CallGuard guard;
  return started_ == 1;
}

int32_t Phone::PendingCount(const char* kind) {
  CallGuard guard;
  int32_t count = 0;
  for (const PendingRequestPtr& request : pending_.Requests()) {
    if (request->kind == kind) ++count;
  }
  return count;
}

void Phone::Notify(std::function<void(IHostMessenger*)> call) {
  CallLock::AssertHeld();
  IHostMessenger* host = host_;
  if (!host) return;
  const uint64_t generation = generation_;
  CallLock::Post([host, generation, call = std::move(call)] {
    if (IsLive(generation)) call(host);
  });
}

void Phone::PostChatText(const std::string& fromId, const std::string& toId,
                         const PhoneMessageWriter& message) {
  CallLock::AssertHeld();
  IChatSender* sender = sender_;
  if (!sender || message.Failed()) return;
  const uint64_t generation = generation_;
  CallLock::Post([sender, generation, fromId, toId,
                  text = std::string(message.Data(), message.Length())] {
    if (IsLive(generation)) {
      sender->SendChatText(fromId.c_str(), toId.c_str(), text.c_str(),
                           static_cast<int32_t>(text.size()));
    }
  });
}

}  // namespace veq
