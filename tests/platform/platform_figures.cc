// Prints figures of the platform runtime: message hand-over and event wake-up
// latency, timer lateness, thread start cost and the stack that a resolver
// look-up takes. Not a test; run it by hand on a quiet machine.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/message_loop.h"
#include "platform/socket.h"
#include "platform/thread.h"

namespace veq::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Round trips per latency figure; the thread start figure uses a tenth of this, 200.
constexpr int kRounds = 2000;
constexpr int kTicks = 100;
constexpr uint32_t kTickMs = 10;
constexpr uint32_t kLongWaitMs = 10000;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Sorts the caller's samples in place and picks by index, so there must be at least one. With 2000
// samples the median is element 1000 and the p99 element 1980; with 100 they are elements 50 and
// 99.
void Report(const char* what, std::vector<double>& samples, const char* unit) {
  std::sort(samples.begin(), samples.end());
  std::printf("%-40s median %8.1f %s   p99 %8.1f %s\n", what, samples[samples.size() / 2], unit,
              samples[samples.size() * 99 / 100], unit);
}

// A thread blocked in TakeMessage answers every task by setting an event.
struct Echo {
  // Written by the echo thread before it sets ready, so the measuring thread may read it only
  // after waiting for that event.
  MessageQueue* queue = nullptr;
  EventHandle ready;
  EventHandle answer;
};

void Answer(void* raw) { SetEvent(static_cast<Echo*>(raw)->answer); }
void Quit(void*) { PostQuit(0); }

void RunEcho(void* raw) {
  auto* echo = static_cast<Echo*>(raw);
  echo->queue = CurrentQueue();
  SetEvent(echo->ready);
  Message message;
  while (TakeMessage(&message)) RunMessage(message);
}

void MessageRoundTrip() {
  Echo echo;
  echo.ready = MakeEvent(true, false, nullptr);
  // Auto reset, so each wait consumes its own answer. With manual reset, every round after the
  // first would find the event already set and measure nothing.
  echo.answer = MakeEvent(false, false, nullptr);
  ThreadHandle thread = StartThread(RunEcho, &echo, 0);
  WaitForEvent(echo.ready, kLongWaitMs);
  std::vector<double> samples;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = Clock::now();
    PostToThread(echo.queue, Answer, &echo);
    WaitForEvent(echo.answer, kLongWaitMs);
    samples.push_back(Micros(Clock::now() - start));
  }
  // Ends the loop in RunEcho; without it the join would never return. Both events and the Echo
  // stay alive until the thread has ended.
  PostToThread(echo.queue, Quit, nullptr);
  JoinThread(thread);
  Report("post to a waiting loop and back", samples, "us");
  CloseEvent(echo.ready);
  CloseEvent(echo.answer);
}

struct PingPong {
  EventHandle ping;
  EventHandle pong;
};

void Pong(void* raw) {
  auto* events = static_cast<PingPong*>(raw);
  // Runs the same number of rounds as the measuring side, so the thread ends by itself after the
  // last answer and can be joined.
  for (int i = 0; i < kRounds; ++i) {
    WaitForEvent(events->ping, kLongWaitMs);
    SetEvent(events->pong);
  }
}

void EventRoundTrip() {
  PingPong events{MakeEvent(false, false, nullptr), MakeEvent(false, false, nullptr)};
  ThreadHandle thread = StartThread(Pong, &events, 0);
  std::vector<double> samples;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = Clock::now();
    SetEvent(events.ping);
    WaitForEvent(events.pong, kLongWaitMs);
    samples.push_back(Micros(Clock::now() - start));
  }
  JoinThread(thread);
  Report("event set and answer", samples, "us");
  CloseEvent(events.ping);
  CloseEvent(events.pong);
}

// Global because a timer callback receives only the timer's identifier. Callback and reader run on
// the same thread, so no lock is needed.
std::vector<Clock::time_point> g_tickTimes;

