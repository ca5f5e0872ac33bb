// VEQPhone: the peer-to-peer voice-call library, as a host application sees it.
//
// The host loads the library (VEQPhone.dll on Windows, libVEQPhone.so
// elsewhere), creates the process's one phone with
// CreatePhone, reaches it again with GetPhone and drives it through IPhone. The
// phone speaks back through the two host interfaces below. Texts are
// zero-terminated byte strings; a null text is taken as the empty text.
//
// Threads:
// - CreatePhone, GetPhone and every IPhone operation are called on the host's
//   thread, the one that created the phone. That thread must run a message loop
//   (the phone's one-second tick is delivered through it).
// - IHostMessenger and IChatSender are called on the host's thread and on the
//   library's own threads (P2P dispatcher, punch workers). They are never called
//   with a lock of the library held, so a host may call any IPhone operation
//   from inside them, on whichever thread delivered the call.
//
// Exceptions: none crosses this boundary, in either direction, and none ends a
// thread of the library. CreatePhone, GetPhone and every IPhone operation
// catch whatever is thrown inside them, running out of memory included, and
// report it as a failure in the operation's own terms: null from CreatePhone,
// false from the operations that answer true or false, -1 from GetEventName.
// An operation that failed this way may have done part of its work; HangUp,
// or Destroy and CreatePhone, bring the phone back to a known state. An
// exception thrown by an IHostMessenger or IChatSender callback is caught
// where the library called it and dropped: the phone goes on as if the call
// had returned 0 (for SendChatText, a text that was not sent). Every thread
// the library starts catches in its main as well.
//
// Operation order is fixed: hosts call by position. Never reorder; reserved
// operations hold their places. Every operation uses the compiler's default
// convention for members, which on 32-bit Windows is __thiscall for MSVC and
// for GCC alike.
//
// Windows: the header compiles unchanged in a host built by MSVC (or another
// compiler); it imports the functions and CVEQPhone from VEQPhone.dll.
// CreatePhone and GetPhone are __cdecl, the default of C functions with every
// Windows compiler: a host that declares them without a convention, or casts
// GetProcAddress's result to a plain function pointer, calls them right, and
// their exported names are the plain ones. CVEQPhone's members are exported
// under MSVC's names (the library is built with GCC, whose module definition
// file maps those names onto members with MSVC's conventions).
#pragma once

#include <cstdint>

#if defined(_WIN32)
#define VEQ_CALL __cdecl
#if !defined(VEQ_BUILDING_LIBRARY)
#define VEQ_EXPORT __declspec(dllimport)
#define VEQ_CLASS_EXPORT __declspec(dllimport)
#elif defined(_MSC_VER)
#define VEQ_EXPORT __declspec(dllexport)
#define VEQ_CLASS_EXPORT __declspec(dllexport)
#else
// GCC would export the class's members under its own names as well; the
// module definition file exports them under MSVC's.
#define VEQ_EXPORT __declspec(dllexport)
#define VEQ_CLASS_EXPORT
#endif
#else
#define VEQ_CALL
#if defined(VEQ_BUILDING_LIBRARY)
#define VEQ_EXPORT __attribute__((visibility("default")))
#else
#define VEQ_EXPORT
#endif
#define VEQ_CLASS_EXPORT VEQ_EXPORT
#endif

// A virtual destructor takes one slot under MSVC (the scalar deleting
// destructor) and two under the Itanium C++ ABI (GCC and Clang elsewhere, and
// GCC for Windows). Where a GCC-built phone must match an MSVC-built host,
// IPhone's thirteenth slot is declared as what MSVC calls there.
#if defined(_WIN32) && !defined(_MSC_VER)
#define VEQ_IPHONE_DELETER_SLOT 1
#endif

