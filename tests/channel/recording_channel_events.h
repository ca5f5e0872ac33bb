// A channel-event owner for the channel tests: records every report and lets
// a test run code inside one.
//
// Threads: any; reports arrive under the call lock, the records have a mutex
// of their own so that the test thread may read them at any time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "channel/channel_events.h"
#include "platform/mutex.h"

namespace veq::test {

class RecordingChannelEvents final : public IChannelEvents {
 public:
  struct Report {
    std::string what;  // "state0", "state1", "data", "registered", "features"
    Connector* connector = nullptr;
    std::string peer;
    std::string hostChannel;
    int32_t length = 0;
    std::vector<uint8_t> data;
    std::string seed;
    std::string channelId;
    int32_t storageId = 0;
    uint8_t peerPublic = 0;
    uint32_t features = 0;
  };

  bool OnChannelState(int32_t kind, const ChannelEventInfo* info) override {
    Report report = FromInfo(kind == 0 ? "state0" : "state1", info);
    return Record(std::move(report));
  }
  bool OnChannelData(int32_t, const ChannelEventInfo* info, const uint8_t* data) override {
    Report report = FromInfo("data", info);
    report.data.assign(data, data + info->length);
    return Record(std::move(report));
  }
  bool Reserved3(intptr_t, intptr_t, intptr_t) override { return false; }
  bool OnChannelRegistered(const char*, int32_t, int32_t storageId, const char* seed,
                           const char* channelId, const char* peerId,
                           uint8_t peerPublic) override {
    Report report;
    report.what = "registered";
    report.peer = peerId ? peerId : "";
    report.seed = seed ? seed : "";
    report.channelId = channelId ? channelId : "";
    report.storageId = storageId;
    report.peerPublic = peerPublic;
    return Record(std::move(report));
  }

  bool OnChannelPeerFeatures(const ChannelEventInfo* info, uint32_t features) override {
    Report report = FromInfo("features", info);
    report.features = features;
    return Record(std::move(report));
  }

  // Runs inside every report, before it is recorded.
  void SetHook(std::function<void(const Report&)> hook) {
    platform::MutexLock lock(&mutex_);
    hook_ = std::move(hook);
  }

  std::vector<Report> reports() const {
    platform::MutexLock lock(&mutex_);
    return reports_;
  }

 private:
  static Report FromInfo(const char* what, const ChannelEventInfo* info) {
    Report report;
    report.what = what;
    report.connector = info->connector;
    report.peer = info->peer;
    report.hostChannel = info->hostChannel;
    report.length = info->length;
    return report;
  }

  bool Record(Report report) {
    std::function<void(const Report&)> hook;
    {
      platform::MutexLock lock(&mutex_);
      hook = hook_;
    }
    if (hook) hook(report);
    platform::MutexLock lock(&mutex_);
    reports_.push_back(std::move(report));
    return true;
  }

  mutable platform::Mutex mutex_;
  std::function<void(const Report&)> hook_ GUARDED_BY(mutex_);
  std::vector<Report> reports_ GUARDED_BY(mutex_);
};

}  // namespace veq::test
