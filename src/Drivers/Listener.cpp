#include "Drivers/Listener.hpp"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <limits>

#include "Drivers/FileCache.hpp"

namespace qim::drivers {

namespace {

namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;

// Descriptors left free when accepting, for the files the connections held
// ask for.
constexpr int kSpareDescriptors = 16;

int DescriptorCeiling() {
  rlimit descriptors{};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY &&
      descriptors.rlim_cur < static_cast<rlim_t>(std::numeric_limits<int>::max())) {
    return static_cast<int>(descriptors.rlim_cur) - kSpareDescriptors;
  }
  return std::numeric_limits<int>::max();
}

}  // namespace

// Asio opens and binds the socket and looks names up; it never runs.
struct Listener::Socket {
  net::io_context io{1};
  tcp::acceptor acceptor{io};

  bool TryListen(const tcp::endpoint& endpoint, bool dual_stack, boost::system::error_code& ec,
                 std::string& step) {
    step = "socket";
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return false;
    boost::system::error_code ignored;
    if (dual_stack) acceptor.set_option(net::ip::v6_only(false), ignored);
    acceptor.set_option(net::socket_base::reuse_address(true), ignored);
    // Taken over by the connections accepted (answers are written whole, so
    // nothing is gained by holding small writes back).
    acceptor.set_option(tcp::no_delay(true), ignored);
    step = "bind";
    acceptor.bind(endpoint, ec);
    if (!ec) {
      step = "listen";
      acceptor.listen(net::socket_base::max_listen_connections, ec);
    }
    if (ec) acceptor.close(ignored);
    return !ec;
  }
};

Listener::Listener(std::string host, int64_t port)
    : EventLoop::Watcher(&Listener::OnEvents),
      host_(std::move(host)),
      port_(port),
      address_(host_ + ":" + std::to_string(port_)),
      socket_(std::make_unique<Socket>()),
      descriptor_ceiling_(DescriptorCeiling()) {}

Listener::~Listener() = default;

std::string Listener::Open() {
  if (port_ < 0 || port_ > 65535) {
    return "listen tcp: address " + std::to_string(port_) + ": invalid port";
  }
  auto port16 = static_cast<uint16_t>(port_);
  boost::system::error_code ec;
  std::string step;
  if (host_.empty()) {
    // Every interface: IPv6 and IPv4 together, or IPv4 alone where the
    // system has no IPv6.
    if (socket_->TryListen(tcp::endpoint(net::ip::address_v6::any(), port16), true, ec, step)) {
      return {};
    }
    if (step == "socket" || ec == boost::system::errc::address_not_available) {
      if (socket_->TryListen(tcp::endpoint(net::ip::address_v4::any(), port16), false, ec, step)) {
        return {};
      }
    }
    return "listen tcp " + address_ + ": " + step + ": " + ec.message();
  }
  tcp::resolver resolver(socket_->io);
  auto results = resolver.resolve(host_, std::to_string(port16), tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return "listen tcp " + address_ + ": lookup " + host_ + ": " +
           (ec ? ec.message() : std::string("no such host"));
  }
  tcp::endpoint endpoint = results.begin()->endpoint();
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) {
      endpoint = entry.endpoint();
      break;
    }
  }
  if (socket_->TryListen(endpoint, false, ec, step)) return {};
  return "listen tcp " + address_ + ": " + step + ": " + ec.message();
}

uint16_t Listener::Port() const {
  boost::system::error_code ec;
  if (!socket_->acceptor.is_open()) return 0;
  auto endpoint = socket_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void Listener::Start(EventLoop& loop, std::function<void(int)> deal,
                     std::function<void()> release) {
  loop_ = &loop;
  deal_ = std::move(deal);
  release_ = std::move(release);
  boost::system::error_code ignored;
  socket_->acceptor.native_non_blocking(true, ignored);
  loop.Watch(socket_->acceptor.native_handle(), this, true);
}

void Listener::Close() {
  closed_ = true;
  if (retry_ && loop_) loop_->Cancel(retry_);
  retry_ = 0;
  boost::system::error_code ignored;
  socket_->acceptor.close(ignored);
}

void Listener::OnEvents(EventLoop::Watcher& self, uint32_t) {
  auto& listener = static_cast<Listener&>(self);
  if (!listener.retry_) listener.Accept();  // else accepting waits for its time
}

// Waits, longer each time, before accepting again; the open-file caches give
// up their descriptors meanwhile.
void Listener::Pause() {
  const bool cached = FileCache::HeldDescriptors() > 0;
  if (cached && release_) release_();
  // With cached descriptors given up, the first retry comes soon.
  backoff_ = cached && backoff_.count() == 0
                 ? std::chrono::milliseconds(1)
                 : std::clamp(backoff_ * 2, std::chrono::milliseconds(10),
                              std::chrono::milliseconds(1000));
  retry_ = loop_->After(backoff_, [this] {
    retry_ = 0;
    Accept();
  });
}

void Listener::Accept() {
  if (closed_ || !socket_->acceptor.is_open()) return;
  const int listener = socket_->acceptor.native_handle();
  for (int turn = 0; turn < 64; ++turn) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory.
      return Pause();
    }
    // One this high means that few are left.
    const bool last = fd >= descriptor_ceiling_;
    if (!last) backoff_ = std::chrono::milliseconds(0);
    deal_(fd);
    if (last) return Pause();
  }
  loop_->Defer([this] { Accept(); });
}

}  // namespace qim::drivers