// Receives the phone's events. Each result is ignored by the phone.
class IHostMessenger {
 public:
  virtual int32_t OnIncomingCall(const char* callerId, const char* hostChannel,
                                 const char* calleeId, uint32_t tag) = 0;              // 1
  // answer: 1 accepted, 3 rejected.
  virtual int32_t OnCallAnswered(const char* peerId, const char* hostChannel,
                                 int32_t answer) = 0;                                 // 2
  virtual int32_t OnCallConnected(const char* peerId, const char* hostChannel) = 0;   // 3
  // reason: 5, the peer hung up.
  virtual int32_t OnCallEnded(const char* peerId, const char* hostChannel,
                              int32_t reason) = 0;                                    // 4
  // peerId and hostChannel may be null. Codes: 1 no direct path (also an
  // accepted call whose path did not open within 33 s), 5 a partner refused
  // because every renderer is in use, 6 the partner's audio is sealed end to
  // end, 7 it is not (told once the path is open, within 2 s: a partner
  // that may be any phone is heard in the clear; one of ours whose keys did
  // not come within 3 s is not heard until they do), 20 capture failed, 21 no codec,
  // 101 invitation not acknowledged, 116 audio stopped, 118 registration
  // timed out, 200 channel hand-over timed out.
  virtual int32_t OnPhoneEvent(const char* peerId, const char* hostChannel,
                               int32_t code) = 0;                                     // 5

 protected:
  ~IHostMessenger() = default;
};

// Carries the phone's chat texts to a contact.
class IChatSender {
 public:
  // `data` holds `length` bytes (no terminating zero counted); greater than 0
  // means sent.
  virtual int32_t SendChatText(const char* fromId, const char* toId, const char* data,
                               int32_t length) = 0;                                   // 1

 protected:
  ~IChatSender() = default;
};

class IPhone {
 public:
  // True when `text` was a phone message of a known type.
  virtual bool OnMessage(const char* fromId, const char* hostChannel, const char* text,
                         uint32_t tag, IChatSender* replySender) = 0;                 // 1
  virtual bool Call(const char* peerId, const char* hostChannel, int32_t unused) = 0;  // 2
  // answer: 1 accept, 3 reject.
  virtual bool Answer(const char* peerId, const char* hostChannel, int32_t answer) = 0;  // 3
  virtual bool HangUp() = 0;                                                          // 4
  virtual bool Reserved5(int32_t unused) = 0;                                         // 5
  virtual bool SetIdentity(const char* localId, const char* hostChannel, IChatSender* sender,
                           int32_t unused) = 0;                                       // 6
  virtual bool IsInCall() = 0;                                                        // 7
  virtual bool IsReady() = 0;                                                         // 8
  virtual bool Reserved9(int32_t unused) = 0;                                         // 9
  // 0, or -1 for a null buffer or an unknown code.
  virtual int32_t GetEventName(int32_t code, char* buffer, int32_t length) = 0;       // 10
  virtual bool Destroy() = 0;                                                         // 11
  virtual bool Start() = 0;                                                           // 12
#if defined(VEQ_IPHONE_DELETER_SLOT)
  // MSVC's scalar deleting destructor: destroys the phone and, when bit 0 of
  // `flags` is set, frees its memory; returns the phone's address.
  virtual void* DeleteThis(unsigned int flags) = 0;                                   // 13

 protected:
  IPhone() = default;
  ~IPhone() = default;
#else
  virtual ~IPhone() = default;                                                        // 13

 protected:
  IPhone() = default;
#endif
};

extern "C" {
// Creates the process's one phone (or returns the existing one, arguments
// ignored). Null when its set-up failed; GetPhone then returns the partly set-up
// phone.
VEQ_EXPORT IPhone* VEQ_CALL CreatePhone(IHostMessenger* host, const char* localId,
                                        const char* hostChannel, const char* serverAddress,
                                        int32_t serverPort, IChatSender* sender);
VEQ_EXPORT IPhone* VEQ_CALL GetPhone();
}

// Part of the library's exported surface; carries no behaviour.
class VEQ_CLASS_EXPORT CVEQPhone {
 public:
  CVEQPhone();
  CVEQPhone& operator=(const CVEQPhone& other);
};
