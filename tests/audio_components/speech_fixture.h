// The speech recording made at build time, as whole 10 ms frames of 16-bit
// samples, and conversions between samples and the analysis's signals.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "apps/demo/audio_metrics.h"

namespace veq::test {

// The frames of speech-a.wav (or another recording of the speech folder);
// empty when it cannot be read, with a message printed.
std::vector<int16_t> LoadSpeech(const char* name = "speech-a.wav");

demo::Signal ToSignal(const std::vector<int16_t>& samples);

}  // namespace veq::test
