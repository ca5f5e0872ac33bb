/*
 * Computes the discrete Fourier transform without recursion: it reorders the input, then merges
 * blocks of doubling length in place.
 */
#include "apps/demo/fft.h"

#include <cmath>
#include <utility>

namespace veq::demo {

size_t NextPowerOfTwo(size_t n) {
  size_t size = 1;
  while (size < n) size <<= 1;
  return size;
}

bool Fft(std::vector<std::complex<double>>& data, bool inverse) {
  const size_t n = data.size();
  // Rejected before anything is written, so `data` is unchanged on false.
  if (n == 0 || (n & (n - 1)) != 0) return false;
  // Bit-reversal permutation.
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    // Adds one to `j` with the carry running from the top bit down: for n = 8, j is 4, 2, 6, 1 as
    // i goes from 1 to 4.
    for (; (j & bit) != 0; bit >>= 1) j ^= bit;
    j ^= bit;
    // Swapping only when i < j keeps a pair from being swapped back.
    if (i < j) std::swap(data[i], data[j]);
  }
  const double sign = inverse ? 1.0 : -1.0;
  for (size_t length = 2; length <= n; length <<= 1) {
    const double angle = sign * 2.0 * M_PI / static_cast<double>(length);
    const std::complex<double> step(std::cos(angle), std::sin(angle));
    for (size_t start = 0; start < n; start += length) {
      std::complex<double> twiddle(1.0, 0.0);
      for (size_t k = 0; k < length / 2; ++k) {
        const std::complex<double> even = data[start + k];
        const std::complex<double> odd = data[start + k + length / 2] * twiddle;
        data[start + k] = even + odd;
        data[start + k + length / 2] = even - odd;
        twiddle *= step;
      }
    }
  }
  if (inverse) {
    for (auto& value : data) value /= static_cast<double>(n);
  }
  return true;
}

}  // namespace veq::demo
