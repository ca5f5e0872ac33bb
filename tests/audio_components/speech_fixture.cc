/*
 * Loads a recording through the demo loader as 16-bit samples cut to whole frames, and turns such
 * samples back into floats where 32768 stands for 1.0.
 */
#include "tests/audio_components/speech_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "apps/audio_components/pcm_format.h"
#include "apps/demo/signal_file.h"

namespace veq::test {

std::vector<int16_t> LoadSpeech(const char* name) {
  demo::Signal signal;
  std::string error;
  if (!demo::LoadSignal(std::string(VEQ_SPEECH_FOLDER) + "/" + name, &signal, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return {};
  }
  constexpr size_t kFrame = audio_components::kFrameSamples;
  // Integer division drops a trailing partial frame; a recording shorter than one frame gives an
  // empty vector.
  std::vector<int16_t> samples(signal.size() / kFrame * kFrame);
  for (size_t i = 0; i < samples.size(); ++i) {
    // libsndfile scales 16-bit samples by 1/32768 into floats.
    const long value = std::lround(signal[i] * 32768.0f);
    // A float of 1.0 rounds to 32768, one above the int16_t range, so clamping must come before
    // the cast.
    samples[i] = static_cast<int16_t>(std::clamp(value, -32768L, 32767L));
  }
  return samples;
}

demo::Signal ToSignal(const std::vector<int16_t>& samples) {
  demo::Signal signal(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) signal[i] = samples[i] / 32768.0f;
  return signal;
}

}  // namespace veq::test
