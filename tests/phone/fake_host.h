// A host that records the phone events it is told.
#pragma once

#include <string>
#include <vector>

#include "host/veq_phone.h"

namespace veq::test {

// One event as the host was told it. The strings are copies, so they stay valid after the callback
// returns.
struct PhoneEvent {
  std::string peer;
  std::string hostChannel;
  int32_t code;
  bool operator==(const PhoneEvent& other) const {
    return peer == other.peer && hostChannel == other.hostChannel && code == other.code;
  }
};

class RecordingHost : public IHostMessenger {
 public:
  virtual ~RecordingHost() = default;
  // This and the next three callbacks return 0 and record nothing; only OnPhoneEvent adds to the
  // list.
  int32_t OnIncomingCall(const char*, const char*, const char*, uint32_t) override { return 0; }
  int32_t OnCallAnswered(const char*, const char*, int32_t) override { return 0; }
  int32_t OnCallConnected(const char*, const char*) override { return 0; }
  int32_t OnCallEnded(const char*, const char*, int32_t) override { return 0; }
  int32_t OnPhoneEvent(const char* peer, const char* hostChannel, int32_t code) override {
    // A std::string must not be built from a null pointer. The substitute text also keeps null
    // apart from an empty string.
    events.push_back({peer == nullptr ? "(null)" : peer,
                      hostChannel == nullptr ? "(null)" : hostChannel, code});
    return 0;
  }

  std::vector<PhoneEvent> events;
};

}  // namespace veq::test
