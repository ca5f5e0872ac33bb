/*
 * Finds the owner of a loopback connection in two steps: the port pair selects a row of
 * /proc/net/tcp, whose inode is then looked for among the descriptors of the running processes.
 * Parsing takes the listing as text and is separate from reading it. A failure at either step
 * leaves the result at its defaults, so callers see pid -1 rather than an error.
 */
#include "apps/trace/peer_process.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace veq::trace {
namespace {

// 127.0.0.1 as /proc/net/tcp writes it: the address word in host byte order.
constexpr char kLoopbackHex[] = "0100007F";

// Reads to the end of the stream, since files under /proc report no useful size. A file that
// cannot be opened gives an empty string, which callers treat as nothing found.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// "0100007F:1F90" → address and port; false when malformed.
bool SplitEndpoint(const std::string& field, std::string* address, uint16_t* port) {
  const size_t colon = field.find(':');
  // Exactly four characters must follow the colon: in "0100007F:1F90" it stands at 8 and the size
  // is 13.
  if (colon == std::string::npos || colon + 5 != field.size()) return false;
  char* end = nullptr;
  const unsigned long value = std::strtoul(field.c_str() + colon + 1, &end, 16);
  if (*end != '\0' || value > 0xFFFF) return false;
  *address = field.substr(0, colon);
  *port = static_cast<uint16_t>(value);
  return true;
}

bool IsDigits(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

bool HoldsSocket(const std::string& pid, const std::string& wanted) {
  const std::string folder = "/proc/" + pid + "/fd";
  DIR* fds = ::opendir(folder.c_str());
  if (fds == nullptr) return false;
  bool found = false;
  char target[64];
  while (!found) {
    const dirent* entry = ::readdir(fds);
    if (entry == nullptr) break;
    const std::string link = folder + "/" + entry->d_name;
    // readlink adds no terminating zero, so the returned length takes part in the comparison. The
    // wanted text is at most 29 characters, so a target cut off at 64 cannot match by mistake.
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    found = length > 0 && static_cast<size_t>(length) == wanted.size() &&
            wanted.compare(0, wanted.size(), target, length) == 0;
  }
  ::closedir(fds);
  return found;
}

}  // namespace

uint64_t FindSocketInode(const std::string& listing, uint16_t peerPort, uint16_t serverPort) {
  std::istringstream lines(listing);
  std::string line;
  std::getline(lines, line);  // the column titles
  while (std::getline(lines, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    std::string localAddress, remoteAddress;
    uint16_t localPort = 0, remotePort = 0;
    if (!SplitEndpoint(local, &localAddress, &localPort) ||
        !SplitEndpoint(remote, &remoteAddress, &remotePort)) {
      continue;
    }
    // Both ends of a loopback connection are listed, with their ports swapped. Requiring the
    // peer's port on the local side picks the writer's socket and not the server's own.
    if (localAddress != kLoopbackHex || localPort != peerPort || remotePort != serverPort) continue;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(inode.c_str(), &end, 10);
    // Inode 0 marks a socket that no process holds any more, so the search goes on.
    if (*end == '\0' && value != 0) return value;
  }
  return 0;
}

PeerProcess FindLoopbackPeer(uint16_t peerPort, uint16_t serverPort) {
  PeerProcess peer;
  const uint64_t inode = FindSocketInode(ReadFile("/proc/net/tcp"), peerPort, serverPort);
  if (inode == 0) return peer;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) return peer;
  while (const dirent* entry = ::readdir(processes)) {
    if (!IsDigits(entry->d_name) || !HoldsSocket(entry->d_name, wanted)) continue;
    peer.pid = std::atoi(entry->d_name);
    // The process may exit after its descriptor was seen; the name is then empty while the pid
    // stays set.
    peer.name = ReadFile(std::string("/proc/") + entry->d_name + "/comm");
    while (!peer.name.empty() && peer.name.back() == '\n') peer.name.pop_back();
    break;
  }
  ::closedir(processes);
  return peer;
}

}  // namespace veq::trace
