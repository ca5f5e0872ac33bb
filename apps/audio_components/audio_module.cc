// The audio components module (libVEQAudio.so): while it loads, it publishes
// the process's component table and registers the Opus codec (codec 1), the
// capture and the render component; it exports the steering entries of
// apps/components_api.h. The options of VeqComponentsConfigure are those of
// audio_settings.h; the report is that of audio_report.h.
#include <string>

#include "apps/audio_components/audio_components.h"
#include "apps/audio_components/audio_counters.h"
#include "apps/audio_components/audio_report.h"
#include "apps/audio_components/audio_settings.h"
#include "apps/audio_components/component_base.h"
#include "apps/components_api.h"
#include "support/component_registry.h"

namespace veq::audio_components {

namespace {

const ComponentRegistration kComponents[] = {
    {kCodec1ComponentId, &MakeOpusCodec},
    {kCaptureComponentId, &MakeCapture},
    {kRenderComponentId, &MakeRender},
};

struct ModuleLoad {
  ModuleLoad() {
    const int32_t count = static_cast<int32_t>(sizeof(kComponents) / sizeof(kComponents[0]));
    if (!PublishComponents(kComponents, count)) {
      TellProblem("module", "cannot register the audio components");
    }
  }
};

const ModuleLoad moduleLoad;

}  // namespace

}  // namespace veq::audio_components

VEQ_COMPONENTS_EXPORT bool VeqComponentsConfigure(const char* options) {
  using namespace veq::audio_components;
  bool reset = false;
  std::string error;
  if (!ApplyOptions(options, &reset, &error)) {
    TellProblem("options", error);
    return false;
  }
  if (reset) ResetCounters();
  return true;
}

VEQ_COMPONENTS_EXPORT int32_t VeqComponentsReport(char* buffer, int32_t capacity) {
  return veq::audio_components::WriteReport(buffer, capacity);
}
