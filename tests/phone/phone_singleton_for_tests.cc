// The process's phone pointer for tests that do not link the library's entry
// points.
#include "host/phone_singleton.h"

namespace veq {

Phone* thePhone = nullptr;

}  // namespace veq
