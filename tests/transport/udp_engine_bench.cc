// Cost of UdpEngine::Send on loopback: resolving a dotted address, building
// the record, one sendto and listing the record. The pending table is emptied
// outside the timed region every 32 sends, so every timed send is tracked.
// The receiving socket is drained by a thread so that the kernel keeps taking
// datagrams. Beside it, one frame to nine peers one by one and in a batch.
//
//   veq_transport_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/transport/recording_sink.h"
#include "tests/transport/udp_peer.h"
#include "transport/udp_engine.h"
#include "transport/udp_send_batch.h"

namespace veq {
namespace {

void BM_SendTracked(benchmark::State& state) {
  test::RecordingSink sink;
  test::UdpPeer peer;
  uint16_t port = 0;
  UdpEngine* engine = test::CreateEngineOnFreePort(&sink, &port);
  if (engine == nullptr || !peer.ok()) {
    state.SkipWithError("no engine");
    return;
  }
  std::atomic<bool> draining{true};
  std::thread drain([&] {
    while (draining.load()) peer.Receive(10);
  });

  const std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0x5A);
  IUdpTransport* transport = AsTransport(engine);
  uint32_t sent = 0;
  for (auto _ : state) {
    const int32_t result = transport->Send(payload.data(), static_cast<int32_t>(payload.size()),
                                           "127.0.0.1", peer.port());
    benchmark::DoNotOptimize(result);
    if (++sent % kMaxPendingPackets == 0) {
      state.PauseTiming();
      engine->ReleasePendingForTest();
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(payload.size() + kFrameHeaderSize));
  draining.store(false);
  drain.join();
  DestroyUdpEngine();
}
BENCHMARK(BM_SendTracked)->Arg(0)->Arg(160)->Arg(1200);

// One audio frame of 160 bytes to nine peers with the pending table full, as
// in a conference of ten: nine sends one by one (argument 0) or in one batch
// (argument 1). Time per frame.
void BM_FrameToNinePeers(benchmark::State& state) {
  test::RecordingSink sink;
  test::UdpPeer peer;
  uint16_t port = 0;
  UdpEngine* engine = test::CreateEngineOnFreePort(&sink, &port);
  if (engine == nullptr || !peer.ok()) {
    state.SkipWithError("no engine");
    return;
  }
  std::atomic<bool> draining{true};
  std::thread drain([&] {
    while (draining.load()) peer.Receive(10);
  });
  const std::vector<uint8_t> payload(160, 0x5A);
  IUdpTransport* transport = AsTransport(engine);
  auto sendToAll = [&] {
    for (int i = 0; i < 9; ++i) {
      benchmark::DoNotOptimize(transport->Send(payload.data(), static_cast<int32_t>(payload.size()),
                                               "127.0.0.1", peer.port()));
    }
  };
  for (uint32_t i = 0; i < kMaxPendingPackets; ++i) sendToAll();  // fills the table
  const bool batched = state.range(0) != 0;
  for (auto _ : state) {
    if (batched) {
      UdpSendBatch batch;
      sendToAll();
    } else {
      sendToAll();
    }
  }
  draining.store(false);
  drain.join();
  DestroyUdpEngine();
}
BENCHMARK(BM_FrameToNinePeers)->Arg(0)->Arg(1);

}  // namespace
}  // namespace veq
