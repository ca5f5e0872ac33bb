// Reading and writing 16 kHz mono WAV files as float signals, through
// libsndfile, for the demo's analysis and the tests.
//
// Threads: plain functions.
#pragma once

#include <string>

#include "apps/demo/audio_metrics.h"

namespace veq::demo {

// False with `error` set when the file cannot be read or is not 16 kHz mono.
bool LoadSignal(const std::string& path, Signal* signal, std::string* error);

// Writes 16-bit samples; false with `error` set when the file cannot be made.
bool SaveSignal(const std::string& path, const Signal& signal, std::string* error);

}  // namespace veq::demo
