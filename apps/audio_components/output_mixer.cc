/*
 * Sums the frames pulled from the active channels' render queues into one and writes it to a sink
 * that all channels share. Activating a channel starts a run with that channel's settings, or
 * joins the one in progress; detaching the last channel ends it. Frames come either from the run's
 * own thread or, during a drive, from the caller of MixOnClock, both working on the same clock and
 * frame count. `runLock_` serializes beginning and ending a run and is taken before `lock_`, which
 * covers the channels, flags and clock. Sink calls are made without `lock_`, so a slow write does
 * not hold up the other methods.
 */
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
  // The id is read once, so a whole pull conceals the same stream even if the channel's stream
  // changes meanwhile.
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

// The mixer keeps ownership: the pointer stays valid until Detach, however the list grows. A
// failed attach uses up no number.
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
  // With a run in progress this channel's own output settings are not looked at; the run keeps
  // those it began with.
  if (running || BeginRun(channel->settings, error)) return true;
  platform::MutexLock hold(&lock_);
  channel->active = false;
  return false;
}

// The run goes on: its thread parks once it finds no active channel, and a split file already open
// is continued with silence.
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
      // The other counts outlive the channel in `retired_`; its depth is dropped, as the queue is
      // gone.
      stats.depthSamples = 0;
      AddStats(stats, &retired_);
      channels_.erase(it);  // finishes its file
      break;
    }
    last = channels_.empty() && running_;
  }
  // EndRun takes `lock_` itself and joins a thread that needs it, so it has to be called after the
  // block above let go of it.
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
    // Channels beyond `capacity` still count in the total: with room for 2 of 3 channels, 2 are
    // reported and 3 are summed.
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
    // The state is reset before the thread exists, since Run reads it from its first step.
    platform::MutexLock hold(&lock_);
    running_ = true;
    stopping_ = false;
    drivable_ = !sink_->PacesItself();
    clockStarted_ = false;
    frames_ = 0;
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
    // Makes a call without a run harmless, as from the destructor after the last Detach.
    if (!running_) return;
    stopping_ = true;
    wake_.NotifyAll();
    // A driver's write in progress ends before the sink does; it writes no
    // more once it sees the run stopping.
    wake_.Wait(&lock_, [this]() REQUIRES(lock_) { return !driverWriting_; });
  }
  // Joined without `lock_`, which Run needs in order to see `stopping_`. Only then are the sink
  // and the split files closed, as nobody writes to them any more.
  if (thread_.joinable()) thread_.join();
  sink_->End();
  sink_.reset();
  platform::MutexLock hold(&lock_);
  for (auto& channel : channels_) {
    channel->split.Close();
    // Lets the next run try again to open a file that failed in this one.
    channel->splitFailed = false;
  }
  running_ = false;
  stopping_ = false;
  Counters().renderEndMs = MonotonicMs(SteadyClock::now());
}

void OutputMixer::StartClock(SteadyClock::time_point now, bool paced) {
  clock_.Start(now);
  clockStarted_ = true;
  frames_ = 0;
  Counters().renderEpochMs = MonotonicMs(paced ? clock_.Due() : clock_.Epoch());
}

// `lock_` is held at the top of each round and released around the sink calls, so the conditions
// are checked anew after each of them.
void OutputMixer::Run() {
  const bool paced = !sink_->PacesItself();
  int16_t mix[kFrameSamples];
  const auto handedOver = [this]() REQUIRES(lock_) { return stopping_ || DrivenLocked(); };
  const auto called = [this]() REQUIRES(lock_) {
    return stopping_ || (AnyActive() && !DrivenLocked());
  };
  lock_.Lock();
  // Under a drive the driver's first frame starts the clock, on its phase.
  if (!DrivenLocked()) StartClock(SteadyClock::now(), paced);
  while (!stopping_) {
    if (!AnyActive() || DrivenLocked()) {
      // Nothing plays, or the capture's frame thread mixes: park.
      const bool idle = !AnyActive();
      lock_.Unlock();
      // Only an idle run pauses the sink; under a drive the driver goes on writing to it.
      if (idle) sink_->Pause();
      lock_.Lock();
      parked_ = idle;
      wake_.Wait(&lock_, called);
      parked_ = false;
      if (stopping_) break;
      lock_.Unlock();
      Resume(paced);
      lock_.Lock();
      continue;
    }
    // A drive that begins meanwhile takes this frame over.
    if (paced && wake_.WaitUntil(&lock_, clock_.Due(), handedOver)) continue;
    MixFrame(mix, frames_);
    ++frames_;
    lock_.Unlock();
    EchoReference::Instance().Put(mix);  // what is heard, for a capture's echo canceller
    if (sink_->Write(mix)) {
      Counters().render[kFramesOut]++;
    } else {
      Counters().render[kOutputFailures]++;
      // A device that fails returns at once: pace the retries on our clock.
      if (!paced) std::this_thread::sleep_for(kFramePeriod);
    }
    lock_.Lock();
    if (paced && clock_.Advance(SteadyClock::now())) Counters().render[kRenderClockResyncs]++;
  }
  lock_.Unlock();
}

void OutputMixer::Resume(bool paced) {
  std::string error;
  if (!sink_->Resume(&error)) TellProblem("render", error);
  // A sink that paces itself does not follow our clock, so there are no missed periods to make up.
  if (!paced) return;
  int64_t skipped = 0;
  {
    platform::MutexLock hold(&lock_);
    if (!clockStarted_) {
      StartClock(SteadyClock::now(), paced);
      return;
    }
    // The periods missed while parked are counted as frames: with 10 ms frames, 50 skipped ones
    // raise `frames_` by 50 and put 50 frames of silence into each open split file, which keeps
    // files and clock aligned.
    skipped = clock_.SkipTo(SteadyClock::now());
    if (skipped == 0) return;
    frames_ += skipped;
    SkipSplits(skipped);
  }
  Counters().render[kFramesSkipped] += skipped;
  if (!sink_->Skip(skipped)) Counters().render[kOutputFailures]++;
}

