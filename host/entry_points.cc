// The library's exported surface: CreatePhone, GetPhone and CVEQPhone.
#include "host/veq_phone.h"

#include <new>

#include "phone/phone.h"
#include "phone/phone_singleton.h"

extern "C" IPhone* VEQ_CALL CreatePhone(IHostMessenger* host, const char* localId,
                                        const char* hostChannel, const char* serverAddress,
                                        int32_t serverPort, IChatSender* sender) {
  if (veq::thePhone != nullptr) return veq::thePhone;
  // No exception may reach the host: a failure while the phone is built or set
  // up is reported as null, like any other failed set-up.
  try {
    auto* phone = new (std::nothrow) veq::Phone();
    if (phone == nullptr) return nullptr;
    // Published before Init: a set-up that fails leaves the phone reachable
    // through GetPhone, and a second CreatePhone returns it.
    veq::thePhone = phone;
    phone->Init(host, localId, hostChannel, serverAddress, serverPort, sender);
    if (!phone->PostInit()) return nullptr;
    return phone;
  } catch (...) {
    return nullptr;
  }
}

extern "C" IPhone* VEQ_CALL GetPhone() { return veq::thePhone; }

CVEQPhone::CVEQPhone() = default;

CVEQPhone& CVEQPhone::operator=(const CVEQPhone& other) = default;
