#include "p2p/punch_worker.h"

#include <memory>
#include <new>
#include <string>

#include "p2p/p2p_logs.h"
#include "p2p/p2p_manager.h"
#include "p2p/rendezvous_address.h"

namespace veq {

namespace {

// Whether a worker that started at `startSecond` may run another pass.
bool KeepPunching(const P2PClient& client, const PunchSchedule& schedule, int64_t startSecond,
                  int64_t limitSeconds) {
  return !client.connected() && !client.released() &&
         schedule.wallSeconds() - startSecond < limitSeconds;
}

// Waits out the rest of the pass interval; false once the client is released.
bool PaceAfterPass(P2PClient& client, const PunchSchedule& schedule, uint32_t passStartMs) {
  const uint32_t elapsed = platform::TickCount() - passStartMs;
  if (elapsed >= schedule.passIntervalMs) return !client.released();
  return client.PauseUnlessReleased(schedule.passIntervalMs - elapsed);
}

// Sends `message` to the peer's endpoint, if it is known.
void SendToPeer(P2PClient& client, const P2PMessage& message) {
  const std::optional<std::string> address = client.PeerAddress();
  if (address) client.SendMessage(message, address->c_str(), client.peerPort());
}

void SendAckBurst(P2PClient& client, const P2PMessage& ack) {
  for (int i = 0; i < kAckBurst; ++i) SendToPeer(client, ack);
}

// Owned by its own detached thread, which deletes it as its last act.
class FallbackWorker {
 public:
  explicit FallbackWorker(ClientRef client) : client_(std::move(client)) {
    client_->WorkerStarted();
  }
  ~FallbackWorker() { client_->WorkerEnded(); }

  static void Main(void* raw) {
    auto* worker = static_cast<FallbackWorker*>(raw);
    worker->Run();
    delete worker;  // gives the client reference back
  }

 private:
  void Run() {
    P2PClient& client = *client_;
    const PunchSchedule& schedule = client.manager().schedule();
    const std::unique_ptr<P2PMessage> probe = client.BuildHoleMessage(HOLE_PROBE_2);
    const std::unique_ptr<P2PMessage> ack = client.BuildHoleMessage(HOLE_ACK_2);
    const int64_t start = schedule.wallSeconds();
    while (KeepPunching(client, schedule, start, schedule.fallbackLimitSeconds)) {
      const uint32_t passStart = platform::TickCount();
      if (!client.probeAnswered()) {
        SendToPeer(client, *probe);
      } else {
        SendAckBurst(client, *ack);
      }
      if (!PaceAfterPass(client, schedule, passStart)) break;
    }
    if (!client.connected()) client.ReportConnectFailed();
  }

  ClientRef client_;
};

}  // namespace

// The reference travels with the raw pointer; the worker's thread gives it back.
PunchWorker::PunchWorker(ClientRef client, PunchKind kind)
    : client_(client.Detach()), kind_(kind) {
  client_->WorkerStarted();
}

bool PunchWorker::Start() {
  thread_ = platform::StartThread(&PunchWorker::Main, this, kP2PThreadStack);
  if (thread_ != nullptr) return true;
  client_->WorkerEnded();
  client_->Unref();
  client_ = nullptr;
  return false;
}

void PunchWorker::Finish() {
  if (thread_ == nullptr) return;
  if (platform::IsCurrentThread(thread_)) {
    platform::DetachThread(thread_);
  } else {
    platform::JoinThread(thread_);
  }
  thread_ = nullptr;
}

void PunchWorker::Main(void* raw) {
  auto* worker = static_cast<PunchWorker*>(raw);
  P2PClient* client = worker->client_;
  if (worker->kind_ == PunchKind::kDirect) {
    worker->RunDirect(*client);
  } else {
    worker->RunLan(*client);
  }
  // The last act: once the reference is given back the client, and with it
  // this worker, may be destroyed.
  client->WorkerEnded();
  client->Unref();
}

void PunchWorker::RunDirect(P2PClient& client) {
  const PunchSchedule& schedule = client.manager().schedule();
  const std::unique_ptr<P2PMessage> probe = client.BuildHoleMessage(HOLE_PROBE);
  const std::unique_ptr<P2PMessage> ack = client.BuildHoleMessage(HOLE_ACK);
  const int64_t start = schedule.wallSeconds();
  while (KeepPunching(client, schedule, start, schedule.directLimitSeconds)) {
    const uint32_t passStart = platform::TickCount();
    SendToPeer(client, client.probeAnswered() ? *ack : *probe);
    if (!PaceAfterPass(client, schedule, passStart)) break;
  }
  if (!client.connected()) client.ReportConnectFailed();
}

void PunchWorker::RunLan(P2PClient& client) {
  const PunchSchedule& schedule = client.manager().schedule();
  const std::unique_ptr<P2PMessage> probe = client.BuildHoleMessage(HOLE_PROBE);
  const std::unique_ptr<P2PMessage> ack = client.BuildHoleMessage(HOLE_ACK);
  const int64_t start = schedule.wallSeconds();
  while (KeepPunching(client, schedule, start, schedule.lanLimitSeconds)) {
    const uint32_t passStart = platform::TickCount();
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
      SendAckBurst(client, *ack);
    }
    if (!PaceAfterPass(client, schedule, passStart)) break;
  }
  if (!client.connected() && !client.released()) StartFallbackWorker(&client);
}

void StartPunchWorker(P2PClient* client, uint32_t type) {
  if (client == nullptr) return;
  PunchKind kind;
  if (type == PAIR_INVITER && client->isInviter()) {
    kind = PunchKind::kDirect;
  } else if (type == PAIR_INVITEE && !client->isInviter()) {
    kind = PunchKind::kDirect;
  } else if (type == PAIR_LAN) {
    kind = PunchKind::kLan;
  } else {
    return;
  }
  auto worker = std::unique_ptr<PunchWorker>(
      new (std::nothrow) PunchWorker(ClientRef::Share(client), kind));
  if (!worker || !worker->Start()) return;
  client->AdoptWorker(std::move(worker));
}

void StartFallbackWorker(P2PClient* client) {
  if (client == nullptr) return;
  auto* worker = new (std::nothrow) FallbackWorker(ClientRef::Share(client));
  if (worker == nullptr) return;
  platform::ThreadHandle thread =
      platform::StartThread(&FallbackWorker::Main, worker, kP2PThreadStack);
  if (thread == nullptr) {
    delete worker;
    return;
  }
  platform::DetachThread(thread);
}

}  // namespace veq
