#include "Drivers/HTTP1Session.hpp"

#include <sys/epoll.h>
#include <sys/uio.h>

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "Drivers/HTTP2Session.hpp"
#include "Models/DebugWriter.hpp"

namespace qim::drivers {

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;

// Room a connection reads into: enough for the usual request in one read,
// small enough that the buffers of many connections stay in the caches. A
// larger request grows the buffer, and later reads use all of its room.
constexpr size_t kReadChunk = 2048;
// Most bytes one connection sends from a file before the other connections
// of its loop get a turn.
constexpr uint64_t kFileTurn = 4 * 1024 * 1024;
// Files up to this size are sent with their header in one call; larger ones
// cost less spliced by sendfile than copied twice.
constexpr uint64_t kSmallFile = 4 * 1024;
// A request body up to this size leaves its room to the loop's next request.
constexpr size_t kKeptBodyCapacity = 64 * 1024;

bool IEquals(std::string_view a, std::string_view b) {
  return beast::iequals(a, b);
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

// An absolute-form target ("http://example.com/x?y"): its authority, which
// names the host instead of the Host header, and its path and query.
struct AbsoluteForm {
  std::string_view authority;
  std::string path;
};

std::optional<AbsoluteForm> ParseAbsoluteForm(std::string_view target) {
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (target.size() >= scheme.size() && IEquals(target.substr(0, scheme.size()), scheme)) {
      std::string_view rest = target.substr(scheme.size());
      size_t end = rest.find_first_of("/?#");
      AbsoluteForm form{rest.substr(0, end), {}};
      std::string_view path = end == std::string_view::npos ? "" : rest.substr(end);
      path = path.substr(0, path.find('#'));
      if (!path.starts_with('/')) form.path = "/";
      form.path.append(path);
      return form;
    }
  }
  return std::nullopt;
}

bool IsParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Room for a request's header fields, used again by the next request: fields
// take no allocation of their own unless they outgrow it. The room is taken
// from the front and given back whole once nothing in it is in use.
class FieldRoom {
 public:
  void* Allocate(size_t size) {
    constexpr size_t kAlign = alignof(std::max_align_t);
    size_t at = (used_ + kAlign - 1) & ~(kAlign - 1);
    if (at + size <= sizeof room_) {
      used_ = at + size;
      ++live_;
      return room_ + at;
    }
    return ::operator new(size);
  }

  void Free(void* pointer) {
    auto* bytes = static_cast<char*>(pointer);
    if (bytes >= room_ && bytes < room_ + sizeof room_) {
      if (--live_ == 0) used_ = 0;
      return;
    }
    ::operator delete(pointer);
  }

 private:
  alignas(std::max_align_t) char room_[2048];
  size_t used_ = 0;
  size_t live_ = 0;
};

template <typename T>
class FieldAllocator {
 public:
  using value_type = T;
  explicit FieldAllocator(FieldRoom* room) noexcept : room_(room) {}
  template <typename U>
  FieldAllocator(const FieldAllocator<U>& other) noexcept : room_(other.room()) {}
  T* allocate(size_t count) { return static_cast<T*>(room_->Allocate(count * sizeof(T))); }
  void deallocate(T* pointer, size_t) noexcept { room_->Free(pointer); }
  FieldRoom* room() const { return room_; }
  template <typename U>
  bool operator==(const FieldAllocator<U>& other) const {
    return room_ == other.room();
  }
  template <typename U>
  bool operator!=(const FieldAllocator<U>& other) const {
    return room_ != other.room();
  }

 private:
  FieldRoom* room_;
};

using RequestParser = http::request_parser<http::string_body, FieldAllocator<char>>;

class HTTP1Session final : public Connection {
  enum class State { kIdle, kReading, kHandling, kWriting, kLingering };
  // The step the connection takes again once the transport allows it.
  enum class Wait { kNothing, kRead, kWrite, kDrain };

 public:
  HTTP1Session(std::unique_ptr<Transport> transport, ServerContext& server, ServingLoop& loop)
      : Connection(&HTTP1Session::Dispatch, std::move(transport), server, loop) {}

  void Start(std::string_view initial) {
    if (!initial.empty()) {
      auto space = buffer_.prepare(initial.size());
      std::memcpy(space.data(), initial.data(), initial.size());
      buffer_.commit(initial.size());
    }
    if (!Attach()) return;
    Parse();
  }

  static void Dispatch(EventLoop::Watcher& self, uint32_t events) {
    static_cast<HTTP1Session&>(self).OnSocketEvents(events);
  }

