/*
 * Prints a failed check and aborts, which libFuzzer reports as a crash.
 */
#include "tests/fuzz/fuzz_script.h"

#include <cstdio>
#include <cstdlib>

namespace veq::test {

void Fail(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

}  // namespace veq::test
