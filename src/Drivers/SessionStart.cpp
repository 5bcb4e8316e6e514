#include "Drivers/SessionStart.hpp"

#include <sys/epoll.h>

#include <utility>

namespace qim::drivers {

namespace {

// A connection whose TLS handshake is under way. A client that sends
// garbage is closed at once; one that speaks clear-text HTTP has had a short
// 400 (written by the transport) and its input is drained for a while before
// the close, so that it can read the answer; one that stalls is closed at
// the header time.
class Handshake final : public Connection {
 public:
  Handshake(std::unique_ptr<Transport> transport, ServerContext& server, ServingLoop& loop)
      : Connection(&Handshake::Dispatch, std::move(transport), server, loop) {}

  void Start() {
    if (!Attach()) return;
    deadline_ = loop_.Now() + options().header_timeout;
    Step();
  }

  static void Dispatch(EventLoop::Watcher& self, uint32_t events) {
    auto& handshake = static_cast<Handshake&>(self);
    if (handshake.closed_) return;
    handshake.transport_->OnEvents(events);
    if (handshake.lingering_) {
      if (handshake.transport_->Readable()) handshake.DrainInput();
    } else if (handshake.wants_writable_ ? handshake.transport_->Writable()
                                         : handshake.transport_->Readable()) {
      handshake.Step();
    }
  }

  // Nothing is in progress before the handshake is done.
  void Drain() override { Close(); }

 private:
  void Step() {
    const IOResult result = transport_->Handshake();
    switch (result.status) {
      case IOStatus::kOk:
        // This connection lives on until the loop's turn ends (HandOver
        // buries it).
        return StartSession(HandOver(), server_, loop_);
      case IOStatus::kWantRead:
      case IOStatus::kWantWrite:
        wants_writable_ = result.status == IOStatus::kWantWrite;
        return;
      case IOStatus::kEnd:
        lingering_ = true;
        deadline_ = loop_.Now() + options().linger_timeout;
        return DrainInput();
      case IOStatus::kError:
        return Close();
    }
  }

  // Takes and drops what the client still sends until it ends.
  void DrainInput() {
    for (int turn = 0; turn < 16; ++turn) {
      IOResult got = transport_->Read(loop_.scratch.data(), loop_.scratch.size());
      if (got.status == IOStatus::kWantRead || got.status == IOStatus::kWantWrite) return;
      if (got.status != IOStatus::kOk) return Close();
    }
    loop_.Defer([self = shared_from_this(), this] {
      if (!closed_) DrainInput();
    });
  }

  bool wants_writable_ = false;
  bool lingering_ = false;
};

}  // namespace

void StartConnection(std::unique_ptr<Transport> transport, ServerContext& server,
                     ServingLoop& loop) {
  if (!transport->Secure()) return StartSession(std::move(transport), server, loop);
  std::make_shared<Handshake>(std::move(transport), server, loop)->Start();
}

}  // namespace qim::drivers
