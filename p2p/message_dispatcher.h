// MessageDispatcher: what the dispatcher thread does with each received
// datagram. It logs the message type, finds the client a message is meant for
// by its channel id item, stores what the server tells about the peer, starts
// the punch workers, answers hole probes, confirms acknowledgements and
// reports OnRegistered, OnConnected and OnData; it takes the extensions our own
// rendezvous server offers (grants, the peer's features, its relayed address).
//
// Threads: the manager's dispatcher thread calls Dispatch, and so does the
// engine's receive thread for a datagram that it hands over directly (see
// P2PTransport); the transport's dispatch lock lets only one of them at a
// time, so messages are handled one at a time in arrival order. A test may
// drive Dispatch from its own thread instead. It keeps no state between datagrams; it takes the
// transport's lock to purge, the manager's lock to find and a client's lock
// to set peer fields, and holds none of them while an event runs.
#pragma once

#include <cstdint>

#include "p2p/p2p_transport.h"
#include "p2p/tlv_message.h"

namespace veq {

class P2PClient;
class P2PManager;

// Acknowledgements sent back to back for one probe or ack. The peer needs one
// of them; the workers' passes (before the connection) and the confirmation
// repeats (after it) send more, spaced out, in case all of these are lost.
constexpr int kAnswerBurst = 3;

class MessageDispatcher final : public IDatagramHandler {
 public:
  explicit MessageDispatcher(P2PManager& manager) : manager_(manager) {}
  MessageDispatcher(const MessageDispatcher&) = delete;
  MessageDispatcher& operator=(const MessageDispatcher&) = delete;

  void Dispatch(const ReceivedDatagram& datagram);
  void Handle(const ReceivedDatagram& datagram) override { Dispatch(datagram); }

  // Sets probeAnswered and sends a burst of HOLE_ACK to the peer's endpoint;
  // the client's workers go on acknowledging until it is connected.
  void AnswerProbe(P2PClient& client);
  // Sends a burst of `type` (HOLE_ACK_2 or HOLE_ACK) to the peer's endpoint,
  // then marks the client connected, reports OnConnected and starts the
  // confirmation repeats, once.
  void ConfirmHole(P2PClient& client, uint32_t type);

 private:
  // Whether a datagram comes from the rendezvous endpoint clients register with.
  static bool FromRendezvous(const ReceivedDatagram& datagram);
  void HandleRegistrationReply(const P2PMessage& message, const ReceivedDatagram& datagram);
  void HandlePairing(const P2PMessage& message, const ReceivedDatagram& datagram);
  void HandleProbe(const P2PMessage& message, const ReceivedDatagram& datagram);
  void HandleAck(const P2PMessage& message, const ReceivedDatagram& datagram);
  void HandleData(const ReceivedDatagram& datagram);
  // A datagram from a TURN allocation of ours (ReceivedDatagram::relay).
  void HandleRelayed(uint32_t type, const ReceivedDatagram& datagram);
  // Handles a hole message or call data that came over the client's relayed
  // path on the sending side; false when it did not come over it.
  bool TakeOverRelay(P2PClient& client, uint32_t type, const uint8_t* payload,
                     int32_t payloadLength, const ReceivedDatagram& datagram);
  // EXT_GRANT, EXT_PEER and EXT_RELAY_ADDRESS.
  void HandleExtension(const P2PMessage& message, const ReceivedDatagram& datagram);
  void SendBurst(P2PClient& client, const P2PMessage& message);

  P2PManager& manager_;
};

}  // namespace veq
