#include "Drivers/HTTPServer.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace qim::drivers {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr size_t kReadChunk = 4096;

bool IEquals(std::string_view a, std::string_view b) {
  return beast::iequals(a, b);
}

// The current time as an HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HTTPDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm t{};
  gmtime_r(&now, &t);
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday % 7],
                t.tm_mday, kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return out;
}

bool IsTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

// "content-type" -> "Content-Type": the usual spelling of a field name.
std::string CanonicalFieldName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// A field value that cannot break the response apart: line breaks and NULs
// become spaces, outer blanks are dropped.
std::string CleanFieldValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  size_t begin = out.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  size_t end = out.find_last_not_of(" \t");
  return out.substr(begin, end - begin + 1);
}

// The bytes a Host header may hold: letters, digits and the punctuation of
// names, IPv4 and IPv6 literals and percent-escapes.
bool IsValidHost(std::string_view host) {
  return std::all_of(host.begin(), host.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!$%&'()*+,-.:;=[]_~").find(ch) != std::string_view::npos;
  });
}

// The authority of an absolute-form target ("http://example.com/x"), which
// names the host instead of the Host header.
std::optional<std::string_view> AbsoluteFormHost(std::string_view target) {
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (target.size() >= scheme.size() && IEquals(target.substr(0, scheme.size()), scheme)) {
      std::string_view rest = target.substr(scheme.size());
      return rest.substr(0, rest.find_first_of("/?#"));
    }
  }
  return std::nullopt;
}

bool IsParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

struct HTTPServer::Impl {
  Impl(std::string host_, int64_t port_, utils::Handler handler_, HTTPServerOptions options_)
      : host(std::move(host_)),
        port(port_),
        address(host + ":" + std::to_string(port)),
        handler(std::move(handler_)),
        options(options_),
        pool(options.workers ? options.workers
                             : std::max(4u, 2 * std::thread::hardware_concurrency())) {}

  std::string Open();
  bool TryListen(const tcp::endpoint& endpoint, bool dual_stack, beast::error_code& ec,
                 std::string& step);
  void Accept();

  const std::string host;
  const int64_t port;
  const std::string address;
  const utils::Handler handler;
  const HTTPServerOptions options;

  // Declared before what refers to it: connections (owned by pending
  // operations of io) refer to the fields above; the pool's queued work
  // refers to connections, so the pool goes first.
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  net::steady_timer retry{io};
  net::thread_pool pool;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  enum class State { Idle, Listening, Ended } state = State::Idle;
  bool closed = false;
  bool started = false;
  uint16_t bound_port = 0;
};

namespace {

// One connection: read a request, run its handler on the pool, write the
// answer, then read the next one. Requests are taken one at a time, so
// pipelined requests are answered in the order they came.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, HTTPServer::Impl& server)
      : stream_(std::move(socket)), server_(server) {}

