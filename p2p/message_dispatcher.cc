#include "p2p/message_dispatcher.h"

#include <memory>
#include <optional>
#include <string>

#include "p2p/p2p_client.h"
#include "p2p/p2p_logs.h"
#include "p2p/p2p_manager.h"
#include "p2p/punch_worker.h"

namespace veq {

namespace {

struct MessageDeleter {
  void operator()(P2PMessage* message) const { DestroyMessage(message); }
};

}  // namespace

void MessageDispatcher::Dispatch(const ReceivedDatagram& datagram) {
  if (datagram.length < static_cast<int32_t>(kP2PHeaderSize)) return;
  const auto type = static_cast<uint32_t>(PeekType(&datagram));
  LogMessageType(manager_.typeLog(), type);

  switch (type) {
    case REGISTER_REPLY:
    case PAIR_LAN:
    case PAIR_INVITER:
    case PAIR_INVITEE:
    case HOLE_PROBE_2:
    case HOLE_ACK_2:
    case DATA:
    case HOLE_PROBE:
    case HOLE_ACK:
      break;
    default:
      return;  // logged only
  }
  std::unique_ptr<P2PMessage, MessageDeleter> message(
      Parse(datagram.bytes(), static_cast<size_t>(datagram.length)));
  if (!message) return;

  switch (type) {
    case REGISTER_REPLY:
      HandleRegistrationReply(*message);
      break;
    case PAIR_LAN:
    case PAIR_INVITER:
    case PAIR_INVITEE:
      HandlePairing(*message);
      break;
    case HOLE_PROBE_2:
    case HOLE_PROBE:
      HandleProbe(*message, datagram);
      break;
    case HOLE_ACK_2:
    case HOLE_ACK:
      HandleAck(*message, datagram);
      break;
    case DATA:
      HandleData(*message, datagram);
      break;
    default:
      break;
  }
}

void MessageDispatcher::HandleRegistrationReply(const P2PMessage& message) {
  ClientRef client = manager_.Find(message.LastText(tags::kReplyChannelId));
  if (!client) return;
  client->ApplyRegistrationReply(message.LastText(tags::kReplyStorageId),
                                 message.LastText(tags::kReplyObservedAddress),
                                 message.LastText(tags::kReplyPresence), manager_.addresses());
}

void MessageDispatcher::HandlePairing(const P2PMessage& message) {
  const uint32_t type = message.type();
  const bool lan = type == PAIR_LAN;
  const char* peerAddress = nullptr;
  const char* peerPort = nullptr;
  const char* peerSeed = nullptr;
  const char* inviteeChannelId = nullptr;
  const char* inviterChannelId = nullptr;
  ClientRef client;

  // Walked in order: in a PAIR_LAN the client is found by the first tag 4 or
  // 5 that names one, and only the local addresses after it count.
  for (const P2PItem& item : message.items()) {
    switch (item.tag) {
      case tags::kPairPeerAddress:
        peerAddress = item.text();
        break;
      case tags::kPairPeerPort:
        peerPort = item.text();
        break;
      case tags::kPairPeerSeed:
        peerSeed = item.text();
        break;
      case tags::kPairInviteeChannelId:
        inviteeChannelId = item.text();
        if (lan && !client) client = manager_.Find(inviteeChannelId);
        break;
      case tags::kPairInviterChannelId:
        inviterChannelId = item.text();
        if (lan && !client) client = manager_.Find(inviterChannelId);
        break;
      case tags::kPairPeerLocalAddress:
        // A client keeps the first local address after it was found.
        if (lan && client && client->FirstCandidateEmpty()) client->AddCandidate(item.text());
        break;
      default:
        break;
    }
  }
  if (!lan) {
    client = manager_.Find(inviteeChannelId);
    if (!client) client = manager_.Find(inviterChannelId);
  }
  if (!client) return;

  client->SetPeerAddress(peerAddress);
  if (peerPort != nullptr) client->SetPeerPort(LeadingNumber(peerPort));
  if (client->isInviter()) {
    client->SetPeerChannelId(inviteeChannelId);
    client->SetPeerSeed(peerSeed);
  } else {
    client->SetPeerChannelId(inviterChannelId);
  }
  StartPunchWorker(client.get(), type);
}

void MessageDispatcher::HandleProbe(const P2PMessage& message, const ReceivedDatagram& datagram) {
  ClientRef client = manager_.Find(message.LastText(tags::kHoleChannelId));
  if (!client) return;
  // The other HOLE_PROBE messages of this sender still queued say the same.
  manager_.transport().PurgeQueue(datagram.address.c_str(), datagram.port,
                                  static_cast<int32_t>(HOLE_PROBE));
  if (client->probeAnswered()) return;
  client->SetPeerAddress(datagram.address.c_str());
  client->SetPeerSeed(message.LastText(tags::kHoleSeed));
  client->SetPeerPort(datagram.port);
  AnswerProbe(*client);
}

void MessageDispatcher::HandleAck(const P2PMessage& message, const ReceivedDatagram& datagram) {
  ClientRef client = manager_.Find(message.LastText(tags::kHoleChannelId));
  if (!client) return;
  if (client->connected()) {
    // The path is open: whatever the sender still has queued is a leftover.
    manager_.transport().PurgeQueue(datagram.address.c_str(), datagram.port, -1);
    return;
  }
  client->SetPeerAddress(datagram.address.c_str());
  client->SetPeerPort(datagram.port);
  ConfirmHole(*client, message.type());
}

void MessageDispatcher::HandleData(const P2PMessage& message, const ReceivedDatagram& datagram) {
  ClientRef client = manager_.Find(message.LastText(tags::kDataChannelId));
  const P2PItem* payload = message.FindLast(tags::kDataPayload);
  if (!client || payload == nullptr) return;
  // Call data is taken only from the peer's endpoint.
  if (!client->IsPeerEndpoint(datagram.address, datagram.port)) return;
  client->ReportData(payload->data(), static_cast<int32_t>(payload->length),
                     datagram.address.c_str(), datagram.port);
}

void MessageDispatcher::AnswerProbe(P2PClient& client) {
  client.SetProbeAnswered();
  const std::unique_ptr<P2PMessage> ack = client.BuildHoleMessage(HOLE_ACK);
  SendBurst(client, *ack);
}

void MessageDispatcher::ConfirmHole(P2PClient& client, uint32_t type) {
  const std::unique_ptr<P2PMessage> confirmation = client.BuildHoleMessage(type);
  SendBurst(client, *confirmation);
  if (client.MarkConnected()) client.ReportConnected();
}

void MessageDispatcher::SendBurst(P2PClient& client, const P2PMessage& message) {
  const std::optional<std::string> address = client.PeerAddress();
  if (!address) return;
  const int32_t port = client.peerPort();
  for (int i = 0; i < kAnswerBurst; ++i) client.SendMessage(message, address->c_str(), port);
}

}  // namespace veq
