// An HTTP/2 connection (RFC 9113) on nghttp2's server session: HPACK,
// framing, flow control and stream states are the library's; this session
// reads into the loop's room and feeds the library, writes what it serializes
// through the transport, and maps each stream to our request and answer.
//
// Each stream is one request: the method, :path as the target, the host from
// :authority (else Host), the fields in lower case as sent (cookies joined
// into one field, as HTTP/1.1 carries them) and the body. It runs through the
// server's handler exactly as an HTTP/1.1 request does (on the loop with work
// deferred to the pool, or on the pool), and its answer is prepared by
// PrepareAnswer with its own conditions; HEAD gets the head alone. A stream
// whose handler is slow holds up no other. File bodies are sent as flow
// control allows, one DATA frame at a time, through nghttp2's no-copy path:
// the frame header, then the range read from the open file into the
// connection's output (or, in clear text, spliced with sendfile); never the
// whole file in memory. A stream reset by the client lets go of its file.
//
// Limits, each set explicitly:
// - 128 concurrent streams (SETTINGS_MAX_CONCURRENT_STREAMS; streams beyond
//   are refused by the library);
// - the header list of a request: the server's header limit (advertised as
//   SETTINGS_MAX_HEADER_LIST_SIZE; a larger one is answered 431 on its
//   stream), at most 8 CONTINUATION frames per header block, and HPACK
//   tables of 4 KiB both ways (the client cannot grow ours past the setting;
//   ours does not grow past 4 KiB whatever the client offers);
// - a request body: the server's body limit (413 on the stream); the bodies
//   held for one connection's streams are bounded as well: the flow-control
//   window of a stream is opened only while they fit (the oldest stream
//   always goes on), so 128 streams cannot each buffer a full body;
// - floods: stream resets by a token bucket (1000, then 33 a second: rapid
//   reset), SETTINGS and PING acknowledgements queued at most 1000, and
//   frames that ask for nothing (PING, SETTINGS, PRIORITY, empty DATA,
//   HEADERS and CONTINUATION) by a bucket of our own (1000, then 100 a
//   second): a connection over any of them ends with GOAWAY.
//
// Deadlines: before the first stream, the header time; without open streams,
// the idle time since the last one closed; with open streams and no handler
// running, the idle time since the last request or answer frame moved (so a
// client that never opens its flow-control window is closed after the idle
// time). Graceful stop: GOAWAY with the last stream id at once, the streams
// in progress finish, then the connection closes.
#pragma once

#include <memory>
#include <string_view>

#include "Drivers/Connection.hpp"

namespace qim::drivers {

// The bytes an HTTP/2 client opens a connection with.
inline constexpr std::string_view kHTTP2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Makes and starts the HTTP/2 session of a connection on loop. initial: bytes
// already read from the transport (the client's preface and what followed
// it, when the connection was taken over from HTTP/1.1).
void StartHTTP2Session(std::unique_ptr<Transport> transport, ServerContext& server,
                       ServingLoop& loop, std::string_view initial = {});

}  // namespace qim::drivers
