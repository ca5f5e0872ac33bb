// thePhone: the process's one phone, null while none exists. Set by
// CreatePhone (or a test that builds a phone itself), cleared by the phone's
// Destroy. Defined beside the phone, so that the entry points above use it and
// the phone needs nothing from them.
//
// Threads: the host's thread only (CreatePhone, GetPhone, Destroy); no lock.
#pragma once

namespace veq {

class Phone;
extern Phone* thePhone;

}  // namespace veq
