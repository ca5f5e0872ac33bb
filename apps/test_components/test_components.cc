// The test components module: registers its five components while it loads
// and exports its steering entries.
//
// Options of VeqComponentsConfigure ("key=value;..."):
//   source=TAG            tag of the captured frames, 1 to 8 of [A-Za-z0-9_-]
//   frame_ms=N            milliseconds between frames, 1 to 1000
//   frame_bytes=N         bytes per frame, 16 to 528
//   frame_clock=on|off    whether the capture ticks the sink's frame clock
//                         after each frame (on by default)
//   codecs=LIST           the codecs whose factories work, e.g. "1", "2,3",
//                         "123" or "none"; the others yield no instance
//   capture_factory, capture_init, capture_open, capture_start, capture_stop,
//   render_factory, render_init, render_open, render_start, render_write,
//   render_stop = ok|fail
//   reset=counters        all knobs to their defaults, all counters to zero
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "apps/components_api.h"
#include "apps/test_components/test_component_base.h"
#include "platform/clock.h"
#include "support/component_registry.h"

namespace veq::test_components {

namespace {

// Defined ahead of moduleLoad because objects in one source file are initialized in order, and
// that constructor already writes the source tag here.
TestComponentsControl theControl;

constexpr int32_t kMinFrameMs = 1;
constexpr int32_t kMaxFrameMs = 1000;
constexpr int32_t kMinFrameBytes = kFrameHeaderBytes;
constexpr int32_t kMaxFrameBytes = kCaptureFrameBytes;
constexpr size_t kMaxOptionsBytes = 1024;

const ComponentRegistration kComponents[] = {
    {kCaptureComponentId, &MakeCapture}, {kRenderComponentId, &MakeRender},
    {kCodec1ComponentId, &MakeCodec1},   {kCodec2ComponentId, &MakeCodec2},
    {kCodec3ComponentId, &MakeCodec3},
};

// The constructor does the load-time work: a default source tag from the process id, then the
// component table. Process 1234 gets the tag p1234; snprintf cuts a longer text to what a tag
// holds.
struct ModuleLoad {
  ModuleLoad() {
    char tag[kFrameTagBytes + 1];
    std::snprintf(tag, sizeof(tag), "p%u", static_cast<unsigned>(platform::ProcessId()));
    theControl.SetSource(tag);
    PublishComponents(kComponents, static_cast<int32_t>(sizeof(kComponents) / sizeof(kComponents[0])));
  }
};

const ModuleLoad moduleLoad;

// One knob an option may switch to fail.
struct FailOption {
  const char* key;
  std::atomic<bool>* knob;
};

// The options after parsing, applied only when every pair was understood.
struct Settings {
  char source[kFrameTagBytes + 1] = {};
  int32_t frameMs = -1;
  int32_t frameBytes = -1;
  int32_t codecMask = -1;  // bit i: codec i + 1 works
  int32_t frameClock = -1;  // 0 off, 1 on, -1 unchanged
  bool reset = false;
  bool fails[16] = {};
  // Tells a knob named with ok, which Apply clears, from one not named, which keeps its state.
  bool failSet[16] = {};
};

// Fills `out` with the knob table and returns its count. ParsePair and Apply each build the table
// and share only positions through Settings, so both must see the same order. The callers' arrays
// and those in Settings hold 16 entries, the bound for additions here.
int32_t FailOptions(FailOption* out) {
  TestComponentsControl& c = theControl;
  const FailOption options[] = {
      {"capture_factory", &c.capture.life.factoryFails},
      {"capture_init", &c.capture.life.initializeFails},
      {"capture_open", &c.capture.openFails},
      {"capture_start", &c.capture.startFails},
      {"capture_stop", &c.capture.stopFails},
      {"render_factory", &c.render.life.factoryFails},
      {"render_init", &c.render.life.initializeFails},
      {"render_open", &c.render.openFails},
      {"render_start", &c.render.startFails},
      {"render_write", &c.render.writeFails},
      {"render_stop", &c.render.stopFails},
  };
  const int32_t count = static_cast<int32_t>(sizeof(options) / sizeof(options[0]));
  for (int32_t i = 0; i < count; ++i) out[i] = options[i];
  return count;
}

// Accepts the text only if strtol read it to the end, so "10ms" and an empty value fail. A number
// too large for long is clamped by strtol and then fails the range check. `out` is written only on
// success.
bool ParseNumber(const char* text, int32_t low, int32_t high, int32_t* out) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < low || value > high) return false;
  *out = static_cast<int32_t>(value);
  return true;
}

