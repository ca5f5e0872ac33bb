#include "p2p/message_dispatcher.h"

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "p2p/extension_messages.h"
#include "p2p/p2p_client.h"
#include "p2p/p2p_logs.h"
#include "p2p/p2p_manager.h"
#include "p2p/punch_worker.h"
#include "p2p/relay_worker.h"
#include "p2p/rendezvous_address.h"

namespace veq {

void MessageDispatcher::Dispatch(const ReceivedDatagram& datagram) {
  if (datagram.length < static_cast<int32_t>(kP2PHeaderSize)) return;
  const auto type = static_cast<uint32_t>(PeekType(&datagram));
  // A line logged while the dispatcher thread sleeps (one handled by the
  // receiving thread) wakes it to flush the log in time.
  if (LogMessageType(manager_.typeLog(), type)) manager_.transport().Wake();
  if (datagram.relay != 0) {
    HandleRelayed(type, datagram);
    return;
  }

  switch (type) {
    case REGISTER_REPLY:
    case PAIR_LAN:
    case PAIR_INVITER:
    case PAIR_INVITEE:
    case HOLE_PROBE_2:
    case HOLE_ACK_2:
    case HOLE_PROBE:
    case HOLE_ACK:
    case EXT_GRANT:
    case EXT_PEER:
    case EXT_RELAY_ADDRESS:
      break;
    case DATA:
      HandleData(datagram);
      return;
    default:
      return;  // logged only
  }
  MessagePtr message(Parse(datagram.bytes(), static_cast<size_t>(datagram.length)));
  if (!message) return;

  switch (type) {
    case REGISTER_REPLY:
      HandleRegistrationReply(*message, datagram);
      break;
    case PAIR_LAN:
    case PAIR_INVITER:
    case PAIR_INVITEE:
      HandlePairing(*message, datagram);
      break;
    case HOLE_PROBE_2:
    case HOLE_PROBE:
      HandleProbe(*message, datagram);
      break;
    case HOLE_ACK_2:
    case HOLE_ACK:
      HandleAck(*message, datagram);
      break;
    case EXT_GRANT:
    case EXT_PEER:
    case EXT_RELAY_ADDRESS:
      HandleExtension(*message, datagram);
      break;
    default:
      break;
  }
}

bool MessageDispatcher::FromRendezvous(const ReceivedDatagram& datagram) {
  return datagram.port == kRendezvousPort && datagram.address == DefaultRendezvousAddress();
}

void MessageDispatcher::HandleRegistrationReply(const P2PMessage& message,
                                                const ReceivedDatagram& datagram) {
  // Registrations go to the rendezvous server only, so only it answers them.
  if (!FromRendezvous(datagram)) return;
  ClientRef client = manager_.Find(message.LastText(tags::kReplyChannelId));
  if (!client) return;
  client->ApplyRegistrationReply(message.LastText(tags::kReplyStorageId),
                                 message.LastText(tags::kReplyObservedAddress),
                                 message.LastText(tags::kReplyPresence), manager_.addresses());
}

// A pairing message decides where a client punches and, once the path is
// open, where its call data goes. The channel id that names the client is no
// secret (it travels in the invitation and in every hole and DATA message),
// so a pairing message is taken only
//   - from the rendezvous endpoint the client registered with,
//   - while the client has not been paired (no punch workers started for it),
//   - and never once the client is connected.
// Every later pairing message is dropped (it was logged already): the server
// sends the same pairing again when a registration is repeated, and a stranger
// can no longer re-point a call that is punching or connected, nor start more
// punch workers than the one set of a call.
// What an attacker who can forge the server's address still can do: race the
// server with a pairing message that arrives before the real one. The client
// then punches towards the forged endpoint for one call's punching schedule
// and the real pairing is dropped, so the call may fail or, if the forged
// endpoint answers, connect to it; the same attacker could also answer the
// client's probes before the peer does. Once a client is paired or connected,
// no pairing message changes it.
void MessageDispatcher::HandlePairing(const P2PMessage& message,
                                      const ReceivedDatagram& datagram) {
  if (!FromRendezvous(datagram)) return;
  const uint32_t type = message.type();
  const bool lan = type == PAIR_LAN;
  const char* peerAddress = nullptr;
  const char* peerPort = nullptr;
  const char* peerSeed = nullptr;
  const char* inviteeChannelId = nullptr;
  const char* inviterChannelId = nullptr;
  const char* candidate = nullptr;
  ClientRef client;

  // Walked in order: in a PAIR_LAN the client is found by the first tag 4 or
  // 5 that names one, and only the first local address after it counts.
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
        if (lan && client && candidate == nullptr) candidate = item.text();
        break;
      default:
        break;
    }
  }
  if (!lan) {
    client = manager_.Find(inviteeChannelId);
    if (!client) client = manager_.Find(inviterChannelId);
  }
  if (!client || client->paired() || client->connected()) return;

  // A client keeps the first local address it was told of.
  if (candidate != nullptr && client->FirstCandidateEmpty()) client->AddCandidate(candidate);
  client->SetPeerAddress(peerAddress);
  if (peerPort != nullptr) client->SetPeerPort(LeadingNumber(peerPort));
  if (client->isInviter()) {
    client->SetPeerChannelId(inviteeChannelId);
    client->SetPeerSeed(peerSeed);
  } else {
    client->SetPeerChannelId(inviterChannelId);
  }
  // A message for the other role stores the endpoint but starts nothing and
  // leaves the client unpaired.
  if (StartPunchWorker(client.get(), type)) {
    client->MarkPaired();
    MaybeStartRelay(client.get(), lan);
    // An inviter waiting in its keep-alive pause ends its repeats now, and
    // asks for its peer's features if they do not come.
    manager_.repeater().Wake();
  }
}

