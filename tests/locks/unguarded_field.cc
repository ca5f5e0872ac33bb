// A field touched without its lock: the lock analysis must refuse it.
#include "platform/mutex.h"

namespace veq {

class Counter {
 public:
  void Add() {
    platform::MutexLock hold(&mutex_);
    ++count_;
  }
  int Peek() { return count_; }  // no lock

 private:
  platform::Mutex mutex_;
  int count_ GUARDED_BY(mutex_) = 0;
};

int Use() {
  Counter counter;
  counter.Add();
  return counter.Peek();
}

}  // namespace veq
