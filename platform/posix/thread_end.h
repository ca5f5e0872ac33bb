// Internal to the runtime: lets the message loop learn that a thread of
// platform/thread.h has ended, so that WaitForThreadsPumping wakes at once.
#pragma once

namespace veq::platform::internal {

using ThreadEndListener = void (*)();

// Called on every ending thread after ThreadHasEnded has become true. The
// listener must not block and must not start or join threads.
void SetThreadEndListener(ThreadEndListener listener);

}  // namespace veq::platform::internal
