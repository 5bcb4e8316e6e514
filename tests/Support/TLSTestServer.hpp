// A small TLS server for tests of the TLS transport: one thread, one epoll
// instance, every connection registered edge-triggered for reading and
// writing as the server's own connections are, each driven through a
// TLSTransport by a tiny line session:
//
//   "alpn"          -> the protocol ALPN chose, or "-"
//   "covers <host>" -> "yes" or "no" (TLSTransport::CoversHost)
//   "info"          -> "<version> <cipher> sni=<name> resumed=<0|1> ktls=<0|1>"
//   "file <n>"      -> "<n>\n", then n bytes of the server's file (SendFile)
//   "pieces <n> <size>" -> n pieces of size bytes ("a".."z" over and over)
//                      written with vectored writes (64 pieces a call)
//   "bye"           -> close_notify after the answers so far (ShutdownWrite)
//   anything else   -> the line itself, echoed
//
// A connection whose handshake has not finished within the handshake
// timeout is closed (the session's job, done here as a session does it).
// How each connection ended is recorded ("end", "error", "handshake-error",
// "handshake-end", "timeout") and can be waited for.
//
//   TLSTestServer server(tls);
//   ... connect to server.Port() ...
//   EXPECT_EQ(server.WaitEnded(1).front(), "timeout");
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Drivers/TLSContext.hpp"
#include "Drivers/TLSTransport.hpp"

namespace qim::testing {

class TLSTestServer {
 public:
  struct Options {
    std::chrono::milliseconds handshake_timeout{std::chrono::seconds(30)};
    // The session's read buffer; a small one leaves records half taken.
    size_t read_size = 16 * 1024;
    // The file "file <n>" sends (a descriptor the test keeps open), and the
    // server sockets' send buffer (0: the system's).
    int file = -1;
    int send_buffer = 0;
    // Called on the server's thread after each SendFile call.
    std::function<void()> after_send_file;
  };

  explicit TLSTestServer(std::shared_ptr<drivers::TLSContext> tls)
      : TLSTestServer(tls, Options{}) {}
  TLSTestServer(std::shared_ptr<drivers::TLSContext> tls, Options options)
      : tls_(std::move(tls)), options_(std::move(options)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 128);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    Register(listener_, EPOLLIN, &listener_);
    Register(wake_, EPOLLIN, &wake_);
    thread_ = std::thread([this] {
      // As in the server's loops: a write to a connection the client has
      // closed gives EPIPE, not the signal (OpenSSL writes with send()).
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      Run();
    });
  }

  ~TLSTestServer() {
    stop_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
    thread_.join();
    connections_.clear();
    ::close(listener_);
    ::close(wake_);
    ::close(epoll_);
  }

  uint16_t Port() const { return port_; }

  // Blocks until count connections have ended (or a generous guard passed);
  // how they ended, in order.
  std::vector<std::string> WaitEnded(size_t count) {
    std::unique_lock lock(mutex_);
    ended_changed_.wait_for(lock, std::chrono::seconds(60), [&] { return ended_.size() >= count; });
    return ended_;
  }

 private:
  struct Connection {
    std::unique_ptr<drivers::TLSTransport> transport;
    bool open = false;
    bool lingering = false;  // answered, sending side shut: read to the end
    bool shut = false;
    bool bye = false;
    std::string input;
    std::string output;
    size_t output_at = 0;
    uint64_t file_offset = 0;
    uint64_t file_left = 0;
    std::string pieces;  // what "pieces" sends, and how far it is
    size_t piece_size = 1;
    size_t pieces_at = 0;
    std::chrono::steady_clock::time_point deadline;
  };

