// thePhone: the process's one phone, null while none exists. Set by
// CreatePhone, cleared by the phone's Destroy.
//
// Threads: the host's thread only (CreatePhone, GetPhone, Destroy); no lock.
#pragma once

namespace veq {

class Phone;
extern Phone* thePhone;

}  // namespace veq
