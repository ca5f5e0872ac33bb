/*
 * Lets P2P tests run a real manager and real clients without a network. Messages enter through the
 * harness, either straight into the dispatcher or through the transport's queue; what the clients
 * send ends in RecordingSender, and what they report ends in RecordingEvents. Both recorders are
 * written from worker threads and read from the test's thread, so each guards its records with its
 * own mutex and signals a condition variable after a change. Tests wait on those records with a
 * time limit, and must release their clients before the harness goes away.
 */
#include "tests/p2p/p2p_test_support.h"

#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/clock.h"
#include "platform/socket.h"

namespace veq::test {

uint32_t SentDatagram::type() const {
  return static_cast<uint32_t>(PeekType(bytes.data(), bytes.size()));
}

MessagePtr SentDatagram::Parsed() const { return MessagePtr(Parse(bytes.data(), bytes.size())); }

std::string SentDatagram::Text(uint16_t tag) const {
  // The message stays in a local so that it outlives the copy of the text into the result. Bytes
  // that don't parse and a missing tag both give "", the same as an empty text.
  MessagePtr message = Parsed();
  const char* text = message ? message->LastText(tag) : nullptr;
  return text != nullptr ? text : "";
}

int32_t RecordingSender::Send(const uint8_t* data, int32_t length, const char* host,
                              uint16_t port) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The bytes are copied because the caller's buffer is only lent for the call. The time is
    // taken under the lock, so neighbouring entries have times in order and tests can measure the
    // gaps between them.
    sent_.push_back({std::vector<uint8_t>(data, data + length), host, port,
                     std::chrono::steady_clock::now()});
  }
  changed_.notify_all();
  // The result is always 8 more than the length given, so 100 bytes return 108.
  return length + 8;
}

std::vector<SentDatagram> RecordingSender::Sent() {
  std::lock_guard<std::mutex> guard(mutex_);
  return sent_;
}

size_t RecordingSender::Count() {
  std::lock_guard<std::mutex> guard(mutex_);
  return sent_.size();
}

std::vector<SentDatagram> RecordingSender::OfType(uint32_t type) {
  std::vector<SentDatagram> result;
  // Sent() returns a copy, so moving datagrams out of it leaves the record itself intact. The
  // order of sending is kept.
  for (SentDatagram& datagram : Sent()) {
    if (datagram.type() == type) result.push_back(std::move(datagram));
  }
  return result;
}

void RecordingSender::Clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  sent_.clear();
}

bool RecordingSender::WaitFor(
    const std::function<bool(const std::vector<SentDatagram>&)>& predicate) {
  std::unique_lock<std::mutex> guard(mutex_);
  // The predicate runs with the mutex held, so it must look only at its argument: calling Sent,
  // Count or OfType from it would deadlock. It is checked before the first wait, so datagrams
  // recorded earlier count too.
  return changed_.wait_for(guard, kPatience, [&] { return predicate(sent_); });
}

int32_t RecordingEvents::OnRegistered(const char* serverAddress, int32_t serverPort,
                                      int32_t storageId, const char* seed,
                                      const char* channelId, const char* peerUser,
                                      bool publicFlag) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The texts are copied into strings here, so none of the pointers may be null.
    registered_.push_back(
        {serverAddress, serverPort, storageId, seed, channelId, peerUser, publicFlag});
  }
  changed_.notify_all();
  return 0;
}

void RecordingEvents::OnConnected() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    ++connected_;
  }
  changed_.notify_all();
  // The hook runs after the count is updated and with the mutex released, so it may call the
  // accessors. A waiting test can wake before the hook has finished.
  if (onConnected) onConnected();
}

void RecordingEvents::OnConnectFailed() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    ++connectFailed_;
  }
  changed_.notify_all();
  if (onConnectFailed) onConnectFailed();
}