void NoteTick(uint32_t) {
  g_tickTimes.push_back(Clock::now());
  // The quit ends the TakeMessage loop in TimerLateness once 100 ticks are recorded.
  if (g_tickTimes.size() == kTicks) PostQuit(0);
}

void TimerLateness() {
  const auto start = Clock::now();
  const uint32_t timer = StartThreadTimer(0, kTickMs, NoteTick);
  Message message;
  while (TakeMessage(&message)) RunMessage(message);
  KillThreadTimer(timer);
  std::vector<double> lateness;
  for (size_t i = 0; i < g_tickTimes.size(); ++i) {
    // Each tick is held against a fixed schedule from the start, not against the tick before it:
    // tick 0 is due at 10 ms and tick 99 at 1000 ms. A timer that drifts therefore shows growing
    // lateness, and an early tick gives a negative value.
    const auto due = start + std::chrono::milliseconds(kTickMs * (i + 1));
    lateness.push_back(Micros(g_tickTimes[i] - due));
  }
  Report("10 ms timer tick after its schedule", lateness, "us");
}

void Nothing(void*) {}

void ThreadStart() {
  std::vector<double> samples;
  for (int i = 0; i < kRounds / 10; ++i) {
    const auto start = Clock::now();
    // The sample covers creation, the empty body and the join together.
    JoinThread(StartThread(Nothing, nullptr, 1024));
    samples.push_back(Micros(Clock::now() - start));
  }
  Report("start and join a thread", samples, "us");
}

constexpr unsigned char kUntouched = 0xA5;
constexpr size_t kStackMargin = 8192;  // bytes kept clear at both ends of the scan

// Set by the measuring thread and read by StackUse after the join, which orders the two accesses.
size_t g_stackUsed = 0;

// Paints the free part of the stack, looks names up and connects, then finds
// the deepest painted byte that was overwritten.
void MeasureStack(void*) {
  pthread_attr_t attributes;
  pthread_getattr_np(pthread_self(), &attributes);
  void* base = nullptr;
  size_t size = 0;
  pthread_attr_getstack(&attributes, &base, &size);
  pthread_attr_destroy(&attributes);
  auto* low = static_cast<char*>(base) + kStackMargin;
  // The stack grows downwards, so the free part lies below this frame. The margin keeps the paint
  // off this function's own locals and the frame of the memset call itself.
  char* top = static_cast<char*>(__builtin_frame_address(0)) - kStackMargin;
  std::memset(low, kUntouched, static_cast<size_t>(top - low));
  char name[128];
  uint32_t addresses[8];
  // The results of these calls are ignored; they run only for the stack they take.
  GetHostName(name, sizeof name);
  LookupHost(name, addresses, 8);
  LookupHost("localhost", addresses, 8);
  ListInterfaceAddresses(addresses, 8);
  SocketHandle socket = OpenTcpSocket();
  Connect(socket, ParseDottedAddress("127.0.0.1"), 1);  // nothing listens on port 1
  CloseSocket(socket);
  // Scans upwards from the low end, so the first byte that lost its paint marks the deepest use.
  // If none did, the scan stops at top.
  char* deepest = low;
  while (deepest < top && static_cast<unsigned char>(*deepest) == kUntouched) ++deepest;
  // Measured from the high end of the stack, so the thread's frames above this one count too. With
  // a stack of 131072 bytes and the deepest change 100000 bytes above base, the result is 31072,
  // printed as 30 KiB.
  g_stackUsed = static_cast<size_t>(static_cast<char*>(base) + size - deepest);
}

void StackUse() {
  JoinThread(StartThread(MeasureStack, nullptr, 1024));
  std::printf("%-40s %zu KiB of a %zu KiB stack\n", "name look-ups and a connect take", g_stackUsed / 1024,
              kMinimumThreadStack / 1024);
}

}  // namespace
}  // namespace veq::platform

int main() {
  veq::platform::MessageRoundTrip();
  veq::platform::EventRoundTrip();
  veq::platform::TimerLateness();
  veq::platform::ThreadStart();
  veq::platform::StackUse();
  return 0;
}
