// The factories of the module's three components, registered under the ids
// of audio/component_interfaces.h:
//
//   codec 1  Opus voice codec (opus_codec_component.cc)
//   capture  from silence, a WAV file or a sound device (capture_component.cc)
//   render   a queue per instance, drained by the module's output clock into a
//            WAV file, a sound device or nowhere (render_component.cc)
//
// Each returns a new instance with one reference, or null; Initialize takes
// the module's current settings (audio_settings.h).
#pragma once

namespace veq::audio_components {

void* MakeOpusCodec();
void* MakeCapture();
void* MakeRender();

}  // namespace veq::audio_components