  void OnSocketEvents(uint32_t events) {
    if (closed_) return;
    if (events == EventLoop::kTurn) return Parse();
    transport_->OnEvents(events);
    if (waiting_ == Wait::kNothing) return;
    if (!(wants_writable_ ? transport_->Writable() : transport_->Readable())) return;
    const Wait step = std::exchange(waiting_, Wait::kNothing);
    switch (step) {
      case Wait::kRead:
        return Read(true);
      case Wait::kWrite:
        return Flush();
      case Wait::kDrain:
        return DrainInput();
      case Wait::kNothing:
        return;
    }
  }

  // Waits for the transport to allow step: to read, or (a TLS stream that
  // must write first) to write.
  void WaitFor(Wait step, IOStatus blocked) {
    waiting_ = step;
    wants_writable_ = blocked == IOStatus::kWantWrite;
  }

  void Drain() override {
    // Waiting for a request, the first one included: nothing is lost.
    if (state_ == State::kIdle) Close();
  }

  // Waiting for its next request, the connection holds no room: the read
  // buffer, the field room and the answer's texts are made again by the next
  // request (so many idle keep-alive connections cost little).
  void Trim() override {
    if (closed_ || state_ != State::kIdle || buffer_.size() != 0 || parser_) return;
    buffer_.shrink_to_fit();
    fields_room_.reset();
    std::string().swap(out_);
    body_.Clear();
    std::string().swap(body_.own);
  }

  void Close() override {
    if (closed_) return;
    waiting_ = Wait::kNothing;
    parser_.reset();
    body_.Clear();
    Connection::Close();
  }

 private:
  void NewParser() {
    parser_.emplace(std::piecewise_construct, std::make_tuple(),
                    std::make_tuple(FieldAllocator<char>(FieldsRoom())));
    parser_->header_limit(static_cast<uint32_t>(
        std::min<size_t>(options().header_limit, std::numeric_limits<uint32_t>::max())));
    parser_->body_limit(options().body_limit);
    header_checked_ = false;
  }

  // Takes what the buffer holds; reads more when the request is not whole.
  void Parse() {
    if (closed_) return;
    if (!parser_) NewParser();
    for (;;) {
      if (first_ && !opening_checked_) {
        const Opening opening = CheckOpening();
        if (opening == Opening::kHTTP2) return SwitchToHTTP2();
        if (opening == Opening::kUnsure) return ReadMore();
        opening_checked_ = true;
      }
      if (buffer_.size() == 0) return ReadMore();
      if (state_ != State::kReading) {
        // The first byte of a request: from now on the header time applies.
        state_ = State::kReading;
        deadline_ = loop_.Now() + options().header_timeout;
      }
      beast::error_code ec;
      size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) return ReadMore();
      if (ec) return OnReadError(ec);
      if (parser_->is_header_done() && !header_checked_) {
        header_checked_ = true;
        deadline_ = loop_.Now() + options().header_timeout;  // now for the body
        if (!CheckHeader()) return;
      }
      if (parser_->is_done()) return Handle();
      if (used == 0) return ReadMore();
    }
  }

  enum class Opening { kHTTP1, kHTTP2, kUnsure };

  // What the connection speaks: HTTP/2 when the handshake chose it, or when
  // the client opens with the HTTP/2 preface (prior knowledge); unsure while
  // what came so far is the start of the preface.
  Opening CheckOpening() const {
    if (!options().http2) return Opening::kHTTP1;
    if (transport_->Protocol() == "h2") return Opening::kHTTP2;
    const auto data = buffer_.data();
    const size_t size = std::min(data.size(), kHTTP2Preface.size());
    if (size == 0) return Opening::kUnsure;
    if (std::memcmp(data.data(), kHTTP2Preface.data(), size) != 0) return Opening::kHTTP1;
    return size < kHTTP2Preface.size() ? Opening::kUnsure : Opening::kHTTP2;
  }

  // The connection goes on as HTTP/2 with what was read so far.
  void SwitchToHTTP2() {
    parser_.reset();
    waiting_ = Wait::kNothing;
    const auto data = buffer_.data();
    // This session lives on until the loop's turn ends (HandOver buries it),
    // so the bytes stay where they are while the new session takes them.
    StartHTTP2Session(HandOver(), server_, loop_,
                      std::string_view(static_cast<const char*>(data.data()), data.size()));
  }

