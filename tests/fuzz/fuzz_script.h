// The input form shared by the fuzz targets that replay a sequence of steps:
// a script of records, each one operation byte, a 16-bit little-endian length
// and that many bytes (fewer when the input ends first). The seed generator
// writes scripts with AppendRecord; a target reads them back with
// ScriptReader.
//
// Threads: plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace veq::test {

struct Record {
  uint8_t op = 0;
  const uint8_t* data = nullptr;
  size_t size = 0;
};

class ScriptReader {
 public:
  ScriptReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // The next record; false at the end of the input.
  bool Next(Record* record) {
    if (at_ >= size_) return false;
    record->op = data_[at_++];
    size_t length = 0;
    if (at_ < size_) length = data_[at_++];
    if (at_ < size_) length |= static_cast<size_t>(data_[at_++]) << 8;
    if (length > size_ - at_) length = size_ - at_;
    record->data = data_ + at_;
    record->size = length;
    at_ += length;
    return true;
  }

 private:
  const uint8_t* const data_;
  const size_t size_;
  size_t at_ = 0;
};

inline void AppendRecord(std::string* script, uint8_t op, const void* data, size_t size) {
  script->push_back(static_cast<char>(op));
  script->push_back(static_cast<char>(size & 0xFF));
  script->push_back(static_cast<char>((size >> 8) & 0xFF));
  script->append(static_cast<const char*>(data), size);
}

inline void AppendRecord(std::string* script, uint8_t op, const std::string& bytes) {
  AppendRecord(script, op, bytes.data(), bytes.size());
}

// Stops the process with a message: a broken invariant is a finding.
[[noreturn]] void Fail(const char* what);

}  // namespace veq::test
