// Internal to the runtime: whether the socket library can be used by the
// runtime's own calls (on Windows it starts Winsock once for them).
#pragma once

namespace veq::platform::internal {

bool SocketsReady();

}  // namespace veq::platform::internal