  void ReadMore() {
    if (state_ != State::kReading) {
      if (loop_.draining) return Close();
      state_ = State::kIdle;
      deadline_ = loop_.Now() + (first_ ? options().header_timeout : options().idle_timeout);
    }
    WaitFor(Wait::kRead, IOStatus::kWantRead);
    if (transport_->Readable()) Read();
  }

  // Reads what the transport holds; without anything to read, waits for the
  // next event. Reading as an event comes in (on_event), the request is
  // taken once the loop has read what every event of its turn brought: the
  // requests of many connections are then handled together, after all of
  // their input came in (their file lookups can share one status call).
  void Read(bool on_event = false) {
    auto space = buffer_.prepare(std::max(kReadChunk, buffer_.capacity() - buffer_.size()));
    IOResult got = transport_->Read(static_cast<char*>(space.data()), space.size());
    switch (got.status) {
      case IOStatus::kOk:
        buffer_.commit(got.count);
        if (on_event) return loop_.Soon(this);
        return Parse();
      case IOStatus::kWantRead:
      case IOStatus::kWantWrite:
        return WaitFor(Wait::kRead, got.status);
      case IOStatus::kEnd:
      case IOStatus::kError:
        return Close();  // gone
    }
  }

  // Checks made once the header is in: unsupported transfer codings, and
  // the interim answer a client waits for before sending its body.
  bool CheckHeader() {
    const auto& request = parser_->get();
    for (auto it = request.find(http::field::transfer_encoding);
         it != request.end() && it->name() == http::field::transfer_encoding; ++it) {
      std::string_view value = it->value();
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      if (!IEquals(value, "chunked")) {
        SendError(501);
        return false;
      }
    }
    if (!parser_->is_done() && IEquals(request[http::field::expect], "100-continue")) {
      // Written before the body is read; then reading goes on with the
      // deadline it had.
      out_ = "HTTP/1.1 100 Continue\r\n\r\n";
      body_.Clear();
      interim_ = true;
      interim_deadline_ = deadline_;
      StartWrite();
      return false;
    }
    return true;
  }

  void OnReadError(beast::error_code ec) {
    if (ec == http::error::header_limit) return SendError(431);
    if (ec == http::error::body_limit) return SendError(413);
    if (IsParseError(ec)) return SendError(400);
    Close();
  }

  void Handle() {
    auto req = parser_->release();
    parser_.reset();

    // The loop's request record, reused: its texts and list keep their room.
    interfaces::HTTPRequest& request = loop_.request;
    request.method.assign(req.method_string());
    request.target.assign(req.target());
    request.host.clear();
    request.headers.clear();
    // The fields the answer's conditions and ranges depend on are kept as
    // sent first; one pass over the fields finds them all.
    conditions_.Clear();
    int hosts = 0;
    for (const auto& field : req) {
      std::optional<std::string>* kept = nullptr;
      switch (field.name()) {
        case http::field::host:
          ++hosts;
          request.host.assign(field.value());
          break;
        case http::field::if_none_match:
          kept = &conditions_.if_none_match;
          break;
        case http::field::if_modified_since:
          kept = &conditions_.if_modified_since;
          break;
        case http::field::range:
          kept = &conditions_.range;
          break;
        case http::field::if_range:
          kept = &conditions_.if_range;
          break;
        case http::field::accept_encoding:
          conditions_.AddAcceptEncoding(field.value());
          break;
        default:
          break;
      }
      if (kept && !*kept) kept->emplace(field.value());
      request.headers.emplace_back(field.name_string(), field.value());
    }
    if (auto form = ParseAbsoluteForm(request.target)) {
      request.host = std::string(form->authority);
      request.target = std::move(form->path);
    }
    if (hosts > 1 || (hosts == 0 && req.version() >= 11) || !IsValidHost(request.host)) {
      return SendError(400);
    }
    request.body = std::move(req.body());

    version_ = req.version();
    keep_alive_ = req.keep_alive();
    conditions_.head = req.method() == http::verb::head;
    conditions_.get = req.method() == http::verb::get;
    state_ = State::kHandling;
    waiting_ = Wait::kNothing;
    deadline_ = Clock::time_point::max();
    first_ = false;

    // Answers of the server's own: a host the connection's certificate does
    // not cover (421), and the way to https of a redirecting listener.
    interfaces::ResponseWriter& own = loop_.writer;
    bool answered = false;
    if (!transport_->CoversHost(request.host)) {
      own.Reset();
      own.WriteHeader(421);
      answered = true;
    } else {
      answered = AnswerByServer(options(), request, own);
    }
    if (answered) {
      request.headers.clear();  // views into req, which goes now
      return Respond(own);
    }

    if (options().handler_on_loop) {
      const bool ready = HandleOnLoop(server_, loop_, request, conditions_,
                                      [self = Self()](interfaces::ResponseWriter& writer) {
                                        if (!self->closed_) self->Respond(writer);
                                      });
      request.headers.clear();  // views into req, which goes now
      if (request.body.capacity() > kKeptBodyCapacity) std::string().swap(request.body);
      if (ready) Respond(loop_.writer);
      return;
    }
    // The header views point into req's fields, which move along unchanged.
    server_.PostWork([self = Self(), req = std::move(req),
                      request = std::exchange(request, interfaces::HTTPRequest()),
                      conditions = conditions_] {
      interfaces::ResponseWriter writer;
      RunHandlerWork(writer, [&] { self->server_.handler(writer, request); });
      FinishOffLoop(self->server_, writer, conditions);
      self->Return(std::move(writer));
    });
  }

