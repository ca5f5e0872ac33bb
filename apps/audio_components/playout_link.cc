/*
 * Passes a decode's note to the render side through a thread-local, and concealment requests to
 * the registered concealer under a lock.
 */
#include "apps/audio_components/playout_link.h"

#include "platform/mutex.h"

namespace veq::audio_components {

namespace {

thread_local DecodedNote t_note;

platform::Mutex theConcealerLock;
IStreamConcealer* theConcealer GUARDED_BY(theConcealerLock) = nullptr;

}  // namespace

void NoteDecoded(const DecodedNote& note) { t_note = note; }

DecodedNote TakeDecodedNote() {
  const DecodedNote note = t_note;
  // A second take without a decode in between gets valid = false, not the old packet's stream.
  t_note = DecodedNote{};
  return note;
}

void SetStreamConcealer(IStreamConcealer* concealer) {
  platform::MutexLock hold(&theConcealerLock);
  theConcealer = concealer;
}

void ClearStreamConcealer(IStreamConcealer* concealer) {
  platform::MutexLock hold(&theConcealerLock);
  // A codec destroyed after another has replaced it must not unregister its successor.
  if (theConcealer == concealer) theConcealer = nullptr;
}

bool ConcealStream(uint32_t streamId, bool advance, int16_t* out) {
  platform::MutexLock hold(&theConcealerLock);
  return theConcealer != nullptr && theConcealer->ConcealStream(streamId, advance, out);
}

}  // namespace veq::audio_components