bool IsTagChar(char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
         ch == '_' || ch == '-';
}

// Keeps the terminator so the text still ends where it did; other characters outside the tag
// alphabet, such as a quote that would break the JSON, become question marks.
char SafeTagChar(char ch) { return ch == '\0' || IsTagChar(ch) ? ch : '?'; }

bool ParseTag(const char* text, char* out) {
  const size_t length = std::strlen(text);
  if (length == 0 || length > static_cast<size_t>(kFrameTagBytes)) return false;
  for (size_t i = 0; i < length; ++i) {
    if (!IsTagChar(text[i])) return false;
  }
  std::memcpy(out, text, length + 1);
  return true;
}

// Commas are skipped wherever they stand, and a repeated digit sets the same bit again. "2,3" sets
// bits 1 and 2, giving mask 6. An empty or comma-only text is refused, so switching every codec
// off takes the word none.
bool ParseCodecs(const char* text, int32_t* mask) {
  if (std::strcmp(text, "none") == 0) {
    *mask = 0;
    return true;
  }
  int32_t bits = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == ',') continue;
    if (*p < '1' || *p > '3') return false;
    bits |= 1 << (*p - '1');
  }
  if (bits == 0) return false;
  *mask = bits;
  return true;
}

bool ParsePair(const char* key, const char* value, Settings* settings) {
  if (std::strcmp(key, "source") == 0) return ParseTag(value, settings->source);
  if (std::strcmp(key, "frame_ms") == 0) {
    return ParseNumber(value, kMinFrameMs, kMaxFrameMs, &settings->frameMs);
  }
  if (std::strcmp(key, "frame_bytes") == 0) {
    return ParseNumber(value, kMinFrameBytes, kMaxFrameBytes, &settings->frameBytes);
  }
  if (std::strcmp(key, "codecs") == 0) return ParseCodecs(value, &settings->codecMask);
  if (std::strcmp(key, "frame_clock") == 0) {
    settings->frameClock = std::strcmp(value, "on") == 0    ? 1
                           : std::strcmp(value, "off") == 0 ? 0
                                                            : -1;
    return settings->frameClock >= 0;
  }
  if (std::strcmp(key, "reset") == 0) {
    settings->reset = std::strcmp(value, "counters") == 0;
    return settings->reset;
  }
  FailOption options[16];
  const int32_t count = FailOptions(options);
  for (int32_t i = 0; i < count; ++i) {
    if (std::strcmp(key, options[i].key) != 0) continue;
    const bool fail = std::strcmp(value, "fail") == 0;
    if (!fail && std::strcmp(value, "ok") != 0) return false;
    settings->fails[i] = fail;
    settings->failSet[i] = true;
    return true;
  }
  return false;
}

void Apply(const Settings& settings) {
  if (settings.reset) theControl.Reset();
  if (settings.source[0] != '\0') theControl.SetSource(settings.source);
  if (settings.frameMs > 0) theControl.capture.frameMs = settings.frameMs;
  if (settings.frameBytes > 0) theControl.capture.frameBytes = settings.frameBytes;
  if (settings.frameClock >= 0) theControl.capture.frameClock = settings.frameClock == 1;
  if (settings.codecMask >= 0) {
    for (int32_t i = 0; i < kCodecCount; ++i) {
      theControl.codecs[i].life.factoryFails = (settings.codecMask & (1 << i)) == 0;
    }
  }
  FailOption options[16];
  const int32_t count = FailOptions(options);
  for (int32_t i = 0; i < count; ++i) {
    if (settings.failSet[i]) *options[i].knob = settings.fails[i];
  }
}

// Appends to a bounded text; remembers when it ran out of room.
struct Writer {
  char* buffer;
  int32_t capacity;
  int32_t length = 0;
  bool full = false;

