#include "p2p/punch_worker.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "p2p/p2p_logs.h"
#include "p2p/p2p_manager.h"
#include "p2p/rendezvous_address.h"
#include "platform/thread.h"
#include "support/catch_all.h"

namespace veq {

namespace {

// Whether a worker that started at `startSecond` may run another pass.
bool KeepPunching(const P2PClient& client, const PunchSchedule& schedule, int64_t startSecond,
                  int64_t limitSeconds) {
  return !client.connected() && !client.released() &&
         schedule.wallSeconds() - startSecond < limitSeconds;
}

// Spaces a worker's passes out: the second pass starts passIntervalMs after
// the first, and each further wait is twice the one before, up to
// longestPassIntervalMs. The peer's answer comes within a round trip of its
// own first probe, which the dispatcher answers at once; later passes only
// cover losses, and a peer that never answers gets a few dozen probes rather
// than a hundred a second.
class PassPacer {
 public:
  explicit PassPacer(const PunchSchedule& schedule)
      : schedule_(schedule), intervalMs_(schedule.passIntervalMs) {}

  void StartPass() { passStartMs_ = platform::TickCount(); }

  // Waits out the rest of the pass's interval; false once the client is released.
  bool WaitForNextPass(P2PClient& client) {
    const uint32_t elapsed = platform::TickCount() - passStartMs_;
    const uint32_t interval = intervalMs_;
    intervalMs_ = std::min(std::max(interval * 2, schedule_.passIntervalMs),
                           std::max(schedule_.longestPassIntervalMs, schedule_.passIntervalMs));
    if (elapsed >= interval) return !client.released();
    return client.PauseUnlessReleased(interval - elapsed);
  }

 private:
  const PunchSchedule& schedule_;
  uint32_t intervalMs_;
  uint32_t passStartMs_ = 0;
};

// Sends `message` to the peer's endpoint, if it is known.
void SendToPeer(P2PClient& client, const P2PMessage& message) {
  const std::optional<std::string> address = client.PeerAddress();
  if (address) client.SendMessage(message, address->c_str(), client.peerPort());
}

enum class WorkerKind { kDirect, kLan, kFallback, kConfirmation };

// One worker of any kind, owned by its own detached thread, which deletes it
// as its last act. The worker holds a reference to its client from its
// construction until it is deleted.
class Worker {
 public:
  Worker(ClientRef client, WorkerKind kind, uint32_t confirmationType = HOLE_ACK)
      : client_(std::move(client)), kind_(kind), confirmationType_(confirmationType) {
    client_->WorkerStarted();
  }
  ~Worker() { client_->WorkerEnded(); }  // the reference is given back after this
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Starts the worker's thread; false (and the worker deleted) when it could
  // not be started.
  static bool Launch(Worker* worker) {
    platform::ThreadHandle thread = platform::StartThread(&Worker::Main, worker, kP2PThreadStack);
    if (thread == nullptr) {
      delete worker;
      return false;
    }
    // Nobody waits for the thread: it frees everything it holds itself.
    platform::DetachThread(thread);
    return true;
  }

 private:
  static void Main(void* raw) {
    auto* worker = static_cast<Worker*>(raw);
    // A worker that cannot go on (its messages could not be built) still
    // gives its client back.
    CatchPass("punch worker", [worker] { worker->Run(); });
    delete worker;
  }

  void Run() {
    P2PClient& client = *client_;
    switch (kind_) {
      case WorkerKind::kDirect:
        RunDirect(client);
        break;
      case WorkerKind::kLan:
        RunLan(client);
        break;
      case WorkerKind::kFallback:
        RunFallback(client);
        break;
      case WorkerKind::kConfirmation:
        RunConfirmation(client, confirmationType_);
        break;
    }
  }

  static void RunDirect(P2PClient& client);
  static void RunLan(P2PClient& client);
  static void RunFallback(P2PClient& client);
  static void RunConfirmation(P2PClient& client, uint32_t type);

