/*
 * Exercises the UDP, TCP and address functions against the system's own network stack on loopback.
 * The UDP cases send between UdpEnd sockets by port, and many wait for readability with a limit
 * before receiving, so that a missing datagram fails a check instead of hanging the test. Cases
 * about blocked reads run the receive on a second thread, which reports through atomics and is
 * joined before its socket closes. The TCP cases bind to port 0, ask the system which port they
 * got, and use the native listen and accept for the peer's side.
 */
#include "platform/socket.h"

#include <gtest/gtest.h>
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
using NativeSocket = SOCKET;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
using NativeSocket = int;
#endif

#include <atomic>
#include <thread>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/thread.h"
#include "tests/platform/waits.h"

namespace veq::platform {
namespace {

// INADDR_LOOPBACK is in host order, while the socket functions here take addresses in network
// order. Ports are passed in host order, as LocalPort returns them.
uint32_t Loopback() { return htonl(INADDR_LOOPBACK); }

// Finds the port the system picked for a bind to port 0. The address starts zeroed, so a failed
// getsockname yields 0.
uint16_t LocalPort(SocketHandle socket) {
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  getsockname(static_cast<NativeSocket>(socket), reinterpret_cast<sockaddr*>(&bound), &length);
  return ntohs(bound.sin_port);
}

// A UDP socket bound to an ephemeral port on 127.0.0.1.
struct UdpEnd {
  SocketHandle socket = OpenUdpSocket();
  uint16_t port = 0;
  // The socket is opened by its member initializer before this body runs. If the bind fails, port
  // stays 0, which the tests check for before they rely on it.
  UdpEnd() {
    if (BindSocket(socket, Loopback(), 0)) port = LocalPort(socket);
  }
  // A thread that still receives on this socket must be joined before the UdpEnd goes out of
  // scope.
  ~UdpEnd() { CloseSocket(socket); }
};

TEST(Socket, DatagramLongerThanTheBufferIsReportedAndDropped) {
  UdpEnd sender, receiver;
  ASSERT_NE(receiver.port, 0);
  constexpr size_t kCapacity = 64;
  const std::vector<unsigned char> tooLong(kCapacity + 1, 0xAB);
  const std::vector<unsigned char> exact(kCapacity, 0xCD);
  // Queues datagrams of 65, 64 and 0 bytes for a 64-byte buffer; the receives below must give -1,
  // 64 and 0.
  ASSERT_EQ(SendTo(sender.socket, tooLong.data(), tooLong.size(), Loopback(), receiver.port), kCapacity + 1);
  ASSERT_EQ(SendTo(sender.socket, exact.data(), exact.size(), Loopback(), receiver.port), kCapacity);
  ASSERT_EQ(SendTo(sender.socket, "", 0, Loopback(), receiver.port), 0);

  unsigned char buffer[kCapacity];
  uint32_t from = 0;
  uint16_t fromPort = 0;
  int32_t error = kSocketOk;
  ASSERT_EQ(WaitReadable(receiver.socket, kLongWaitMs), 1);
  EXPECT_EQ(ReceiveFrom(receiver.socket, buffer, sizeof buffer, &from, &fromPort, &error), -1);
  EXPECT_EQ(error, kSocketMessageTooLong);
  // The same code is reported both through the out parameter and as the last socket error.
  EXPECT_EQ(LastSocketError(), kSocketMessageTooLong);

  // The long datagram is gone; the next one fills the buffer exactly.
  ASSERT_EQ(WaitReadable(receiver.socket, kLongWaitMs), 1);
  EXPECT_EQ(ReceiveFrom(receiver.socket, buffer, sizeof buffer, &from, &fromPort, &error), kCapacity);
  EXPECT_EQ(error, kSocketOk);
  EXPECT_EQ(std::memcmp(buffer, exact.data(), kCapacity), 0);
  EXPECT_EQ(from, Loopback());
  EXPECT_EQ(fromPort, sender.port);

  ASSERT_EQ(WaitReadable(receiver.socket, kLongWaitMs), 1);
  // An empty datagram is a success of length 0, not an end of stream as it would be on TCP.
  EXPECT_EQ(ReceiveFrom(receiver.socket, buffer, sizeof buffer, &from, &fromPort, &error), 0);
  EXPECT_EQ(WaitReadable(receiver.socket, kShortWaitMs), 0);
}

TEST(Socket, ReceiveTimeoutBoundsAnEmptyWaitOnly) {
  UdpEnd sender, receiver;
  ASSERT_NE(receiver.port, 0);
  // The system may grant another size than the one asked for, so any positive result passes.
  EXPECT_GE(SetReceiveBufferSize(receiver.socket, 256 * 1024), 1);
  ASSERT_TRUE(SetReceiveTimeout(receiver.socket, kShortWaitMs));
  unsigned char buffer[16];
  uint32_t from = 0;
  uint16_t fromPort = 0;
  int32_t error = kSocketOk;
  // Nothing is queued yet, so the receive timeout is what ends this call.
  EXPECT_EQ(ReceiveFrom(receiver.socket, buffer, sizeof buffer, &from, &fromPort, &error), -1);
  EXPECT_EQ(error, kSocketTimedOut);

  // Queued ones are taken as usual, a too long one reported as such.
  ASSERT_EQ(SendTo(sender.socket, "abc", 3, Loopback(), receiver.port), 3);
  // One byte more than the buffer holds: 17 against 16.
  const std::vector<unsigned char> tooLong(sizeof buffer + 1, 0xAB);
  ASSERT_EQ(SendTo(sender.socket, tooLong.data(), tooLong.size(), Loopback(), receiver.port),
            static_cast<int32_t>(tooLong.size()));
  EXPECT_EQ(ReceiveFrom(receiver.socket, buffer, sizeof buffer, &from, &fromPort, &error), 3);
  EXPECT_EQ(error, kSocketOk);
  EXPECT_EQ(fromPort, sender.port);
  EXPECT_EQ(ReceiveFrom(receiver.socket, buffer, sizeof buffer, &from, &fromPort, &error), -1);
  EXPECT_EQ(error, kSocketMessageTooLong);
}

TEST(Socket, ReceiveBatchTakesWhatIsQueuedInOrderAndWaitsOnlyForTheFirst) {
  UdpEnd sender, receiver;
  ASSERT_NE(receiver.port, 0);
  ASSERT_TRUE(SetReceiveTimeout(receiver.socket, kShortWaitMs));
  constexpr size_t kCapacity = 8;
  unsigned char buffers[4][kCapacity];
  // The slots and their buffers are reused by each ReceiveBatch call, so a batch has to be checked
  // before the next one is taken.
  ReceiveSlot slots[4];
  for (int i = 0; i < 4; ++i) {
    slots[i].buffer = buffers[i];
    slots[i].capacity = kCapacity;
  }
  int32_t error = kSocketOk;
  EXPECT_EQ(ReceiveBatch(receiver.socket, slots, 4, &error), -1);
  EXPECT_EQ(error, kSocketTimedOut);

  // Five queued, one too long for its slot and one empty: a batch takes at
  // most four of them.
  const std::vector<std::vector<unsigned char>> sent = {
      {'a', 'b'}, std::vector<unsigned char>(kCapacity + 1, 'x'), {}, {'c'}, {'d', 'e', 'f'}};
  for (const auto& datagram : sent) {
    ASSERT_EQ(SendTo(sender.socket, datagram.data(), datagram.size(), Loopback(), receiver.port),
              static_cast<int32_t>(datagram.size()));
  }
  ASSERT_EQ(WaitReadable(receiver.socket, kLongWaitMs), 1);
  int32_t taken = 0;
  std::vector<int32_t> lengths;
  // The system may still be moving the later ones to the socket: whatever
  // the first call leaves comes with later ones, in order.
  while (taken < 5) {
    const int32_t count = ReceiveBatch(receiver.socket, slots, 4, &error);
    ASSERT_GE(count, 1) << error;
    // Keeps the index taken + i below inside the five sent datagrams.
    ASSERT_LE(taken + count, 5);
    EXPECT_EQ(error, kSocketOk);
    for (int32_t i = 0; i < count; ++i) {
      lengths.push_back(slots[i].length);
      EXPECT_EQ(slots[i].address, Loopback());
      EXPECT_EQ(slots[i].port, sender.port);
      // Lengths -1 and 0 leave no bytes to compare; they are checked through the list of lengths
      // instead.
      if (slots[i].length > 0) {
        // Slots restart at 0 with each batch while taken runs on: after a first batch of four,
        // slot 0 holds sent[4], "def".
        EXPECT_EQ(std::memcmp(buffers[i], sent[taken + i].data(), sent[taken + i].size()), 0);
      }
    }
    taken += count;
  }
  // The 9-byte datagram overflows its 8-byte slot and is marked -1 there, without failing the
  // batch or the datagrams around it.
  EXPECT_EQ(lengths, (std::vector<int32_t>{2, -1, 0, 1, 3}));
  EXPECT_EQ(ReceiveBatch(receiver.socket, slots, 4, &error), -1);
  EXPECT_EQ(error, kSocketTimedOut);
}

struct BlockedReceive {
  SocketHandle socket;
  // A receive gives a length or -1, so -2 means that the call has not returned yet.
  std::atomic<int32_t> received{-2};
};

void ReceiveOne(void* raw) {
  auto* receive = static_cast<BlockedReceive*>(raw);
  unsigned char buffer[16];
  uint32_t from = 0;
  uint16_t port = 0;
  int32_t error = 0;
  receive->received = ReceiveFrom(receive->socket, buffer, sizeof buffer, &from, &port, &error);
}

struct BlockedBatch {
  SocketHandle socket;
  std::atomic<int32_t> count{-2};
  std::atomic<int32_t> firstLength{-2};
};

void ReceiveABatch(void* raw) {
  auto* receive = static_cast<BlockedBatch*>(raw);
  unsigned char buffers[2][16];
  ReceiveSlot slots[2];
  for (int i = 0; i < 2; ++i) {
    slots[i].buffer = buffers[i];
    slots[i].capacity = sizeof buffers[i];
  }
  int32_t error = 0;
  const int32_t count = ReceiveBatch(receive->socket, slots, 2, &error);
  // Stored before count, because the test polls count: once that has left -2, the length is
  // already in place.
  receive->firstLength = count > 0 ? slots[0].length : -1;
  receive->count = count;
}

// A reader blocked with no receive time-out is woken by InterruptReceive (as
// an empty datagram), and the socket still sends afterwards.
TEST(Socket, InterruptReceiveWakesAReaderBlockedWithoutTimeOut) {
  UdpEnd shared, peer;
  ASSERT_NE(shared.port, 0);
  BlockedBatch receive{shared.socket};
  ThreadHandle thread = StartThread(ReceiveABatch, &receive, 0);
  ASSERT_NE(thread, nullptr);
  SleepMs(kShortWaitMs);  // most likely blocked by now; the interrupt must work either way
  EXPECT_TRUE(InterruptReceive(shared.socket));
  bool woken = false;
  // Up to 1000 rounds of 10 ms, about ten seconds, before the reader is taken as stuck.
  for (int i = 0; i < 1000 && !woken; ++i) {
    woken = receive.count.load() != -2;
    if (!woken) SleepMs(10);
  }
  // Not woken: a datagram releases the reader, so that the test ends.
  if (!woken) SendTo(peer.socket, "late", 4, Loopback(), shared.port);
  // The thread uses receive and the shared socket, both on this stack, so it must end before the
  // test returns.
  ASSERT_TRUE(JoinThread(thread));
  EXPECT_TRUE(woken);
  EXPECT_EQ(receive.count.load(), 1);
  // Length 0 tells the interrupt from the fallback datagram "late", which would give 4.
  EXPECT_EQ(receive.firstLength.load(), 0);

  EXPECT_EQ(SendTo(shared.socket, "ping", 4, Loopback(), peer.port), 4);
  unsigned char buffer[16];
  ASSERT_EQ(WaitReadable(peer.socket, kLongWaitMs), 1);
  // The sender's address, its port and the error are optional: null is passed for all three.
  EXPECT_EQ(ReceiveFrom(peer.socket, buffer, sizeof buffer, nullptr, nullptr, nullptr), 4);
}

TEST(Socket, AnUnreachablePortNeverResetsAUdpSocket) {
  // A port that was just in use and has nobody now: the system answers the
  // datagram with a port-unreachable, which must not surface on the sender.
  uint16_t gone = 0;
  {
    // The inner scope closes this socket before the send below, so that just its port number is
    // left.
    UdpEnd closed;
    gone = closed.port;
  }
  UdpEnd sender, receiver;
  ASSERT_NE(gone, 0);
  ASSERT_NE(receiver.port, 0);
  // The send itself succeeds, since UDP does not wait to learn whether anyone listens at the port.
  ASSERT_EQ(SendTo(sender.socket, "x", 1, Loopback(), gone), 1);
  // The sender still receives what comes next, with no reset in between.
  ASSERT_EQ(SendTo(receiver.socket, "y", 1, Loopback(), LocalPort(sender.socket)), 1);
  char byte = 0;
  int32_t error = -1;
  ASSERT_EQ(WaitReadable(sender.socket, kLongWaitMs), 1);
  EXPECT_EQ(ReceiveFrom(sender.socket, &byte, 1, nullptr, nullptr, &error), 1);
  EXPECT_EQ(error, kSocketOk);
  EXPECT_EQ(byte, 'y');
}

TEST(Socket, OneSocketSendsWhileAnotherThreadBlocksInAReceive) {
  UdpEnd shared, peer;
  // No receive timeout is set, so the reader stays blocked until the "pong!" near the end.
  BlockedReceive receive{shared.socket};
  ThreadHandle thread = StartThread(ReceiveOne, &receive, 0);
  ASSERT_NE(thread, nullptr);
  for (int i = 0; i < 10; ++i) {
    // Were a send held up until the receive returned, the test would hang here, because the
    // datagram that releases the reader is sent after this loop.
    EXPECT_EQ(SendTo(shared.socket, "ping", 4, Loopback(), peer.port), 4);
  }
  unsigned char buffer[16];
  int32_t error = 0;
  ASSERT_EQ(WaitReadable(peer.socket, kLongWaitMs), 1);
  EXPECT_EQ(ReceiveFrom(peer.socket, buffer, sizeof buffer, nullptr, nullptr, &error), 4);
  EXPECT_EQ(SendTo(peer.socket, "pong!", 5, Loopback(), shared.port), 5);
  ASSERT_TRUE(JoinThread(thread));
  EXPECT_EQ(receive.received.load(), 5);
}

// Receives one datagram and returns its bytes as text; "" when none comes.
std::string ReceiveText(SocketHandle socket) {
  if (WaitReadable(socket, kLongWaitMs) != 1) return "";
  char buffer[256];
  const int32_t length = ReceiveFrom(socket, buffer, sizeof buffer, nullptr, nullptr, nullptr);
  // An empty datagram gives "" as well, so callers expect texts that are not empty.
  return length < 0 ? "" : std::string(buffer, static_cast<size_t>(length));
}

TEST(Socket, BatchSendGathersEachDatagramAndGoesOnPastAFailure) {
  UdpEnd sender, first, second;
  ASSERT_NE(first.port, 0);
  ASSERT_NE(second.port, 0);
  const std::vector<unsigned char> tooLong(70000, 0xAB);  // more than a UDP datagram holds
  // Each entry gathers two parts into one datagram. The first joins "ab" and "cd" into 4 bytes,
  // the second totals 70001 bytes and cannot be sent, and the last two leave one part null with
  // length 0.
  OutgoingDatagram batch[4];
  batch[0] = {"ab", 2, "cd", 2, Loopback(), first.port};
  batch[1] = {"x", 1, tooLong.data(), tooLong.size(), Loopback(), second.port};
  batch[2] = {nullptr, 0, "xyz", 3, Loopback(), second.port};
  batch[3] = {"h", 1, nullptr, 0, Loopback(), first.port};
  // The result counts the datagrams that went out, not the place of the first failure: 3 of 4,
  // with each entry's own outcome in its sent field.
  EXPECT_EQ(SendBatch(sender.socket, batch, 4), 3u);
  EXPECT_EQ(batch[0].sent, 4);
  EXPECT_EQ(batch[1].sent, -1);
  EXPECT_EQ(batch[2].sent, 3);
  EXPECT_EQ(batch[3].sent, 1);
  EXPECT_EQ(ReceiveText(first.socket), "abcd");
  EXPECT_EQ(ReceiveText(first.socket), "h");
  EXPECT_EQ(ReceiveText(second.socket), "xyz");
  // Nothing else arrived, so the failed datagram was not sent in part either.
  EXPECT_EQ(WaitReadable(second.socket, kShortWaitMs), 0);

  // More than one system call's worth, in order.
  constexpr size_t kMany = 150;
  std::vector<OutgoingDatagram> many(kMany);
  // The datagrams point into these strings, so the vector gets its full size first; growing it
  // later could move short texts and leave the pointers dangling.
  std::vector<std::string> texts(kMany);
  for (size_t i = 0; i < kMany; ++i) {
    texts[i] = std::to_string(i);
    many[i] = {texts[i].data(), texts[i].size(), nullptr, 0, Loopback(), first.port};
  }
  EXPECT_EQ(SendBatch(sender.socket, many.data(), kMany), kMany);
  // Each text is its own index, "0" to "149", so a lost or reordered datagram shows up as a
  // mismatch.
  for (size_t i = 0; i < kMany; ++i) ASSERT_EQ(ReceiveText(first.socket), texts[i]);
}

TEST(Socket, RefusedConnectionIsAConnectionReset) {
  // A port that was just in use and has no listener now.
  SocketHandle probe = OpenTcpSocket();
  // Bound but never listening; binding just obtains a port number that is free once the probe is
  // closed.
  ASSERT_TRUE(BindSocket(probe, Loopback(), 0));
  const uint16_t port = LocalPort(probe);
  CloseSocket(probe);

  SocketHandle client = OpenTcpSocket();
  EXPECT_FALSE(Connect(client, Loopback(), port));
  // A refusal is reported under the reset code, so the code alone does not tell the two apart.
  EXPECT_EQ(LastSocketError(), kSocketConnectionReset);
  CloseSocket(client);
}

TEST(Socket, SendToAPeerThatWentAwayFailsWithoutASignal) {
  SocketHandle listener = OpenTcpSocket();
  ASSERT_TRUE(BindSocket(listener, Loopback(), 0));
  // The system completes a connection into this backlog before accept is called, which lets one
  // thread connect and then accept.
  ASSERT_EQ(listen(static_cast<NativeSocket>(listener), 1), 0);
  SocketHandle client = OpenTcpSocket();
  ASSERT_TRUE(Connect(client, Loopback(), LocalPort(listener)));
  const auto accepted = static_cast<SocketHandle>(accept(static_cast<NativeSocket>(listener), nullptr, nullptr));
  ASSERT_NE(accepted, kInvalidSocket);
  EXPECT_EQ(Send(client, "line\n", 5), 5);
  CloseSocket(accepted);

  // The first send after the close draws a reset; a later one fails. Without
  // MSG_NOSIGNAL the process would die of SIGPIPE here.
  int32_t result = 0;
  // How many sends still succeed depends on when the reset arrives, so the loop tries up to 100
  // times and stops at the first failure. If none failed, result would be 5.
  for (int i = 0; i < 100 && result >= 0; ++i) result = Send(client, "line\n", 5);
  EXPECT_EQ(result, -1);
  // The exact code can vary with timing and system, so the test asks just for an error.
  EXPECT_NE(LastSocketError(), kSocketOk);
  CloseSocket(client);
  CloseSocket(listener);
}

TEST(Socket, DottedAddressesParseLikeTheSocketLibrary) {
  const struct {
    const char* text;
    uint32_t address;  // network order
  } cases[] = {
      {"127.0.0.1", htonl(0x7F000001)},
      {"198.18.0.1", htonl(0xC6120001)},
      {"0.0.0.0", 0},
      {"127.1", htonl(0x7F000001)},  // the classic short form
      {"0x7f.0.0.1", htonl(0x7F000001)},
      {"255.255.255.255", kNoAddress},  // indistinguishable from a non-address
      {"example.invalid", kNoAddress},
      {"10.0.0.300", kNoAddress},
      {"1.2.3.4x", kNoAddress},
      {"", kNoAddress},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDottedAddress(c.text), c.address) << c.text;
  EXPECT_EQ(ParseDottedAddress(nullptr), kNoAddress);

  char text[16];
  FormatDottedAddress(htonl(0xC0A80005), text);
  EXPECT_STREQ(text, "192.168.0.5");
  FormatDottedAddress(kNoAddress, text);
  EXPECT_STREQ(text, "255.255.255.255");
  // The bytes 0A, 00, 63 and 64 are 10, 0, 99 and 100, so parts of one, two and three digits come
  // out without padding.
  FormatDottedAddress(htonl(0x0A006364), text);
  EXPECT_STREQ(text, "10.0.99.100");
}

TEST(Socket, HostNamesAndInterfacesGiveSaneAddresses) {
  char name[128];
  ASSERT_TRUE(GetHostName(name, sizeof name));
  EXPECT_GT(std::strlen(name), 0u);
  // One byte has room for the terminating null alone, so no name fits and the call must fail.
  char tiny[1];
  EXPECT_FALSE(GetHostName(tiny, sizeof tiny));

  uint32_t addresses[8];
  ASSERT_EQ(LookupHost("127.0.0.1", addresses, 8), 1);
  EXPECT_EQ(addresses[0], Loopback());
  // The .invalid domain is reserved and never resolves; a failed lookup counts as zero addresses.
  EXPECT_EQ(LookupHost("name.invalid", addresses, 8), 0);

  const int count = ListInterfaceAddresses(addresses, 8);
  ASSERT_GE(count, 1);  // at least loopback is up
  for (int i = 0; i < count; ++i) {
    EXPECT_NE(addresses[i], 0u);
    EXPECT_NE(addresses[i], kNoAddress);
    // Loopback may be listed just when it is the sole address. In host order the top byte is the
    // first number: 0x7F000001 >> 24 is 127.
    if (count > 1) {
      EXPECT_NE(ntohl(addresses[i]) >> 24, 127u) << "loopback listed beside others";
    }
  }
  uint32_t first = 0;
  // With room for one address the result is 1 however many exist, and it is the same one that
  // headed the longer list.
  EXPECT_EQ(ListInterfaceAddresses(&first, 1), 1);
  EXPECT_EQ(first, addresses[0]);
  EXPECT_EQ(ListInterfaceAddresses(addresses, 0), 0);
}

TEST(Socket, StartupIsCountedAndAlwaysGrantsTheVersion) {
  EXPECT_TRUE(StartSockets());
  EXPECT_TRUE(StartSockets());
  StopSockets();
  StopSockets();
  StopSockets();  // one too many changes nothing
  // A start after the surplus stop must work like the first one, so the count may not have gone
  // below zero.
  EXPECT_TRUE(StartSockets());
  StopSockets();
}

}  // namespace
}  // namespace veq::platform
