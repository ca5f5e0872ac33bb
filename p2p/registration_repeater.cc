/*
 * Resends registrations from one background thread until each client's state or age says to stop.
 * Add and Wake change shared state under `mutex_` and signal; Loop moves new entries into its
 * private list, runs Handle on each without the lock, then sleeps until the earliest due time or
 * the next signal. Handle looks the client up afresh on each pass and either repeats the
 * registration or, once repeats are over, passes the entry to AskForPeer. Stop is final:
 * `stopping_` is not cleared again, so a later Add is ignored.
 */
#include "p2p/registration_repeater.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "p2p/p2p_client.h"
#include "p2p/p2p_manager.h"
#include "p2p/rendezvous_address.h"
#include "platform/clock.h"
#include "support/catch_all.h"

namespace veq {

namespace {

// Starting value for the minimum over all entries; each entry that is kept lowers it to its own
// remaining wait.
constexpr uint32_t kNoRepeatDue = std::numeric_limits<uint32_t>::max();

}  // namespace

RegistrationRepeater::RegistrationRepeater(P2PManager& manager,
                                           const RegistrationSchedule& schedule)
    : manager_(manager), schedule_(schedule) {}

RegistrationRepeater::~RegistrationRepeater() { Stop(); }

void RegistrationRepeater::Add(const P2PClient& client,
                               std::unique_ptr<P2PMessage> registration) {
  if (!schedule_.repeat || !registration) return;
  Entry entry;
  entry.channelId = client.channelId();
  entry.message = std::move(registration);
  entry.inviter = client.isInviter();
  // The caller has already sent the registration once, so the first repeat is due firstRetryMs
  // from here.
  entry.firstSentMs = entry.lastSentMs = platform::TickCount();
  entry.retryMs = schedule_.firstRetryMs;

  platform::MutexLock guard(&mutex_);
  if (stopping_) return;
  if (thread_ == nullptr) {
    thread_ = platform::StartThread(&RegistrationRepeater::Main, this, kP2PThreadStack);
    if (thread_ == nullptr) return;  // registrations are then sent once
  }
  entries_.push_back(std::move(entry));
  // Counted before the lock is released: Loop needs the lock to take the entry, so its decrement
  // cannot come before this.
  pending_.fetch_add(1);
  added_ = true;
  changed_.NotifyOne();
}

void RegistrationRepeater::Wake() {
  platform::MutexLock guard(&mutex_);
  if (thread_ == nullptr) return;
  // Set although no entry came: the wait checks this flag, so a bare notify would leave the thread
  // asleep, perhaps for a whole keepalive interval.
  added_ = true;
  changed_.NotifyOne();
}

void RegistrationRepeater::Stop() {
  platform::ThreadHandle thread;
  {
    platform::MutexLock guard(&mutex_);
    stopping_ = true;
    // Taking the handle under the lock means a second Stop, such as the destructor's, finds null
    // and does not join twice. The join itself runs unlocked because Loop needs the lock to see
    // `stopping_`.
    thread = thread_;
    thread_ = nullptr;
  }
  changed_.NotifyOne();
  if (thread != nullptr) platform::JoinThread(thread);
}

void RegistrationRepeater::Main(void* repeater) {
  static_cast<RegistrationRepeater*>(repeater)->Loop();
}

void RegistrationRepeater::Loop() {
  std::vector<Entry> work;  // only this thread touches it
  for (;;) {
    {
      platform::MutexLock guard(&mutex_);
      if (stopping_) return;
      for (Entry& entry : entries_) work.push_back(std::move(entry));
      entries_.clear();
      // Cleared under the same lock as the take, so an Add during the pass below sets it again and
      // the next wait returns at once.
      added_ = false;
    }

    uint32_t waitMs = kNoRepeatDue;
    const uint32_t now = platform::TickCount();
    std::vector<Entry> kept;
    for (Entry& entry : work) {
      // A repeat whose handling throws ends that registration's repeats.
      bool keep = false;
      CatchPass("registration repeater", [&] { keep = Handle(entry, now, waitMs); });
      if (keep) {
        kept.push_back(std::move(entry));
      } else {
        pending_.fetch_sub(1);
      }
    }
    work.swap(kept);

    platform::MutexLock guard(&mutex_);
    const auto woken = [this]() REQUIRES(mutex_) { return stopping_ || added_; };
    if (work.empty()) {
      changed_.Wait(&mutex_, woken);
    } else {
      changed_.WaitFor(&mutex_, std::chrono::milliseconds(waitMs), woken);
    }
  }
}

uint32_t RegistrationRepeater::WaitFor(const Entry& entry, const P2PClient& client) const {
  // An answered inviter only keeps its mapping open; anyone else still waits
  // for an answer.
  if (entry.inviter && client.registered()) return schedule_.keepaliveMs;
  return entry.retryMs;
}

bool RegistrationRepeater::RepeatsOver(const Entry& entry, const P2PClient& client,
                                       uint32_t now) const {
  if (client.connected()) return true;
  if (entry.inviter && client.paired()) return true;
  // Paired and no worker left: punching gave up (the workers are counted
  // before the client is marked paired, and a LAN worker's fallback before
  // the LAN worker ends).
  if (client.paired() && client.runningWorkers() == 0) return true;
  const uint32_t lifetime =
      entry.inviter ? schedule_.inviterLifetimeMs : schedule_.inviteeLifetimeMs;
  // Unsigned subtraction stays right when the tick count wraps: first sent at 4294967290 and now
  // 10 gives 16 ms.
  return now - entry.firstSentMs >= lifetime;
}

bool RegistrationRepeater::AskForPeer(Entry& entry, P2PClient& client, uint32_t now,
                                      uint32_t& waitMs) {
  if (entry.peerHellos >= schedule_.peerHellos || !client.paired() || !client.granted() ||
      client.peerKnown() || manager_.extensionFeatures() == 0) {
    return false;
  }
  if (!entry.askingForPeer) {
    entry.askingForPeer = true;
    entry.peerWaitFromMs = now;
  }
  uint32_t since = now - entry.peerWaitFromMs;
  // With 3 hellos 300 ms apart, they go out 300, 600 and 900 ms after asking began. The entry is
  // then kept for one more wait, and the pass at 1200 ms drops it.
  if (since >= schedule_.peerHelloMs) {
    manager_.SendHello(client, /*evenIfGranted=*/true);
    ++entry.peerHellos;
    entry.peerWaitFromMs = now;
    since = 0;
  }
  waitMs = std::min(waitMs, schedule_.peerHelloMs - since);
  return true;
}

bool RegistrationRepeater::Handle(Entry& entry, uint32_t now, uint32_t& waitMs) {
  const ClientRef client = manager_.Find(entry.channelId.c_str());
  if (!client) return false;
  // Once asking has begun, the entry does not go back to registration repeats, whatever
  // RepeatsOver would now say.
  if (entry.askingForPeer || RepeatsOver(entry, *client, now)) {
    return AskForPeer(entry, *client, now, waitMs);
  }

  uint32_t wait = WaitFor(entry, *client);
  uint32_t since = now - entry.lastSentMs;
  if (since >= wait) {
    client->SendMessage(*entry.message, DefaultRendezvousAddress(), kRendezvousPort);
    manager_.SendHello(*client);
    entry.lastSentMs = now;
    const bool keepingAlive = entry.inviter && client->registered();
    if (!keepingAlive) {
      // By default the waits run 100, 150, 225, 337 and then 500 ms, as 505 is capped. The product
      // is taken in 64 bits so that it cannot overflow, and the floor of 1 keeps a growth that
      // rounds down to zero from sticking there.
      const uint64_t grown = uint64_t{entry.retryMs} * schedule_.retryGrowthPercent / 100;
      entry.retryMs = static_cast<uint32_t>(
          std::min<uint64_t>(std::max<uint64_t>(grown, 1), schedule_.longestRetryMs));
    }
    since = 0;
    // Read again because retryMs has just grown. Here `since` is below `wait` or zero, so the
    // subtraction below cannot wrap.
    wait = WaitFor(entry, *client);
  }
  waitMs = std::min(waitMs, wait - since);
  return true;
}

}  // namespace veq
