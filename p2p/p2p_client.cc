#include "p2p/p2p_client.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "p2p/p2p_manager.h"
#include "p2p/rendezvous_address.h"

namespace veq {

int32_t LeadingNumber(const char* text) {
  if (text == nullptr) return 0;
  const long value = std::strtol(text, nullptr, 10);
  // Where long is 64 bits wide, "70000000000" gets this far and becomes 2147483647; where it is 32
  // bits, strtol has already limited the value. "12ab" gives 12.
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

P2PClient::P2PClient(P2PManager* manager) : manager_(manager) {
  MakeIdentifier(channelId_);
  manager_->ClientCreated();
}

P2PClient::~P2PClient() { manager_->ClientDestroyed(); }

int32_t P2PClient::StartAsInviter(IP2PClientEvents* events, int32_t, int32_t,
                                  const char* peerUser) {
  // `events_` is a plain pointer read without a lock by Notify, so it must be set before Register
  // makes the client visible to other threads. The same holds for the role, which
  // BuildRegistration reads.
  events_ = events;
  {
    platform::MutexLock guard(&lock_);
    if (peerUser != nullptr) peerUser_ = peerUser;
  }
  isInviter_.store(true);
  manager_->Register(this);
  return 0;
}

int32_t P2PClient::StartAsInvitee(IP2PClientEvents* events, const char*, int32_t,
                                  const char* storageId, const char* peerSeed,
                                  const char* peerChannelId, const char* peerUser,
                                  uint8_t peerPublic) {
  // Set only, never cleared: a later finding that this host is behind NAT leaves the flag at 1.
  if (peerPublic != 0) publicFlag_.store(1);
  isInviter_.store(false);
  events_ = events;
  {
    platform::MutexLock guard(&lock_);
    if (peerUser != nullptr) peerUser_ = peerUser;
    if (storageId != nullptr) storageId_ = storageId;
  }
  // The invitee knows these two before any pairing, and its registration carries them, so they too
  // are stored before Register.
  SetPeerSeed(peerSeed);
  SetPeerChannelId(peerChannelId);
  manager_->Register(this);
  return 0;
}

int32_t P2PClient::SendData(const uint8_t* data, int32_t length) {
  if (data == nullptr || length < 0 || !manager_->transport().HasEngine()) return -1;
  // DATA is written straight into a buffer on the stack (allocated only for a
  // large payload), under the lock that guards the peer's texts, so a frame
  // of call audio costs no allocation and no copy of them.
  uint8_t small[kSmallSendBytes];
  std::unique_ptr<uint8_t[]> large;
  uint8_t* buffer = small;
  size_t size = 0;
  std::string address;
  {
    platform::MutexLock guard(&lock_);
    if (!peerAddress_) return -1;
    address = *peerAddress_;
    size_t needed = kP2PHeaderSize + ItemWireSize(static_cast<size_t>(length));
    if (peerChannelId_) needed += ItemWireSize(peerChannelId_->size());
    if (peerSeed_) needed += ItemWireSize(peerSeed_->size());
    if (needed > kSendBufferSize) return -1;
    if (needed > sizeof small) {
      large.reset(new (std::nothrow) uint8_t[needed]);
      if (!large) return -1;
      buffer = large.get();
    }
    P2PHeader header;
    header.protocol = static_cast<uint16_t>(kP2PProtocol);
    header.version = static_cast<uint16_t>(kP2PVersion);
    header.type = DATA;
    MessageWriter writer(buffer, needed);
    writer.Header(header);
    if (peerChannelId_) writer.Text(tags::kDataChannelId, peerChannelId_->c_str());
    if (peerSeed_) writer.Text(tags::kDataSeed, peerSeed_->c_str());
    writer.Item(tags::kDataPayload, static_cast<uint32_t>(length), data);
    size = writer.size();
  }
  if (size == 0) return -1;
  if (!connected_.load() && relay_.connected()) {
    const int32_t relayed = relay_.Send(manager_->transport(), buffer, static_cast<int32_t>(size));
    if (relayed > 0) datagramsSent_.fetch_add(1);
    return relayed;
  }
  // The call ran over a relayed path that was dropped, and the direct path
  // never opened: the peer's NAT lets nothing in from here.
  if (!connected_.load() && relay_.dropped()) return -1;
  const int32_t result = manager_->transport().SendBytes(buffer, static_cast<int32_t>(size),
                                                         address.c_str(), peerPort_.load());
  if (result > 0) datagramsSent_.fetch_add(1);
  return result;
}

bool P2PClient::ReceiveOnClock() { return manager_->transport().ReceiveOnClock(); }

void P2PClient::Release() {
  // The order matters. Unlisting comes first, so that no new lookup finds the client; then workers
  // are woken and events stopped; Unref comes last because it may destroy the object, after which
  // no member may be touched.
  manager_->Remove(channelId_);
  {
    platform::MutexLock guard(&lock_);
    released_.store(true);
  }
  releasedSignal_.NotifyAll();
  gate_.Close();
  Unref();
}

void P2PClient::AddRef() { references_.fetch_add(1, std::memory_order_relaxed); }

void P2PClient::Unref() {
  // fetch_sub returns the count before the decrement, so 1 marks the last holder. Acquire-release
  // ordering makes the other holders' earlier writes visible to the thread that runs the
  // destructor.
  if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void P2PClient::RenewSeed() {
  char seed[kIdentifierLength + 1] = {};
  MakeIdentifier(seed);
  platform::MutexLock guard(&lock_);
  seed_ = seed;
}

std::unique_ptr<P2PMessage> P2PClient::BuildRegistration(
    const LocalAddressList& addresses) const {
  auto message = std::make_unique<P2PMessage>();
  platform::MutexLock guard(&lock_);
  // Points into `seed_`, so it is valid only while the lock is held, which is until the function
  // returns.
  const char* seed = seed_ ? seed_->c_str() : nullptr;
  if (isInviter_.load()) {
    message->SetHeader(kP2PProtocol, REGISTER_INVITER, kP2PVersion);
    for (int i = 0; i < addresses.count(); ++i) {
      message->AddText(tags::kInviterLocalAddress, addresses.address(i));
    }
    message->AddText(tags::kInviterSeed, seed);
    message->AddText(tags::kInviterChannelId, channelId_);
    return message;
  }
  message->SetHeader(kP2PProtocol, REGISTER_INVITEE, kP2PVersion);
  if (storageId_) message->AddText(tags::kInviteeStorageId, storageId_->c_str());
  if (peerSeed_) message->AddText(tags::kInviteePeerSeed, peerSeed_->c_str());
  if (peerChannelId_) message->AddText(tags::kInviteePeerChannelId, peerChannelId_->c_str());
  message->AddText(tags::kInviteeChannelId, channelId_);
  message->AddText(tags::kInviteeSeed, seed);
  for (int i = 0; i < addresses.count(); ++i) {
    message->AddText(tags::kInviteeLocalAddress, addresses.address(i));
  }
  // The flag comes from StartAsInvitee or from an applied registration reply, so a registration
  // built after such a reply can carry this item when an earlier one did not.
  if (publicFlag_.load() == 1) {
    message->AddItem(tags::kInviteePublic, sizeof(kPublicMarker) - 1, kPublicMarker);
  }
  return message;
}

void P2PClient::ApplyRegistrationReply(const char* storageId, const char* observedAddress,
                                       const char* presence, LocalAddressList& addresses) {
  // Checked before `registered_` is set, so an incomplete reply does not use up the single one
  // that is applied. `presence` has to be there, but its text is not used.
  if (storageId == nullptr || observedAddress == nullptr || presence == nullptr) return;
  // Only the dispatcher thread applies replies, so the first one wins.
  if (registered_.exchange(true)) return;
  std::string seed;
  std::string peerUser;
  {
    platform::MutexLock guard(&lock_);
    storageId_ = storageId;
    observedAddress_ = observedAddress;
    if (seed_) seed = *seed_;
    if (peerUser_) peerUser = *peerUser_;
  }
  // Reachability belongs to the whole process: the first client to get a reply decides it, and
  // later clients only read the result.
  if (addresses.IsUnknown()) addresses.DecideReachability(observedAddress);
  if (addresses.IsPublic()) publicFlag_.store(1);

  const int32_t storageNumber = LeadingNumber(storageId);
  const bool isPublic = publicFlag_.load() == 1;
  Notify([&](IP2PClientEvents& events) {
    events.OnRegistered(DefaultRendezvousAddress(), kRendezvousPort, storageNumber,
                        seed.c_str(), channelId_, peerUser.c_str(), isPublic);
  });
}

// The caller holds `lock_`. An empty text is a value like others and replaces the stored one; only
// null means absent.
void P2PClient::ReplaceText(std::optional<std::string>& field, const char* text) {
  if (text == nullptr || (field && *field == text)) return;
  field = text;
}

void P2PClient::SetPeerAddress(const char* address) {
  platform::MutexLock guard(&lock_);
  ReplaceText(peerAddress_, address);
}

void P2PClient::SetPeerSeed(const char* seed) {
  platform::MutexLock guard(&lock_);
  ReplaceText(peerSeed_, seed);
}

void P2PClient::SetPeerChannelId(const char* channelId) {
  platform::MutexLock guard(&lock_);
  ReplaceText(peerChannelId_, channelId);
}

void P2PClient::SetPeerPort(int32_t port) {
  // LeadingNumber gives 0 for a port text without a number, so such a pairing message keeps the
  // earlier port, or the initial -1.
  if (port > 0) peerPort_.store(port);
}

std::optional<std::string> P2PClient::PeerAddress() const {
  platform::MutexLock guard(&lock_);
  return peerAddress_;
}

bool P2PClient::IsPeerEndpoint(const std::string& address, int32_t port) const {
  // Until a port and an address have been stored this is false, so DATA arriving before the peer's
  // endpoint is known is dropped by the dispatcher.
  if (port != peerPort_.load()) return false;
  platform::MutexLock guard(&lock_);
  return peerAddress_ && *peerAddress_ == address;
}

std::unique_ptr<P2PMessage> P2PClient::BuildHoleMessage(uint32_t type) const {
  auto message = std::make_unique<P2PMessage>();
  message->SetHeader(kP2PProtocol, type, kP2PVersion);
  platform::MutexLock guard(&lock_);
  // Both values are the peer's, not this client's: the receiving dispatcher looks up its own
  // client by the channel id in the message.
  if (peerSeed_) message->AddText(tags::kHoleSeed, peerSeed_->c_str());
  if (peerChannelId_) message->AddText(tags::kHoleChannelId, peerChannelId_->c_str());
  return message;
}

bool P2PClient::FirstCandidateEmpty() const {
  platform::MutexLock guard(&lock_);
  // Slots are filled from the front and never cleared, so an empty first slot means that no
  // candidate is stored.
  return candidates_[0][0] == '\0';
}

void P2PClient::AddCandidate(const char* address) {
  // Leaves room for the final zero that strcpy writes: 23 characters fill a 24-byte slot exactly,
  // 24 are refused.
  if (address == nullptr || std::strlen(address) >= kCandidateSlotSize) return;
  platform::MutexLock guard(&lock_);
  for (char* slot : candidates_) {
    if (slot[0] == '\0') {
      std::strcpy(slot, address);
      return;
    }
  }
}

std::string P2PClient::Candidate(int index) const {
  if (index < 0 || index >= kCandidateSlots) return std::string();
  platform::MutexLock guard(&lock_);
  return std::string(candidates_[index]);
}

void P2PClient::ReportConnected() {
  if (connectReported_.exchange(true)) return;
  Notify([](IP2PClientEvents& events) { events.OnConnected(); });
}

void P2PClient::ReportConnectFailed() {
  if (relay_.connected()) return;
  Notify([](IP2PClientEvents& events) { events.OnConnectFailed(); });
}

void P2PClient::ReportData(const uint8_t* data, int32_t length, const char* fromAddress,
                           int32_t fromPort) {
  // `data` is handed on without a copy. The dispatcher passes a pointer into the received
  // datagram, so a receiver that needs the bytes after OnData returns must copy them.
  Notify([&](IP2PClientEvents& events) { events.OnData(data, length, fromAddress, fromPort); });
}

std::unique_ptr<P2PMessage> P2PClient::BuildHello(uint32_t features) const {
  auto message = std::make_unique<P2PMessage>();
  message->SetHeader(kP2PProtocol, EXT_HELLO, kP2PVersion);
  message->AddText(tags::kExtChannelId, channelId_);
  message->AddText(tags::kExtFeatures, std::to_string(features).c_str());
  return message;
}

bool P2PClient::ApplyGrant(const ExtensionGrant& grant) {
  if (granted_.exchange(true)) return false;
  platform::MutexLock guard(&lock_);
  grant_ = grant;
  return true;
}

std::optional<ExtensionGrant> P2PClient::Grant() const {
  platform::MutexLock guard(&lock_);
  return grant_;
}

bool P2PClient::ApplyPeerFeatures(uint32_t features) {
  if (peerKnown_.load()) return false;
  peerFeatures_.store(features);
  peerKnown_.store(true);
  Notify([&](IP2PClientEvents& events) { events.OnPeerFeatures(features); });
  return true;
}

bool P2PClient::SendRelayAddress(const char* address, uint16_t port) {
  // "a.b.c.d:port" is at most 21 characters.
  if (address == nullptr || std::strlen(address) > 15) return false;
  const std::string text = std::string(address) + ":" + std::to_string(port);
  P2PMessage message;
  message.SetHeader(kP2PProtocol, EXT_RELAY_ADDRESS, kP2PVersion);
  message.AddText(tags::kExtChannelId, channelId_);
  message.AddText(tags::kExtRelayAddress, text.c_str());
  SendMessage(message, DefaultRendezvousAddress(), kRendezvousPort);
  return true;
}

void P2PClient::SendMessage(const P2PMessage& message, const char* host, int32_t port) {
  if (manager_->transport().Send(message, host, port)) datagramsSent_.fetch_add(1);
}

bool P2PClient::PauseUnlessReleased(uint32_t ms) {
  platform::MutexLock guard(&lock_);
  // Release sets `released_` under this same lock, so the change cannot slip in between the test
  // and the wait and leave the worker sleeping for the full time.
  releasedSignal_.WaitFor(&lock_, std::chrono::milliseconds(ms),
                          [this] { return released_.load(); });
  return !released_.load();
}

ClientRef ClientRef::Share(P2PClient* client) {
  if (client != nullptr) client->AddRef();
  return ClientRef(client);
}

ClientRef& ClientRef::operator=(ClientRef&& other) noexcept {
  // Without this test a self-move would give back the reference and then lose the pointer.
  if (this != &other) {
    Reset();
    client_ = other.client_;
    other.client_ = nullptr;
  }
  return *this;
}

void ClientRef::Reset() {
  if (client_ != nullptr) client_->Unref();
  // Cleared so that a second Reset, or the destructor after a Reset, does not give the same
  // reference back twice.
  client_ = nullptr;
}

uint64_t DatagramsSentBy(const IP2PClient* client) {
  if (client == nullptr) return 0;
  // The cast is unchecked, so the pointer must refer to a P2PClient and not to another
  // implementation of the interface.
  return static_cast<const P2PClient*>(client)->datagramsSent();
}

IP2PClient* CreateInviterClient(IP2PClientEvents* events, const char* peerUser, int32_t unused1,
                                int32_t unused2) {
  P2PClient* client = new (std::nothrow) P2PClient(&P2PManager::Instance());
  if (client == nullptr) return nullptr;
  // The client is listed before the factory returns, so an event may reach `events` before the
  // caller has the pointer. The caller owns the first reference and ends it with Release.
  client->StartAsInviter(events, unused1, unused2, peerUser);
  return client;
}

IP2PClient* CreateInviteeClient(IP2PClientEvents* events, const char* serverAddress,
                                int32_t serverPort, const char* storageId, const char* peerSeed,
                                const char* peerChannelId, const char* peerUser,
                                uint8_t peerPublic) {
  P2PClient* client = new (std::nothrow) P2PClient(&P2PManager::Instance());
  if (client == nullptr) return nullptr;
  client->StartAsInvitee(events, serverAddress, serverPort, storageId, peerSeed, peerChannelId,
                         peerUser, peerPublic);
  return client;
}

}  // namespace veq
