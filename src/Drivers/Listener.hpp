// The listening socket of a server: opened (names looked up, the address
// bound) before the loops run, then watched by one loop, which takes the new
// connections and deals them out.
//
// Accepting takes a bounded number of connections per turn, so that the
// loop's own connections are served while many arrive. Descriptors are given
// out lowest first, so one at the ceiling (the limit less a few kept for
// opening files) means few are left: the connection is served, but accepting
// pauses, longer each time, and the open-file caches are asked to give up
// their descriptors first. Out of descriptors or memory, it waits rather than
// retrying at once.
//
//   Listener listener("127.0.0.1", 8080);
//   std::string error = listener.Open();  // "" or "listen tcp ...: bind: ..."
//   listener.Start(loop, [](int fd) { ... a new connection ... }, [] { ... release ... });
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Drivers/EventLoop.hpp"

namespace qim::drivers {

class Listener : public EventLoop::Watcher {
 public:
  // host: a name or address, empty for every interface; port 0 to 65535 (0
  // picks a free one).
  Listener(std::string host, int64_t port);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Opens, binds and listens; the error's message, or empty on success.
  std::string Open();
  // The port listened on (0 before Open succeeded).
  uint16_t Port() const;
  const std::string& Address() const { return address_; }

  // From loop's thread: accepts from now on, handing each new (non-blocking)
  // socket to deal; release is called when descriptors run short.
  void Start(EventLoop& loop, std::function<void(int)> deal, std::function<void()> release);
  // Stops accepting and closes the socket. From the loop's thread (or before
  // Start).
  void Close();

 private:
  struct Socket;
  static void OnEvents(EventLoop::Watcher& self, uint32_t events);
  void Accept();
  void Pause();

  const std::string host_;
  const int64_t port_;
  const std::string address_;
  std::unique_ptr<Socket> socket_;
  EventLoop* loop_ = nullptr;
  std::function<void(int)> deal_;
  std::function<void()> release_;
  std::chrono::milliseconds backoff_{0};
  // Accepting pauses at a descriptor this high (kept free for opening files).
  int descriptor_ceiling_;
  uint64_t retry_ = 0;  // the timer that takes up accepting again
  bool closed_ = false;
};

}  // namespace qim::drivers
