// One configured HTTP server: listens on its host and port on a thread of its
// own and hands every request to the applications.
//
//   auto driver = NewHTTPDriver(qim, Dict{{"host", "localhost"}, {"port", 8080.0}});
//   // listening now (autorun); each request is answered by qim.Applications
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Interfaces/Interfaces.hpp"
#include "Models/QimModel.hpp"
#include "Utils/Value.hpp"

namespace qim::drivers {

class HTTPServer;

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
  // Blocks until Run's thread listens or has failed to; the port listened on,
  // or 0 (also when Run was not called).
  uint16_t WaitListening() const;

 private:
  struct ListenThread;
  std::shared_ptr<ListenThread> thread_;
};

// A driver for one server entry (a dictionary; its keys win over the
// settings), started at once when its autorun setting is on.
std::shared_ptr<HTTPDriver> NewHTTPDriver(models::QimModel qim, const Value& inputs);

// Writes a response map: the body from "response" (text or bytes), the
// Content-Type from "mime", extra headers from "options", the status from
// "code". A map without an integer "code" is answered 500 with an empty body.
void WriteResponseMap(interfaces::ResponseWriter& writer, const Dict& response);

}  // namespace qim::drivers
