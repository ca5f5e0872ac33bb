#include "support/catch_all.h"

#include <cstdio>

#include "support/trace_channel.h"

namespace veq {

void TraceSkippedPass(const char* loop) noexcept {
  char line[128];  // the loop names are short; a longer one is cut
  std::snprintf(line, sizeof line, "%s: a pass failed and was skipped\n",
                loop != nullptr ? loop : "thread");
  CatchAll([&] { TraceWrite(line); });
}

}  // namespace veq
