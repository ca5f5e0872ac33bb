// MemoryStore: the registrations in this process's memory, in a
// RegistrationTable (bounded, expiring in time order, a flood's registrations
// going first when full).
//
// Threads: one (the server's loop); no lock.
#pragma once

#include "apps/rendezvous/registration_store.h"

namespace veq {

// The registrations in this process's memory, in a RegistrationTable.
class MemoryStore final : public RegistrationStore {
 public:
  MemoryStore(const TableLimits& limits, uint64_t randomSeed) : table_(limits, randomSeed) {}

  void RegisterInviter(const Party& inviter, uint64_t nowMs, const StoreDone& done) override {
    done(Inviter(inviter, nowMs));
  }
  void RegisterInvitee(uint32_t storageId, std::string_view inviterSeed,
                       std::string_view inviterChannelId, const Party& invitee, uint64_t nowMs,
                       const StoreDone& done) override {
    done(Invitee(storageId, inviterSeed, inviterChannelId, invitee, nowMs));
  }
  void Tick(uint64_t nowMs) override { table_.Expire(nowMs); }
  void Gauges(TableGauges* gauges) const override;

 private:
  StoreResult Inviter(const Party& inviter, uint64_t nowMs);
  StoreResult Invitee(uint32_t storageId, std::string_view inviterSeed,
                      std::string_view inviterChannelId, const Party& invitee, uint64_t nowMs);

  RegistrationTable table_;
};

}  // namespace veq
