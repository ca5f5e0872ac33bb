// TurnCredentials: the TURN credentials the rendezvous server hands its own
// clients in their grants, in the scheme a TURN server with a shared secret
// checks without asking anyone (coturn's --use-auth-secret): the username is
// "EXPIRY:name" (EXPIRY in Unix seconds), the password the base64 text of
// HMAC-SHA1(secret, username). The TURN server recomputes the password from
// the username and refuses it once EXPIRY has passed.
//
// The secret is read once, from a file only its owner (and group) may read;
// it is never logged nor sent.
//
// Threads: any; no lock. Every member is constant after construction, so the
// loops of one instance (--threads) make grants at the same time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "apps/rendezvous/extension_service.h"

namespace veq {

constexpr uint32_t kDefaultTurnLifetimeSeconds = 3600;
constexpr size_t kMaxTurnSecretBytes = 4096;

// Reads the shared secret from `path`: the file's bytes without the line
// ends at its end. False, with the reason in `*error` (never the secret),
// when it cannot be read, is empty or longer than kMaxTurnSecretBytes, is
// not a regular file, or others than its owner and group may read or write
// it.
bool ReadTurnSecret(const std::string& path, std::string* secret, std::string* error);

class TurnCredentials {
 public:
  // `server` is "a.b.c.d:port"; `wallSeconds` gives the Unix time.
  TurnCredentials(std::string server, std::string secret, uint32_t lifetimeSeconds,
                  std::function<int64_t()> wallSeconds);

  // The TURN items of a grant for the client `name` stands for, valid for
  // the lifetime from now; false when the hash cannot be computed.
  bool Make(const std::string& name, TurnGrantItems* items) const;

  // A TurnGrantMaker that calls Make; the object must outlive it.
  TurnGrantMaker Maker() const;

 private:
  const std::string server_;
  const std::string secret_;
  const uint32_t lifetimeSeconds_;
  const std::function<int64_t()> wallSeconds_;
};

}  // namespace veq
