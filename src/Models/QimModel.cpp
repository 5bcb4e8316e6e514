/*
 * Keeps a count under one mutex and wakes all waiters once it is zero or below, so extra Done
 * calls never block Wait.
 */
#include "Models/QimModel.hpp"

namespace qim::models {

void WaitGroup::Add(int64_t n) {
  std::lock_guard lock(mutex_);
  count_ += n;
  if (count_ <= 0) zero_.notify_all();
}

void WaitGroup::Done() {
  Add(-1);
}

void WaitGroup::Wait() {
  std::unique_lock lock(mutex_);
  zero_.wait(lock, [this] { return count_ <= 0; });
}

int64_t WaitGroup::Count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

}  // namespace qim::models
