// PlayoutLink: what the codec tells the render side of the module about the
// audio it decodes, so that the output clock can conceal a stream's missing
// frames itself.
//
// The library decodes a packet and writes the result to the channel's
// renderer on the same data thread, one right after the other: Decode leaves
// a note of the stream and the sequence number it put out (per thread), and
// the render Write that follows takes it, which ties the render channel to
// its stream. The codec registers itself as the process's stream concealer;
// the output clock asks it for a frame of a stream when one is due and
// missing.
//
// Threads: NoteDecoded and TakeDecodedNote on the data thread (thread-local).
// SetStreamConcealer from the codec's control thread, ConcealStream from the
// output thread; `theConcealerLock` (in the .cc) guards the concealer and is
// held through a ConcealStream call, so a concealer is never called after
// SetStreamConcealer(nullptr) returned.
#pragma once

#include <cstdint>

namespace veq::audio_components {

struct DecodedNote {
  bool valid = false;
  uint32_t streamId = 0;
  uint16_t lastSequence = 0;  // of the last frame put out
  double arrivalMs = 0;       // when the packet was decoded
  int32_t lateBefore = 0;     // payloads of the stream dropped as late since the last note
  bool redundancy = false;    // the stream's packets carry in-band redundancy
};

void NoteDecoded(const DecodedNote& note);
// The note of this thread's last decode, which is then cleared.
DecodedNote TakeDecodedNote();

class IStreamConcealer {
 public:
  virtual bool ConcealStream(uint32_t streamId, bool advance, int16_t* out) = 0;

 protected:
  ~IStreamConcealer() = default;
};

// The concealer of the process (null to clear). A later one replaces it.
void SetStreamConcealer(IStreamConcealer* concealer);
// Clears the concealer only if it is still `concealer`.
void ClearStreamConcealer(IStreamConcealer* concealer);
// One frame (kFrameSamples) of the stream made up into `out`; false without
// a concealer or when it does not know the stream.
bool ConcealStream(uint32_t streamId, bool advance, int16_t* out);

}  // namespace veq::audio_components
