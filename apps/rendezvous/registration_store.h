// RegistrationStore: where the rendezvous server keeps its registrations and
// decides, in one step, what a registration request means: a new
// registration, a repeat, a pairing or a refusal. In memory by default
// (MemoryStore, memory_store.h); shared by several server processes in Redis
// (RedisStore, redis_store.h).
//
// The decision is one step so that a shared store can take it atomically: a
// registration pairs once even when two servers race.
//
// A decision is handed to a callback: the memory store calls it before it
// returns; a store over the network (answersLater() true) calls it later,
// from Process, when its answer comes back, so that many requests are in
// flight at once and their answers may come back in any order. Each callback
// is called exactly once, except when the store is destroyed first.
//
// Threads: as its owner, the server's loop.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "apps/rendezvous/registration_table.h"
#include "apps/rendezvous/server_counters.h"

namespace veq {

// What one side of a registration said in its extension hello
// (extension_service.h), as a store shared by several servers keeps it.
struct StoredHello {
  bool said = false;
  uint32_t features = 0;  // asked for, known bits only
};

// A registration as the store returns it: a copy, valid after the call.
struct StoredRegistration {
  uint32_t storageId = 0;
  bool paired = false;
  Party inviter;
  Party invitee;  // meaningful once paired
  // Only from a store that shares extensions (sharesExtensions()); the
  // memory store leaves them unsaid.
  StoredHello inviterHello;
  StoredHello inviteeHello;
};

enum class StoreOutcome {
  kNew,              // an inviter's new registration
  kRepeat,           // the same registration from the same endpoint
  kRebound,          // an unpaired inviter's repeat from a new port: it moved there
  kRepeatOtherPort,  // a paired registration's repeat from a new port: nothing moved
  kPaired,           // the invitee paired with the registration now
  kUnknownStorageId,
  kKeyMismatch,
  kAlreadyPaired,    // paired with another invitee
  kFull,
  kUnavailable,      // the store cannot be reached: nothing is known
};

struct StoreResult {
  StoreOutcome outcome = StoreOutcome::kUnavailable;
  StoredRegistration registration;  // for every outcome that found or made one
  bool firstHello = false;  // NoteHello: the side had said none before
};

using StoreDone = std::function<void(const StoreResult&)>;

// A socket a store waits on: the server's loop polls it and then calls
// Process.
struct StoreSocket {
  int fd = -1;
  bool wantsWrite = false;  // besides reading, always wanted
};

class RegistrationStore {
 public:
  virtual ~RegistrationStore() = default;

  // The registration of `inviter` (its identifiers and endpoint): kNew,
  // kRepeat, kRebound, kRepeatOtherPort, kFull or kUnavailable.
  virtual void RegisterInviter(const Party& inviter, uint64_t nowMs, const StoreDone& done) = 0;

  // `invitee` asks to pair with `storageId`, naming the inviter's seed and
  // channel id: kPaired, kRepeat, kRepeatOtherPort, kUnknownStorageId,
  // kKeyMismatch, kAlreadyPaired or kUnavailable.
  virtual void RegisterInvitee(uint32_t storageId, std::string_view inviterSeed,
                               std::string_view inviterChannelId, const Party& invitee,
                               uint64_t nowMs, const StoreDone& done) = 0;

  // True when the store is shared with other servers, so that what the
  // extensions need to know of a registration's two sides lives in the store
  // (StoredRegistration's hellos, NoteHello) and not in one server's memory.
  virtual bool sharesExtensions() const { return false; }

  // The inviter's (`invitee` false) or the invitee's side of registration
  // `storageId`, registered from `address`:`port` (host byte order), said
  // hello asking for `features` (`hello` true; its own features are written
  // into the registration), or is only looked up (`hello` false): kRepeat
  // with the registration as it is now (`firstHello` when that side had said
  // no hello before), kUnknownStorageId, kKeyMismatch when that side is not
  // registered from that endpoint (an invitee: not paired), or kUnavailable.
  // Only for a store that shares extensions; the others answer kUnavailable.
  virtual void NoteHello(uint32_t storageId, bool invitee, uint32_t address, uint16_t port,
                         bool hello, uint32_t features, uint64_t nowMs, const StoreDone& done) {
    (void)storageId, (void)invitee, (void)address, (void)port, (void)hello, (void)features;
    (void)nowMs;
    done(StoreResult());
  }

  // True when decisions come back later, from Process.
  virtual bool answersLater() const { return false; }
  // The sockets to poll, appended to `sockets`.
  virtual void Sockets(std::vector<StoreSocket>* sockets) const { (void)sockets; }
  // Sends what is queued, takes what came back and calls the callbacks of the
  // decisions that are in; never blocks. The loop calls it after each poll.
  virtual void Process(uint64_t nowMs) { (void)nowMs; }
  // Requests sent and not yet answered.
  virtual size_t inFlight() const { return 0; }

  // Called about once a second.
  virtual void Tick(uint64_t nowMs) = 0;

  // Adds what the store holds and has dropped to `gauges`.
  virtual void Gauges(TableGauges* gauges) const = 0;
};

}  // namespace veq
