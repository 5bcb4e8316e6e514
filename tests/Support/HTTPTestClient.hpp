// A small HTTP/1.1 client over a raw loopback socket, for tests that need to
// see exactly what goes over the wire: several requests on one connection,
// pipelined requests, half-sent requests, whether the server closed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qim::testing {

struct TestResponse {
  std::string version;
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header of that name (any case).
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() &&
          std::equal(key.begin(), key.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return value;
      }
    }
    return std::nullopt;
  }
};

// "GET /x HTTP/1.1\r\nHost: ...\r\n<extra>\r\n<body>"
inline std::string MakeRequest(std::string_view method, std::string_view target,
                               std::string_view host = "localhost", std::string_view extra = "",
                               std::string_view body = "") {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: ").append(host);
  out.append("\r\n").append(extra);
  if (!body.empty())
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append("\r\n").append(body);
  return out;
}

class TestConnection {
 public:
  // Connects to 127.0.0.1:port. Every wait is bounded by timeout, so a test
  // that goes wrong fails instead of hanging.
  explicit TestConnection(uint16_t port,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10))
      : timeout_(timeout) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~TestConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  TestConnection(const TestConnection&) = delete;
  TestConnection& operator=(const TestConnection&) = delete;

  bool Connected() const { return fd_ >= 0; }

  // Sends everything; false when the connection refuses more.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one final response (interim 1xx responses are skipped unless
  // keep_interim). For a HEAD request pass head: the response has no body.
  std::optional<TestResponse> Read(bool head = false, bool keep_interim = false) {
    while (true) {
      size_t end;
      while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!Fill()) return std::nullopt;
      }
      TestResponse response;
      std::string_view header(buffer_.data(), end);
      size_t line_end = header.find("\r\n");
      std::string_view status_line = header.substr(0, line_end);
      size_t space = status_line.find(' ');
      response.version = std::string(status_line.substr(0, space));
      if (space == std::string_view::npos) return std::nullopt;
      response.status = std::atoi(std::string(status_line.substr(space + 1, 3)).c_str());
      if (status_line.size() > space + 5)
        response.reason = std::string(status_line.substr(space + 5));
      std::string_view fields =
          line_end == std::string_view::npos ? "" : header.substr(line_end + 2);
      while (!fields.empty()) {
        size_t next = fields.find("\r\n");
        std::string_view line = fields.substr(0, next);
        size_t colon = line.find(':');
        std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        if (next == std::string_view::npos) break;
        fields.remove_prefix(next + 2);
      }
      buffer_.erase(0, end + 4);
      if (response.status >= 100 && response.status < 200) {
        if (keep_interim) return response;
        continue;
      }
      if (head || response.status == 204 || response.status == 304) return response;
      if (auto length = response.Header("Content-Length")) {
        size_t size = std::stoul(*length);
        while (buffer_.size() < size) {
          if (!Fill()) return std::nullopt;
        }
        response.body = buffer_.substr(0, size);
        buffer_.erase(0, size);
      } else {
        while (Fill()) {
        }
        response.body = std::move(buffer_);
        buffer_.clear();
      }
      return response;
    }
  }

  // Whether the server has closed the connection: true on end of stream or
  // reset, false when data arrives or nothing happens within the timeout.
  bool Closed() {
    if (!buffer_.empty()) return false;
    char byte;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout_.count())) <= 0) return false;
    ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n <= 0;
  }

  // Waits until some bytes of an answer have arrived (they stay for Read);
  // false when the connection ended or nothing came within the timeout.
  bool WaitData() { return !buffer_.empty() || Fill(); }

  // Makes closing the connection reset it (the client vanishes without the
  // usual goodbye).
  void ResetOnClose() {
    linger option{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  }

  // Ends what the client sends (the server sees the end of its input); the
  // answers can still be read.
  void EndInput() { ::shutdown(fd_, SHUT_WR); }

  // Bytes received and not yet read as a response.
  const std::string& Pending() const { return buffer_; }

  // Everything received until the server closes the connection (or nothing
  // comes within the timeout), what was pending included.
  std::string ReadToEnd() {
    while (Fill()) {
    }
    return std::exchange(buffer_, std::string());
  }

 private:
  bool Fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout_.count())) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string buffer_;
};

// A loopback socket that holds a port (listening), so that a server cannot.
class TakenPort {
 public:
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 1);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A loopback port that was free a moment ago.
inline uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// One request on a fresh connection.
inline std::optional<TestResponse> Fetch(uint16_t port, const std::string& request,
                                         bool head = false) {
  TestConnection connection(port);
  if (!connection.Connected() || !connection.Send(request)) return std::nullopt;
  return connection.Read(head);
}

}  // namespace qim::testing
