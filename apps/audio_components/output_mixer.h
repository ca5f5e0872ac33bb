// OutputMixer: the module's one output clock. Every render instance has a
// channel here, with its own RenderQueue; while at least one channel is
// attached and one has been started, an output run is going: its thread takes
// one frame from every started channel each 10 ms, mixes them (saturating)
// and hands the mix to the output sink. A file or the null sink is paced on
// absolute time, a device by its own clock, so a written file holds one frame
// per 10 ms of wall-clock time from the run's first frame on.
//
// Several render instances share one output: a conference's peers are heard
// together, as on a sound device. With render_split, each channel also writes
// a file of its own (output_sink.h, SplitFileName), which begins at the run's
// first frame too (silence until the channel first plays) and holds silence
// while the channel is stopped, so that every file of a run shares one
// timeline.
//
// A run begins at the first Activate and ends when the last channel is
// detached; the output's settings are those of the channel that began it.
// A later run writes its file anew. While no channel is active (between
// calls: the library keeps its renderers for the next one) the run's thread
// parks: it waits without a time-out until a channel starts or the run ends,
// and the sink is paused meanwhile (a device stream is stopped). When it goes
// on, a file is given the silence of the parked time at once, so that its
// timeline still holds one frame per 10 ms from the run's first frame; the
// started channel's first frame is then mixed when the next one is due, as
// if the thread had gone on mixing silence.
//
// The capture's frame clock. A capture paced on absolute time may take the
// output over (BeginDrive): its frame thread then mixes and writes each frame
// itself (MixOnClock), right after it has captured one and the library has
// handed it what arrived for the call, and the run's thread parks meanwhile.
// Capture and output then run on one clock, so a frame that arrives before a
// tick is played at that tick. The capture's clock is set so that its frames
// fall due when the run's do, and the run's timeline goes on unbroken in
// both directions of the hand-over. A run whose sink paces itself (a sound
// device, which has a clock of its own) is not taken over: the capture then
// reports on its own clock as before.
//
// Threads: Attach, Activate, Deactivate and Detach come from the library's
// control threads (render Open, Start, Stop, Release); the output thread
// mixes, or the capture's frame thread while it holds the drive (BeginDrive,
// Drives, MixOnClock and EndDrive come from that thread); Push on a
// channel's queue comes from the data thread. `runLock_`
// serialises the beginning and end of runs and is held while a run's thread
// is joined; the output thread never takes it. `lock_` guards the channels
// and the run's state; the output thread holds it while it mixes one frame
// and while it parks (`wake_` lets it go: Activate, EndRun, BeginDrive and
// EndDrive notify it under `lock_`), never while it writes to the sink or
// pauses or resumes it. The run's clock and frame count are guarded by
// `lock_`; the sink is written by whichever thread mixes, and EndRun waits
// for a driving thread's write in progress (`driverWriting_`) before it ends
// the sink.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apps/audio_components/audio_settings.h"
#include "apps/audio_components/frame_clock.h"
#include "apps/audio_components/output_sink.h"
#include "apps/audio_components/render_queue.h"
#include "apps/audio_components/wav_file.h"
#include "platform/mutex.h"

namespace veq::audio_components {

struct MixerChannel {
  MixerChannel(int32_t channelNumber, const RenderSettings& channelSettings);

  const int32_t number;             // render instances counted from 1
  const RenderSettings settings;
  RenderQueue queue;
  std::atomic<bool> active{false};  // written under the mixer's lock_
  WavWriter split;                  // the mixer's lock_; the output thread writes
  bool splitFailed = false;         // the mixer's lock_: its file could not be made
  // The stream whose audio the channel plays, as the codec told the data
  // thread's last Write; the output thread conceals it (playout_link.h).
  std::atomic<uint32_t> stream{0};
  std::atomic<bool> hasStream{false};
};

struct ChannelReport {
  int32_t number = 0;
  bool active = false;
  RenderQueueStats stats;
};

class OutputMixer {
 public:
  static OutputMixer& Instance();

  OutputMixer() = default;
  ~OutputMixer();
  OutputMixer(const OutputMixer&) = delete;
  OutputMixer& operator=(const OutputMixer&) = delete;