  ClientRef client_;
  const WorkerKind kind_;
  const uint32_t confirmationType_;
};

void Worker::RunDirect(P2PClient& client) {
  const PunchSchedule& schedule = client.manager().schedule();
  const std::unique_ptr<P2PMessage> probe = client.BuildHoleMessage(HOLE_PROBE);
  const std::unique_ptr<P2PMessage> ack = client.BuildHoleMessage(HOLE_ACK);
  const int64_t start = schedule.wallSeconds();
  PassPacer pacer(schedule);
  while (KeepPunching(client, schedule, start, schedule.directLimitSeconds)) {
    pacer.StartPass();
    CatchPass("punch worker", [&] { SendToPeer(client, client.probeAnswered() ? *ack : *probe); });
    if (!pacer.WaitForNextPass(client)) break;
  }
  if (!client.connected()) client.ReportConnectFailed();
}

void Worker::RunLan(P2PClient& client) {
  const PunchSchedule& schedule = client.manager().schedule();
  const std::unique_ptr<P2PMessage> probe = client.BuildHoleMessage(HOLE_PROBE);
  const std::unique_ptr<P2PMessage> ack = client.BuildHoleMessage(HOLE_ACK);
  const int64_t start = schedule.wallSeconds();
  PassPacer pacer(schedule);
  while (KeepPunching(client, schedule, start, schedule.lanLimitSeconds)) {
    pacer.StartPass();
    CatchPass("punch worker", [&] {
      if (!client.probeAnswered()) {
        for (int slot = 0; slot < kCandidateSlots; ++slot) {
          const std::string candidate = client.Candidate(slot);
          if (candidate.empty()) break;
          client.SendMessage(*probe, candidate.c_str(), kP2PLocalPort);
          const bool live = client.PauseUnlessReleased(schedule.candidatePauseMs);
          LogCandidate(client.manager().candidateLog(), candidate.c_str());
          if (!live) break;
        }
      } else {
        SendToPeer(client, *ack);
      }
    });
    if (!pacer.WaitForNextPass(client)) break;
  }
  if (!client.connected() && !client.released()) StartFallbackWorker(&client);
}

void Worker::RunFallback(P2PClient& client) {
  const PunchSchedule& schedule = client.manager().schedule();
  const std::unique_ptr<P2PMessage> probe = client.BuildHoleMessage(HOLE_PROBE_2);
  const std::unique_ptr<P2PMessage> ack = client.BuildHoleMessage(HOLE_ACK_2);
  const int64_t start = schedule.wallSeconds();
  PassPacer pacer(schedule);
  while (KeepPunching(client, schedule, start, schedule.fallbackLimitSeconds)) {
    pacer.StartPass();
    CatchPass("punch worker", [&] {
      if (!client.probeAnswered()) {
        SendToPeer(client, *probe);
      } else {
        SendToPeer(client, *ack);
      }
    });
    if (!pacer.WaitForNextPass(client)) break;
  }
  if (!client.connected()) client.ReportConnectFailed();
}

// The dispatcher sent the first confirmations at once; the rest follow on the
// passes' spacing, so that a loss that takes the first few does not leave the
// peer unconnected while this side no longer answers its acknowledgements.
// The peer's call data shows that it is connected: then no more are needed.
void Worker::RunConfirmation(P2PClient& client, uint32_t type) {
  const PunchSchedule& schedule = client.manager().schedule();
  const std::unique_ptr<P2PMessage> confirmation = client.BuildHoleMessage(type);
  PassPacer pacer(schedule);
  pacer.StartPass();
  for (int i = 0; i < schedule.confirmationRepeats; ++i) {
    if (!pacer.WaitForNextPass(client) || client.peerSentData()) break;
    pacer.StartPass();
    CatchPass("punch worker", [&] { SendToPeer(client, *confirmation); });
  }
}

}  // namespace

bool StartPunchWorker(P2PClient* client, uint32_t type) {
  if (client == nullptr) return false;
  WorkerKind kind;
  if (type == PAIR_INVITER && client->isInviter()) {
    kind = WorkerKind::kDirect;
  } else if (type == PAIR_INVITEE && !client->isInviter()) {
    kind = WorkerKind::kDirect;
  } else if (type == PAIR_LAN) {
    kind = WorkerKind::kLan;
  } else {
    return false;
  }
  auto* worker = new (std::nothrow) Worker(ClientRef::Share(client), kind);
  if (worker == nullptr || !Worker::Launch(worker)) return false;
  client->PunchWorkerStarted();
  return true;
}

void StartFallbackWorker(P2PClient* client) {
  if (client == nullptr) return;
  auto* worker = new (std::nothrow) Worker(ClientRef::Share(client), WorkerKind::kFallback);
  if (worker != nullptr) Worker::Launch(worker);
}

void StartConfirmationRepeats(P2PClient* client, uint32_t type) {
  if (client == nullptr) return;
  auto* worker =
      new (std::nothrow) Worker(ClientRef::Share(client), WorkerKind::kConfirmation, type);
  if (worker != nullptr) Worker::Launch(worker);
}

}  // namespace veq
