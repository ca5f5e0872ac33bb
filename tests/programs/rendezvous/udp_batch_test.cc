/*
 * Sends real datagrams over loopback to check how UdpBatch receives and sends in batches and how
 * OpenUdpSockets spreads senders over sockets that share a port. Socket plays the plain UDP peer,
 * and ReceiveEverything drains a UdpBatch into Seen records that the tests compare with what was
 * sent. The first byte of a datagram carries its number or the index of its source, so order and
 * routing can be read from the payload. In each test the sends come before the first receive, so
 * the kernel's queues have to hold the whole load.
 */
#include "apps/rendezvous/udp_batch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace veq {
namespace {

// A UDP socket bound to `from` (127.0.0.1 unless given) on a port of the
// kernel's choice.
struct Socket {
  int fd = -1;
  uint16_t port = 0;
  explicit Socket(const char* from = "127.0.0.1") {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    inet_pton(AF_INET, from, &address.sin_addr);
    // The tests queue a whole load before reading it, so 1 MiB of buffer is asked for to keep the
    // kernel from dropping datagrams.
    const int buffer = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The address was bound with port 0, so the port the kernel picked has to be read back.
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~Socket() { close(fd); }
  void SendTo(const Socket& to, const std::vector<uint8_t>& bytes) const {
    SendTo(to.port, bytes);
  }
  void SendTo(uint16_t toPort, const std::vector<uint8_t>& bytes) const {
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(toPort);
    ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address),
                     sizeof address),
              static_cast<ssize_t>(bytes.size()));
  }
  bool Readable() const {
    pollfd watched{fd, POLLIN, 0};
    return poll(&watched, 1, 1000) == 1;
  }
};

// What arrives: each datagram's first byte, its length and its sender's port.
struct Seen {
  uint8_t first;
  size_t length;
  uint16_t fromPort;
};

// Alternates waiting and receiving until `expected` datagrams are in or a second passes with none,
// so a loss shows as a short result instead of a hanging test. Batch sizes are appended to
// `batches`, which several calls may share.
std::vector<Seen> ReceiveEverything(UdpBatch* batch, const Socket& socket, size_t expected,
                                    std::vector<size_t>* batches) {
  std::vector<Seen> seen;
  while (seen.size() < expected && socket.Readable()) {
    const size_t count = batch->Receive();
    batches->push_back(count);
    for (size_t i = 0; i < count; ++i) {
      seen.push_back(Seen{batch->data(i)[0], batch->length(i), ntohs(batch->from(i).sin_port)});
    }
  }
  return seen;
}

TEST(UdpBatch, ReceivesInBatchesInOrderAndMarksAnOversizedDatagram) {
  Socket server;
  Socket client;
  UdpBatch batch(server.fd);
  // Two batches' worth and some, one of them past the largest accepted size.
  const size_t total = UdpBatch::kMaxBatch * 2 + 5;
  const size_t oversized = 70;
  // Lengths run from 1 to 50 and repeat, so a length paired with the wrong datagram shows;
  // datagram 70 alone is 100 bytes over the limit.
  for (size_t i = 0; i < total; ++i) {
    std::vector<uint8_t> bytes(i == oversized ? kMaxRegistrationDatagram + 100 : 1 + i % 50,
                               static_cast<uint8_t>(i));
    client.SendTo(server, bytes);
  }
  std::vector<size_t> batches;
  const std::vector<Seen> seen = ReceiveEverything(&batch, server, total, &batches);
  ASSERT_EQ(seen.size(), total);
  for (size_t count : batches) EXPECT_LE(count, UdpBatch::kMaxBatch);
  EXPECT_EQ(batches.front(), UdpBatch::kMaxBatch);  // all were waiting
  for (size_t i = 0; i < total; ++i) {
    EXPECT_EQ(seen[i].first, static_cast<uint8_t>(i)) << i;
    EXPECT_EQ(seen[i].fromPort, client.port);
    // The oversized one is reported as one byte over the limit, not the 100 sent: enough to tell
    // it from a datagram of exactly the largest size.
    EXPECT_EQ(seen[i].length, i == oversized ? kMaxRegistrationDatagram + 1 : 1 + i % 50) << i;
  }
  EXPECT_EQ(batch.Receive(), 0u);  // nothing waits: no blocking, nothing made up
}

