#include "apps/audio_components/output_mixer.h"

#include <algorithm>
#include <limits>
#include <new>
#include <thread>

#include "apps/audio_components/audio_counters.h"
#include "apps/audio_components/echo_reference.h"
#include "apps/audio_components/component_base.h"
#include "apps/audio_components/frame_clock.h"
#include "apps/audio_components/pcm_format.h"
#include "apps/audio_components/playout_link.h"

namespace veq::audio_components {

namespace {

void AddStats(const RenderQueueStats& add, RenderQueueStats* sum) {
  sum->samplesIn += add.samplesIn;
  sum->samplesPlayed += add.samplesPlayed;
  sum->silenceSamples += add.silenceSamples;
  sum->underruns += add.underruns;
  sum->overflowSamples += add.overflowSamples;
  sum->shrinkSamples += add.shrinkSamples;
  sum->depthSamples += add.depthSamples;
}

int16_t Saturate(int32_t value) {
  return static_cast<int16_t>(std::clamp<int32_t>(value, std::numeric_limits<int16_t>::min(),
                                                  std::numeric_limits<int16_t>::max()));
}

// Concealment of a channel's stream by the codec, for its render queue.
class StreamFrames final : public IFrameConcealer {
 public:
  explicit StreamFrames(const MixerChannel& channel) : stream_(channel.stream.load()) {}
  bool ConcealFrame(bool advance, int16_t* out) override {
    return ConcealStream(stream_, advance, out);
  }