void RecordingEvents::OnData(const uint8_t* data, int32_t length, const char* fromAddress,
                             int32_t fromPort) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    data_.push_back({std::vector<uint8_t>(data, data + length), fromAddress, fromPort});
  }
  changed_.notify_all();
  // The hook gets no arguments; it can read the payload through data(), where it is already
  // stored.
  if (onData) onData();
}

void RecordingEvents::OnPeerFeatures(uint32_t features) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    peerFeatures_.push_back(features);
  }
  changed_.notify_all();
}

std::vector<uint32_t> RecordingEvents::peerFeatures() {
  std::lock_guard<std::mutex> guard(mutex_);
  return peerFeatures_;
}

std::vector<RegisteredCall> RecordingEvents::registered() {
  std::lock_guard<std::mutex> guard(mutex_);
  return registered_;
}

std::vector<DataCall> RecordingEvents::data() {
  std::lock_guard<std::mutex> guard(mutex_);
  return data_;
}

int RecordingEvents::connected() {
  std::lock_guard<std::mutex> guard(mutex_);
  return connected_;
}

int RecordingEvents::connectFailed() {
  std::lock_guard<std::mutex> guard(mutex_);
  return connectFailed_;
}

bool RecordingEvents::WaitFor(const std::function<bool()>& predicate) {
  // The predicate reads through the accessors, which take the lock
  // themselves; the short waits cover a change between a check and the wait.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!predicate()) {
    // The deadline is looked at only after a failed check, so a condition that already holds
    // succeeds at once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::unique_lock<std::mutex> guard(mutex_);
    changed_.wait_for(guard, std::chrono::milliseconds(10));
  }
  return true;
}

// Serves conditions that no condition variable announces, such as a client's worker count reaching
// zero.
bool WaitUntil(const std::function<bool()>& predicate) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string MakeTempDirectory() {
  namespace fs = std::filesystem;
  static std::atomic<unsigned> made{0};
  std::error_code error;
  const fs::path base = fs::temp_directory_path(error);
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The process id keeps test processes running side by side apart, and the atomic counter does
    // so for calls within one process.
    const fs::path candidate = base / ("veq-p2p-test-" + std::to_string(platform::ProcessId()) + "-" +
                                       std::to_string(made++));
    // An existing directory makes create_directory return false, so one left by an earlier process
    // with the same id is passed over and the next number tried.
    if (fs::create_directory(candidate, error)) return candidate.generic_string();
  }
  return base.generic_string();
}

