// What every connection of a server has, whatever protocol its session
// speaks: the loop it lives on, its transport, its place in the loop's list,
// and the server it serves for.
//
// A connection is made on the loop that serves it and stays there. The loop
// owns it from Start until Close; work posted elsewhere (a handler on the
// worker pool) holds it through a shared pointer and finds it closed when it
// comes back. The server walks each loop's list to enforce deadlines (Check),
// to stop gracefully (Drain) and to close what is left (Close).
#pragma once

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "Drivers/Answer.hpp"
#include "Drivers/CodedAnswer.hpp"
#include "Drivers/EventLoop.hpp"
#include "Drivers/FileCache.hpp"
#include "Drivers/HTTPServer.hpp"
#include "Drivers/Transport.hpp"
#include "Interfaces/Interfaces.hpp"
#include "Models/DebugWriter.hpp"

namespace qim::drivers {

class Connection;

// A loop of a server, with what its connections share.
class ServingLoop : public EventLoop {
 public:
  explicit ServingLoop(FileCacheLimits file_limits) : files(file_limits) {}

  AnswerCache answers;
  FileCache files;
  // The request and the answer being handled on this loop, reused from one
  // request to the next.
  interfaces::HTTPRequest request;
  interfaces::ResponseWriter writer;
  Answer answer;
  // Room for input that is read only to be dropped.
  std::array<char, 16 * 1024> scratch;

  // The connections of this loop, linked through the connections themselves.
  Connection* first = nullptr;
  size_t count = 0;
  bool draining = false;
  bool drained = false;
  std::thread thread;
};

// Called by every loop now and then: once no connection of the process is
// open and many have closed since the last time, hands the memory the
// allocator keeps free back to the system (a burst of connections, TLS ones
// above all, leaves megabytes that would stay resident for good).
void GiveBackMemoryWhenIdle();

// What a connection needs of its server.
class ServerContext {
 public:
  ServerContext(utils::Handler handler, HTTPServerOptions options)
      : handler(std::move(handler)),
        options(options),
        variants(options.coding.cache_size, options.coding.file_limit) {
    coding.settings = options.coding;
    coding.variants = &variants;
  }
  virtual ~ServerContext() = default;

  const utils::Handler handler;
  const HTTPServerOptions options;
  // Content coding: the settings, and the coded files every loop shares.
  VariantCache variants;
  CodingContext coding;

  // Runs work (which may be move-only) on the worker pool.
  template <typename Work>
  void PostWork(Work&& work) {
    boost::asio::post(*pool, std::forward<Work>(work));
  }
  // Told when a connection of loop has closed.
  virtual void OnClosed(ServingLoop& loop) = 0;

  // Handlers that may block, and work deferred off the loops.
  std::optional<boost::asio::thread_pool> pool;
};

class Connection : public std::enable_shared_from_this<Connection>, public EventLoop::Watcher {
 public:
  Connection(EventLoop::Watcher::Handler dispatch, std::unique_ptr<Transport> transport,
             ServerContext& server, ServingLoop& loop)
      : EventLoop::Watcher(dispatch),
        transport_(std::move(transport)),
        server_(server),
        loop_(loop) {}
  virtual ~Connection();

  // On the connection's loop: watches the socket and, from now on, the loop
  // owns the connection. False when the socket cannot be watched (the
  // connection is closed).
  bool Attach();
  // Closes the connection when its deadline has passed.
  void Check(Clock::time_point now) {
    if (deadline_ <= now) Close();
  }
  // Graceful stop: a connection with nothing in progress closes; the others
  // finish what they have begun and close after it.
  virtual void Drain() = 0;
  // Gives back the memory a connection that waits idle does not need (the
  // server asks every connection now and then).
  virtual void Trim() {}
  // Ends the connection: the socket is closed and the loop lets go of it.
  virtual void Close();
  bool Closed() const { return closed_; }
  // Ends this connection without closing its stream, which another session
  // takes over (HTTP/2 found at the start of what an HTTP/1.1 session read):
  // the socket leaves the loop's epoll set and its list, and the transport
  // is handed back, to be watched again by the connection that takes it.
  std::unique_ptr<Transport> HandOver();

  Connection* next = nullptr;
  Connection* previous = nullptr;

 protected:
  const HTTPServerOptions& options() const { return server_.options; }

  std::unique_ptr<Transport> transport_;
  ServerContext& server_;
  ServingLoop& loop_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool closed_ = false;

 private:
  void Link();
  void Unlink();

  // The connection itself while its loop owns it.
  std::shared_ptr<Connection> self_;
  bool linked_ = false;
};

// The answers a server gives itself, before any handler: on a clear-text
// listener with "https_redirect", every request is sent to the same host,
// path and query over https (301). True when writer holds such an answer.
bool AnswerByServer(const HTTPServerOptions& options, const interfaces::HTTPRequest& request,
                    interfaces::ResponseWriter& writer);
// What the server adds to every answer of a listener: Strict-Transport-Security
// on a TLS listener with "hsts".
void AddServerFields(const HTTPServerOptions& options, interfaces::ResponseWriter& writer);
// Makes and starts the session of a new connection on loop, by the
// protocol its transport negotiated: HTTP/2 for "h2" (ALPN, over TLS; call
// it once the handshake has chosen), else HTTP/1.1, which serves HTTP/2 as
// well when the client opens with its preface (prior knowledge, in clear
// text) and the server allows it.
void StartSession(std::unique_ptr<Transport> transport, ServerContext& server, ServingLoop& loop);

// Runs a handler's work; a failure makes the answer a bare 500.
template <typename Work>
void RunHandlerWork(interfaces::ResponseWriter& writer, Work&& work) {
  try {
    work();
  } catch (...) {
    writer = interfaces::ResponseWriter();
    writer.status = 500;
  }
}

// Runs the work a handler deferred, then codes the answer (CodeAnswer); on
// a worker.
void FinishOffLoop(ServerContext& server, interfaces::ResponseWriter& writer,
                   const RequestConditions& conditions);

// Runs the server's handler for request on the loop, with the loop's writer
// (the request's debug lines reach the debug writer together, before its
// answer is sent), and codes its answer for conditions. True when the answer
// is ready in loop.writer. False when the handler deferred work, or the
// coding is too large for the loop: it runs on the worker pool, and then
// resume (called with the writer, on the loop) takes the answer; resume
// checks itself whether its connection or stream is still there.
template <typename Resume>
bool HandleOnLoop(ServerContext& server, ServingLoop& loop, const interfaces::HTTPRequest& request,
                  const RequestConditions& conditions, Resume&& resume) {
  interfaces::ResponseWriter& writer = loop.writer;
  writer.Reset();
  {
    interfaces::EventLoopScope on_loop;
    models::DebugWriter::Hold hold;
    RunHandlerWork(writer, [&] { server.handler(writer, request); });
  }
  if (!writer.deferred && CodeAnswer(writer, conditions, server.coding, true)) return true;
  server.PostWork([&server, &loop, writer = std::move(writer), conditions,
                   resume = std::forward<Resume>(resume)]() mutable {
    FinishOffLoop(server, writer, conditions);
    loop.Post(
        [writer = std::move(writer), resume = std::move(resume)]() mutable { resume(writer); });
  });
  return false;
}

}  // namespace qim::drivers
