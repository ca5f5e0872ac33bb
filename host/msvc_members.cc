// CVEQPhone's exported members with MSVC's conventions, for hosts built by
// MSVC: __thiscall (the object in ECX, the callee pops its stack arguments)
// and a constructor that returns the object's address, which GCC's own
// constructor does not. The module definition file exports these two under
// MSVC's decorated names.
#include "host/veq_phone.h"

#include <new>

extern "C" {

__attribute__((thiscall)) CVEQPhone* VeqCVEQPhoneConstruct(CVEQPhone* self) {
  return new (self) CVEQPhone();
}

__attribute__((thiscall)) CVEQPhone* VeqCVEQPhoneAssign(CVEQPhone* self, const CVEQPhone* other) {
  *self = *other;
  return self;
}

}  // extern "C"