// A file that can't be opened reads as "", just like an empty one; a test that cares about the
// difference has to check that the file exists.
std::string ReadFile(const std::string& path) {
  // Text mode: a log written as text on Windows has CRLF line ends, read as "\n".
  std::ifstream in(path);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string CaptureOutput(const std::function<void(std::FILE*)>& write) {
  const std::string directory = MakeTempDirectory();
  const std::string path = directory + "/output.txt";
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return std::string();
  write(out);
  // Closing flushes what is still buffered, so it must come before the read.
  std::fclose(out);
  std::string text = ReadFile(path);
  std::error_code error;
  // The file goes first, because remove only deletes a directory that is empty.
  std::filesystem::remove(path, error);
  std::filesystem::remove(directory, error);
  return text;
}

RegistrationSchedule NoRepeats() {
  RegistrationSchedule schedule;
  schedule.repeat = false;
  return schedule;
}

ManagerHarness::ManagerHarness(std::vector<const char*> localAddresses,
                               const PunchSchedule& schedule, bool startDispatcher,
                               const RegistrationSchedule& registration,
                               const RelaySchedule& relay) {
  std::vector<uint32_t> parsed;
  for (const char* text : localAddresses) parsed.push_back(platform::ParseDottedAddress(text));
  addresses = std::make_unique<LocalAddressList>(parsed.data(), static_cast<int>(parsed.size()));
  logDirectory = MakeTempDirectory();
  // The logs and the address list are built before the manager because its config takes plain
  // pointers to them; the harness keeps ownership.
  typeLog = std::make_unique<LogFile>(logDirectory + "/xxx.log");
  candidateLog = std::make_unique<LogFile>(logDirectory + "/log1.txt");
  P2PManagerConfig config;
  config.transport = &transport;
  config.addresses = addresses.get();
  config.typeLog = typeLog.get();
  config.candidateLog = candidateLog.get();
  config.schedule = schedule;
  config.registration = registration;
  config.relay = relay;
  config.startDispatcher = startDispatcher;
  // No extension hellos unless a test asks for them (SetExtensionFeatures):
  // the cases compare what a client sends with the wire formats alone.
  config.extensionFeatures = 0;
  manager = std::make_unique<P2PManager>(config);
}

// Clients hold a pointer to the manager, so they must be gone before it is. A client never
// released costs the full 10 seconds here, after which teardown goes on regardless. The manager is
// destroyed before the logs it was given, and the logs before their files are removed.
ManagerHarness::~ManagerHarness() {
  WaitForNoClients();
  manager->Stop(nullptr);
  manager.reset();
  typeLog.reset();
  candidateLog.reset();
  std::error_code error;
  std::filesystem::remove(logDirectory + "/xxx.log", error);
  std::filesystem::remove(logDirectory + "/log1.txt", error);
  std::filesystem::remove(logDirectory, error);  // only when nothing else is left in it
}

bool ManagerHarness::WaitForNoClients() {
  return WaitUntil([this] { return manager->liveClients() == 0; });
}

// The harness doesn't own the client: the test gives it up with Release(), and the events object
// must outlive it.
P2PClient* ManagerHarness::NewInviter(RecordingEvents* events, const char* peerUser) {
  auto* client = new P2PClient(manager.get());
  client->StartAsInviter(events, 0, -1, peerUser);
  return client;
}

P2PClient* ManagerHarness::NewInvitee(RecordingEvents* events, const char* storageId,
                                      const char* peerSeed, const char* peerChannelId,
                                      uint8_t peerPublic, const char* peerUser) {
  auto* client = new P2PClient(manager.get());
  // The last two arguments change places here: this helper takes peerPublic before peerUser,
  // StartAsInvitee the other way round.
  client->StartAsInvitee(events, "", 0, storageId, peerSeed, peerChannelId, peerUser,
                         peerPublic);
  return client;
}

// Dispatches on the calling thread, so a test can check events and immediate answers as soon as
// this returns. The message is serialized first and so takes the same path through parsing as
// bytes from the wire.
void ManagerHarness::Deliver(const P2PMessage& message, const char* address, uint16_t port) {
  const std::vector<uint8_t> bytes = Serialized(message);
  std::unique_ptr<ReceivedDatagram> datagram =
      CopyDatagram(bytes.data(), static_cast<int32_t>(bytes.size()), address, port);
  manager->dispatcher().Dispatch(*datagram);
}

void ManagerHarness::Enqueue(const P2PMessage& message, const char* address, uint16_t port) {
  const std::vector<uint8_t> bytes = Serialized(message);
  // Only queues the datagram, so its effects come later, on the thread that empties the queue;
  // tests have to wait for them.
  transport.OnReceive(bytes.data(), static_cast<int32_t>(bytes.size()), address, port);
}

P2PMessage BuildMessage(uint32_t type,
                        std::initializer_list<std::pair<uint16_t, const char*>> items) {
  P2PMessage message;
  message.SetHeader(kP2PProtocol, type, kP2PVersion);
  // Items are added one by one, so a tag may be repeated; SentDatagram::Text would then return the
  // last.
  for (const auto& [tag, text] : items) message.AddText(tag, text);
  return message;
}

std::vector<uint8_t> Serialized(const P2PMessage& message) {
  std::vector<uint8_t> bytes(kSendBufferSize, 0);
  // The buffer starts at full send size and is cut to the length Serialize returns, so no padding
  // follows the message.
  bytes.resize(message.Serialize(bytes.data(), bytes.size()));
  return bytes;
}

}  // namespace veq::test