TEST(UdpBatch, SendsEveryDatagramAcrossBatchesAndSkipsOnesItCannotAddress) {
  Socket server;
  Socket first;
  Socket second;
  UdpBatch batch(server.fd);
  std::vector<OutgoingDatagram> out;
  const size_t total = UdpBatch::kMaxBatch + 10;
  size_t addressed = 0;
  size_t toFirst = 0;
  // Even numbers go to the first socket and odd ones to the second. The unaddressable ones (7, 27,
  // 47 and so on) are odd, so they reduce only the second one's share.
  for (size_t i = 0; i < total; ++i) {
    OutgoingDatagram datagram;
    datagram.bytes.assign(3, static_cast<uint8_t>(i));
    // Not an address: skipped, and the ones after it still go.
    if (i % 20 == 7) {
      datagram.to = Endpoint{"not an address", first.port};
    } else {
      datagram.to = Endpoint{"127.0.0.1", i % 2 == 0 ? first.port : second.port};
      ++addressed;
      if (i % 2 == 0) ++toFirst;
    }
    out.push_back(std::move(datagram));
  }
  EXPECT_EQ(batch.Send(out), addressed);
  UdpBatch firstIn(first.fd);
  UdpBatch secondIn(second.fd);
  std::vector<size_t> batches;
  std::vector<Seen> atFirst = ReceiveEverything(&firstIn, first, toFirst, &batches);
  std::vector<Seen> atSecond = ReceiveEverything(&secondIn, second, addressed - toFirst, &batches);
  ASSERT_EQ(atFirst.size(), toFirst);
  ASSERT_EQ(atSecond.size(), addressed - toFirst);
  // `next` walks the numbers meant for the first socket, 0, 2, 4 and so on, which checks that
  // sending kept their order.
  size_t next = 0;
  for (const Seen& seen : atFirst) {
    while (next % 2 != 0 || next % 20 == 7) ++next;
    EXPECT_EQ(seen.first, static_cast<uint8_t>(next));
    EXPECT_EQ(seen.length, 3u);
    EXPECT_EQ(seen.fromPort, server.port);
    ++next;
  }
}

uint16_t BoundPort(int fd) {
  sockaddr_in address;
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Sockets sharing a port: every datagram of one source address reaches the
// same socket whatever its source port, and the addresses spread over all.
TEST(OpenUdpSockets, EachSourceAddressReachesOneSocketOfTheGroup) {
  constexpr size_t kSockets = 3;
  std::vector<int> group;
  ASSERT_TRUE(OpenUdpSockets("127.0.0.1", 0, 1, &group));
  const uint16_t port = BoundPort(group[0]);  // a free port for the group
  // Closed so that the group can take the port. `group` still holds this descriptor, and the size
  // check below shows that the next call replaces it.
  close(group[0]);
  ASSERT_TRUE(OpenUdpSockets("127.0.0.1", port, kSockets, &group));
  ASSERT_EQ(group.size(), kSockets);
  // A second group on the same port is refused: the first one's sockets
  // came together, so no stranger joined them.
  std::vector<int> other;
  EXPECT_FALSE(OpenUdpSockets("127.0.0.1", port, 1, &other));
  EXPECT_TRUE(other.empty());

  const char* sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6",
                           "127.0.0.7"};
  constexpr int kPortsPerSource = 4;
  // The payload is the index into `sources`, which the receiving side checks against the real
  // sender address.
  for (size_t s = 0; s < sizeof sources / sizeof sources[0]; ++s) {
    for (int p = 0; p < kPortsPerSource; ++p) {
      Socket client(sources[s]);  // a new source port each time
      client.SendTo(port, {static_cast<uint8_t>(s)});
    }
  }
  std::vector<int> socketOfSource(sizeof sources / sizeof sources[0], -1);
  std::vector<int> perSocket(kSockets, 0);
  size_t seen = 0;
  for (size_t k = 0; k < kSockets; ++k) {
    UdpBatch batch(group[k]);
    pollfd watched{group[k], POLLIN, 0};
    // Reads each socket until it is silent for 200 ms, or stops early once all 6 * 4 = 24
    // datagrams are counted.
    while (poll(&watched, 1, 200) == 1) {
      const size_t count = batch.Receive();
      for (size_t i = 0; i < count; ++i) {
        const uint8_t source = batch.data(i)[0];
        ASSERT_LT(source, socketOfSource.size());
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &batch.from(i).sin_addr, text, sizeof text);
        EXPECT_STREQ(text, sources[source]);
        // The first datagram of a source settles its socket; the later three must arrive at the
        // same one.
        if (socketOfSource[source] < 0) socketOfSource[source] = static_cast<int>(k);
        EXPECT_EQ(socketOfSource[source], static_cast<int>(k)) << sources[source];
        ++perSocket[k];
        ++seen;
      }
      if (seen == socketOfSource.size() * kPortsPerSource) break;
    }
  }
  EXPECT_EQ(seen, socketOfSource.size() * kPortsPerSource);
  for (size_t k = 0; k < kSockets; ++k) EXPECT_GT(perSocket[k], 0) << "socket " << k;
  for (const int fd : group) close(fd);
}

}  // namespace
}  // namespace veq