  void Start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->ReadRequest(); });
  }

 private:
  const HTTPServerOptions& options() const { return server_.options; }

  void ReadRequest() {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(
        std::min<size_t>(options().header_limit, std::numeric_limits<uint32_t>::max())));
    parser_->body_limit(options().body_limit);
    if (!first_ && buffer_.size() == 0) {
      WaitForRequest();
      return;
    }
    first_ = false;
    ReadHeader();
  }

  // A kept-alive connection waits up to the idle time for the next request
  // to begin; from its first byte on, the header time applies.
  void WaitForRequest() {
    buffer_.shrink_to_fit();
    stream_.expires_after(options().idle_timeout);
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              self->ReadHeader();
                            });
  }

  void ReadHeader() {
    stream_.expires_after(options().header_timeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    if (parser_->is_done()) return Handle();
    auto expect = parser_->get()[http::field::expect];
    if (IEquals(expect, "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(options().header_timeout);
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = shared_from_this()](beast::error_code ec, size_t) {
                         if (ec) return self->Close();
                         self->ReadBody();
                       });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    stream_.expires_after(options().header_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->OnReadError(ec);
                       self->Handle();
                     });
  }

  void OnReadError(beast::error_code ec) {
    if (ec == http::error::header_limit)
      return SendError(http::status::request_header_fields_too_large);
    if (ec == http::error::body_limit) return SendError(http::status::payload_too_large);
    if (IsParseError(ec)) return SendError(http::status::bad_request);
    Close();  // the client left, stalled past its time, or the server is closing
  }

  void Handle() {
    http::request<http::string_body> req = parser_->release();
    parser_.reset();

    interfaces::HTTPRequest request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    int hosts = 0;
    for (const auto& field : req) {
      if (field.name() == http::field::host) {
        ++hosts;
        request.host = std::string(field.value());
      }
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (auto authority = AbsoluteFormHost(request.target)) request.host = std::string(*authority);
    if (hosts > 1 || (hosts == 0 && req.version() >= 11) || !IsValidHost(request.host)) {
      return SendError(http::status::bad_request);
    }
    request.body = std::move(req.body());

    version_ = req.version();
    keep_alive_ = req.keep_alive();
    head_ = req.method() == http::verb::head;

    net::post(server_.pool, [self = shared_from_this(), request = std::move(request)] {
      interfaces::ResponseWriter writer;
      try {
        self->server_.handler(writer, request);
      } catch (...) {
        writer = interfaces::ResponseWriter();
        writer.status = 500;
      }
      net::post(self->stream_.get_executor(),
                [self, writer = std::move(writer)]() mutable { self->Respond(std::move(writer)); });
    });
  }

  void Respond(interfaces::ResponseWriter writer) {
    int code = writer.status;
    if (code < 200 || code > 999) {  // not a final status
      writer = interfaces::ResponseWriter();
      code = 500;
    }
    res_.emplace();
    res_->version(version_);
    res_->result(static_cast<unsigned>(code));
    if (http::obsolete_reason(http::int_to_status(static_cast<unsigned>(code))) ==
        "<unknown-status>") {
      res_->reason("status code " + std::to_string(code));
    }
    bool keep_alive = keep_alive_;
    for (const auto& [name, value] : writer.headers) {
      if (!IsToken(name)) continue;
      // The length and framing are the server's own.
      if (IEquals(name, "Content-Length") || IEquals(name, "Transfer-Encoding")) continue;
      if (IEquals(name, "Connection")) {
        if (value.find("close") != std::string::npos) keep_alive = false;
        continue;
      }
      res_->insert(CanonicalFieldName(name), CleanFieldValue(value));
    }
    if (res_->find(http::field::date) == res_->end()) res_->set(http::field::date, HTTPDate());
    if (code != 204 && code != 304) {
      res_->content_length(writer.body.size());
      if (!head_) res_->body() = std::move(writer.body);
    }
    res_->keep_alive(keep_alive);
    Write();
  }

  // An answer of the server's own (bad or oversized request): empty body,
  // and the connection is closed after it.
  void SendError(http::status status) {
    parser_.reset();
    res_.emplace(status, 11);
    res_->set(http::field::date, HTTPDate());
    res_->content_length(0);
    res_->keep_alive(false);
    head_ = false;
    Write();
  }

  void Write() {
    serializer_.emplace(*res_);
    WriteSome();
  }

  // Written piece by piece, so that only a client that takes nothing for the
  // idle time is cut off, however long the whole answer takes.
  void WriteSome() {
    stream_.expires_after(options().idle_timeout);
    http::async_write_some(
        stream_, *serializer_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnWritten(ec); });
  }

  void OnWritten(beast::error_code ec) {
    if (ec) return Close();
    if (!serializer_->is_done()) return WriteSome();
    bool eof = res_->need_eof();
    serializer_.reset();
    res_.reset();
    if (eof) return Linger();
    ReadRequest();
  }

  // Ends the connection without losing the answer: stop sending, then take
  // and drop what the client still sends (for a while), so that closing does
  // not reset the connection before the client has read the answer.
  void Linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(options().linger_timeout);
    Drain();
  }

  void Drain() {
    stream_.async_read_some(net::buffer(drain_),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->Close();
                              self->Drain();
                            });
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  HTTPServer::Impl& server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> res_;
  std::optional<http::response_serializer<http::string_body>> serializer_;
  std::array<char, kReadChunk> drain_{};
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool head_ = false;
  bool first_ = true;
};

}  // namespace

