/*
 * Holds the two client factories as replaceable pointers that start out as the real ones; setting
 * a null member restores its default, so callers can use the result without a null check.
 */
#include "channel/client_factory.h"

#include <atomic>

namespace veq {
namespace {

std::atomic<InviterClientFactory> inviterFactory{&CreateInviterClient};
std::atomic<InviteeClientFactory> inviteeFactory{&CreateInviteeClient};

}  // namespace

void SetClientFactories(const ClientFactories& factories) {
  inviterFactory.store(factories.inviter ? factories.inviter : &CreateInviterClient);
  inviteeFactory.store(factories.invitee ? factories.invitee : &CreateInviteeClient);
}

ClientFactories GetClientFactories() {
  return ClientFactories{inviterFactory.load(), inviteeFactory.load()};
}

}  // namespace veq
