// The HTTP server (HTTP/1.1 and HTTP/2) under every HTTP driver.
//
// One server listens on one address and runs a few event loops (one per core
// by default, fewer when the descriptor limit is low), each on a thread of its
// own. The listening socket deals new connections out to the loops in turn; a
// connection stays on its loop, which reads its requests, answers them and
// writes the answers without blocking. Servers share nothing: each has its
// own loops.
//
// The layers, each in a pair of files beside this one: the event loop
// (EventLoop), the listener (Listener), the transport a connection speaks
// over (Transport), the session that speaks HTTP over it (HTTP1Session, or
// HTTP2Session for a client that opens with the HTTP/2 preface), and
// the answer (Answer: status, fields, body kinds, conditions, the header
// writer). Each loop keeps an open-file cache (FileCache) that the file
// lookups of handlers run on it go through: a file asked for again costs one
// status call.
//
// Where a handler runs:
// - handler_on_loop: on the loop that read the request, with no hand-off.
//   Such a handler must not block: slow work (rendering a page) goes to
//   ResponseWriter::Defer, which runs it on the server's worker pool and then
//   writes the answer from the loop again. While it runs, OnEventLoop() is
//   true.
// - otherwise: on the worker pool, so that any handler may block.
//
// Connections are kept alive and pipelined requests are answered in order.
// Every response carries Content-Length and Date (formatted once a second);
// a HEAD request gets the headers of the GET answer without its body.
//
// HTTP/2 (HTTP2Session.hpp) is spoken to a client that opens with its
// preface in clear text (prior knowledge) and, over TLS, when ALPN chose
// "h2" (StartSession in Connection.hpp): each stream is one request, handed
// to the same handler in the same way and answered alike; a slow stream
// holds up no other. HTTPServerOptions::http2 turns it off.
//
// A body that is an open file (ResponseWriter::SendFile) is sent from its
// descriptor with sendfile, never read into memory whole (a file of up to
// 4 KiB is read and sent with the header in one call); it carries
// Accept-Ranges, Last-Modified and a strong ETag. A single byte range gives
// 206 (or 416 when it cannot be satisfied); several ranges are answered with
// the whole file; If-Range decides whether a range is honoured. Any 200
// answer to GET or HEAD with an ETag or Last-Modified answers 304 to a
// matching If-None-Match (or, without one, If-Modified-Since).
//
// Limits: headers and bodies (431/413 and close), a deadline per connection
// (header time, idle time) checked by one timer per loop; a Transfer-Encoding
// other than chunked gives 501 and close.
//
//   HTTPServer server("127.0.0.1", 8080, [](ResponseWriter& w, const HTTPRequest& r) {
//     w.SetHeader("Content-Type", "text/plain");
//     w.Write("hello");
//   });
//   std::string error = server.ListenAndServe();  // blocks until listening ends
//
// No Beast or Asio type appears here; they stay in the layers' sources.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "Drivers/ContentCoding.hpp"
#include "Interfaces/Interfaces.hpp"
#include "Utils/Value.hpp"

namespace qim::drivers {

class TLSContext;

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
  // Event loops; 0 picks one per core.
  unsigned threads = 0;
  // Threads of the worker pool (handlers, or deferred work); 0 picks twice
  // the cores, at least 4.
  unsigned workers = 0;
  // Whether the handler runs on the event loop (see above).
  bool handler_on_loop = false;
  // Each loop's open-file cache (see FileCache.hpp): files held open at most
  // (0 turns it off), bytes of small files kept, and the size up to which a
  // file's bytes are kept.
  size_t file_cache_entries = 1024;
  size_t file_cache_bytes = size_t{8} << 20;
  uint64_t file_cache_small_file = 16 * 1024;
  // When set, connections speak TLS with these certificates (TLSContext.hpp).
  std::shared_ptr<TLSContext> tls;
  // A clear-text listener that sends every request to https on this port
  // (301), instead of answering it.
  int https_redirect = 0;
  // The Strict-Transport-Security value a TLS listener adds to its answers;
  // empty for none.
  std::string hsts;
  // Whether HTTP/2 is spoken: by prior knowledge in clear text (a client
  // that opens with the HTTP/2 preface), and by ALPN over TLS. Off, the
  // preface is a bad HTTP/1.1 request.
  bool http2 = true;
  // Content coding of answers (ContentCoding.hpp, CodedAnswer.hpp): br,
  // zstd or gzip as the request accepts, for text-like answers.
  CodingSettings coding;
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

  // Listens and serves on the calling thread (and the other loops' threads)
  // until listening ends; returns the message of the error that ended it
  // ("listen tcp :80: bind: Permission denied", or kServerClosed after a
  // shutdown). Call it once.
  std::string ListenAndServe();
  // Ends listening at once; ListenAndServe then returns. Safe from any
  // thread, before or during ListenAndServe.
  void Shutdown();
  // Ends listening gracefully: new connections are refused at once, idle
  // kept-alive connections are closed, requests in progress are answered
  // (with "Connection: close") and their connections closed; when none is
  // left, or after grace, as Shutdown. Safe from any thread.
  void GracefulShutdown(std::chrono::milliseconds grace);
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
