// A radix-2 fast Fourier transform, for the audio analysis of the demo and
// the tests: cross-correlation and short-time spectra.
//
// Threads: plain functions.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

namespace veq::demo {

// The smallest power of two not below `n` (1 for 0).
size_t NextPowerOfTwo(size_t n);

// Transforms `data` in place; its size must be a power of two. The inverse
// transform includes the 1/N scaling. False when the size is not a power of two.
bool Fft(std::vector<std::complex<double>>& data, bool inverse);

}  // namespace veq::demo
