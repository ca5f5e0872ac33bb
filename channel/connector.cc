#include "channel/connector.h"

#include "channel/call_lock.h"
#include "channel/pair_key.h"
#include "support/catch_all.h"
#include "support/text.h"

namespace veq {
namespace {

constexpr uint32_t kReadyFlag = 1u << 0;  // ready for data

}  // namespace

bool Connector::SetOwner(IChannelEvents* events) {
  CallGuard guard;
  if (owner_) return false;
  owner_ = events;
  return true;
}

bool Connector::SetInfo(const char* peer, const char* hostChannel, intptr_t, intptr_t, intptr_t,
                        intptr_t) {
  CallGuard guard;
  peer_ = OrEmpty(peer);
  hostChannel_ = OrEmpty(hostChannel);
  return true;
}

bool Connector::Reserved3(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) {
  return false;
}

bool Connector::Send(intptr_t, intptr_t, const uint8_t* data, int32_t length) {
  CallGuard guard;
  if (!data || !IsReady()) return false;
  return client_->SendData(data, length) > 0;
}

bool Connector::IsReady() {
  CallGuard guard;
  return client_ && (flags_ & kReadyFlag) && channelKey_ != kNoChannelKey;
}

bool Connector::Close() {
  CallGuard guard;
  if (!client_) return false;
  IP2PClient* client = client_;
  client_ = nullptr;
  closed_ = true;
  CallLock::Post([this, client] {
    client->Release();
    delete this;
  });
  return true;
}

std::string Connector::GetPeer() {
  CallGuard guard;
  return peer_;
}

std::string Connector::GetHostChannel() {
  CallGuard guard;
  return hostChannel_;
}

void Connector::SetPeer(const char* peer) {
  CallGuard guard;
  peer_ = OrEmpty(peer);
}

void Connector::SetReady() {
  CallGuard guard;
  flags_ |= kReadyFlag;
}

bool Connector::AttachClient(IP2PClient* client) {
  CallGuard guard;
  if (client_ || closed_) return false;
  client_ = client;
  return true;
}

void Connector::SetChannelKey(int32_t key) {
  CallGuard guard;
  if (channelKey_ == kNoChannelKey) channelKey_ = key;
}

int32_t Connector::GetChannelKey() {
  CallGuard guard;
  return channelKey_;
}

void Connector::SetHostChannel(const char* hostChannel) {
  CallGuard guard;
  hostChannel_ = OrEmpty(hostChannel);
}

void Connector::SetRenderer(AudioRenderer* renderer) {
  CallGuard guard;
  renderer_ = renderer;
}

AudioRenderer* Connector::GetRenderer() {
  CallGuard guard;
  return renderer_;
}

void Connector::SetEntered(bool entered) {
  CallGuard guard;
  entered_ = entered;
}

bool Connector::Reporting() const { return client_ && entered_ && !closed_; }

ChannelEventInfo Connector::Info(int32_t length) const {
  return ChannelEventInfo{const_cast<Connector*>(this), peer_.c_str(), "", hostChannel_.c_str(),
                          length};
}

// The handlers below end with the owner's call: once the call lock is let go
// the connector may be gone (a host that hangs up from inside a notification
// closes it on this very thread), so nothing after the call touches it. They
// run on the P2P threads, which no exception may end.

int32_t Connector::OnRegistered(const char* serverAddress, int32_t serverPort, int32_t storageId,
                                const char* seed, const char* channelId, const char* peerUser,
                                bool publicFlag) {
  return CatchAll(int32_t{0}, [&] {
    CallGuard guard;
    if (closed_) return 0;
    peer_ = OrEmpty(peerUser);
    if (Reporting() && owner_) {
      owner_->OnChannelRegistered(serverAddress, serverPort, storageId, seed, channelId, peerUser,
                                  publicFlag ? 1 : 0);
    }
    return 0;
  });
}

void Connector::Reserved2() {}

void Connector::OnConnected() {
  CatchAll([&] {
    CallGuard guard;
    if (!Reporting() || !owner_) return;
    const ChannelEventInfo info = Info(0);
    owner_->OnChannelState(0, &info);
  });
}

void Connector::OnConnectFailed() {
  CatchAll([&] {
    CallGuard guard;
    if (!Reporting() || !owner_) return;
    const ChannelEventInfo info = Info(0);
    owner_->OnChannelState(1, &info);
  });
}

void Connector::OnData(const uint8_t* data, int32_t length, const char* fromAddress,
                       int32_t fromPort) {
  CatchAll([&] {
    CallGuard guard;
    if (!Reporting() || !owner_) return;
    const ChannelEventInfo info = Info(length);
    owner_->OnChannelData(0, &info, data);
  });
}

void Connector::OnPeerFeatures(uint32_t features) {
  CatchAll([&] {
    CallGuard guard;
    if (!Reporting() || !owner_) return;
    const ChannelEventInfo info = Info(0);
    owner_->OnChannelPeerFeatures(&info, features);
  });
}

}  // namespace veq
