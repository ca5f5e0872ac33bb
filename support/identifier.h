// Identifier texts (8-4-4-4-12 groups of upper-case hex) and owned copies of
// byte ranges and texts.
//
// Threads: any.
#pragma once

#include <cstdint>

namespace veq {

constexpr int kIdentifierLength = 36;  // characters, a zero byte follows

// Writes a fresh identifier and its zero into `buffer` (at least 37 bytes);
// the rest of the buffer is left as it was. Returns `buffer`.
char* MakeIdentifier(char* buffer);

// A new block of length + 1 bytes: the data and a zero byte. Null for null
// data. Released with ReleaseCopy.
char* CopyBytes(const void* data, int32_t length);
// CopyBytes of the text and its length; null for a null text.
char* CopyString(const char* text);
void ReleaseCopy(void* block);

}  // namespace veq