// What came over the relayed path on the sending side: the relayed address
// answers probes with acknowledgements and carries call data.
bool MessageDispatcher::TakeOverRelay(P2PClient& client, uint32_t type, const uint8_t* payload,
                                      int32_t payloadLength, const ReceivedDatagram& datagram) {
  RelayLink& link = client.relay();
  if (link.role() != RelayLink::Role::kSending ||
      !link.Carries(datagram.relay, datagram.address, datagram.port)) {
    return false;
  }
  if (type == HOLE_ACK || type == HOLE_ACK_2) {
    if (link.MarkConnected()) client.ReportConnected();
  } else if (type == DATA && payload != nullptr && link.connected()) {
    client.ReportData(payload, payloadLength, datagram.address.c_str(), datagram.port);
  }
  return true;
}

// A datagram that our TURN allocation received: it counts only for the
// client that owns the allocation, and only from the peer's public address
// (the permission admits no other) and the port of its first probe. A probe
// is answered with one acknowledgement over the same path (a burst the first
// time), so the relayed path never sends more than it is sent.
void MessageDispatcher::HandleRelayed(uint32_t type, const ReceivedDatagram& datagram) {
  if (type != HOLE_PROBE && type != HOLE_PROBE_2 && type != HOLE_ACK && type != HOLE_ACK_2 &&
      type != DATA) {
    return;
  }
  const char* channelId = nullptr;
  const uint8_t* payload = nullptr;
  uint32_t payloadLength = 0;
  std::string idText;
  {
    ItemReader reader(datagram.bytes(), static_cast<size_t>(datagram.length));
    uint16_t tag = 0;
    const uint8_t* value = nullptr;
    uint32_t length = 0;
    const uint16_t idTag = type == DATA ? tags::kDataChannelId : tags::kHoleChannelId;
    while (reader.Next(&tag, &value, &length)) {
      if (tag == idTag) {
        const void* zero = std::memchr(value, 0, length);
        idText.assign(reinterpret_cast<const char*>(value),
                      zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(zero) -
                                                            value)
                                      : length);
        channelId = idText.c_str();
      } else if (type == DATA && tag == tags::kDataPayload) {
        payload = value;
        payloadLength = length;
      }
    }
  }
  if (channelId == nullptr) return;
  ClientRef client = manager_.Find(channelId);
  if (!client) return;
  RelayLink& link = client->relay();
  if (link.role() != RelayLink::Role::kAllocating ||
      !link.Carries(datagram.relay, datagram.address, datagram.port)) {
    return;
  }
  if (type == DATA) {
    if (payload != nullptr && link.connected()) {
      client->ReportData(payload, static_cast<int32_t>(payloadLength), datagram.address.c_str(),
                         datagram.port);
    }
    return;
  }
  if (!link.FixPeerPort(datagram.port)) return;
  const bool first = link.MarkConnected();
  if (type == HOLE_PROBE || type == HOLE_PROBE_2) {
    const std::unique_ptr<P2PMessage> ack = client->BuildHoleMessage(HOLE_ACK);
    uint8_t bytes[kSmallSendBytes];
    const size_t size = ack->Serialize(bytes, sizeof bytes);
    const int sends = first ? kAnswerBurst : 1;
    for (int i = 0; i < sends && size > 0; ++i) {
      link.Send(manager_.transport(), bytes, static_cast<int32_t>(size));
    }
  }
  if (first) client->ReportConnected();
}

void MessageDispatcher::HandleProbe(const P2PMessage& message, const ReceivedDatagram& datagram) {
  ClientRef client = manager_.Find(message.LastText(tags::kHoleChannelId));
  if (!client) return;
  if (TakeOverRelay(*client, message.type(), nullptr, 0, datagram)) return;
  // The other HOLE_PROBE messages of this sender still queued say the same.
  manager_.transport().PurgeQueue(datagram.address.c_str(), datagram.port,
                                  static_cast<int32_t>(HOLE_PROBE));
  if (client->probeAnswered()) return;
  // Once connected, the peer's endpoint is the one that acknowledged: a probe
  // from anywhere else must not take the call's data.
  if (client->connected() && !client->IsPeerEndpoint(datagram.address, datagram.port)) return;
  client->SetPeerAddress(datagram.address.c_str());
  client->SetPeerSeed(message.LastText(tags::kHoleSeed));
  client->SetPeerPort(datagram.port);
  AnswerProbe(*client);
}

