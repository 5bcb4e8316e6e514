// One configured HTTP server: listens on its host and port on a thread of its
// own and hands every request to the applications.
//
//   auto driver = NewHTTPDriver(qim, Dict{{"host", "localhost"}, {"port", 8080.0}});
//   // listening now (autorun); each request is answered by qim.Applications
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "Drivers/ContentCoding.hpp"
#include "Interfaces/Interfaces.hpp"
#include "Models/QimModel.hpp"
#include "Utils/Value.hpp"

namespace qim::drivers {

class HTTPServer;
class TLSContext;

class HTTPDriver {
 public:
  models::QimModel qim;
  // Host name or address to listen on; empty for every interface.
  std::string host;
  int32_t port = 38080;
  // The platform server that Run created; empty before.
  std::shared_ptr<HTTPServer> server;
  // The request handler.
  Handler listener;
  // Whether the driver starts listening as soon as it is built.
  bool autorun = true;
  // Event loops of the server; 0 for one per core.
  unsigned threads = 0;
  // How long a graceful stop lets answers in progress finish.
  std::chrono::milliseconds shutdown_timeout{10'000};
  // Each loop's open-file cache: files held open, bytes of small files kept,
  // and the size up to which a file's bytes are kept.
  size_t file_cache_entries = 1024;
  size_t file_cache_size = size_t{8} << 20;
  uint64_t file_cache_small_file = 16 * 1024;
  // The "tls" setting: when present, the listener speaks HTTPS with these
  // certificates (see TLSContext.hpp); loaded by Run.
  Value tls_setting;
  std::shared_ptr<TLSContext> tls;
  // "https_redirect": a clear-text listener that sends every request to
  // https on this port; "hsts": the max-age a TLS listener announces in
  // Strict-Transport-Security (absent: none).
  int https_redirect = 0;
  int64_t hsts = -1;
  // Whether HTTP/2 is spoken besides HTTP/1.1 (the "http2" setting).
  bool http2 = true;
  // Content coding ("compression", "compression_order", ...).
  CodingSettings coding;

  // Starts listening on a thread of its own and returns at once; the thread
  // counts in the wait group until listening ends, and then prints
  // "Error: <message>" on standard output.
  void Run();
  // The driver's own request handler: asks the applications and writes their
  // response map.
  void listen(interfaces::ResponseWriter& writer, const interfaces::HTTPRequest& request) const;
  // Ends listening and waits for the listening thread. The program never
  // stops a driver; tests do.
  void Stop();
  // Stops gracefully (see HTTPServer::GracefulShutdown) within
  // shutdown_timeout; returns at once. Listening then ends as usual: the
  // error is printed and the wait group left.
  void Shutdown();
  // Blocks until Run's thread listens or has failed to; the port listened on,
  // or 0 (also when Run was not called).
  uint16_t WaitListening() const;
  // Reads the certificates and keys of a TLS listener again (SIGHUP): new
  // handshakes use them; when reading fails the old ones stay and the
  // message is printed. Nothing for a clear-text listener.
  void ReloadTLS();

 private:
  friend std::shared_ptr<HTTPDriver> NewHTTPDriver(models::QimModel qim, const Value& inputs);
  struct ListenThread;
  std::shared_ptr<ListenThread> thread_;
  // Whether listener is the driver's own listen, which never blocks and so
  // runs on the server's event loops.
  bool own_listener_ = false;
};

// A driver for one server entry (a dictionary; its keys win over the
// settings), started at once when its autorun setting is on.
std::shared_ptr<HTTPDriver> NewHTTPDriver(models::QimModel qim, const Value& inputs);

// Writes a response map: the body from "response", the Content-Type from
// "mime", extra headers from "options", the status from "code". A map without
// an integer "code" is answered 500 with an empty body.
//
// "response" is a text, bytes, or a handler that writes the body itself: it
// sends an open file (ResponseWriter::SendFile), or writes a text and its
// Content-Type, possibly deferred off the event loop (the map's "options"
// still win over what it sets). A 200 answer with a text body gets an ETag
// made from a 64-bit hash of its bytes.
void WriteResponseMap(interfaces::ResponseWriter& writer, const Dict& response);

}  // namespace qim::drivers