 private:
  const uint32_t stream_;
};

}  // namespace

MixerChannel::MixerChannel(int32_t channelNumber, const RenderSettings& channelSettings)
    : number(channelNumber),
      settings(channelSettings),
      queue(RenderQueueShape{SamplesForMs(channelSettings.prefillMs),
                             SamplesForMs(channelSettings.capMs)}) {}

OutputMixer& OutputMixer::Instance() {
  static OutputMixer mixer;
  return mixer;
}

OutputMixer::~OutputMixer() {
  platform::MutexLock holdRun(&runLock_);
  EndRun();
}

MixerChannel* OutputMixer::Attach(const RenderSettings& settings) {
  platform::MutexLock hold(&lock_);
  try {
    channels_.push_back(std::make_unique<MixerChannel>(nextNumber_, settings));
  } catch (...) {
    return nullptr;
  }
  ++nextNumber_;
  return channels_.back().get();
}

bool OutputMixer::Activate(MixerChannel* channel, std::string* error) {
  platform::MutexLock holdRun(&runLock_);
  bool running = false;
  {
    platform::MutexLock hold(&lock_);
    channel->queue.Clear();
    channel->active = true;  // before a new run begins, so that its thread finds it playing
    running = running_;
    wake_.NotifyAll();       // a parked run goes on
  }
  if (running || BeginRun(channel->settings, error)) return true;
  platform::MutexLock hold(&lock_);
  channel->active = false;
  return false;
}

void OutputMixer::Deactivate(MixerChannel* channel) {
  platform::MutexLock hold(&lock_);
  channel->active = false;
  channel->hasStream = false;
  channel->queue.Clear();
}

void OutputMixer::Detach(MixerChannel* channel) {
  platform::MutexLock holdRun(&runLock_);
  bool last = false;
  {
    platform::MutexLock hold(&lock_);
    for (auto it = channels_.begin(); it != channels_.end(); ++it) {
      if (it->get() != channel) continue;
      RenderQueueStats stats = channel->queue.Stats();
      stats.depthSamples = 0;
      AddStats(stats, &retired_);
      channels_.erase(it);  // finishes its file
      break;
    }
    last = channels_.empty() && running_;
  }
  if (last) EndRun();
}

int32_t OutputMixer::Describe(ChannelReport* out, int32_t capacity,
                              RenderQueueStats* total) const {
  platform::MutexLock hold(&lock_);
  *total = retired_;
  int32_t count = 0;
  for (const auto& channel : channels_) {
    const RenderQueueStats stats = channel->queue.Stats();
    AddStats(stats, total);
    if (count == capacity) continue;
    out[count].number = channel->number;
    out[count].active = channel->active;
    out[count].stats = stats;
    ++count;
  }
  return count;
}

bool OutputMixer::Running() const {
  platform::MutexLock hold(&lock_);
  return running_;
}

bool OutputMixer::Parked() const {
  platform::MutexLock hold(&lock_);
  return parked_;
}

bool OutputMixer::AnyActive() const {
  for (const auto& channel : channels_) {
    if (channel->active) return true;
  }
  return false;
}

bool OutputMixer::BeginRun(const RenderSettings& settings, std::string* error) {
  std::unique_ptr<OutputSink> sink = MakeOutputSink(settings, error);
  if (sink == nullptr || !sink->Begin(error)) return false;
  sink_ = std::move(sink);
  runSettings_ = settings;
  {
    platform::MutexLock hold(&lock_);
    running_ = true;
    stopping_ = false;
  }
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (...) {
    *error = "cannot start the output thread";
    sink_->End();
    sink_.reset();
    platform::MutexLock hold(&lock_);
    running_ = false;
    return false;
  }
  return true;
}

void OutputMixer::EndRun() {
  {
    platform::MutexLock hold(&lock_);
    if (!running_) return;
    stopping_ = true;
    wake_.NotifyAll();
  }
  if (thread_.joinable()) thread_.join();
  sink_->End();
  sink_.reset();
  platform::MutexLock hold(&lock_);
  for (auto& channel : channels_) {
    channel->split.Close();
    channel->splitFailed = false;
  }
  running_ = false;
  stopping_ = false;
  Counters().renderEndMs = MonotonicMs(SteadyClock::now());
}

void OutputMixer::Run() {
  const bool paced = !sink_->PacesItself();
  FrameClock clock(kFramePeriod);
  clock.Start(SteadyClock::now());
  Counters().renderEpochMs = MonotonicMs(paced ? clock.Due() : clock.Epoch());
  int64_t frames = 0;
  int16_t mix[kFrameSamples];
  const auto stopping = [this]() REQUIRES(lock_) { return stopping_; };
  const auto called = [this]() REQUIRES(lock_) { return stopping_ || AnyActive(); };
  lock_.Lock();
  while (!stopping_) {
    if (!AnyActive()) {
      lock_.Unlock();
      sink_->Pause();
      lock_.Lock();
      parked_ = true;
      wake_.Wait(&lock_, called);
      parked_ = false;
      if (stopping_) break;
      lock_.Unlock();
      Resume(&clock, &frames);
      lock_.Lock();
      continue;
    }
    if (paced && wake_.WaitUntil(&lock_, clock.Due(), stopping)) break;
    MixFrame(mix, frames);
    lock_.Unlock();
    ++frames;
    EchoReference::Instance().Put(mix);  // what is heard, for a capture's echo canceller
    if (sink_->Write(mix)) {
      Counters().render[kFramesOut]++;
    } else {
      Counters().render[kOutputFailures]++;
      // A device that fails returns at once: pace the retries on our clock.
      if (!paced) std::this_thread::sleep_for(kFramePeriod);
    }
    if (paced && clock.Advance(SteadyClock::now())) Counters().render[kRenderClockResyncs]++;
    lock_.Lock();
  }
  lock_.Unlock();
}

void OutputMixer::Resume(FrameClock* clock, int64_t* frames) {
  std::string error;
  if (!sink_->Resume(&error)) TellProblem("render", error);
  if (sink_->PacesItself()) return;
  const int64_t skipped = clock->SkipTo(SteadyClock::now());
  if (skipped == 0) return;
  if (!sink_->Skip(skipped)) Counters().render[kOutputFailures]++;
  *frames += skipped;
  platform::MutexLock hold(&lock_);
  for (auto& channel : channels_) {
    if (channel->split.IsOpen()) channel->split.WriteSilence(skipped * kFrameSamples);
  }
}

void OutputMixer::MixFrame(int16_t* mix, int64_t framesBefore) {
  int32_t sum[kFrameSamples] = {};
  int16_t frame[kFrameSamples];
  const bool split = runSettings_.split && runSettings_.backend == RenderBackend::kFile;
  for (auto& channel : channels_) {
    if (split && channel->active && !channel->split.IsOpen() && !channel->splitFailed) {
      std::string error;
      if (channel->split.Open(SplitFileName(runSettings_.file, channel->number), &error)) {
        channel->split.WriteSilence(framesBefore * kFrameSamples);
      } else {
        channel->splitFailed = true;
        TellProblem("render", error);
      }
    }
    if (!channel->active) {
      if (channel->split.IsOpen()) channel->split.WriteSilence(kFrameSamples);
      continue;
    }
    StreamFrames concealer(*channel);
    channel->queue.Pull(frame, kFrameSamples, channel->hasStream.load() ? &concealer : nullptr);
    for (int32_t i = 0; i < kFrameSamples; ++i) sum[i] += frame[i];
    if (channel->split.IsOpen()) channel->split.Write(frame, kFrameSamples);
  }
  for (int32_t i = 0; i < kFrameSamples; ++i) mix[i] = Saturate(sum[i]);
}

}  // namespace veq::audio_components
