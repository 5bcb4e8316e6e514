// One event loop: an epoll instance served by one thread, the work other
// threads post to it, the work it defers to the end of its turn and its few
// timers.
//
// Descriptors are registered once, edge-triggered for reading and writing
// (or level-triggered for reading alone, as a listening socket is); their
// watcher is told of each change and keeps track of what it may do without
// waiting. Nothing in the dispatch allocates or takes a lock: other threads
// reach the loop through one eventfd and a short queue.
//
//   EventLoop loop;
//   loop.Watch(fd, &watcher, true);
//   loop.After(std::chrono::seconds(1), [] { ... });  // on the loop's thread
//   std::thread t([&] { loop.Run(); });
//   loop.Post([] { ... });                            // from any thread
//   loop.Stop(); t.join();
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qim::drivers {

using Clock = std::chrono::steady_clock;

class EventLoop {
 public:
  // Something the loop watches: told of the events of its descriptor
  // through a plain function (no virtual call, so that nothing in the
  // dispatch needs a descriptor of its own, even under a checking build that
  // would when the process has none left).
  class Watcher {
   public:
    using Handler = void (*)(Watcher& self, uint32_t events);
    explicit Watcher(Handler handler) : handler_(handler) {}
    void OnEvents(uint32_t events) { handler_(*this, events); }

   private:
    Handler handler_;
  };

  // Throws std::system_error when the system has no epoll instance or
  // eventfd to give.
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Watches a descriptor (from the loop's thread): edge-triggered for reading
  // and writing, or level-triggered for reading alone.
  bool Watch(int fd, Watcher* watcher, bool edge);
  void Unwatch(int fd);

  // Runs work on the loop's thread. Safe from any thread.
  void Post(std::function<void()> work);
  // Hands a descriptor to this loop, which gives it to on_incoming on its
  // thread (or closes it if it never runs). Safe from any thread.
  void Hand(int fd);
  // Takes the descriptors handed to this loop.
  std::function<void(int)> on_incoming;

  // Marks the events a watcher is told of when the loop gives it the turn it
  // asked for with Soon (no event of epoll's has this bit).
  static constexpr uint32_t kTurn = 1u << 26;
  // Tells watcher of kTurn once every event in hand has been taken in, and
  // before the deferred work: a watcher that only reads while the events
  // come in does its work on what it read when all the loop's input of this
  // turn is in. The watcher must outlive the turn (a connection that closes
  // is kept alive until it ends). From the loop's thread only.
  void Soon(Watcher* watcher) { soon_.push_back(watcher); }

  // Runs work on this loop once the events in hand are dealt with. From the
  // loop's thread only.
  void Defer(std::function<void()> work) { deferred_.push_back(std::move(work)); }
  // Keeps an object alive until the events in hand are dealt with (they may
  // still name it). From the loop's thread only.
  void Bury(std::shared_ptr<void> object) { graveyard_.push_back(std::move(object)); }
  // Runs work on this loop after a while; an id for Cancel. From the loop's
  // thread only.
  uint64_t After(std::chrono::milliseconds wait, std::function<void()> work);
  void Cancel(uint64_t id);

  // Ends Run soon. Safe from any thread.
  void Stop();
  // Serves events until Stop.
  void Run();

  // The time, as of the last wake-up: deadlines are coarse.
  Clock::time_point Now() const { return now_; }

 private:
  struct Timer {
    Clock::time_point at;
    uint64_t id;
    std::function<void()> work;
  };

  void Wake();
  void TakePosted();
  void RunTimers();

  int epoll_ = -1;
  int wake_ = -1;
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::vector<std::function<void()>> posted_;
  std::vector<int> incoming_;
  std::vector<int> taken_;
  std::vector<Watcher*> soon_;
  std::vector<std::function<void()>> deferred_;
  std::vector<std::shared_ptr<void>> graveyard_;
  std::vector<Timer> timers_;
  uint64_t last_timer_ = 0;
  Clock::time_point now_;
};

}  // namespace qim::drivers
