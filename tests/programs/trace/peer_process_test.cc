#include "apps/trace/peer_process.h"

#include <gtest/gtest.h>

namespace veq::trace {
namespace {

// A /proc/net/tcp listing with the sockets a trace connection leaves: the
// viewer's listening socket, its accepted end and the writer's end, beside a
// connection of another program and a broken line.
constexpr char kListing[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:17D5 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1001 1 0\n"
    "   1: 0100007F:17D5 0100007F:B0D4 01 00000000:00000000 00:00000000 00000000     0        0 1002 1 0\n"
    "   2: 0100007F:B0D4 0100007F:17D5 01 00000000:00000000 00:00000000 00000000     0        0 1003 1 0\n"
    "   3: 0200000A:B0D5 0100007F:17D5 01 00000000:00000000 00:00000000 00000000     0        0 1004 1 0\n"
    "   4: 0100007F:B0D6 0100007F:1F90 01 00000000:00000000 00:00000000 00000000     0        0 1005 1 0\n"
    "   5: 0100007F:B0D7 0100007F:17D5\n"
    "   6: 0100007F:XYZW 0100007F:17D5 01 00000000:00000000 00:00000000 00000000     0        0 1006 1 0\n";

TEST(PeerProcess, FindsOnlyTheWritersEndOfTheConnection) {
  struct Case {
    uint16_t peerPort;
    uint64_t inode;
  };
  const Case cases[] = {
      {0xB0D4, 1003},  // the writer's end, not the viewer's accepted socket (1002)
      {0xB0D5, 0},     // not on 127.0.0.1
      {0xB0D6, 0},     // connected to another port
      {0xB0D7, 0},     // a line without an inode
      {0x17D5, 0},     // the viewer's own port
      {0x1234, 0},     // no such socket
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindSocketInode(kListing, c.peerPort, 6101), c.inode) << std::hex << c.peerPort;
  }
}

TEST(PeerProcess, EmptyOrTruncatedListingsFindNothing) {
  EXPECT_EQ(FindSocketInode("", 0xB0D4, 6101), 0u);
  EXPECT_EQ(FindSocketInode("title only\n", 0xB0D4, 6101), 0u);
}

}  // namespace
}  // namespace veq::trace
