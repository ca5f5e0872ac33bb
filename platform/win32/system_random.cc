// libsodium's random source on Windows calls RtlGenRandom, which advapi32.dll
// exports as SystemFunction036. The DLL imports only kernel32, bcrypt and the
// other system DLLs it already needs, so the call is answered here from the
// system's preferred generator, as platform::SecureRandom does. Linked right
// after libsodium (cmake/sodium.cmake) and into nothing else.
#include <windows.h>
#include <bcrypt.h>

extern "C" BOOLEAN NTAPI SystemFunction036(PVOID buffer, ULONG length) {
  return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, static_cast<PUCHAR>(buffer), length,
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG))
             ? TRUE
             : FALSE;
}