bool HTTPServer::Impl::TryListen(const tcp::endpoint& endpoint, bool dual_stack,
                                 beast::error_code& ec, std::string& step) {
  step = "socket";
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return false;
  beast::error_code ignored;
  if (dual_stack) acceptor.set_option(net::ip::v6_only(false), ignored);
  acceptor.set_option(net::socket_base::reuse_address(true), ignored);
  step = "bind";
  acceptor.bind(endpoint, ec);
  if (!ec) {
    step = "listen";
    acceptor.listen(net::socket_base::max_listen_connections, ec);
  }
  if (ec) acceptor.close(ignored);
  return !ec;
}

// Opens the listening socket; the error message, or empty on success.
std::string HTTPServer::Impl::Open() {
  if (port < 0 || port > 65535) {
    return "listen tcp: address " + std::to_string(port) + ": invalid port";
  }
  auto port16 = static_cast<uint16_t>(port);
  beast::error_code ec;
  std::string step;
  if (host.empty()) {
    // Every interface: IPv6 and IPv4 together, or IPv4 alone where the
    // system has no IPv6.
    if (TryListen(tcp::endpoint(net::ip::address_v6::any(), port16), true, ec, step)) return {};
    if (step == "socket" || ec == boost::system::errc::address_not_available) {
      if (TryListen(tcp::endpoint(net::ip::address_v4::any(), port16), false, ec, step)) return {};
    }
    return "listen tcp " + address + ": " + step + ": " + ec.message();
  }
  tcp::resolver resolver(io);
  auto results = resolver.resolve(host, std::to_string(port16), tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return "listen tcp " + address + ": lookup " + host + ": " +
           (ec ? ec.message() : std::string("no such host"));
  }
  tcp::endpoint endpoint = results.begin()->endpoint();
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) {
      endpoint = entry.endpoint();
      break;
    }
  }
  if (TryListen(endpoint, false, ec, step)) return {};
  return "listen tcp " + address + ": " + step + ": " + ec.message();
}

void HTTPServer::Impl::Accept() {
  acceptor.async_accept(net::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors or memory, or a connection that went away before
      // it was taken: try again shortly.
      retry.expires_after(std::chrono::milliseconds(50));
      retry.async_wait([this](beast::error_code ec) {
        if (!ec) Accept();
      });
      return;
    }
    std::make_shared<Connection>(std::move(socket), *this)->Start();
    Accept();
  });
}

HTTPServer::HTTPServer(std::string host, int64_t port, utils::Handler handler,
                       HTTPServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(host), port, std::move(handler), options)) {}

HTTPServer::~HTTPServer() {
  Shutdown();
  impl_->pool.stop();
  impl_->pool.join();
}

std::string HTTPServer::ListenAndServe() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mutex);
    if (s.closed || s.started) return kServerClosed;
    s.started = true;
  }
  std::string error = s.Open();
  {
    std::lock_guard lock(s.mutex);
    if (error.empty()) {
      s.bound_port = s.acceptor.local_endpoint().port();
      s.state = Impl::State::Listening;
    } else {
      s.state = Impl::State::Ended;
    }
    s.changed.notify_all();
  }
  if (!error.empty()) return error;

  s.Accept();
  s.io.run();

  // Shut down: free the port, and let the handlers still running finish.
  beast::error_code ignored;
  s.acceptor.close(ignored);
  s.pool.stop();
  s.pool.join();
  {
    std::lock_guard lock(s.mutex);
    s.state = Impl::State::Ended;
    s.bound_port = 0;
    s.changed.notify_all();
  }
  return kServerClosed;
}

void HTTPServer::Shutdown() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->closed = true;
    if (!impl_->started) {
      impl_->state = Impl::State::Ended;
      impl_->changed.notify_all();
    }
  }
  impl_->io.stop();
}

uint16_t HTTPServer::WaitListening() const {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait(lock, [this] { return impl_->state != Impl::State::Idle; });
  return impl_->bound_port;
}

const std::string& HTTPServer::Address() const {
  return impl_->address;
}

}  // namespace qim::drivers
