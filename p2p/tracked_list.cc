/*
 * Keeps payload pointers in heap-allocated entries, appended at the tail and taken from the head.
 * Single removals go through Unlink, which repairs both end pointers and the count, while Clear
 * frees all entries at once.
 */
#include "p2p/tracked_list.h"

#include <cinttypes>
#include <new>

namespace veq {

TrackedList::~TrackedList() { Clear(); }

int32_t TrackedList::Append(void* payload) {
  Entry* entry = new (std::nothrow) Entry{payload, nullptr};
  if (entry == nullptr) return -1;
  if (tail_ == nullptr) {
    head_ = entry;
  } else {
    tail_->next = entry;
  }
  tail_ = entry;
  ++count_;
  return 0;
}

void* TrackedList::Take() {
  Entry* entry = head_;
  if (entry == nullptr) return nullptr;
  void* payload = entry->payload;
  Unlink(entry, nullptr);
  return payload;
}

void TrackedList::Unlink(Entry* entry, Entry* previous) {
  if (previous == nullptr) {
    head_ = entry->next;
  } else {
    previous->next = entry->next;
  }
  // Removing the last entry moves the tail back to its predecessor, or to null for a sole entry,
  // which Append reads as an empty list.
  if (tail_ == entry) tail_ = previous;
  --count_;
  delete entry;
  if (head_ == nullptr) {
    tail_ = nullptr;
    count_ = 0;
  }
}

void TrackedList::ReleaseWithReport(std::FILE* out) {
  for (Entry* entry = head_; entry != nullptr; entry = entry->next) {
    // A null stream only silences the report; the entries are still freed below.
    if (entry->payload == nullptr || out == nullptr) continue;
    const auto address = static_cast<intptr_t>(reinterpret_cast<uintptr_t>(entry->payload));
    std::fprintf(out, "Memory leak at %" PRIdPTR ";\n", address);
  }
  Clear();
}

void TrackedList::Clear() {
  while (head_ != nullptr) {
    Entry* next = head_->next;
    delete head_;
    head_ = next;
  }
  tail_ = nullptr;
  count_ = 0;
}

}  // namespace veq
