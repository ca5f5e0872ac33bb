// Reading a received invitation (message type 1) into an InvitationRecord.
//
// Threads: a plain function over its arguments.
#pragma once

#include <string>

#include "channel/invitation_record.h"

namespace veq {

// Reads fields 1 to 9 and the other persons of `text`, and parses the
// invitation markup out of the whole text. Fills `record` (all but tag and
// replySender, which the caller sets) and `senderId`, and returns whether the
// invitation is taken: senderIndex, receiverIndex and callSeed nonzero,
// senderId and receiverId non-empty, and a valid markup.
//
// The count of other persons comes from the peer: reading stops at the end of
// the text, a negative count reads none, and record->otherCount is the number
// of persons actually read.
bool ReadInvitation(const char* text, InvitationRecord* record, std::string* senderId);

}  // namespace veq
