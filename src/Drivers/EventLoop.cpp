/*
 * Runs callbacks and descriptor events on one thread around epoll. Other threads only append to
 * two queues under a mutex and write an eventfd; the loop's thread then empties both queues at
 * once. Each pass of Run delivers epoll's events, then the turns asked for with Soon, then due
 * timers, then deferred work, and last releases buried objects. Posted work joins the deferred
 * queue, so it runs late in the pass that picks it up.
 */
#include "Drivers/EventLoop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

namespace qim::drivers {

EventLoop::EventLoop() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_ < 0 || wake_ < 0) {
    // Saved first, as close may overwrite errno.
    int error = errno;
    if (epoll_ >= 0) ::close(epoll_);
    if (wake_ >= 0) ::close(wake_);
    throw std::system_error(error, std::generic_category(), "event loop");
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;  // the wake-up descriptor
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
  now_ = Clock::now();
}

EventLoop::~EventLoop() {
  for (int fd : incoming_) ::close(fd);
  // Work still queued may own connections; they go before the loop does.
  posted_.clear();
  deferred_.clear();
  timers_.clear();
  graveyard_.clear();
  ::close(wake_);
  ::close(epoll_);
}

bool EventLoop::Watch(int fd, Watcher* watcher, bool edge) {
  epoll_event event{};
  event.events = edge ? (EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET) : EPOLLIN;
  event.data.ptr = watcher;
  return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0;
}

void EventLoop::Unwatch(int fd) {
  epoll_event event{};
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, &event);
}

void EventLoop::Post(std::function<void()> work) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    // Only the post that finds both queues empty writes the eventfd; later ones are covered by
    // that wake-up, since TakePosted empties both together.
    wake = posted_.empty() && incoming_.empty();
    posted_.push_back(std::move(work));
  }
  if (wake) Wake();
}

void EventLoop::Hand(int fd) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    wake = posted_.empty() && incoming_.empty();
    incoming_.push_back(fd);
  }
  if (wake) Wake();
}

uint64_t EventLoop::After(std::chrono::milliseconds wait, std::function<void()> work) {
  timers_.push_back({Clock::now() + wait, ++last_timer_, std::move(work)});
  return last_timer_;
}

void EventLoop::Cancel(uint64_t id) {
  std::erase_if(timers_, [id](const Timer& timer) { return timer.id == id; });
}

void EventLoop::Stop() {
  stopped_.store(true, std::memory_order_release);
  Wake();
}

void EventLoop::Run() {
  std::array<epoll_event, 128> events;
  while (!stopped_.load(std::memory_order_acquire)) {
    int timeout = -1;
    if (!deferred_.empty()) {
      // Deferred work left from the last pass must not wait for an event, so epoll is only polled.
      timeout = 0;
    } else if (!timers_.empty()) {
      auto first = std::min_element(timers_.begin(), timers_.end(),
                                    [](const Timer& a, const Timer& b) { return a.at < b.at; });
      // Rounded up: a timer 0.4 ms away waits 1 ms, where rounding down would give 0 and spin
      // until it is due.
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(first->at - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(wait, 0, 60'000));
    }
    int count = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
    now_ = Clock::now();
    for (int i = 0; i < count; ++i) {
      const epoll_event& event = events[static_cast<size_t>(i)];
      if (event.data.ptr == nullptr) {
        TakePosted();
      } else {
        static_cast<Watcher*>(event.data.ptr)->OnEvents(event.events);
      }
    }
    // Turns asked for while these run come after them, in this same pass.
    for (size_t i = 0; i < soon_.size(); ++i) soon_[i]->OnEvents(kTurn);
    soon_.clear();
    RunTimers();
    if (!deferred_.empty()) {
      std::vector<std::function<void()>> work;
      // Work that defers more work fills the emptied deferred_, which runs in the next pass, so
      // descriptors get served in between.
      work.swap(deferred_);
      for (auto& item : work) item();
      // Keep the vector's room for the next turn.
      work.clear();
      if (deferred_.empty()) deferred_.swap(work);
    }
    graveyard_.clear();
  }
}

void EventLoop::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

void EventLoop::TakePosted() {
  uint64_t value;
  // Read before the swap: a post arriving after the swap writes a new wake-up, which a later read
  // would swallow.
  [[maybe_unused]] ssize_t n = ::read(wake_, &value, sizeof value);
  std::vector<std::function<void()>> work;
  {
    std::lock_guard lock(mutex_);
    work.swap(posted_);
    taken_.swap(incoming_);
  }
  for (auto& item : work) deferred_.push_back(std::move(item));
  // Called outside the lock, so on_incoming may itself call Post or Hand.
  for (int fd : taken_) on_incoming(fd);
  taken_.clear();
}

void EventLoop::RunTimers() {
  if (timers_.empty()) return;
  const auto now = Clock::now();
  // Due work is moved out before it runs, because it may call After or Cancel, which change
  // timers_.
  std::vector<std::function<void()>> due;
  std::erase_if(timers_, [&](Timer& timer) {
    if (timer.at > now) return false;
    due.push_back(std::move(timer.work));
    return true;
  });
  for (auto& work : due) work();
}

}  // namespace qim::drivers
