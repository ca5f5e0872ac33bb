// The settings of the audio components module, changed through
// VeqComponentsConfigure with a text of "key=value" pairs separated by ';':
//
//   capture=silence|file|device    where captured frames come from (silence)
//   capture_file=PATH              16 kHz mono WAV file for capture=file
//   capture_loop=on|off            play the file again at its end, or go on
//                                  with silence (off)
//   capture_pacing=realtime|none   one frame every 10 ms on absolute time, or
//                                  as fast as the sink takes them (realtime)
//   echo_cancel=auto|on|off        cancel the echo of the module's own output
//                                  in the capture, and suppress what is left
//                                  of it and noise (capture_processing.h);
//                                  auto: on for capture=device (auto)
//   echo_tail_ms=N                 the canceller's filter: the longest echo
//                                  path it learns, delay included, 50 to 500
//                                  (200)
//   capture_room=off|D,G,T         a simulated room for the lab: the output
//                                  comes back into the capture D ms later, G
//                                  dB in all, with a tail of T ms (off)
//   render=null|file|device        where rendered audio goes (null: counted
//                                  and dropped)
//   render_file=PATH               WAV file for render=file: the mix of every
//                                  started render instance, one frame per 10 ms
//   render_split=on|off            also one file per render instance, named
//                                  after render_file with ".rN" before ".wav",
//                                  N counting render instances from 1 (off)
//   render_prefill_ms=N            least queued audio before playing starts (10);
//                                  the target grows with the measured jitter
//   render_cap_ms=N                most audio a render queue holds (120)
//   bitrate=N                      Opus target in bits per second (24000)
//   complexity=N                   Opus encoder complexity, 0 to 10 (5)
//   fec=on|off                     Opus in-band redundancy for a lost frame; at
//                                  24 kb/s it costs more quality than it brings
//                                  back at up to 20 % loss (off)
//   loss_percent=N                 the loss the encoder prepares for (10)
//   adapt=on|off                   follow the receivers' reports of loss
//                                  (link_adapter.h): expected loss as
//                                  measured, lossy_bitrate on a lossy link,
//                                  in-band redundancy on a very lossy one;
//                                  until a report comes, and with off,
//                                  bitrate, fec and loss_percent hold (on)
//   lossy_bitrate=N                the bitrate while adapting finds the link
//                                  lossy (40000)
//   reset=counters                 every counter of the report to zero
//
// A path may not hold ';'. A component takes the settings when it
// is made (codec) or opened (capture, render); later changes reach the next
// ones.
//
// Threads: any; the settings are guarded by a lock of their own.
#pragma once

#include <cstdint>
#include <string>

namespace veq::audio_components {

constexpr int32_t kDefaultBitrate = 24000;  // bits per second
constexpr int32_t kMinBitrate = 6000;
constexpr int32_t kMaxBitrate = 64000;
constexpr int32_t kDefaultComplexity = 5;
constexpr int32_t kMaxComplexity = 10;
constexpr int32_t kDefaultLossPercent = 10;
constexpr int32_t kDefaultLossyBitrate = 40000;
constexpr int32_t kMaxLossPercent = 50;
constexpr int32_t kDefaultPrefillMs = 10;  // the least; the queue's target follows the jitter
constexpr int32_t kDefaultCapMs = 120;
constexpr int32_t kMinQueueMs = 10;
constexpr int32_t kMaxQueueMs = 1000;

constexpr int32_t kDefaultEchoTailMs = 200;
constexpr int32_t kMinEchoTailMs = 50;
constexpr int32_t kMaxEchoTailMs = 500;
constexpr int32_t kMaxRoomDelayMs = 300;
constexpr int32_t kMaxRoomTailMs = 300;

enum class CaptureBackend { kSilence, kFile, kDevice };
enum class EchoCancelMode { kAuto, kOn, kOff };

struct RoomSettings {
  bool on = false;
  int32_t delayMs = 80;
  int32_t gainDb = -10;
  int32_t tailMs = 100;
};
enum class RenderBackend { kNull, kFile, kDevice };

struct CodecSettings {
  int32_t bitrate = kDefaultBitrate;
  int32_t complexity = kDefaultComplexity;
  bool fec = false;
  int32_t lossPercent = kDefaultLossPercent;
  bool adapt = true;
  int32_t lossyBitrate = kDefaultLossyBitrate;
};

struct CaptureSettings {
  CaptureBackend backend = CaptureBackend::kSilence;
  std::string file;
  bool loop = false;
  bool paced = true;
  EchoCancelMode echoCancel = EchoCancelMode::kAuto;
  int32_t echoTailMs = kDefaultEchoTailMs;
  RoomSettings room;
};

struct RenderSettings {
  RenderBackend backend = RenderBackend::kNull;
  std::string file;
  bool split = false;
  int32_t prefillMs = kDefaultPrefillMs;
  int32_t capMs = kDefaultCapMs;
};

struct AudioSettings {
  CaptureSettings capture;
  RenderSettings render;
  CodecSettings codec;
};

// Applies `options` on top of `settings`. False with `error` set, and
// `settings` unchanged, when a key or a value is not understood or the
// result does not hold together (a cap below the prefill).
bool ParseSettings(const char* options, AudioSettings* settings, bool* resetCounters,
                   std::string* error);

// The module's settings: a copy, and ParseSettings applied to them in place.
AudioSettings CurrentSettings();
bool ApplyOptions(const char* options, bool* resetCounters, std::string* error);

const char* CaptureBackendName(CaptureBackend backend);
const char* RenderBackendName(RenderBackend backend);

}  // namespace veq::audio_components
