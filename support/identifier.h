// Identifier texts (8-4-4-4-12 groups of upper-case hex) and owned copies of
// byte ranges and texts.
//
// Threads: any. MakeIdentifier draws from the operating system's secure random
// source, so identifiers made at the same moment, on one thread or several, are
// independent of each other.
#pragma once

#include <cstdint>

namespace veq {

constexpr int kIdentifierLength = 36;  // characters, a zero byte follows

// The range of every four-digit group, so that no group is ever padded.
constexpr uint32_t kIdentifierGroupLowest = 0x1111;
constexpr uint32_t kIdentifierGroupHighest = 0xBC0F;

// Writes a fresh identifier and its zero into `buffer` (at least 37 bytes);
// the rest of the buffer is left as it was. Returns `buffer`.
char* MakeIdentifier(char* buffer);

// A new block of length + 1 bytes: the data and a zero byte. Null for null
// data, for a negative length and when no memory is left. Released with
// ReleaseCopy.
char* CopyBytes(const void* data, int32_t length);
// CopyBytes of the text and its length; null for a null text.
char* CopyString(const char* text);
// Releases a block from CopyBytes or CopyString; null is ignored.
void ReleaseCopy(void* block);

}  // namespace veq
