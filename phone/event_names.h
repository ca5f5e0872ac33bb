// Event codes the phone reports to the host with OnPhoneEvent, the fixed values
// of its other notifications, and the names of GetEventName.
//
// Threads: plain constants and a function over its arguments.
#pragma once

#include <cstdint>

namespace veq {

// OnPhoneEvent codes.
constexpr int32_t kEventOtherRequestExpired = 0;       // a request of an unknown kind expired
constexpr int32_t kEventNoDirectPath = 1;              // the path to the peer could not be opened
constexpr int32_t kEventTooManyPartners = 5;           // a partner the render pool has no place for
// How a partner's audio travels, told once its channel connects (within a
// tick or two): sealed end to end, or not (a partner that may be any phone,
// whose audio is clear; or one of ours whose keys did not arrive in time,
// whose audio is held).
constexpr int32_t kEventAudioSealed = 6;
constexpr int32_t kEventAudioNotSealed = 7;
constexpr int32_t kEventCaptureFailed = 20;            // capture could not be opened at Start
constexpr int32_t kEventNoCodec = 21;                  // no audio codec at set-up
constexpr int32_t kEventInvitationNotAcked = 101;      // "phone call" request expired
constexpr int32_t kEventAudioStopped = 116;            // "P2P recv" request expired
constexpr int32_t kEventRegisterTimedOut = 118;        // "P2P register" request expired
constexpr int32_t kEventChannelHandOverTimedOut = 200;  // channel-added event not set in time

// Fixed values of the other notifications.
constexpr int32_t kAnswerAccepted = 1;     // OnCallAnswered
constexpr int32_t kAnswerRejected = 3;     // OnCallAnswered
constexpr int32_t kEndPeerHungUp = 5;      // OnCallEnded

// Copies the name of `code` (1 "PHONE_FAILED_MAKE_HOLE", 2 "PHONE_FAILED_REGISTER",
// 3 "PHONE_SUCCEEDED_REG", 4 "PHONE_CREATE_CHANNEL_ERROR", 5
// "PHONE_TOO_MANY_PARTNERS", 6 "PHONE_AUDIO_SEALED", 7
// "PHONE_AUDIO_NOT_SEALED") into `buffer` with
// bounded-copy rules: exactly `length` bytes are written, the name followed by
// zero bytes, or the name cut to `length` bytes without a terminating zero
// when it is as long or longer. A length of 0 or less writes nothing.
// Returns 0, or -1 for a null buffer or an unknown code (buffer untouched).
int32_t GetEventName(int32_t code, char* buffer, int32_t length);

}  // namespace veq