  std::shared_ptr<HTTP1Session> Self() {
    return std::static_pointer_cast<HTTP1Session>(shared_from_this());
  }

  // Back to the loop from the pool (a handler that ran there).
  void Return(interfaces::ResponseWriter writer) {
    loop_.Post([self = Self(), writer = std::move(writer)]() mutable {
      if (self->closed_) return;
      self->Respond(writer);
    });
  }

  void Respond(interfaces::ResponseWriter& writer) {
    AddServerFields(options(), writer);
    Answer& answer = loop_.answer;
    PrepareAnswer(writer, conditions_, loop_.answers, answer);
    const bool keep_alive = keep_alive_ && !loop_.draining && !answer.close;
    WriteHTTP1Head(answer, version_, keep_alive, loop_.answers, out_);
    keep_alive_ = keep_alive;
    body_.Swap(answer.body);
    answer.body.Clear();
    if (!answer.send_body) {
      body_.Clear();
    } else if (body_.HasFileRange() && !body_.LoadSmallFile(kSmallFile)) {
      // Cut short since its status was read: the promised length cannot be
      // kept.
      return Close();
    }
    StartWrite();
  }

  // An answer of the server's own (bad or oversized request): empty body,
  // and the connection is closed after it.
  void SendError(int code) {
    parser_.reset();
    WriteHTTP1Refusal(code, loop_.answers, out_);
    body_.Clear();
    keep_alive_ = false;
    must_linger_ = true;  // the rest of the request may still be coming
    StartWrite();
  }

  // The answer goes out once the loop has taken in everything its events
  // brought this turn: the answers of many connections are written back to
  // back, and a client that reads them all wakes up once for them.
  void StartWrite() {
    state_ = State::kWriting;
    waiting_ = Wait::kNothing;
    sent_ = 0;
    deadline_ = loop_.Now() + options().idle_timeout;
    FlushLater();
  }

  // Flushes once the loop's turn has dealt with its other work.
  void FlushLater() {
    loop_.Defer([self = Self()] {
      if (!self->closed_) self->Flush();
    });
  }

  // Writes as much as the transport takes: the head and a text body together
  // in one call, then the file range. When the transport is full, waits
  // until it can take more; only a client that takes nothing for the idle
  // time is cut off, however long the whole answer takes.
  void Flush() {
    uint64_t turn = 0;
    const std::string_view text = body_.Text();
    for (;;) {
      const size_t head_size = out_.size() + text.size();
      if (sent_ < head_size) {
        iovec parts[2];
        int count = 0;
        // iovec takes non-const bases; the transport only reads them.
        char* body = const_cast<char*>(text.data());
        if (sent_ < out_.size()) {
          parts[count++] = {out_.data() + sent_, out_.size() - sent_};
          if (!text.empty()) parts[count++] = {body, text.size()};
        } else {
          parts[count++] = {body + (sent_ - out_.size()), head_size - sent_};
        }
        IOResult wrote = transport_->Write(parts, count, body_.HasFileRange());
        if (wrote.status != IOStatus::kOk) return OnBlockedWrite(wrote.status);
        sent_ += wrote.count;
        deadline_ = loop_.Now() + options().idle_timeout;
        continue;
      }
      if (body_.HasFileRange()) {
        if (turn >= kFileTurn) {
          // Let the loop's other connections have their turn.
          return FlushLater();
        }
        size_t chunk = static_cast<size_t>(std::min<uint64_t>(body_.file_length, kFileTurn));
        IOResult sent = transport_->SendFile(body_.file->Descriptor(), body_.file_offset, chunk);
        // The file ended early (it was cut short while being sent): the
        // promised length cannot be kept, so the connection ends.
        if (sent.status == IOStatus::kEnd) return Close();
        if (sent.status != IOStatus::kOk) return OnBlockedWrite(sent.status);
        body_.file_offset += sent.count;
        body_.file_length -= sent.count;
        turn += sent.count;
        deadline_ = loop_.Now() + options().idle_timeout;
        continue;
      }
      return OnWritten();
    }
  }

