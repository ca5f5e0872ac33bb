#include "apps/audio_components/capture_processing.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "apps/audio_components/audio_counters.h"
#include "apps/audio_components/echo_reference.h"

namespace veq::audio_components {

namespace {

constexpr double kTailStartRelative = 0.5;  // the first reflection, against the direct path
constexpr double kTailDecayDb = 60.0;       // over the tail
constexpr uint32_t kRoomSeed = 20270101;    // the same room every time
// The preprocessor's attenuation of the echo left over, in dB, while the
// near end is silent and while it speaks (speexdsp's defaults are -40 and
// -15); its denoiser must be on for it to suppress echo at all. It delays
// the capture by one frame. Its noise suppression is -6 dB (speexdsp's
// default is -15): the stronger one takes low speech for noise and costs a
// further 1.4 dB of segmental SNR on clean speech.
constexpr int kEchoSuppressDb = -50;
constexpr int kEchoSuppressActiveDb = -20;
constexpr int kNoiseSuppressDb = -6;

// The radius of speexdsp's DC notch on the canceller's input at the rate it
// is told (it takes .9 below 12 kHz, .982 below 24 kHz, .992 above), and
// the radius of the double pole of the narrower notch NotchBypass leaves on
// the restored echo estimate. Closer to 1 restores more of the estimate's
// low band but raises its error there: on the recordings, .995 and .998
// cost 0.4 and 2.6 dB of segmental SNR in double talk and leave 2 and 11 dB
// more echo in single talk; taking the estimate away as it is leaves 3 dB
// more echo, 6 dB in a call, where the room is learnt half a second later.
constexpr double kCancellerNotchRadius = kSampleRateHz < 12000   ? .9
                                         : kSampleRateHz < 24000 ? .982
                                                                 : .992;
constexpr double kKeptNotchRadius = .99;

// ResidualEchoGate's thresholds and depth (dB). A room returns its echo
// 10 dB or more below what was played; near speech is as loud as the far
// speech or louder.
constexpr double kFarOnlyRoomDb = -5;
constexpr double kEchoFoundDb = -10;
constexpr double kFarOnlyCancelledDb = -6;
constexpr double kGateDb = -30;
constexpr double kPlayedFloor = 1e4;  // mean square per sample: -35 dBFS
// Per sample: the gate closes over about 6 ms and opens within about 1 ms.
constexpr float kGateClosing = 0.01f;
constexpr float kGateOpening = 0.05f;

int16_t Saturate(float value) {
  return static_cast<int16_t>(std::lround(std::clamp(value, -32768.0f, 32767.0f)));
}

double Energy(const int16_t* samples) {
  double sum = 0;
  for (int32_t i = 0; i < kFrameSamples; ++i) sum += double(samples[i]) * samples[i];
  return sum;
}

double Ratio(double db) { return std::pow(10.0, db / 10.0); }

}  // namespace

double NotchBypass::Section::Run(double x) {
  const double y = b0 * x + m1;
  m1 = b1 * x - a1 * y + m2;
  m2 = b2 * x - a2 * y;
  return y;
}

NotchBypass::NotchBypass() {
  // The canceller's notch: r (1 - 2/z + 1/z^2) / (1 - 2r/z + d/z^2), with
  // d = r^2 + .7 (1 - r)^2, the same in speexdsp's floating-point build.
  const double r = kCancellerNotchRadius;
  const double d = r * r + .7 * (1 - r) * (1 - r);
  notch_ = Section{r, -2 * r, r, -2 * r, d};
  // The narrow notch over the canceller's one: (1 - 2r/z + d/z^2) /
  // (r (1 - k/z)^2); their double zero at DC cancels.
  const double k = kKeptNotchRadius;
  restore_ = Section{1 / r, -2, d / r, -2 * k, k * k};
}

void NotchBypass::Apply(const int16_t* microphone, int16_t* cancelled) {
  for (int32_t i = 0; i < kFrameSamples; ++i) {
    const double estimate = notch_.Run(microphone[i]) - cancelled[i];
    cancelled[i] = Saturate(static_cast<float>(microphone[i] - restore_.Run(estimate)));
  }
}

ResidualEchoGate::ResidualEchoGate(int32_t spanFrames)
    : playedEnergy_(static_cast<size_t>(std::max(1, spanFrames)), 0.0) {}

bool ResidualEchoGate::FarOnly(const int16_t* microphone, const int16_t* cleaned,
                               const int16_t* played) {
  const double playedNow = Energy(played);
  playedSum_ += playedNow - playedEnergy_[next_];
  playedEnergy_[next_] = playedNow;
  next_ = (next_ + 1) % playedEnergy_.size();
  const double playedMean = std::max(0.0, playedSum_) / playedEnergy_.size();
  if (playedMean < kPlayedFloor * kFrameSamples) return false;
  double heard = 0, removed = 0, left = 0;
  for (int32_t i = 0; i < kFrameSamples; ++i) {
    const double echo = double(microphone[i]) - cleaned[i];
    heard += double(microphone[i]) * microphone[i];
    removed += echo * echo;
    left += double(cleaned[i]) * cleaned[i];
  }
  const bool quietForTheRoom =
      heard < playedMean * Ratio(kFarOnlyRoomDb) && removed > heard * Ratio(kEchoFoundDb);
  return quietForTheRoom || left < removed * Ratio(kFarOnlyCancelledDb);
}

void ResidualEchoGate::Apply(bool farOnly, int16_t* out) {
  // Two frames in a row: the preprocessor's output still holds some of the
  // frame before.
  const float target =
      farOnly && lastFarOnly_ ? static_cast<float>(std::pow(10.0, kGateDb / 20.0)) : 1.0f;
  lastFarOnly_ = farOnly;
  if (target == 1.0f && gain_ == 1.0f) return;
  const float rate = target < gain_ ? kGateClosing : kGateOpening;
  for (int32_t i = 0; i < kFrameSamples; ++i) {
    gain_ += (target - gain_) * rate;
    if (target == 1.0f && gain_ > 0.999f) gain_ = 1.0f;
    out[i] = Saturate(out[i] * gain_);
  }
}

SimulatedRoom::SimulatedRoom(const RoomSettings& room) {
  delay_ = SamplesForMs(room.delayMs);
  const int32_t tail = SamplesForMs(room.tailMs);
  response_.assign(static_cast<size_t>(tail + 1), 0.0f);
  response_[0] = 1.0f;
  std::mt19937 random(kRoomSeed);
  std::uniform_real_distribution<float> sign(-1.0f, 1.0f);
  for (int32_t n = 1; n <= tail; ++n) {
    const double decay = std::pow(10.0, -kTailDecayDb * n / tail / 20.0);
    response_[static_cast<size_t>(n)] = static_cast<float>(kTailStartRelative * decay * sign(random));
  }
  double energy = 0;
  for (float h : response_) energy += static_cast<double>(h) * h;
  const double scale = std::pow(10.0, room.gainDb / 20.0) / std::sqrt(energy);
  for (float& h : response_) h = static_cast<float>(h * scale);
  history_.assign(static_cast<size_t>(delay_) + response_.size() + kFrameSamples, 0.0f);
}

void SimulatedRoom::Echo(const int16_t* played, int16_t* captured) {
  const int32_t size = static_cast<int32_t>(history_.size());
  const int32_t taps = static_cast<int32_t>(response_.size());
  for (int32_t i = 0; i < kFrameSamples; ++i) {
    history_[static_cast<size_t>(next_)] = played[i];
    // The sample played `delay_ + k` samples ago, weighted by response_[k].
    int32_t at = next_ - delay_;
    if (at < 0) at += size;
    float sum = 0;
    for (int32_t k = 0; k < taps; ++k) {
      sum += response_[static_cast<size_t>(k)] * history_[static_cast<size_t>(at)];
      at = at == 0 ? size - 1 : at - 1;
    }
    captured[i] = Saturate(captured[i] + sum);
    next_ = next_ + 1 == size ? 0 : next_ + 1;
  }
}

bool EchoCancelOn(const CaptureSettings& settings) {
  switch (settings.echoCancel) {
    case EchoCancelMode::kOn: return true;
    case EchoCancelMode::kOff: return false;
    case EchoCancelMode::kAuto: return settings.backend == CaptureBackend::kDevice;
  }
  return false;
}

bool CaptureProcessor::Open(const CaptureSettings& settings, std::string* error) {
  if (settings.room.on) room_ = std::make_unique<SimulatedRoom>(settings.room);
  if (EchoCancelOn(settings)) {
    echo_ = speex_echo_state_init(kFrameSamples, SamplesForMs(settings.echoTailMs));
    preprocess_ = speex_preprocess_state_init(kFrameSamples, kSampleRateHz);
    if (echo_ == nullptr || preprocess_ == nullptr) {
      *error = "speexdsp cannot make an echo canceller";
      return false;
    }
    int rate = kSampleRateHz;
    int on = 1;
    int suppress = kEchoSuppressDb;
    int suppressActive = kEchoSuppressActiveDb;
    int noise = kNoiseSuppressDb;
    speex_echo_ctl(echo_, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_ECHO_STATE, echo_);
    speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS, &suppress);
    speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS_ACTIVE, &suppressActive);
    speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &noise);
    bypass_ = std::make_unique<NotchBypass>();
    gate_ = std::make_unique<ResidualEchoGate>(settings.echoTailMs / kFrameMs);
  }
  if (Active()) {
    EchoReference::Instance().Listen(true);
    listening_ = true;
  }
  return true;
}

CaptureProcessor::~CaptureProcessor() {
  if (listening_) EchoReference::Instance().Listen(false);
  if (preprocess_ != nullptr) speex_preprocess_state_destroy(preprocess_);
  if (echo_ != nullptr) speex_echo_state_destroy(echo_);
}

void CaptureProcessor::Process(int16_t* frame) {
  if (!Active()) return;
  int16_t played[kFrameSamples];
  if (!EchoReference::Instance().Take(played)) Counters().capture[kEchoReferenceMissing]++;
  if (room_ != nullptr) room_->Echo(played, frame);
  if (echo_ == nullptr) return;
  int16_t cleaned[kFrameSamples];
  speex_echo_cancellation(echo_, frame, played, cleaned);
  bypass_->Apply(frame, cleaned);
  const bool farOnly = gate_->FarOnly(frame, cleaned, played);
  speex_preprocess_run(preprocess_, cleaned);
  gate_->Apply(farOnly, cleaned);
  std::memcpy(frame, cleaned, sizeof(cleaned));
  Counters().capture[kEchoFramesCancelled]++;
}

}  // namespace veq::audio_components
