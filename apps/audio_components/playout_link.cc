#include "apps/audio_components/playout_link.h"

#include <mutex>

namespace veq::audio_components {

namespace {

thread_local DecodedNote t_note;

std::mutex theConcealerLock;
IStreamConcealer* theConcealer = nullptr;  // guarded by theConcealerLock

}  // namespace

void NoteDecoded(const DecodedNote& note) { t_note = note; }

DecodedNote TakeDecodedNote() {
  const DecodedNote note = t_note;
  t_note = DecodedNote{};
  return note;
}

void SetStreamConcealer(IStreamConcealer* concealer) {
  std::lock_guard<std::mutex> hold(theConcealerLock);
  theConcealer = concealer;
}

void ClearStreamConcealer(IStreamConcealer* concealer) {
  std::lock_guard<std::mutex> hold(theConcealerLock);
  if (theConcealer == concealer) theConcealer = nullptr;
}

bool ConcealStream(uint32_t streamId, bool advance, int16_t* out) {
  std::lock_guard<std::mutex> hold(theConcealerLock);
  return theConcealer != nullptr && theConcealer->ConcealStream(streamId, advance, out);
}

}  // namespace veq::audio_components