void OutputMixer::SkipSplits(int64_t frames) {
  for (auto& channel : channels_) {
    if (channel->split.IsOpen()) channel->split.WriteSilence(frames * kFrameSamples);
  }
}

bool OutputMixer::BeginDrive(SteadyClock::time_point* epoch) {
  platform::MutexLock hold(&lock_);
  // Refused when another drive is on or when the running sink paces itself. Without a run the
  // drive may begin, and `epoch` stays as the caller gave it.
  if (driven_ || (running_ && !drivable_)) return false;
  driven_ = true;
  if (running_ && clockStarted_) {
    // The run's next frame due at or after now is the driver's first.
    SteadyClock::time_point next = clock_.Due();
    // With a 10 ms period, a frame due at 1000 and an epoch of 1023, `next` moves by (23 / 10 + 1)
    // * 10 to 1030. The epoch becomes 1020, so the driver's first tick, one period later, falls on
    // the run's phase.
    if (next < *epoch) next += ((*epoch - next) / kFramePeriod + 1) * kFramePeriod;
    *epoch = next - kFramePeriod;
  }
  wake_.NotifyAll();
  return true;
}

bool OutputMixer::Drives() const {
  platform::MutexLock hold(&lock_);
  // A drive may begin before a run does; if that run's sink then paces itself, this is false
  // although `driven_` stays set.
  return driven_ && (!running_ || drivable_);
}

void OutputMixer::MixOnClock(SteadyClock::time_point due) {
  int16_t mix[kFrameSamples];
  int64_t skipped = 0;
  {
    platform::MutexLock hold(&lock_);
    if (!DrivenLocked() || !running_ || stopping_ || !AnyActive()) return;
    if (!clockStarted_) {
      // Started one period back, so that the first frame is due exactly at this tick.
      clock_.Start(due - kFramePeriod);
      clockStarted_ = true;
      frames_ = 0;
      Counters().renderEpochMs = MonotonicMs(due);
    } else {
      // Half a period of slack: the two clocks share their phase, and a
      // tick that comes a little early or late is still this frame.
      skipped = clock_.SkipTo(due - kFramePeriod / 2);
      frames_ += skipped;
      SkipSplits(skipped);
      // For a tick at 1000 with a 10 ms period, a frame due at 1004 is still this one, while one
      // due at 1010 belongs to the next tick.
      if (clock_.Due() > due + kFramePeriod / 2) return;  // this frame is written already
    }
    MixFrame(mix, frames_);
    ++frames_;
    if (clock_.Advance(due)) Counters().render[kRenderClockResyncs]++;
    // Set under the same hold of `lock_` that saw `stopping_` false, so EndRun waits for the write
    // below before it destroys the sink.
    driverWriting_ = true;
  }
  if (skipped > 0) {
    Counters().render[kFramesSkipped] += skipped;
    if (!sink_->Skip(skipped)) Counters().render[kOutputFailures]++;
  }
  EchoReference::Instance().Put(mix);
  if (sink_->Write(mix)) {
    Counters().render[kFramesOut]++;
  } else {
    Counters().render[kOutputFailures]++;
  }
  platform::MutexLock hold(&lock_);
  driverWriting_ = false;
  if (stopping_) wake_.NotifyAll();
}

void OutputMixer::EndDrive() {
  platform::MutexLock hold(&lock_);
  driven_ = false;
  // Wakes the run's thread, which takes over through Resume if a channel is active and skips the
  // periods nobody mixed.
  wake_.NotifyAll();
}

// Called with `lock_` held; `framesBefore` is the number of frames the run has mixed or skipped so
// far.
void OutputMixer::MixFrame(int16_t* mix, int64_t framesBefore) {
  int32_t sum[kFrameSamples] = {};
  int16_t frame[kFrameSamples];
  const bool split = runSettings_.split && runSettings_.backend == RenderBackend::kFile;
  for (auto& channel : channels_) {
    if (split && channel->active && !channel->split.IsOpen() && !channel->splitFailed) {
      std::string error;
      if (channel->split.Open(SplitFileName(runSettings_.file, channel->number), &error)) {
        // A file opened late starts with the silence it missed, so all split files share one time
        // line: a channel first active at frame 300 gets 300 silent frames.
        channel->split.WriteSilence(framesBefore * kFrameSamples);
      } else {
        // Keeps the open from being retried, and the problem from being told again, at every frame
        // of the run.
        channel->splitFailed = true;
        TellProblem("render", error);
      }
    }
    if (!channel->active) {
      // An inactive channel's queue is not pulled, but its file has to grow with the others.
      if (channel->split.IsOpen()) channel->split.WriteSilence(kFrameSamples);
      continue;
    }
    StreamFrames concealer(*channel);
    channel->queue.Pull(frame, kFrameSamples, channel->hasStream.load() ? &concealer : nullptr);
    for (int32_t i = 0; i < kFrameSamples; ++i) sum[i] += frame[i];
    if (channel->split.IsOpen()) channel->split.Write(frame, kFrameSamples);
  }
  // Clamped only after all channels are added: 30000 + 10000 - 20000 gives 20000, where clamping
  // at each step would give 12767.
  for (int32_t i = 0; i < kFrameSamples; ++i) mix[i] = Saturate(sum[i]);
}

}  // namespace veq::audio_components
