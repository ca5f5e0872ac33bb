/*
 * Owns the pending requests in the order they were added, finds them by their three key texts and
 * counts them down. Remove and Tick move ownership out to the caller, while Find lends a pointer
 * that is good only as long as the request lives.
 */
#include "phone/pending_request_table.h"

#include <algorithm>
#include <string_view>

#include "support/text.h"

namespace veq {

PendingRequestPtr MakePendingRequest(const char* kind, const char* ownerId, const char* peerId,
                                     const char* hostChannel, int32_t remainingMs) {
  auto request = std::make_unique<PendingRequest>();
  request->remainingMs = remainingMs;
  request->ownerId = OrEmpty(ownerId);
  request->peerId = OrEmpty(peerId);
  request->hostChannel = OrEmpty(hostChannel);
  request->kind = OrEmpty(kind);
  return request;
}

bool PendingRequestTable::Add(PendingRequestPtr request) {
  if (!request) return false;
  requests_.push_back(std::move(request));
  return true;
}

PendingRequestPtr PendingRequestTable::Remove(const PendingRequest* request) {
  if (request == nullptr) return nullptr;
  // Matches by address, not by key texts, so among requests with equal keys exactly the given one
  // is unlinked.
  const auto at = std::find_if(requests_.begin(), requests_.end(),
                               [request](const PendingRequestPtr& r) { return r.get() == request; });
  if (at == requests_.end()) return nullptr;
  // Ownership is taken out before the erase, which would otherwise destroy the request along with
  // its slot.
  PendingRequestPtr removed = std::move(*at);
  requests_.erase(at);
  return removed;
}

PendingRequest* PendingRequestTable::Find(const char* ownerId, const char* peerId,
                                   const char* kind) const {
  const std::string_view owner = OrEmpty(ownerId);
  const std::string_view peer = OrEmpty(peerId);
  const std::string_view wanted = OrEmpty(kind);
  for (const PendingRequestPtr& request : requests_) {
    if (request->ownerId == owner && request->peerId == peer && request->kind == wanted) {
      return request.get();
    }
  }
  return nullptr;
}

bool PendingRequestTable::RemoveMatching(const char* ownerId, const char* peerId,
                                         const char* kind) {
  // Remove accepts the null of a failed Find. The request it returns is a temporary, released at
  // the end of this statement; of several duplicates only the first goes.
  return Remove(Find(ownerId, peerId, kind)) != nullptr;
}

void PendingRequestTable::Clear() { requests_.clear(); }

void PendingRequestTable::Tick(std::vector<PendingRequestPtr>* expired) {
  for (PendingRequestPtr& request : requests_) {
    // A countdown at or below one interval ends now (also one that was never
    // set), and never wraps below the 32-bit range.
    const bool ends = request->remainingMs <= kTickIntervalMs;
    // A countdown of 12000 stands at 1000 after eleven ticks and ends on the twelfth.
    request->remainingMs = ends ? 0 : request->remainingMs - kTickIntervalMs;
    // The move leaves a null slot behind, so the vector keeps its size while the loop walks it;
    // the erase after the loop drops those slots and keeps the others in order.
    if (ends) expired->push_back(std::move(request));
  }
  requests_.erase(std::remove(requests_.begin(), requests_.end(), nullptr), requests_.end());
}

}  // namespace veq
