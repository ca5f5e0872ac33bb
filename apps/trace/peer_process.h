// Which process holds the other end of a loopback TCP connection.
//
// The kernel lists every TCP socket of the network namespace in
// /proc/net/tcp with its inode; a process that holds the socket has a
// descriptor in /proc/PID/fd that links to "socket:[INODE]". Processes of
// another user are found only when this program may read their descriptors
// (as root, or as that user).
//
// Threads: plain functions.
#pragma once

#include <cstdint>
#include <string>

namespace veq::trace {

struct PeerProcess {
  int pid = -1;      // -1 when not found
  std::string name;  // the process's command name (/proc/PID/comm), may be empty
};

// The process whose TCP socket has local port `peerPort` on 127.0.0.1 and is
// connected to port `serverPort`.
PeerProcess FindLoopbackPeer(uint16_t peerPort, uint16_t serverPort);

// The inode of that socket in a /proc/net/tcp listing, or 0. Exposed for tests.
uint64_t FindSocketInode(const std::string& listing, uint16_t peerPort, uint16_t serverPort);

}  // namespace veq::trace
