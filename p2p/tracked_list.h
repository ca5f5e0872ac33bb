// TrackedList: a singly linked first-in first-out list of payload pointers
// that it does not own, with a leak report of what is still listed when it is
// destroyed with a report.
//
// Threads: no lock of its own; the owner's lock guards every use (the
// manager's lock for its clients, the transport's lock for its queue).
#pragma once

#include <cstdint>
#include <cstdio>

namespace veq {

class TrackedList {
 public:
  struct Entry {
    void* payload;  // not owned
    Entry* next;
  };

  TrackedList() = default;
  TrackedList(const TrackedList&) = delete;
  TrackedList& operator=(const TrackedList&) = delete;
  // Releases the entries; the payloads are left alone and not reported.
  ~TrackedList();

  // Adds at the tail. 0, or -1 when no memory could be had (then the payload
  // is not listed).
  int32_t Append(void* payload);

  // Removes the head entry and returns its payload; null when empty.
  void* Take();

  // Removes and releases `entry`; `previous` is the entry before it, or null
  // when `entry` is the head.
  void Unlink(Entry* entry, Entry* previous);

  // For each listed entry with a payload, from head to tail, writes
  // "Memory leak at <address>;\n" to `out`, the address as a signed decimal
  // of pointer width; then releases every entry. The payloads stay.
  void ReleaseWithReport(std::FILE* out);

  Entry* head() const { return head_; }
  int32_t count() const { return count_; }
  bool empty() const { return head_ == nullptr; }

 private:
  void Clear();

  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
  int32_t count_ = 0;
};

}  // namespace veq
