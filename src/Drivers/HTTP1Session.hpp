// An HTTP/1.1 connection: read a request, answer it, then read the next one.
//
// Requests are parsed by Beast's strict parser with the server's limits
// (header and body size: 431 and 413, then the connection closes). Requests
// are taken one at a time, so pipelined requests are answered in the order
// they came. Keep-alive unless the client or the handler asks otherwise;
// HTTP/1.0 keeps alive only when asked.
//
// Deadlines: the header time once a request has begun (and again for its
// body), the idle time between requests and while an answer waits for the
// client to take more of it. After an error answer the client's remaining
// input is drained for a short while before the connection closes, so that
// closing does not reset the connection before the answer is read.
//
// The session speaks over any transport (clear text or TLS); the answer's
// head is written with WriteHTTP1Head and its body as a text or a file range.
#pragma once

#include <memory>

#include "Drivers/Connection.hpp"

namespace qim::drivers {

// Makes and starts the session of a new connection on loop. initial: bytes
// already read from the transport (none for a new socket).
void StartHTTP1Session(std::unique_ptr<Transport> transport, ServerContext& server,
                       ServingLoop& loop, std::string_view initial = {});

}  // namespace qim::drivers
