#include "Drivers/Connection.hpp"

#include <malloc.h>

#include <atomic>
#include <string>
#include "Drivers/HTTP1Session.hpp"
#include "Drivers/HTTP2Session.hpp"

namespace qim::drivers {

Connection::~Connection() {
  Unlink();
}

bool Connection::Attach() {
  if (!loop_.Watch(transport_->Descriptor(), this, true)) {
    closed_ = true;
    transport_.reset();
    return false;
  }
  self_ = shared_from_this();
  Link();
  return true;
}

void Connection::Close() {
  if (closed_) return;
  closed_ = true;
  // Out of the loop's epoll set first: closing the descriptor alone leaves it
  // there while a copy of it lives on (a child process between fork and
  // exec holds one), and its events would name this connection after it is
  // gone. A transport handed over to another session is not here any more.
  if (transport_) {
    loop_.Unwatch(transport_->Descriptor());
    transport_.reset();
  }
  Unlink();
  // Events in hand may still name this connection.
  if (self_) loop_.Bury(std::move(self_));
  server_.OnClosed(loop_);
}

std::unique_ptr<Transport> Connection::HandOver() {
  closed_ = true;
  loop_.Unwatch(transport_->Descriptor());
  Unlink();
  if (self_) loop_.Bury(std::move(self_));
  return std::move(transport_);
}

void FinishOffLoop(ServerContext& server, interfaces::ResponseWriter& writer,
                   const RequestConditions& conditions) {
  while (writer.deferred) {
    auto work = std::move(writer.deferred);
    writer.deferred = nullptr;
    RunHandlerWork(writer, [&] { work(writer); });
  }
  RunHandlerWork(writer, [&] { CodeAnswer(writer, conditions, server.coding, false); });
}

void StartSession(std::unique_ptr<Transport> transport, ServerContext& server, ServingLoop& loop) {
  if (server.options.http2 && transport->Protocol() == "h2") {
    StartHTTP2Session(std::move(transport), server, loop);
  } else {
    StartHTTP1Session(std::move(transport), server, loop);
  }
}

namespace {

// Connections open in the process, over every server and loop, and closed
// since memory was last given back.
std::atomic<size_t> open_connections{0};
std::atomic<size_t> closed_since_trim{0};

// Closed connections after which an idle process gives memory back.
constexpr size_t kClosedBeforeTrim = 64;

}  // namespace

void GiveBackMemoryWhenIdle() {
  if (open_connections.load(std::memory_order_relaxed) != 0 ||
      closed_since_trim.load(std::memory_order_relaxed) < kClosedBeforeTrim) {
    return;
  }
  // One loop does it for all.
  if (closed_since_trim.exchange(0) < kClosedBeforeTrim) return;
  ::malloc_trim(0);
}

void Connection::Link() {
  open_connections.fetch_add(1, std::memory_order_relaxed);
  next = loop_.first;
  if (next) next->previous = this;
  loop_.first = this;
  ++loop_.count;
  linked_ = true;
}

void Connection::Unlink() {
  if (!linked_) return;
  linked_ = false;
  if (previous) previous->next = next;
  if (next) next->previous = previous;
  if (loop_.first == this) loop_.first = next;
  next = previous = nullptr;
  --loop_.count;
  open_connections.fetch_sub(1, std::memory_order_relaxed);
  closed_since_trim.fetch_add(1, std::memory_order_relaxed);
}

bool AnswerByServer(const HTTPServerOptions& options, const interfaces::HTTPRequest& request,
                    interfaces::ResponseWriter& writer) {
  if (options.https_redirect <= 0) return false;
  // The host without its port: "name:80" -> "name", "[::1]:80" -> "[::1]".
  std::string_view host = request.host;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close != std::string_view::npos) host = host.substr(0, close + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  std::string location = "https://";
  location.append(host);
  if (options.https_redirect != 443) location += ":" + std::to_string(options.https_redirect);
  // One leading slash: "//name" would read as another host.
  std::string_view target = request.target;
  const size_t lead = target.find_first_not_of('/');
  location += '/';
  if (lead != std::string_view::npos) location.append(target.substr(lead));
  writer.Reset();
  writer.WriteHeader(301);
  writer.SetHeader("Location", location);
  return true;
}

void AddServerFields(const HTTPServerOptions& options, interfaces::ResponseWriter& writer) {
  if (!options.hsts.empty() && !writer.FindHeader("Strict-Transport-Security")) {
    writer.SetHeader("Strict-Transport-Security", options.hsts);
  }
}

}  // namespace qim::drivers
