/*
 * Loads a shared TURN secret from a file and derives time-limited credentials from it.
 * ReadTurnSecret checks the opened file, reads it with a size bound and strips the line ends. A
 * TurnCredentials built with the secret then signs a fresh expiry and name on each Make, keeping
 * no record of what it handed out.
 */
#include "apps/rendezvous/turn_credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/hashes.h"
#include "support/base64.h"

namespace veq {

bool ReadTurnSecret(const std::string& path, std::string* secret, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *error = std::string("cannot open it: ") + std::strerror(errno);
    return false;
  }
  // Checked through the descriptor, not the path, so the file examined is the one read even if the
  // path is replaced meanwhile.
  struct stat status;
  std::string bytes;
  bool good = fstat(fd, &status) == 0;
  if (!good) {
    *error = std::string("cannot stat it: ") + std::strerror(errno);
  } else if (!S_ISREG(status.st_mode)) {
    *error = "not a regular file";
    good = false;
  } else if ((status.st_mode & (S_IROTH | S_IWOTH)) != 0) {
    // A secret anyone on the host can read is no secret.
    *error = "others may read or write it (chmod o-rw)";
    good = false;
  } else {
    char buffer[kMaxTurnSecretBytes + 1];
    for (;;) {
      const ssize_t count = read(fd, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) {
        *error = std::string("cannot read it: ") + std::strerror(errno);
        good = false;
        break;
      }
      if (count == 0) break;
      bytes.append(buffer, static_cast<size_t>(count));
      // Bounds the memory a huge file can take. A secret of 4096 bytes followed by CR LF makes
      // 4098, which does not stop the loop; the strip below brings it back to 4096 and it is
      // accepted.
      if (bytes.size() > kMaxTurnSecretBytes + 2) break;  // a line end may follow
    }
    std::memset(buffer, 0, sizeof buffer);
  }
  close(fd);
  while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.pop_back();
  if (good && bytes.empty()) {
    *error = "it is empty";
    good = false;
  } else if (good && bytes.size() > kMaxTurnSecretBytes) {
    *error = "longer than " + std::to_string(kMaxTurnSecretBytes) + " bytes";
    good = false;
  }
  // The caller's string is written only on success; after a failure it keeps its old value.
  if (good) *secret = std::move(bytes);
  return good;
}

TurnCredentials::TurnCredentials(std::string server, std::string secret,
                                 uint32_t lifetimeSeconds, std::function<int64_t()> wallSeconds)
    : server_(std::move(server)),
      secret_(std::move(secret)),
      lifetimeSeconds_(lifetimeSeconds),
      wallSeconds_(std::move(wallSeconds)) {}

bool TurnCredentials::Make(const std::string& name, TurnGrantItems* items) const {
  // With the clock at 1700000000 and a lifetime of 3600, the username for name abc is
  // 1700003600:abc. The hash covers this whole text, so changing the expiry or the name
  // invalidates the password.
  const int64_t expiry = wallSeconds_() + static_cast<int64_t>(lifetimeSeconds_);
  const std::string username = std::to_string(expiry) + ":" + name;
  platform::Sha1Digest digest;
  if (!platform::HmacSha1({secret_.data(), secret_.size()}, {{username.data(), username.size()}},
                          &digest)) {
    return false;
  }
  items->server = server_;
  items->username = username;
  items->password = Base64Encode(digest.data(), digest.size());
  items->lifetimeSeconds = lifetimeSeconds_;
  return true;
}

TurnGrantMaker TurnCredentials::Maker() const {
  return [this](const std::string& name, TurnGrantItems* items) { return Make(name, items); };
}

}  // namespace veq
