// The two entry points that every components module exports, so that a host
// program can steer whichever module it loads and read what it did.
//
// A components module registers its audio components in the process's
// component registry while it loads; it must be loaded before libVEQPhone.so,
// which takes its registry pointer at load.
//
// Threads: both entries may be called from any thread at any time.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#define VEQ_COMPONENTS_EXPORT extern "C" __declspec(dllexport)
#else
#define VEQ_COMPONENTS_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// Applies `options`, a text of "key=value" pairs separated by ';', for example
// "codecs=1;capture_open=fail;frame_ms=10;source=A". Every module documents the
// keys it knows. False, and nothing applied, when a key or a value is unknown.
VEQ_COMPONENTS_EXPORT bool VeqComponentsConfigure(const char* options);

// Writes one JSON object of the module's counters, zero-terminated, into
// `buffer`. Returns its length without the zero, or -1 when `buffer` is null
// or `capacity` too small (the buffer then holds an empty text if it can).
VEQ_COMPONENTS_EXPORT int32_t VeqComponentsReport(char* buffer, int32_t capacity);

// The entries' names and types, for dlsym and GetProcAddress.
constexpr char kVeqComponentsConfigureName[] = "VeqComponentsConfigure";
constexpr char kVeqComponentsReportName[] = "VeqComponentsReport";
using VeqComponentsConfigureFunction = bool (*)(const char* options);
using VeqComponentsReportFunction = int32_t (*)(char* buffer, int32_t capacity);
