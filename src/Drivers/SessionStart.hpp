// How a new connection begins: on a TLS listener with the handshake (bounded
// by the header time, on the loop like any read), then with the session the
// handshake's ALPN chose; in clear text with HTTP/1.1 at once.
#pragma once

#include <memory>

#include "Drivers/Connection.hpp"

namespace qim::drivers {

// Starts the connection of transport (a socket just accepted) on loop.
void StartConnection(std::unique_ptr<Transport> transport, ServerContext& server,
                     ServingLoop& loop);

}  // namespace qim::drivers