  // Until the transport takes more: a full socket gives an event once it
  // has room again.
  void OnBlockedWrite(IOStatus status) {
    if (status == IOStatus::kWantWrite || status == IOStatus::kWantRead) {
      return WaitFor(Wait::kWrite, status);
    }
    Close();
  }

  void OnWritten() {
    body_.Clear();
    if (interim_) {
      interim_ = false;
      state_ = State::kReading;
      deadline_ = interim_deadline_;
      return Parse();
    }
    if (!keep_alive_ || loop_.draining) {
      // Closing with input unread would reset the connection, and the client
      // could lose the answer: without any (as far as the events tell), the
      // connection is closed at once.
      if (must_linger_ || buffer_.size() != 0 || transport_->Readable()) return Linger();
      // A TLS stream ends with close_notify, so that the client knows the
      // answer was not cut short (in clear text, closing says it).
      if (transport_->Secure()) transport_->ShutdownWrite();
      return Close();
    }
    state_ = State::kIdle;
    if (buffer_.size() == 0 && !transport_->Readable()) {
      // Nothing to take yet: wait for the next request.
      return ReadMore();
    }
    // A pipelined request, or input to read: after the loop's other work, so
    // that a client sending without pause cannot hold the loop.
    waiting_ = Wait::kNothing;
    loop_.Defer([self = Self()] {
      if (!self->closed_) self->Parse();
    });
  }

  // Ends the connection without losing the answer: stop sending, then take
  // and drop what the client still sends (for a while), so that closing does
  // not reset the connection before the client has read the answer.
  void Linger() {
    state_ = State::kLingering;
    transport_->ShutdownWrite();
    deadline_ = loop_.Now() + options().linger_timeout;
    WaitFor(Wait::kDrain, IOStatus::kWantRead);
    if (transport_->Readable()) DrainInput();
  }

  // Takes and drops what the client sends until it ends (or the deadline).
  void DrainInput() {
    for (int turn = 0; turn < 16; ++turn) {
      IOResult got = transport_->Read(loop_.scratch.data(), loop_.scratch.size());
      if (got.status == IOStatus::kWantRead || got.status == IOStatus::kWantWrite) {
        return WaitFor(Wait::kDrain, got.status);
      }
      if (got.status != IOStatus::kOk) return Close();
    }
    // Still more: the loop's other connections first.
    loop_.Defer([self = Self()] {
      if (!self->closed_) self->DrainInput();
    });
  }

  Wait waiting_ = Wait::kNothing;
  // Whether waiting_ waits for the transport to be writable (else readable).
  bool wants_writable_ = false;
  bool must_linger_ = false;
  // The 100 Continue being written, and the deadline reading goes on with.
  bool interim_ = false;
  Clock::time_point interim_deadline_;
  State state_ = State::kIdle;
  beast::flat_buffer buffer_;
  // Made when a request is parsed; given back with the other rooms once the
  // connection has waited idle (before the parser, which allocates from it).
  std::unique_ptr<FieldRoom> fields_room_;
  FieldRoom* FieldsRoom() {
    if (!fields_room_) fields_room_ = std::make_unique<FieldRoom>();
    return fields_room_.get();
  }
  std::optional<RequestParser> parser_;
  bool header_checked_ = false;
  bool opening_checked_ = false;
  // The request being answered.
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool first_ = true;
  RequestConditions conditions_;
  // The answer being written: out_ (status line and header), then body_.
  std::string out_;
  AnswerBody body_;
  size_t sent_ = 0;
};

}  // namespace

void StartHTTP1Session(std::unique_ptr<Transport> transport, ServerContext& server,
                       ServingLoop& loop, std::string_view initial) {
  std::make_shared<HTTP1Session>(std::move(transport), server, loop)->Start(initial);
}

}  // namespace qim::drivers
