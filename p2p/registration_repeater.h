// RegistrationRepeater: sends each client's registration again until the
// rendezvous server's answer has done its work, since one lost datagram on the
// way to or from the server would otherwise fail the call.
//
//   inviter  repeats until the REGISTER_REPLY arrives, backing off from
//            firstRetryMs to longestRetryMs; then every keepaliveMs while it
//            waits for its peer, so that its NAT keeps the mapping towards the
//            server open for the pairing message; it stops once paired or
//            connected, and after inviterLifetimeMs (the time the server keeps
//            a registration).
//   invitee  repeats, backing off the same way, until connected, until its
//            punching has given up, or for inviteeLifetimeMs. The server answers a repeat of a paired
//            registration by sending the same pairing messages to both sides
//            again, so a repeat also recovers a pairing message lost on its way
//            to the inviter. Pairings a client already has are dropped. An
//            invitee that connects before any reply reached it never reports
//            OnRegistered; the answering phone does not need it.
//
// Each repeat is followed by the client's EXT_HELLO until it holds a grant
// (P2PManager::SendHello). Once its repeats are over, a client that was
// granted and paired but has not heard from the server whether its peer is
// one of ours (the EXT_PEER may be lost: the inviter's comes while it no
// longer registers) says hello peerHellos times more, peerHelloMs apart,
// until it hears; our server answers such a hello with the peer's features.
// A client whose server granted nothing never sends these.
//
// A repeat is the same datagram as the first registration (same seed and
// channel id), so a server that keeps registrations sees the same
// registration again and answers it as before. The client's own state decides
// when repeats stop; a client that is released is no longer found and is
// dropped at its next due time.
//
// Threads: Add on the thread that registers a client; the repeater's own
// thread, started on the first Add, does the rest. `mutex_` guards
// `entries_`, `added_` and `stopping_`; the thread takes the entries out
// under it and handles them without it, so that sending and finding clients
// (which take the manager's lock) never happen under `mutex_`.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "p2p/tlv_message.h"
#include "platform/mutex.h"
#include "platform/thread.h"

namespace veq {

class P2PClient;
class P2PManager;

struct RegistrationSchedule {
  bool repeat = true;                  // false: every registration is sent once
  uint32_t firstRetryMs = 100;         // from the first registration to its first repeat
  uint32_t retryGrowthPercent = 150;   // each further wait for an answer grows by this
  uint32_t longestRetryMs = 500;       // the longest wait between repeats for an answer
  uint32_t keepaliveMs = 15000;        // an answered inviter's repeats: below common NAT timeouts
  uint32_t inviterLifetimeMs = 300000;  // how long the server keeps a registration
  uint32_t inviteeLifetimeMs = 34000;   // the longest punching (18 s + 15 s), and a second
  // A granted, paired client whose server has not told it about its peer
  // yet (EXT_PEER lost) says hello again this often, this many times.
  uint32_t peerHelloMs = 300;
  int peerHellos = 3;
};

class RegistrationRepeater {
 public:
  RegistrationRepeater(P2PManager& manager, const RegistrationSchedule& schedule);
  ~RegistrationRepeater();  // stops
  RegistrationRepeater(const RegistrationRepeater&) = delete;
  RegistrationRepeater& operator=(const RegistrationRepeater&) = delete;

  // Repeats `registration`, which was just sent for `client`, as the
  // schedule says. Does nothing when repeats are off.
  void Add(const P2PClient& client, std::unique_ptr<P2PMessage> registration);
  // Looks at every entry again now (a client was paired): nothing is sent
  // before it is due.
  void Wake();
  // Ends the repeats and the thread.
  void Stop();
  // Registrations still being repeated.
  int32_t pending() const { return pending_.load(); }

 private:
  struct Entry {
    std::string channelId;
    std::unique_ptr<P2PMessage> message;
    bool inviter = false;
    uint32_t firstSentMs = 0;
    uint32_t lastSentMs = 0;
    uint32_t retryMs = 0;  // the wait after the last repeat while no answer counts
    int peerHellos = 0;          // hellos sent for the peer's features
    uint32_t peerWaitFromMs = 0;  // when the wait for the next of them began
    bool askingForPeer = false;
  };

  static void Main(void* repeater);
  void Loop();
  // Sends the entry's repeat when it is due; false when its repeats are over.
  // `waitMs` is lowered to the time until its next repeat.
  bool Handle(Entry& entry, uint32_t now, uint32_t& waitMs);
  uint32_t WaitFor(const Entry& entry, const P2PClient& client) const;
  // Whether the entry's registration repeats are over.
  bool RepeatsOver(const Entry& entry, const P2PClient& client, uint32_t now) const;
  // After the repeats: the hellos that ask for the peer's features, as for
  // Handle; false once none is left to send.
  bool AskForPeer(Entry& entry, P2PClient& client, uint32_t now, uint32_t& waitMs);

  P2PManager& manager_;
  const RegistrationSchedule schedule_;
  platform::Mutex mutex_;
  platform::CondVar changed_;
  std::vector<Entry> entries_ GUARDED_BY(mutex_);
  bool added_ GUARDED_BY(mutex_) = false;  // entries came since the last take
  bool stopping_ GUARDED_BY(mutex_) = false;
  platform::ThreadHandle thread_ GUARDED_BY(mutex_) = nullptr;
  std::atomic<int32_t> pending_{0};
};

}  // namespace veq
