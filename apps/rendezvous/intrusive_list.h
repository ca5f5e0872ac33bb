// IntrusiveList: a doubly linked list threaded through a member of its
// elements, so that appending, unlinking and taking the oldest element cost
// the same at any size and allocate nothing. An element may sit in several
// lists at once, one link member for each.
//
// The list owns nothing: an element must be unlinked before it is destroyed.
// Threads: as its owner.
#pragma once

#include <cstddef>

namespace veq {

template <typename T>
struct ListLink {
  T* prev = nullptr;
  T* next = nullptr;
  bool linked = false;
};

template <typename T, ListLink<T> T::*Member>
class IntrusiveList {
 public:
  IntrusiveList() = default;
  IntrusiveList(const IntrusiveList&) = delete;
  IntrusiveList& operator=(const IntrusiveList&) = delete;

  bool empty() const { return head_ == nullptr; }
  size_t size() const { return size_; }
  T* front() const { return head_; }
  static T* Next(const T* element) { return (element->*Member).next; }
  static bool Linked(const T* element) { return (element->*Member).linked; }

  void PushBack(T* element) {
    ListLink<T>& link = element->*Member;
    link.prev = tail_;
    link.next = nullptr;
    link.linked = true;
    if (tail_ != nullptr) {
      (tail_->*Member).next = element;
    } else {
      head_ = element;
    }
    tail_ = element;
    ++size_;
  }

  // Unlinks `element`, which must be in this list.
  void Remove(T* element) {
    ListLink<T>& link = element->*Member;
    if (link.prev != nullptr) {
      (link.prev->*Member).next = link.next;
    } else {
      head_ = link.next;
    }
    if (link.next != nullptr) {
      (link.next->*Member).prev = link.prev;
    } else {
      tail_ = link.prev;
    }
    link = ListLink<T>();
    --size_;
  }

  // Moves `element`, which must be in this list, to the back.
  void MoveToBack(T* element) {
    if (tail_ == element) return;
    Remove(element);
    PushBack(element);
  }

 private:
  T* head_ = nullptr;
  T* tail_ = nullptr;
  size_t size_ = 0;
};

}  // namespace veq