void MessageDispatcher::HandleAck(const P2PMessage& message, const ReceivedDatagram& datagram) {
  ClientRef client = manager_.Find(message.LastText(tags::kHoleChannelId));
  if (!client) return;
  if (TakeOverRelay(*client, message.type(), nullptr, 0, datagram)) return;
  if (client->connected()) {
    // The path is open: whatever the sender still has queued is a leftover.
    manager_.transport().PurgeQueue(datagram.address.c_str(), datagram.port, -1);
    return;
  }
  client->SetPeerAddress(datagram.address.c_str());
  client->SetPeerPort(datagram.port);
  ConfirmHole(*client, message.type());
}

// Call data is read where it lies in the datagram, without building a
// message: the channel id and payload are the last items of their tags, as
// FindLast would give them, and the channel id ends at its first zero byte,
// as its text would.
void MessageDispatcher::HandleData(const ReceivedDatagram& datagram) {
  ItemReader reader(datagram.bytes(), static_cast<size_t>(datagram.length));
  const uint8_t* channelId = nullptr;
  uint32_t channelIdLength = 0;
  const uint8_t* payload = nullptr;
  uint32_t payloadLength = 0;
  uint16_t tag = 0;
  const uint8_t* value = nullptr;
  uint32_t length = 0;
  while (reader.Next(&tag, &value, &length)) {
    if (tag == tags::kDataChannelId) {
      channelId = value;
      channelIdLength = length;
    } else if (tag == tags::kDataPayload) {
      payload = value;
      payloadLength = length;
    }
  }
  if (channelId == nullptr || payload == nullptr) return;
  const void* zero = std::memchr(channelId, 0, channelIdLength);
  const size_t textLength =
      zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - channelId)
                      : channelIdLength;
  ClientRef client =
      manager_.Find(std::string_view(reinterpret_cast<const char*>(channelId), textLength));
  if (!client) return;
  // Call data is taken only from the peer's endpoint, or over the relayed path.
  if (!client->IsPeerEndpoint(datagram.address, datagram.port)) {
    TakeOverRelay(*client, DATA, payload, static_cast<int32_t>(payloadLength), datagram);
    return;
  }
  client->NotePeerData();
  client->ReportData(payload, static_cast<int32_t>(payloadLength), datagram.address.c_str(),
                     datagram.port);
}

// The extension messages come from our own rendezvous server: each is taken
// only from the rendezvous endpoint the clients register with, only for a
// listed client named by its channel id, and only when every item it uses
// is well formed. A stranger cannot send from that endpoint except by
// forging it; what a forger can do then is what it can do with a pairing
// message: race the server with a first grant or peer report, which the
// client keeps (later ones change nothing), or hand the relay code a relayed
// address, which the relay code holds to its own rules for the peer.
void MessageDispatcher::HandleExtension(const P2PMessage& message,
                                        const ReceivedDatagram& datagram) {
  if (!FromRendezvous(datagram)) return;
  const P2PItem* channelId = message.FindLast(tags::kExtChannelId);
  if (!IsPrintableText(channelId, kIdentifierLength)) return;
  ClientRef client = manager_.Find(std::string_view(channelId->text(), channelId->length));
  if (!client) return;
  IExtensionHandler* handler = manager_.extensionHandler();
  switch (message.type()) {
    case EXT_GRANT: {
      ExtensionGrant grant;
      if (!ReadGrant(message, &grant) || !client->ApplyGrant(grant)) return;
      if (grant.hasTurn && handler != nullptr && !client->released()) {
        handler->OnTurnGrant(*client, grant);
      }
      return;
    }
    case EXT_PEER: {
      uint32_t features = 0;
      if (!ReadFeatures(message.FindLast(tags::kExtFeatures), &features)) return;
      if (client->ApplyPeerFeatures(features)) MaybeStartRelay(client.get());
      return;
    }
    case EXT_RELAY_ADDRESS: {
      std::string address;
      uint16_t port = 0;
      if (!ReadEndpointText(message.FindLast(tags::kExtRelayAddress), &address, &port)) return;
      if (handler != nullptr && !client->released()) {
        handler->OnPeerRelayAddress(*client, address.c_str(), port);
      }
      return;
    }
    default:
      return;
  }
}

void MessageDispatcher::AnswerProbe(P2PClient& client) {
  client.SetProbeAnswered();
  const std::unique_ptr<P2PMessage> ack = client.BuildHoleMessage(HOLE_ACK);
  SendBurst(client, *ack);
}

void MessageDispatcher::ConfirmHole(P2PClient& client, uint32_t type) {
  const std::unique_ptr<P2PMessage> confirmation = client.BuildHoleMessage(type);
  SendBurst(client, *confirmation);
  if (!client.MarkConnected()) return;
  client.ReportConnected();
  StartConfirmationRepeats(&client, type);
}

void MessageDispatcher::SendBurst(P2PClient& client, const P2PMessage& message) {
  const std::optional<std::string> address = client.PeerAddress();
  if (!address) return;
  const int32_t port = client.peerPort();
  for (int i = 0; i < kAnswerBurst; ++i) client.SendMessage(message, address->c_str(), port);
}

}  // namespace veq