  void Add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (full) return;
    va_list arguments;
    va_start(arguments, format);
    const int written = std::vsnprintf(buffer + length, static_cast<size_t>(capacity - length),
                                       format, arguments);
    va_end(arguments);
    // vsnprintf returns the length the text needed without its terminator, so a result equal to
    // the room left already means it was cut: 10 characters need 11 bytes. `length` then stays put
    // and later calls add nothing.
    if (written < 0 || written >= capacity - length) {
      full = true;
      return;
    }
    length += written;
  }
};

}  // namespace

TestComponentsControl& Control() { return theControl; }

}  // namespace veq::test_components

VEQ_COMPONENTS_EXPORT veq::test_components::TestComponentsControl* VeqTestComponentsControl() {
  return &veq::test_components::Control();
}

VEQ_COMPONENTS_EXPORT bool VeqComponentsConfigure(const char* options) {
  using namespace veq::test_components;
  if (options == nullptr) return false;
  char text[kMaxOptionsBytes];
  if (std::strlen(options) >= sizeof(text)) return false;
  std::strcpy(text, options);
  Settings settings;
  char* save = nullptr;
  // strtok_r skips empty pieces, so a trailing or doubled semicolon is accepted, and an empty
  // options text succeeds without changing anything.
  for (char* pair = strtok_r(text, ";", &save); pair != nullptr;
       pair = strtok_r(nullptr, ";", &save)) {
    char* equals = std::strchr(pair, '=');
    if (equals == nullptr) return false;
    *equals = '\0';
    if (!ParsePair(pair, equals + 1, &settings)) return false;
  }
  Apply(settings);
  return true;
}

// Writes the counters as one JSON object and returns its length without the terminator, or -1.
// Counters are loaded one by one while components may be running, so they need not belong to one
// instant; the per-source table is read under its lock.
VEQ_COMPONENTS_EXPORT int32_t VeqComponentsReport(char* buffer, int32_t capacity) {
  using namespace veq::test_components;
  if (buffer == nullptr || capacity <= 0) return -1;
  TestComponentsControl& c = Control();
  Writer out{buffer, capacity};
  out.Add("{\"frames_captured\":%lld,\"capture_starts\":%d,\"capture_stops\":%d,",
          static_cast<long long>(c.capture.framesCaptured.load()), c.capture.startCalls.load(),
          c.capture.stopCalls.load());
  out.Add("\"frames_rendered\":%lld,\"render_writes\":%d,\"bytes_rendered\":%lld,"
          "\"unrecognised_writes\":%lld,\"render_starts\":%d,\"render_stops\":%d,",
          static_cast<long long>(c.framesRendered.load()), c.render.writeCalls.load(),
          static_cast<long long>(c.render.bytesWritten.load()),
          static_cast<long long>(c.unrecognisedWrites.load()), c.render.startCalls.load(),
          c.render.stopCalls.load());
  out.Add("\"encodes\":%d,\"decodes\":%d,\"sources\":{",
          c.codecs[0].encodeCalls + c.codecs[1].encodeCalls + c.codecs[2].encodeCalls,
          c.codecs[0].decodeCalls + c.codecs[1].decodeCalls + c.codecs[2].decodeCalls);
  {
    veq::platform::MutexLock hold(&c.lock);
    for (int32_t i = 0; i < c.sourceCount; ++i) {
      const SourceStats& s = c.sources[i];
      // A damaged frame may carry any bytes as its tag.
      char tag[kFrameTagBytes + 1];
      for (size_t k = 0; k < sizeof(tag); ++k) tag[k] = SafeTagChar(s.tag[k]);
      out.Add("%s\"%s\":{\"frames\":%lld,\"last_seq\":%u,\"gaps\":%lld,\"damaged\":%lld}",
              i == 0 ? "" : ",", tag, static_cast<long long>(s.frames), s.lastSequence,
              static_cast<long long>(s.gaps), static_cast<long long>(s.damaged));
    }
  }
  out.Add("}}");
  if (out.full) {
    // A cut-off object would not parse, so the caller gets an empty string and not a fragment.
    buffer[0] = '\0';
    return -1;
  }
  return out.length;
}
