// The HTTP/1.1 server under every HTTP driver.
//
// One server listens on one address. Its listening thread (the one that calls
// ListenAndServe) accepts connections and does all their input and output
// without blocking; every request's handler runs on a pool of worker threads,
// so a slow handler, a slow client or a large response never holds up other
// requests. Connections are kept alive and pipelined requests are answered in
// order. Every response carries Content-Length and Date; a HEAD request gets
// the headers of the GET answer without its body.
//
//   HTTPServer server("127.0.0.1", 8080, [](ResponseWriter& w, const HTTPRequest& r) {
//     w.SetHeader("Content-Type", "text/plain");
//     w.Write("hello");
//   });
//   std::string error = server.ListenAndServe();  // blocks until listening ends
//
// No Beast or Asio type appears here; the protocol lives in HTTPServer.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "Interfaces/Interfaces.hpp"
#include "Utils/Value.hpp"

namespace qim::drivers {

struct HTTPServerOptions {
  // Largest request header (request line and fields); larger gets 431 and the
  // connection is closed.
  size_t header_limit = 16 * 1024;
  // Largest request body; larger gets 413 and the connection is closed.
  uint64_t body_limit = 1024 * 1024;
  // Time allowed to receive a request's header (and then its body) once it
  // has begun; a client that stalls longer is disconnected.
  std::chrono::milliseconds header_timeout{30'000};
  // Time a kept-alive connection may wait for its next request, and the time
  // a response may wait for the client to take more of it.
  std::chrono::milliseconds idle_timeout{60'000};
  // After an error answer, how long the client's remaining input is drained
  // before the connection is closed, so that it can read the answer.
  std::chrono::milliseconds linger_timeout{2'000};
  // Threads that run handlers; 0 picks twice the cores, at least 4.
  unsigned workers = 0;
};

// The message of the error that ends listening after Shutdown.
inline constexpr const char* kServerClosed = "http: Server closed";

class HTTPServer {
 public:
  // host: a name or address, empty for every interface; port: 0 to 65535 (0
  // picks a free port).
  HTTPServer(std::string host, int64_t port, utils::Handler handler,
             HTTPServerOptions options = {});
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Listens and serves on the calling thread until listening ends; returns
  // the message of the error that ended it ("listen tcp :80: bind: Permission
  // denied", or kServerClosed after Shutdown). Call it once.
  std::string ListenAndServe();
  // Ends listening; ListenAndServe then returns. Safe from any thread, before
  // or during ListenAndServe.
  void Shutdown();
  // Blocks until ListenAndServe has begun listening or failed to; the port
  // listened on, or 0 when listening failed or the server was shut down.
  uint16_t WaitListening() const;
  // "host:port" as configured.
  const std::string& Address() const;

  struct Impl;  // the protocol side, defined in HTTPServer.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qim::drivers