  // A new channel with these settings; null when out of memory. It stays
  // valid until Detach.
  MixerChannel* Attach(const RenderSettings& settings);
  // Starts the channel playing (from a fresh prefill), beginning a run if
  // none is going. False with `error` set when the output cannot begin.
  bool Activate(MixerChannel* channel, std::string* error);
  // Stops the channel playing and empties its queue.
  void Deactivate(MixerChannel* channel);
  // Forgets the channel (finishing its file); the last one ends the run.
  void Detach(MixerChannel* channel);

  // The queues' statistics: live channels one by one (up to `capacity`) and
  // the sum over every channel the mixer had, detached ones included.
  int32_t Describe(ChannelReport* out, int32_t capacity, RenderQueueStats* total) const;
  bool Running() const;
  // Whether the run's thread is parked, waiting for a channel to start.
  bool Parked() const;

  // The calling frame thread takes the output over, unless another holds it
  // or a run goes whose sink paces itself. `*epoch` (given the time now) is
  // set to the epoch for the caller's clock (FrameClock::Start), at most now,
  // at which its frames fall due with the run's.
  bool BeginDrive(SteadyClock::time_point* epoch);
  // Whether the output is the driver's to mix: no run goes, or one that the
  // drive has taken over. Only then does the library's receiving on the clock
  // come just before the frame is played.
  bool Drives() const;
  // Mixes and writes the frame of the driver's tick due at `due`, when a run
  // goes and a channel plays; frames of the run's timeline that fell due
  // before it unwritten (while nothing played) are written as silence first.
  void MixOnClock(SteadyClock::time_point due);
  // Gives the output back to the run's thread, which goes on from the next
  // frame due.
  void EndDrive();

 private:
  bool BeginRun(const RenderSettings& settings, std::string* error) REQUIRES(runLock_);
  void EndRun() REQUIRES(runLock_);
  void Run();
  bool AnyActive() const REQUIRES(lock_);
  bool DrivenLocked() const REQUIRES(lock_) { return driven_ && drivable_; }
  // The run's clock starts: its first frame is due one period after `now`.
  void StartClock(SteadyClock::time_point now, bool paced) REQUIRES(lock_);
  // After a park: the sink goes on, and a paced run catches its clock up.
  void Resume(bool paced) EXCLUDES(lock_);
  // `frames` of the timeline passed unwritten: silence in the split files.
  void SkipSplits(int64_t frames) REQUIRES(lock_);
  // Mixes one frame from the active channels into `mix`.
  void MixFrame(int16_t* mix, int64_t framesBefore) REQUIRES(lock_);

  platform::Mutex runLock_;  // serialises BeginRun and EndRun
  mutable platform::Mutex lock_;
  platform::CondVar wake_;
  std::vector<std::unique_ptr<MixerChannel>> channels_ GUARDED_BY(lock_);
  int32_t nextNumber_ GUARDED_BY(lock_) = 1;
  RenderQueueStats retired_ GUARDED_BY(lock_);
  std::unique_ptr<OutputSink> sink_;  // set while no run goes, used by the run's thread
  RenderSettings runSettings_;        // the same
  std::thread thread_ GUARDED_BY(runLock_);
  bool running_ GUARDED_BY(lock_) = false;
  bool stopping_ GUARDED_BY(lock_) = false;
  bool parked_ GUARDED_BY(lock_) = false;
  // The run's timeline: its clock (started by the run's thread, or by the
  // driver's first frame when the run began under a drive) and the frames
  // it has had.
  FrameClock clock_ GUARDED_BY(lock_){kFramePeriod};
  bool clockStarted_ GUARDED_BY(lock_) = false;
  int64_t frames_ GUARDED_BY(lock_) = 0;
  bool driven_ GUARDED_BY(lock_) = false;         // a frame thread holds the drive
  bool drivable_ GUARDED_BY(lock_) = false;       // the run's sink has no pace of its own
  bool driverWriting_ GUARDED_BY(lock_) = false;  // the driver writes to the sink
};

}  // namespace veq::audio_components