  void Register(int fd, uint32_t events, void* what) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = what;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  }

  void End(Connection* connection, const std::string& how) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, connection->transport->Descriptor(), nullptr);
    connections_.erase(connection);
    std::lock_guard lock(mutex_);
    ended_.push_back(how);
    ended_changed_.notify_all();
  }

  void Run() {
    epoll_event events[64];
    while (!stop_) {
      int timeout = -1;
      const auto now = std::chrono::steady_clock::now();
      for (auto& [key, connection] : connections_) {
        if (connection->open) continue;
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(connection->deadline - now);
        const int ms = static_cast<int>(std::max<int64_t>(0, wait.count()) + 1);
        if (timeout < 0 || ms < timeout) timeout = ms;
      }
      const int n = ::epoll_wait(epoll_, events, 64, timeout);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr == &wake_) continue;
        if (events[i].data.ptr == &listener_) {
          Accept();
          continue;
        }
        auto* connection = static_cast<Connection*>(events[i].data.ptr);
        if (!connections_.contains(connection)) continue;
        connection->transport->OnEvents(events[i].events);
        Drive(connection);
      }
      // Handshakes past their time.
      const auto later = std::chrono::steady_clock::now();
      std::vector<Connection*> late;
      for (auto& [key, connection] : connections_) {
        if (!connection->open && connection->deadline <= later) late.push_back(key);
      }
      for (Connection* connection : late) End(connection, "timeout");
    }
  }

  void Accept() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      if (options_.send_buffer > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &options_.send_buffer, sizeof options_.send_buffer);
      }
      auto connection = std::make_unique<Connection>();
      connection->transport = tls_->NewTransport(fd);
      connection->deadline = std::chrono::steady_clock::now() + options_.handshake_timeout;
      Connection* key = connection.get();
      connections_.emplace(key, std::move(connection));
      Register(fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, key);
      Drive(key);
    }
  }

  void Answer(Connection* connection, const std::string& line) {
    drivers::TLSTransport& t = *connection->transport;
    if (line == "alpn") {
      connection->output += t.Protocol().empty() ? std::string("-") : std::string(t.Protocol());
    } else if (line.rfind("covers ", 0) == 0) {
      connection->output += t.CoversHost(line.substr(7)) ? "yes" : "no";
    } else if (line == "info") {
      connection->output += std::string(t.Version()) + " " + std::string(t.Cipher()) +
                            " sni=" + t.ServerName() + " resumed=" + (t.Resumed() ? "1" : "0") +
                            " ktls=" + (t.KernelTLS() ? "1" : "0");
    } else if (line.rfind("file ", 0) == 0) {
      connection->file_left = std::stoull(line.substr(5));
      connection->file_offset = 0;
      connection->output += std::to_string(connection->file_left);
    } else if (line.rfind("pieces ", 0) == 0) {
      const size_t space = line.find(' ', 7);
      const size_t n = std::stoull(line.substr(7, space - 7));
      connection->piece_size = std::max<size_t>(1, std::stoull(line.substr(space + 1)));
      connection->pieces.resize(n * connection->piece_size);
      for (size_t i = 0; i < connection->pieces.size(); ++i)
        connection->pieces[i] = static_cast<char>('a' + i % 26);
      connection->pieces_at = 0;
      return;
    } else if (line == "bye") {
      connection->bye = true;
      return;
    } else {
      connection->output += line;
    }
    connection->output += '\n';
  }

  // Does everything the transport allows now; returns when it waits.
  void Drive(Connection* connection) {
    drivers::TLSTransport& t = *connection->transport;
    char buffer[64 * 1024];
    const size_t read_size = std::min(options_.read_size, sizeof buffer);
    for (;;) {
      if (!connection->open) {
        drivers::IOResult r = t.Handshake();
        if (r.status == drivers::IOStatus::kWantRead || r.status == drivers::IOStatus::kWantWrite)
          return;
        if (r.status == drivers::IOStatus::kError) return End(connection, "handshake-error");
        connection->open = true;
        // A clear-text client was answered (or the client left): read what
        // it still sends, then close.
        connection->lingering = r.status == drivers::IOStatus::kEnd;
      }
      if (connection->lingering) {
        if (!t.Readable()) return;
        drivers::IOResult r = t.Read(buffer, read_size);
        if (r.status == drivers::IOStatus::kOk) continue;
        if (r.status == drivers::IOStatus::kWantRead) return;
        return End(connection, "handshake-end");
      }
      // Answers first.
      if (connection->output_at < connection->output.size()) {
        if (!t.Writable()) return;
        iovec part{connection->output.data() + connection->output_at,
                   connection->output.size() - connection->output_at};
        drivers::IOResult r = t.Write(&part, 1, false);
        if (r.status == drivers::IOStatus::kWantWrite) return;
        if (r.status != drivers::IOStatus::kOk) return End(connection, "error");
        connection->output_at += r.count;
        if (connection->output_at == connection->output.size()) {
          connection->output.clear();
          connection->output_at = 0;
        }
        continue;
      }
      if (connection->pieces_at < connection->pieces.size()) {
        if (!t.Writable()) return;
        // The unsent rest, cut where the pieces were cut.
        iovec parts[64];
        int count = 0;
        size_t at = connection->pieces_at;
        while (count < 64 && at < connection->pieces.size()) {
          const size_t end = std::min(connection->pieces.size(),
                                      (at / connection->piece_size + 1) * connection->piece_size);
          parts[count++] = iovec{connection->pieces.data() + at, end - at};
          at = end;
        }
        drivers::IOResult r = t.Write(parts, count, at < connection->pieces.size());
        if (r.status == drivers::IOStatus::kWantWrite) return;
        if (r.status != drivers::IOStatus::kOk) return End(connection, "error");
        connection->pieces_at += r.count;
        continue;
      }
      if (connection->file_left > 0) {
        if (!t.Writable()) return;
        drivers::IOResult r =
            t.SendFile(options_.file, connection->file_offset, connection->file_left);
        if (options_.after_send_file) options_.after_send_file();
        if (r.status == drivers::IOStatus::kWantWrite) return;
        if (r.status != drivers::IOStatus::kOk) return End(connection, "error");
        connection->file_offset += r.count;
        connection->file_left -= r.count;
        continue;
      }
      if (connection->bye && !connection->shut) {
        t.ShutdownWrite();
        connection->shut = true;
      }
      if (!t.Readable()) return;
      drivers::IOResult r = t.Read(buffer, read_size);
      if (r.status == drivers::IOStatus::kWantRead || r.status == drivers::IOStatus::kWantWrite)
        return;
      if (r.status == drivers::IOStatus::kEnd) return End(connection, "end");
      if (r.status != drivers::IOStatus::kOk) return End(connection, "error");
      if (connection->shut) continue;  // after close_notify: drained, not answered
      connection->input.append(buffer, r.count);
      for (size_t line_end; (line_end = connection->input.find('\n')) != std::string::npos;) {
        std::string line = connection->input.substr(0, line_end);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        connection->input.erase(0, line_end + 1);
        Answer(connection, line);
      }
    }
  }

  std::shared_ptr<drivers::TLSContext> tls_;
  Options options_;
  int listener_ = -1;
  int epoll_ = -1;
  int wake_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::map<Connection*, std::unique_ptr<Connection>> connections_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ended_changed_;
  std::vector<std::string> ended_;
};

}  // namespace qim::testing
