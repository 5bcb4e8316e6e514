#include "Drivers/Connection.hpp"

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
  // gone.
  loop_.Unwatch(transport_->Descriptor());
  transport_.reset();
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

void StartSession(std::unique_ptr<Transport> transport, ServerContext& server, ServingLoop& loop) {
  if (server.options.http2 && transport->Protocol() == "h2") {
    StartHTTP2Session(std::move(transport), server, loop);
  } else {
    StartHTTP1Session(std::move(transport), server, loop);
  }
}

void Connection::Link() {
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
}

}  // namespace qim::drivers
