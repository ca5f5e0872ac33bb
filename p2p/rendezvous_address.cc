/*
 * Returns the build's address macro; compiling stops when that macro is undefined.
 */
#include "p2p/rendezvous_address.h"

#ifndef VEQ_RENDEZVOUS_ADDRESS_TEXT
#error "VEQ_RENDEZVOUS_ADDRESS_TEXT must name the rendezvous server address"
#endif

namespace veq {

const char* DefaultRendezvousAddress() { return VEQ_RENDEZVOUS_ADDRESS_TEXT; }

}  // namespace veq
