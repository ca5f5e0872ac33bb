#include "apps/audio_components/audio_settings.h"

#include <cstdlib>
#include <cstring>

#include "platform/mutex.h"

namespace veq::audio_components {

namespace {

constexpr size_t kMaxOptionsBytes = 4096;

platform::Mutex theSettingsLock;
AudioSettings theSettings GUARDED_BY(theSettingsLock);

bool ParseNumber(const std::string& text, int32_t low, int32_t high, int32_t* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtol clamps a number too large for long to its limits, which the range check then refuses;
  // text after the digits, as in "12x", leaves `end` short of the terminator.
  const long value = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || value < low || value > high) return false;
  *out = static_cast<int32_t>(value);
  return true;
}

bool ParseSwitch(const std::string& text, bool* out) {
  if (text == "on") *out = true;
  else if (text == "off") *out = false;
  else return false;
  return true;
}

// "off", or "DELAY,GAIN,TAIL": delay and tail in ms, gain in dB (at most 0).
bool ParseRoom(const std::string& text, RoomSettings* room) {
  if (text == "off") {
    room->on = false;
    return true;
  }
  const size_t first = text.find(',');
  const size_t second = first == std::string::npos ? first : text.find(',', first + 1);
  if (second == std::string::npos) return false;
  RoomSettings next;
  next.on = true;
  if (!ParseNumber(text.substr(0, first), 0, kMaxRoomDelayMs, &next.delayMs) ||
      !ParseNumber(text.substr(first + 1, second - first - 1), -60, 0, &next.gainDb) ||
      !ParseNumber(text.substr(second + 1), 0, kMaxRoomTailMs, &next.tailMs)) {
    return false;
  }
  *room = next;
  return true;
}

bool ParsePair(const std::string& key, const std::string& value, AudioSettings* s,
               bool* reset) {
  CaptureSettings& capture = s->capture;
  RenderSettings& render = s->render;
  CodecSettings& codec = s->codec;
  if (key == "capture") {
    if (value == "silence") capture.backend = CaptureBackend::kSilence;
    else if (value == "file") capture.backend = CaptureBackend::kFile;
    else if (value == "device") capture.backend = CaptureBackend::kDevice;
    else return false;
    return true;
  }
  if (key == "capture_file") {
    capture.file = value;
    return !value.empty();
  }
  if (key == "capture_loop") return ParseSwitch(value, &capture.loop);
  if (key == "capture_pacing") {
    if (value == "realtime") capture.paced = true;
    else if (value == "none") capture.paced = false;
    else return false;
    return true;
  }
  if (key == "echo_cancel") {
    if (value == "auto") capture.echoCancel = EchoCancelMode::kAuto;
    else if (value == "on") capture.echoCancel = EchoCancelMode::kOn;
    else if (value == "off") capture.echoCancel = EchoCancelMode::kOff;
    else return false;
    return true;
  }
  if (key == "echo_tail_ms") {
    return ParseNumber(value, kMinEchoTailMs, kMaxEchoTailMs, &capture.echoTailMs);
  }
  if (key == "capture_room") return ParseRoom(value, &capture.room);
  if (key == "render") {
    if (value == "null") render.backend = RenderBackend::kNull;
    else if (value == "file") render.backend = RenderBackend::kFile;
    else if (value == "device") render.backend = RenderBackend::kDevice;
    else return false;
    return true;
  }
  if (key == "render_file") {
    render.file = value;
    return !value.empty();
  }
  if (key == "render_split") return ParseSwitch(value, &render.split);
  if (key == "render_prefill_ms") {
    return ParseNumber(value, kMinQueueMs, kMaxQueueMs, &render.prefillMs);
  }
  if (key == "render_cap_ms") return ParseNumber(value, kMinQueueMs, kMaxQueueMs, &render.capMs);
  if (key == "bitrate") return ParseNumber(value, kMinBitrate, kMaxBitrate, &codec.bitrate);
  if (key == "complexity") return ParseNumber(value, 0, kMaxComplexity, &codec.complexity);
  if (key == "fec") return ParseSwitch(value, &codec.fec);
  if (key == "loss_percent") return ParseNumber(value, 0, kMaxLossPercent, &codec.lossPercent);
  if (key == "adapt") return ParseSwitch(value, &codec.adapt);
  if (key == "lossy_bitrate") return ParseNumber(value, kMinBitrate, kMaxBitrate, &codec.lossyBitrate);
  if (key == "reset") {
    *reset = value == "counters";
    return *reset;
  }
  return false;
}

}  // namespace

bool ParseSettings(const char* options, AudioSettings* settings, bool* resetCounters,
                   std::string* error) {
  if (options == nullptr) {
    *error = "no options";
    return false;
  }
  if (std::strlen(options) >= kMaxOptionsBytes) {
    *error = "options too long";
    return false;
  }
  AudioSettings next = *settings;
  bool reset = false;
  const std::string text(options);
  size_t begin = 0;
  // The bound includes text.size(), where substr is still valid and gives an empty pair: "fec=on;"
  // has 7 characters, so after its pair begin is 7, one empty pass follows and begin becomes 8.
  while (begin <= text.size()) {
    size_t end = text.find(';', begin);
    if (end == std::string::npos) end = text.size();
    const std::string pair = text.substr(begin, end - begin);
    begin = end + 1;
    if (pair.empty()) continue;
    // Only the first '=' splits the pair, so a path may hold more of them.
    const size_t equals = pair.find('=');
    if (equals == std::string::npos) {
      *error = "not a key=value pair: " + pair;
      return false;
    }
    const std::string key = pair.substr(0, equals);
    if (!ParsePair(key, pair.substr(equals + 1), &next, &reset)) {
      *error = "unknown key or bad value: " + pair;
      return false;
    }
  }
  // Checked after the last pair, so that the order of keys does not matter: from a cap of 120,
  // render_prefill_ms=150;render_cap_ms=300 passes, though the first pair alone would fail with
  // 120 < 160.
  if (next.render.capMs < next.render.prefillMs + kMinQueueMs) {
    *error = "render_cap_ms must exceed render_prefill_ms by at least 10";
    return false;
  }
  *settings = next;
  *resetCounters = reset;
  return true;
}

AudioSettings CurrentSettings() {
  platform::MutexLock hold(&theSettingsLock);
  return theSettings;
}

bool ApplyOptions(const char* options, bool* resetCounters, std::string* error) {
  // The lock spans reading, parsing and storing, so two callers changing different keys at once do
  // not undo each other's change.
  platform::MutexLock hold(&theSettingsLock);
  return ParseSettings(options, &theSettings, resetCounters, error);
}

const char* CaptureBackendName(CaptureBackend backend) {
  switch (backend) {
    case CaptureBackend::kSilence: return "silence";
    case CaptureBackend::kFile: return "file";
    case CaptureBackend::kDevice: return "device";
  }
  return "?";
}

const char* RenderBackendName(RenderBackend backend) {
  switch (backend) {
    case RenderBackend::kNull: return "null";
    case RenderBackend::kFile: return "file";
    case RenderBackend::kDevice: return "device";
  }
  return "?";
}

}  // namespace veq::audio_components
