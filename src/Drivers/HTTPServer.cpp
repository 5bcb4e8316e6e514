#include "Drivers/HTTPServer.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "Drivers/HTTPConditions.hpp"
#include "Models/DebugWriter.hpp"

namespace qim::drivers {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Room a connection reads into: enough for the usual request in one read,
// small enough that the buffers of many connections stay in the caches. A
// larger request grows the buffer, and later reads use all of its room.
constexpr size_t kReadChunk = 2048;
// Most bytes one connection sends from a file before the other connections
// of its loop get a turn.
constexpr uint64_t kFileTurn = 4 * 1024 * 1024;
// Descriptors left free when accepting, for the files the connections held ask
// for.
constexpr int kSpareDescriptors = 16;
// Files up to this size are read and sent with their header in one call;
// larger ones cost less spliced by sendfile than copied twice.
constexpr uint64_t kSmallFile = 4 * 1024;
// A request body up to this size leaves its room to the loop's next request.
constexpr size_t kKeptBodyCapacity = 64 * 1024;

bool IEquals(std::string_view a, std::string_view b) {
  return beast::iequals(a, b);
}

constexpr bool IsTokenCharAt(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (unsigned c = 0; c < 256; ++c) table[c] = IsTokenCharAt(static_cast<unsigned char>(c));
  return table;
}();

bool IsTokenChar(unsigned char c) {
  return kTokenChars[c];
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

// Writes text at out and returns the end of what it wrote.
char* Put(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// "content-type" -> "Content-Type": the usual spelling of a field name.
char* PutFieldName(char* out, std::string_view name) {
  bool upper = true;
  for (char c : name) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    *out++ = c;
    upper = c == '-';
  }
  return out;
}

// A field value that cannot break the response apart: line breaks and NULs
// become spaces, outer blanks are dropped.
char* PutFieldValue(char* out, std::string_view value) {
  size_t begin = value.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return out;
  size_t end = value.find_last_not_of(" \t");
  for (char c : value.substr(begin, end - begin + 1)) {
    *out++ = (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
  }
  return out;
}

// Writes a number in decimal.
char* PutNumber(char* out, uint64_t value) {
  return std::to_chars(out, out + 20, value).ptr;
}

// The header fields of a handler's answer that the server treats itself.
enum class OwnField { kNone, kContentLength, kTransferEncoding, kConnection, kContentType, kDate };

OwnField ClassifyField(std::string_view name) {
  // The usual spelling is compared first: it is the one handlers use.
  auto is = [name](std::string_view known) { return name == known || IEquals(name, known); };
  switch (name.size()) {
    case 4:
      return is("Date") ? OwnField::kDate : OwnField::kNone;
    case 10:
      return is("Connection") ? OwnField::kConnection : OwnField::kNone;
    case 12:
      return is("Content-Type") ? OwnField::kContentType : OwnField::kNone;
    case 14:
      return is("Content-Length") ? OwnField::kContentLength : OwnField::kNone;
    case 17:
      return is("Transfer-Encoding") ? OwnField::kTransferEncoding : OwnField::kNone;
    default:
      return OwnField::kNone;
  }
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

std::string_view ReasonOf(int code) {
  std::string_view reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(code)));
  return reason == "<unknown-status>" ? std::string_view() : reason;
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

class Connection;

}  // namespace

// One event loop: an epoll instance served by one thread, the connections it
// owns, the work other threads post to it and its few timers.
//
// Descriptors are registered once, edge-triggered, for reading and writing;
// their watcher is told of each change and keeps track of what it may do
// without waiting (a short read means the input is drained until the next
// event, so no read is tried that can only fail).
class Loop {
 public:
  // Something the loop watches: told of the events of its descriptor
  // through a plain function (no virtual call, so that nothing in the
  // dispatch needs a descriptor of its own, even under a checking build that
  // would when the process has none left).
  class Watcher {
   public:
    using Handler = void (*)(Watcher& self, uint32_t events);
    explicit Watcher(Handler handler) : handler_(handler) {}
    void OnEvents(uint32_t events) { handler_(*this, events); }

   private:
    Handler handler_;
  };

  Loop() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_ < 0 || wake_ < 0) {
      int error = errno;
      if (epoll_ >= 0) ::close(epoll_);
      if (wake_ >= 0) ::close(wake_);
      throw std::system_error(error, std::generic_category(), "event loop");
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;  // the wake-up descriptor
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
    now_ = Clock::now();
  }

  ~Loop() {
    for (int fd : incoming_) ::close(fd);
    // Work still queued may own connections; they go before the loop does.
    posted_.clear();
    deferred_.clear();
    timers_.clear();
    graveyard_.clear();
    ::close(wake_);
    ::close(epoll_);
  }

  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Watches a descriptor (from the loop's thread): edge-triggered for reading
  // and writing, or level-triggered for reading alone.
  bool Watch(int fd, Watcher* watcher, bool edge) {
    epoll_event event{};
    event.events = edge ? (EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET) : EPOLLIN;
    event.data.ptr = watcher;
    return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0;
  }

  void Unwatch(int fd) {
    epoll_event event{};
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, &event);
  }

  // Runs work on the loop's thread. Safe from any thread.
  void Post(std::function<void()> work) {
    bool wake;
    {
      std::lock_guard lock(mutex_);
      wake = posted_.empty() && incoming_.empty();
      posted_.push_back(std::move(work));
    }
    if (wake) Wake();
  }

  // Hands a new connection's socket to this loop, which gives it to
  // on_incoming on its thread (or closes it if it never runs). Safe from any
  // thread.
  void Hand(int fd) {
    bool wake;
    {
      std::lock_guard lock(mutex_);
      wake = posted_.empty() && incoming_.empty();
      incoming_.push_back(fd);
    }
    if (wake) Wake();
  }

  // Runs work on this loop once the events in hand are dealt with. From the
  // loop's thread only.
  void Defer(std::function<void()> work) { deferred_.push_back(std::move(work)); }

  // Keeps an object alive until the events in hand are dealt with (they may
  // still name it). From the loop's thread only.
  void Bury(std::shared_ptr<void> object) { graveyard_.push_back(std::move(object)); }

  // Runs work on this loop after a while; an id for Cancel. From the loop's
  // thread only.
  uint64_t After(std::chrono::milliseconds wait, std::function<void()> work) {
    timers_.push_back({Clock::now() + wait, ++last_timer_, std::move(work)});
    return last_timer_;
  }

  void Cancel(uint64_t id) {
    std::erase_if(timers_, [id](const Timer& timer) { return timer.id == id; });
  }

  // Ends Run soon. Safe from any thread.
  void Stop() {
    stopped_.store(true, std::memory_order_release);
    Wake();
  }

  // Serves events until Stop.
  void Run() {
    std::array<epoll_event, 128> events;
    while (!stopped_.load(std::memory_order_acquire)) {
      int timeout = -1;
      if (!deferred_.empty()) {
        timeout = 0;
      } else if (!timers_.empty()) {
        auto first = std::min_element(timers_.begin(), timers_.end(),
                                      [](const Timer& a, const Timer& b) { return a.at < b.at; });
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(first->at - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<int64_t>(wait, 0, 60'000));
      }
      int count = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
      now_ = Clock::now();
      for (int i = 0; i < count; ++i) {
        if (events[static_cast<size_t>(i)].data.ptr == nullptr) {
          TakePosted();
        } else {
          static_cast<Watcher*>(events[static_cast<size_t>(i)].data.ptr)
              ->OnEvents(events[static_cast<size_t>(i)].events);
        }
      }
      RunTimers();
      if (!deferred_.empty()) {
        std::vector<std::function<void()>> work;
        work.swap(deferred_);
        for (auto& item : work) item();
        // Keep the vector's room for the next turn.
        work.clear();
        if (deferred_.empty()) deferred_.swap(work);
      }
      graveyard_.clear();
    }
  }

  // The time, as of the last wake-up: deadlines are coarse.
  Clock::time_point Now() const { return now_; }

  // The Date header's text, formatted once a second.
  const std::string& Date() {
    std::time_t now = std::time(nullptr);
    if (now != date_second_) {
      date_second_ = now;
      date_ = FormatHTTPDate(now);
    }
    return date_;
  }

  // Takes the sockets handed to this loop.
  std::function<void(int)> on_incoming;
  // The request and the answer being handled on this loop, reused from one
  // request to the next.
  interfaces::HTTPRequest request;
  interfaces::ResponseWriter writer;
  // Room for input that is read only to be dropped.
  std::array<char, 16 * 1024> scratch;

  // The Last-Modified text of a file's time; the last one is kept, as the
  // same files are asked for again and again.
  const std::string& ModifiedDate(std::time_t when) {
    if (when != modified_second_ || modified_date_.empty()) {
      modified_second_ = when;
      modified_date_ = FormatHTTPDate(when);
    }
    return modified_date_;
  }

  // The ETag of a file; the last one is kept, as the same files are asked
  // for again and again.
  const std::string& ETagOf(const interfaces::FileBody& file) {
    if (file.Device() != etag_device_ || file.Inode() != etag_inode_ || file.Size() != etag_size_ ||
        file.ModifiedNs() != etag_modified_ns_ || etag_.empty()) {
      etag_device_ = file.Device();
      etag_inode_ = file.Inode();
      etag_size_ = file.Size();
      etag_modified_ns_ = file.ModifiedNs();
      etag_.clear();
      file.AppendETag(etag_);
    }
    return etag_;
  }

  // The line "Name: value\r\n" a handler's header field becomes (the name
  // in its usual spelling, the value made safe), or nothing when the name is
  // not a token. The lines of the last few short fields are kept: answers
  // repeat the same fields.
  std::string_view FieldLine(std::string_view name, std::string_view value) {
    for (FieldLineEntry& entry : field_lines_) {
      if (entry.name == name && entry.value == value) return entry.line;
    }
    FieldLineEntry* entry = &field_line_spare_;
    if (name.size() + value.size() <= kKeptFieldLine) {
      entry = &field_lines_[next_field_line_];
      next_field_line_ = (next_field_line_ + 1) % field_lines_.size();
    }
    entry->name.assign(name);
    entry->value.assign(value);
    entry->line.clear();
    if (IsToken(name)) {
      entry->line.resize(name.size() + value.size() + 4);
      char* const start = entry->line.data();
      char* at = PutFieldName(start, name);
      at = Put(at, ": ");
      at = PutFieldValue(at, value);
      at = Put(at, "\r\n");
      entry->line.resize(static_cast<size_t>(at - start));
    }
    return entry->line;
  }

  // The connections of this loop, linked through the connections themselves.
  Connection* first = nullptr;
  size_t count = 0;
  bool draining = false;
  bool drained = false;
  std::thread thread;

 private:
  struct Timer {
    Clock::time_point at;
    uint64_t id;
    std::function<void()> work;
  };

  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }

  void TakePosted() {
    uint64_t value;
    [[maybe_unused]] ssize_t n = ::read(wake_, &value, sizeof value);
    std::vector<std::function<void()>> work;
    {
      std::lock_guard lock(mutex_);
      work.swap(posted_);
      taken_.swap(incoming_);
    }
    for (auto& item : work) deferred_.push_back(std::move(item));
    for (int fd : taken_) on_incoming(fd);
    taken_.clear();
  }

  void RunTimers() {
    if (timers_.empty()) return;
    const auto now = Clock::now();
    std::vector<std::function<void()>> due;
    std::erase_if(timers_, [&](Timer& timer) {
      if (timer.at > now) return false;
      due.push_back(std::move(timer.work));
      return true;
    });
    for (auto& work : due) work();
  }

  int epoll_ = -1;
  int wake_ = -1;
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::vector<std::function<void()>> posted_;
  std::vector<int> incoming_;
  std::vector<int> taken_;
  std::vector<std::function<void()>> deferred_;
  std::vector<std::shared_ptr<void>> graveyard_;
  std::vector<Timer> timers_;
  uint64_t last_timer_ = 0;
  Clock::time_point now_;
  std::time_t date_second_ = -1;
  std::time_t modified_second_ = 0;
  std::string modified_date_;
  dev_t etag_device_ = 0;
  ino_t etag_inode_ = 0;
  uint64_t etag_size_ = 0;
  int64_t etag_modified_ns_ = 0;
  std::string etag_;
  struct FieldLineEntry {
    std::string name, value, line;
  };
  static constexpr size_t kKeptFieldLine = 256;
  std::array<FieldLineEntry, 8> field_lines_;
  size_t next_field_line_ = 0;
  FieldLineEntry field_line_spare_;  // a long field, made and dropped
  std::string date_;
};

// The listening socket is watched by the first loop, which takes the new
// connections and deals them out to the loops in turn.
struct HTTPServer::Impl : Loop::Watcher {
  Impl(std::string host_, int64_t port_, utils::Handler handler_, HTTPServerOptions options_)
      : Loop::Watcher(&Impl::OnListenerEvents),
        host(std::move(host_)),
        port(port_),
        address(host + ":" + std::to_string(port)),
        handler(std::move(handler_)),
        options(options_) {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    unsigned count = options.threads ? options.threads : cores;
    for (unsigned i = 0; i < count; ++i) loops.push_back(std::make_unique<Loop>());
    acceptor.emplace(io);
    pool.emplace(options.workers ? options.workers : std::max(4u, 2 * cores));
    const auto shortest =
        std::min({options.header_timeout, options.idle_timeout, options.linger_timeout});
    tick_interval =
        std::clamp(shortest / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
  }

  std::string Open();
  bool TryListen(const tcp::endpoint& endpoint, bool dual_stack, beast::error_code& ec,
                 std::string& step);
  static void OnListenerEvents(Loop::Watcher& self, uint32_t) {
    auto& server = static_cast<Impl&>(self);
    if (!server.retry) server.Accept();  // else accepting waits for its time
  }
  void Accept();
  void Tick(Loop& loop);
  void StopLoops();
  void BeginDraining();
  // Counts a draining loop as done once its last connection has closed.
  void MaybeDrained(Loop& loop);
  // Once the loops have stopped: closes the connections left.
  void CloseAll();

  const std::string host;
  const int64_t port;
  const std::string address;
  const utils::Handler handler;
  const HTTPServerOptions options;
  std::chrono::milliseconds tick_interval{1000};

  // Declared before what refers to them: connections (owned by the loops, or
  // by work queued on the pool) refer to the loops, so the pool goes first
  // and the loops last.
  std::vector<std::unique_ptr<Loop>> loops;
  // Opens the listening socket and looks names up; never run.
  net::io_context io{1};
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::thread_pool> pool;
  size_t next_loop = 0;
  std::chrono::milliseconds backoff{0};
  // Accepting pauses at a descriptor this high (kept free for opening files).
  int descriptor_ceiling = std::numeric_limits<int>::max();
  uint64_t retry = 0;     // the timer that takes up accepting again, on the first loop
  bool draining = false;  // on the first loop
  bool finished = false;  // the loops have stopped for good
  std::atomic<size_t> loops_busy{0};

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  enum class State { Idle, Listening, Ended } state = State::Idle;
  bool closed = false;
  bool started = false;
  uint16_t bound_port = 0;
};

namespace {

// One connection, on one loop: read a request, answer it, then read the
// next one. Requests are taken one at a time, so pipelined requests are
// answered in the order they came.
class Connection : public std::enable_shared_from_this<Connection>, public Loop::Watcher {
 public:
  // fd: a connected, non-blocking socket, owned from now on.
  Connection(int fd, HTTPServer::Impl& server, Loop& loop)
      : Loop::Watcher(&Connection::Dispatch), fd_(fd), server_(server), loop_(loop) {}

  ~Connection() {
    Unlink();
    if (fd_ >= 0) ::close(fd_);
  }

  // On the connection's loop: from now on the loop owns the connection.
  void Start() {
    if (!loop_.Watch(fd_, this, true)) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    self_ = shared_from_this();
    Link();
    Parse();
  }

  static void Dispatch(Loop::Watcher& self, uint32_t events) {
    static_cast<Connection&>(self).OnSocketEvents(events);
  }

  void OnSocketEvents(uint32_t events) {
    if (closed_) return;
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) ended_ = true;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable_ = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable_ = true;
    switch (waiting_) {
      case Wait::kRead:
        if (readable_) Read();
        break;
      case Wait::kWrite:
        if (writable_) {
          waiting_ = Wait::kNothing;
          Flush();
        }
        break;
      case Wait::kDrain:
        if (readable_) DrainInput();
        break;
      case Wait::kNothing:
        break;
    }
  }

  // Closes the connection when its deadline has passed.
  void Check(Clock::time_point now) {
    if (deadline_ <= now) Close();
  }

  // Graceful stop: a connection waiting for a further request is closed; one
  // that is busy finishes its answer and closes after it.
  void Drain() {
    if (state_ == State::kIdle && !first_) Close();
  }

  Connection* next = nullptr;
  Connection* previous = nullptr;

 private:
  enum class State { kIdle, kReading, kHandling, kWriting, kLingering };
  // What the connection waits for the socket to allow.
  enum class Wait { kNothing, kRead, kWrite, kDrain };

  const HTTPServerOptions& options() const { return server_.options; }

  void Link() {
    next = loop_.first;
    if (next) next->previous = this;
    loop_.first = this;
    ++loop_.count;
    linked_ = true;
  }

  void Unlink() {
    if (!linked_) return;
    linked_ = false;
    if (previous) previous->next = next;
    if (next) next->previous = previous;
    if (loop_.first == this) loop_.first = next;
    next = previous = nullptr;
    --loop_.count;
  }

  void NewParser() {
    parser_.emplace(std::piecewise_construct, std::make_tuple(),
                    std::make_tuple(FieldAllocator<char>(&fields_room_)));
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

  void ReadMore() {
    if (state_ != State::kReading) {
      if (loop_.draining && !first_) return Close();
      state_ = State::kIdle;
      deadline_ = loop_.Now() + (first_ ? options().header_timeout : options().idle_timeout);
    }
    waiting_ = Wait::kRead;
    if (readable_) Read();
  }

  // Reads what the socket holds; without anything to read, waits for the
  // next event.
  void Read() {
    waiting_ = Wait::kNothing;
    auto space = buffer_.prepare(std::max(kReadChunk, buffer_.capacity() - buffer_.size()));
    ssize_t n;
    do {
      n = ::recv(fd_, space.data(), space.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      readable_ = false;
      waiting_ = Wait::kRead;
      return;
    }
    if (n <= 0) return Close();  // gone
    // Less than there was room for: nothing more until the next event (but
    // the end of the input, once seen, is read as such).
    if (static_cast<size_t>(n) < space.size() && !ended_) readable_ = false;
    buffer_.commit(static_cast<size_t>(n));
    Parse();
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
      body_.clear();
      shared_ = utils::Value();
      file_.reset();
      file_remaining_ = 0;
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
    if_none_match_.reset();
    if_modified_since_.reset();
    range_.reset();
    if_range_.reset();
    int hosts = 0;
    for (const auto& field : req) {
      std::optional<std::string>* kept = nullptr;
      switch (field.name()) {
        case http::field::host:
          ++hosts;
          request.host.assign(field.value());
          break;
        case http::field::if_none_match:
          kept = &if_none_match_;
          break;
        case http::field::if_modified_since:
          kept = &if_modified_since_;
          break;
        case http::field::range:
          kept = &range_;
          break;
        case http::field::if_range:
          kept = &if_range_;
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
    head_ = req.method() == http::verb::head;
    get_ = req.method() == http::verb::get;
    state_ = State::kHandling;
    waiting_ = Wait::kNothing;
    deadline_ = Clock::time_point::max();
    first_ = false;

    if (options().handler_on_loop) {
      // The loop's writer, reused: its headers keep their room.
      interfaces::ResponseWriter& writer = loop_.writer;
      writer.Reset();
      {
        interfaces::EventLoopScope on_loop;
        // The request's debug lines reach the writer together, before its
        // answer is sent.
        models::DebugWriter::Hold hold;
        Run(writer, [&] { server_.handler(writer, request); });
      }
      request.headers.clear();  // views into req, which goes now
      if (request.body.capacity() > kKeptBodyCapacity) std::string().swap(request.body);
      if (!writer.deferred) return Respond(writer);
      net::post(*server_.pool, [self = shared_from_this(), writer = std::move(writer)]() mutable {
        auto work = std::move(writer.deferred);
        writer.deferred = nullptr;
        self->Run(writer, [&] { work(writer); });
        self->Return(std::move(writer));
      });
      return;
    }
    // The header views point into req's fields, which move along unchanged.
    net::post(*server_.pool, [self = shared_from_this(), req = std::move(req),
                              request = std::exchange(request, interfaces::HTTPRequest())] {
      interfaces::ResponseWriter writer;
      self->Run(writer, [&] { self->server_.handler(writer, request); });
      while (writer.deferred) {
        auto work = std::move(writer.deferred);
        writer.deferred = nullptr;
        self->Run(writer, [&] { work(writer); });
      }
      self->Return(std::move(writer));
    });
  }

  // Runs a handler's work; a failure makes the answer a bare 500.
  template <typename Work>
  static void Run(interfaces::ResponseWriter& writer, Work&& work) {
    try {
      work();
    } catch (...) {
      writer = interfaces::ResponseWriter();
      writer.status = 500;
    }
  }

  // Back to the loop from the pool.
  void Return(interfaces::ResponseWriter writer) {
    auto self = shared_from_this();
    loop_.Post([self = std::move(self), writer = std::move(writer)]() mutable {
      if (self->closed_) return;
      self->Respond(writer);
    });
  }

  void Respond(interfaces::ResponseWriter& writer) {
    int code = writer.status;
    if (code < 200 || code > 999) {  // not a final status
      writer = interfaces::ResponseWriter();
      code = 500;
    }
    bool keep_alive = keep_alive_ && !loop_.draining;
    file_ = std::move(writer.file);
    body_ = std::move(writer.body);
    shared_ = std::move(writer.shared_body);
    file_offset_ = 0;
    file_remaining_ = file_ ? file_->Size() : 0;

    // What a file adds: its validators and ranges.
    std::string content_range;
    static const std::string kNoETag;
    const std::string* file_etag = &kNoETag;
    const std::string* last_modified = nullptr;
    if (file_ && code == 200) {
      if (!writer.FindHeader("ETag")) file_etag = &loop_.ETagOf(*file_);
      if (!writer.FindHeader("Last-Modified")) {
        last_modified =
            &loop_.ModifiedDate(static_cast<std::time_t>(file_->ModifiedNs() / 1'000'000'000));
      }
    }
    if (code == 200 && (get_ || head_)) {
      const std::string& etag = *file_etag;
      const std::string* tag = writer.FindHeader("ETag");
      if (!tag && !etag.empty()) tag = &etag;
      const std::string* modified = writer.FindHeader("Last-Modified");
      if (!modified) modified = last_modified;
      bool not_modified = false;
      if (if_none_match_) {
        not_modified = tag && ETagListMatches(*if_none_match_, *tag);
      } else if (if_modified_since_ && modified) {
        auto since = ParseHTTPDate(*if_modified_since_);
        auto changed = ParseHTTPDate(*modified);
        not_modified = since && changed && *changed <= *since;
      }
      if (not_modified) {
        code = 304;
      } else if (file_ && get_ && range_) {
        bool honour = true;
        if (if_range_) {
          std::string_view condition = *if_range_;
          if (condition.find('"') != std::string_view::npos) {
            honour = tag && StrongETagEquals(condition, *tag);
          } else {
            auto at = ParseHTTPDate(condition);
            auto changed = modified ? ParseHTTPDate(*modified) : std::nullopt;
            honour = at && changed && *at == *changed;
          }
        }
        ByteRange range = honour ? ParseRange(*range_, file_->Size()) : ByteRange();
        if (range.kind == ByteRange::kSingle) {
          code = 206;
          file_offset_ = range.first;
          file_remaining_ = range.last - range.first + 1;
          content_range = "bytes " + std::to_string(range.first) + "-" +
                          std::to_string(range.last) + "/" + std::to_string(file_->Size());
        } else if (range.kind == ByteRange::kUnsatisfiable) {
          code = 416;
          content_range = "bytes */" + std::to_string(file_->Size());
          file_.reset();
          file_remaining_ = 0;
        }
      }
    }

    // The header is written through a pointer into room made for its
    // longest form.
    const std::string_view reason = ReasonOf(code);
    const bool bodiless = code == 204 || code == 304;
    const std::string& date = loop_.Date();
    size_t room = 64 + reason.size() + file_etag->size() + content_range.size() + date.size() +
                  (last_modified ? last_modified->size() : 0) + 160;
    for (const auto& [name, value] : writer.headers) room += name.size() + value.size() + 4;
    out_.resize(room);
    char* const start = out_.data();
    char* at = Put(start, version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
    at = PutNumber(at, static_cast<uint64_t>(code));
    *at++ = ' ';
    if (reason.empty()) {
      at = Put(at, "status code ");
      at = PutNumber(at, static_cast<uint64_t>(code));
    } else {
      at = Put(at, reason);
    }
    at = Put(at, "\r\n");
    bool has_date = false;
    for (const auto& [name, value] : writer.headers) {
      switch (ClassifyField(name)) {
        case OwnField::kContentLength:  // the length and framing are the server's own
        case OwnField::kTransferEncoding:
          continue;
        case OwnField::kConnection:
          if (value.find("close") != std::string::npos) keep_alive = false;
          continue;
        case OwnField::kContentType:
          if (code == 304 || code == 416) continue;
          break;
        case OwnField::kDate:
          has_date = true;
          break;
        case OwnField::kNone:
          break;
      }
      at = Put(at, loop_.FieldLine(name, value));
    }
    if ((file_ && code != 304) || code == 416) at = Put(at, "Accept-Ranges: bytes\r\n");
    if (!file_etag->empty()) {
      at = Put(at, "ETag: ");
      at = Put(at, *file_etag);
      at = Put(at, "\r\n");
    }
    if (last_modified) {
      at = Put(at, "Last-Modified: ");
      at = Put(at, *last_modified);
      at = Put(at, "\r\n");
    }
    if (!content_range.empty()) {
      at = Put(at, "Content-Range: ");
      at = Put(at, content_range);
      at = Put(at, "\r\n");
    }
    if (!has_date) {
      at = Put(at, "Date: ");
      at = Put(at, date);
      at = Put(at, "\r\n");
    }
    if (!bodiless) {
      at = Put(at, "Content-Length: ");
      at = PutNumber(at, file_ ? file_remaining_ : (code == 416 ? 0 : Text().size()));
      at = Put(at, "\r\n");
    }
    if (!keep_alive) {
      at = Put(at, "Connection: close\r\n");
    } else if (version_ < 11) {
      at = Put(at, "Connection: keep-alive\r\n");
    }
    at = Put(at, "\r\n");
    out_.resize(static_cast<size_t>(at - start));
    keep_alive_ = keep_alive;
    if (head_ || bodiless || code == 416) {
      body_.clear();
      shared_ = utils::Value();
      file_.reset();
      file_remaining_ = 0;
    } else if (file_) {
      body_.clear();
      shared_ = utils::Value();
      if (file_remaining_ <= kSmallFile) {
        // A small file costs less read into the answer and sent with the
        // header in one call than spliced by sendfile.
        body_.resize(static_cast<size_t>(file_remaining_));
        size_t got = 0;
        while (got < body_.size()) {
          ssize_t n = ::pread(file_->Descriptor(), body_.data() + got, body_.size() - got,
                              static_cast<off_t>(file_offset_ + got));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
        // Cut short since its status was read: the promised length cannot
        // be kept.
        if (got < body_.size()) return Close();
        file_.reset();
        file_remaining_ = 0;
      }
    }
    StartWrite();
  }

  // An answer of the server's own (bad or oversized request): empty body,
  // and the connection is closed after it.
  void SendError(int code) {
    parser_.reset();
    out_.clear();
    out_ += "HTTP/1.1 ";
    out_ += std::to_string(code);
    out_ += ' ';
    out_ += ReasonOf(code);
    out_ += "\r\nDate: ";
    out_ += loop_.Date();
    out_ += "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    body_.clear();
    shared_ = utils::Value();
    file_.reset();
    file_remaining_ = 0;
    keep_alive_ = false;
    must_linger_ = true;  // the rest of the request may still be coming
    StartWrite();
  }

  void StartWrite() {
    state_ = State::kWriting;
    sent_ = 0;
    deadline_ = loop_.Now() + options().idle_timeout;
    Flush();
  }

  // Writes as much as the socket takes: the header and a text body together
  // with one sendmsg, then the file with sendfile. When the socket is full,
  // waits until it can take more; only a client that takes nothing for the
  // idle time is cut off, however long the whole answer takes.
  void Flush() {
    const int fd = fd_;
    uint64_t turn = 0;
    const std::string_view text = Text();
    for (;;) {
      const size_t head_size = out_.size() + text.size();
      if (sent_ < head_size) {
        iovec parts[2];
        int count = 0;
        // iovec takes non-const bases; sendmsg only reads them.
        char* body = const_cast<char*>(text.data());
        if (sent_ < out_.size()) {
          parts[count++] = {out_.data() + sent_, out_.size() - sent_};
          if (!text.empty()) parts[count++] = {body, text.size()};
        } else {
          parts[count++] = {body + (sent_ - out_.size()), head_size - sent_};
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<size_t>(count);
        ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | (file_remaining_ ? MSG_MORE : 0));
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) return WaitWritable();
          return Close();
        }
        sent_ += static_cast<size_t>(n);
        deadline_ = loop_.Now() + options().idle_timeout;
        continue;
      }
      if (file_remaining_ > 0) {
        if (turn >= kFileTurn) {
          // Let the loop's other connections have their turn.
          loop_.Defer([self = shared_from_this()] {
            if (!self->closed_) self->Flush();
          });
          return;
        }
        off_t offset = static_cast<off_t>(file_offset_);
        size_t chunk = static_cast<size_t>(std::min<uint64_t>(file_remaining_, kFileTurn));
        ssize_t n = ::sendfile(fd, file_->Descriptor(), &offset, chunk);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) return WaitWritable();
          return Close();
        }
        // The file ended early (it was cut short while being sent): the
        // promised length cannot be kept, so the connection ends.
        if (n == 0) return Close();
        file_offset_ += static_cast<uint64_t>(n);
        file_remaining_ -= static_cast<uint64_t>(n);
        turn += static_cast<uint64_t>(n);
        deadline_ = loop_.Now() + options().idle_timeout;
        continue;
      }
      return OnWritten();
    }
  }

  // Until the socket takes more: a full socket gives an event once it has
  // room again.
  void WaitWritable() {
    writable_ = false;
    waiting_ = Wait::kWrite;
  }

  void OnWritten() {
    file_.reset();
    body_.clear();
    shared_ = utils::Value();
    if (interim_) {
      interim_ = false;
      state_ = State::kReading;
      deadline_ = interim_deadline_;
      return Parse();
    }
    if (!keep_alive_ || loop_.draining) {
      // Closing with input unread would reset the connection, and the client
      // could lose the answer: without any (as far as the socket's events
      // tell), the connection is closed at once.
      if (must_linger_ || buffer_.size() != 0 || readable_) return Linger();
      return Close();
    }
    state_ = State::kIdle;
    if (buffer_.size() == 0 && !readable_) {
      // Nothing to take yet: wait for the next request.
      return ReadMore();
    }
    // A pipelined request, or input to read: after the loop's other work, so
    // that a client sending without pause cannot hold the loop.
    waiting_ = Wait::kNothing;
    loop_.Defer([self = shared_from_this()] {
      if (!self->closed_) self->Parse();
    });
  }

  // Ends the connection without losing the answer: stop sending, then take
  // and drop what the client still sends (for a while), so that closing does
  // not reset the connection before the client has read the answer.
  void Linger() {
    state_ = State::kLingering;
    ::shutdown(fd_, SHUT_WR);
    deadline_ = loop_.Now() + options().linger_timeout;
    waiting_ = Wait::kDrain;
    if (readable_) DrainInput();
  }

  // Takes and drops what the client sends until it ends (or the deadline).
  void DrainInput() {
    for (int turn = 0; turn < 16; ++turn) {
      ssize_t n = ::recv(fd_, loop_.scratch.data(), loop_.scratch.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        readable_ = false;
        return;
      }
      if (n <= 0) return Close();
    }
    // Still more: the loop's other connections first.
    readable_ = false;
    loop_.Defer([self = shared_from_this()] {
      if (!self->closed_) {
        self->readable_ = true;
        self->DrainInput();
      }
    });
  }

 public:
  // Ends the connection: the socket is closed and the loop lets go of it.
  void Close() {
    if (closed_) return;
    closed_ = true;
    waiting_ = Wait::kNothing;
    ::close(fd_);
    fd_ = -1;
    Unlink();
    parser_.reset();
    file_.reset();
    shared_ = utils::Value();
    // Events in hand may still name this connection.
    if (self_) loop_.Bury(std::move(self_));
    server_.MaybeDrained(loop_);
  }

 private:
  int fd_;
  // The connection itself while its loop owns it.
  std::shared_ptr<Connection> self_;
  Wait waiting_ = Wait::kNothing;
  // What the socket allows without waiting, as far as its events tell.
  bool readable_ = true;
  bool writable_ = true;
  bool ended_ = false;  // the client has ended its input (or the connection failed)
  bool must_linger_ = false;
  // The 100 Continue being written, and the deadline reading goes on with.
  bool interim_ = false;
  Clock::time_point interim_deadline_;
  HTTPServer::Impl& server_;
  Loop& loop_;
  bool linked_ = false;
  bool closed_ = false;
  State state_ = State::kIdle;
  Clock::time_point deadline_ = Clock::time_point::max();
  beast::flat_buffer buffer_;
  FieldRoom fields_room_;  // before the parser, which allocates from it
  std::optional<RequestParser> parser_;
  bool header_checked_ = false;
  // The request being answered.
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool head_ = false;
  bool get_ = false;
  bool first_ = true;
  std::optional<std::string> if_none_match_, if_modified_since_, range_, if_range_;
  // The text body being written: the shared one when set, else body_.
  std::string_view Text() const {
    return shared_.is_null() ? std::string_view(body_) : std::string_view(shared_.as_string());
  }

  // The answer being written: out_ (status line and header), then the text
  // body (shared_ or body_) or the file's bytes [file_offset_, file_offset_ +
  // file_remaining_).
  std::string out_;
  std::string body_;
  utils::Value shared_;
  size_t sent_ = 0;
  std::shared_ptr<const interfaces::FileBody> file_;
  uint64_t file_offset_ = 0;
  uint64_t file_remaining_ = 0;
};

}  // namespace

bool HTTPServer::Impl::TryListen(const tcp::endpoint& endpoint, bool dual_stack,
                                 beast::error_code& ec, std::string& step) {
  step = "socket";
  acceptor->open(endpoint.protocol(), ec);
  if (ec) return false;
  beast::error_code ignored;
  if (dual_stack) acceptor->set_option(net::ip::v6_only(false), ignored);
  acceptor->set_option(net::socket_base::reuse_address(true), ignored);
  // Taken over by the connections accepted (answers are written whole, so
  // nothing is gained by holding small writes back).
  acceptor->set_option(tcp::no_delay(true), ignored);
  step = "bind";
  acceptor->bind(endpoint, ec);
  if (!ec) {
    step = "listen";
    acceptor->listen(net::socket_base::max_listen_connections, ec);
  }
  if (ec) acceptor->close(ignored);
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

// On the first loop: takes the connections waiting to be accepted and deals
// them out to the loops in turn.
void HTTPServer::Impl::Accept() {
  if (draining || finished || !acceptor->is_open()) return;
  Loop& first = *loops.front();
  const int listener = acceptor->native_handle();
  // A turn takes a bounded number, so that the loop's connections are served
  // while many arrive; the rest are taken on the next turn.
  auto wait = [this, &first] {
    backoff =
        std::clamp(backoff * 2, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
    retry = first.After(backoff, [this] {
      retry = 0;
      Accept();
    });
  };
  for (int turn = 0; turn < 64; ++turn) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: wait, longer each time, rather than
      // retry at once.
      return wait();
    }
    // Descriptors are given out lowest first: one this high means that few
    // are left. The connection is served, but no more are taken for a while,
    // so that the connections held can still open the files they ask for.
    const bool last = fd >= descriptor_ceiling;
    if (!last) backoff = std::chrono::milliseconds(0);
    Loop& target = *loops[next_loop];
    next_loop = (next_loop + 1) % loops.size();
    // Made on the loop that serves it, so that it is allocated and freed by
    // the same thread.
    if (&target == &first) {
      target.on_incoming(fd);
    } else {
      target.Hand(fd);
    }
    if (last) return wait();
  }
  first.Defer([this] { Accept(); });
}

// Closes the connections of a loop whose deadline has passed.
void HTTPServer::Impl::Tick(Loop& loop) {
  loop.After(tick_interval, [this, &loop] {
    const auto now = Clock::now();
    std::vector<std::shared_ptr<Connection>> due;
    for (Connection* c = loop.first; c; c = c->next) due.push_back(c->shared_from_this());
    for (auto& connection : due) connection->Check(now);
    Tick(loop);
  });
}

void HTTPServer::Impl::StopLoops() {
  for (auto& loop : loops) loop->Stop();
}

// On the first loop: refuse new connections, then let every loop close its
// idle connections and finish the others.
void HTTPServer::Impl::BeginDraining() {
  if (draining) return;
  draining = true;
  beast::error_code ignored;
  acceptor->close(ignored);
  if (retry) loops.front()->Cancel(retry);
  retry = 0;
  loops_busy = loops.size();
  for (auto& loop_ptr : loops) {
    Loop& loop = *loop_ptr;
    loop.Post([this, &loop] {
      loop.draining = true;
      std::vector<std::shared_ptr<Connection>> all;
      for (Connection* c = loop.first; c; c = c->next) all.push_back(c->shared_from_this());
      for (auto& connection : all) connection->Drain();
      MaybeDrained(loop);
    });
  }
}

void HTTPServer::Impl::MaybeDrained(Loop& loop) {
  if (finished || !loop.draining || loop.drained || loop.count != 0) return;
  loop.drained = true;
  if (loops_busy.fetch_sub(1) == 1) StopLoops();
}

void HTTPServer::Impl::CloseAll() {
  finished = true;
  for (auto& loop : loops) {
    while (loop->first) loop->first->Close();
  }
}

HTTPServer::HTTPServer(std::string host, int64_t port, utils::Handler handler,
                       HTTPServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(host), port, std::move(handler), options)) {}

HTTPServer::~HTTPServer() {
  Shutdown();
  impl_->pool->stop();
  impl_->pool->join();
  for (auto& loop : impl_->loops) {
    if (loop->thread.joinable()) loop->thread.join();
  }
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
      s.bound_port = s.acceptor->local_endpoint().port();
      s.state = Impl::State::Listening;
    } else {
      s.state = Impl::State::Ended;
    }
    s.changed.notify_all();
  }
  if (!error.empty()) return error;

  rlimit descriptors{};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY &&
      descriptors.rlim_cur < static_cast<rlim_t>(std::numeric_limits<int>::max())) {
    s.descriptor_ceiling = static_cast<int>(descriptors.rlim_cur) - kSpareDescriptors;
  }
  for (auto& loop_ptr : s.loops) {
    Loop& loop = *loop_ptr;
    loop.on_incoming = [&s, &loop](int fd) { std::make_shared<Connection>(fd, s, loop)->Start(); };
    s.Tick(loop);
  }
  beast::error_code nonblocking_error;
  s.acceptor->native_non_blocking(true, nonblocking_error);
  s.loops.front()->Watch(s.acceptor->native_handle(), &s, true);
  // sendfile to a connection the client has closed raises SIGPIPE in the
  // thread that called it (there is no flag to refuse it, as MSG_NOSIGNAL
  // does for send): blocked in the loops' threads, it only gives EPIPE.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  for (size_t i = 1; i < s.loops.size(); ++i) {
    Loop& loop = *s.loops[i];
    loop.thread = std::thread([&loop] { loop.Run(); });
  }
  {
    std::lock_guard lock(s.mutex);
    // A shutdown that came before the loops ran.
    if (s.closed) s.StopLoops();
  }
  s.loops.front()->Run();

  // Shut down: free the port, stop the other loops, and let the handlers
  // still running finish.
  s.StopLoops();
  for (auto& loop : s.loops) {
    if (loop->thread.joinable()) loop->thread.join();
  }
  beast::error_code ignored;
  s.acceptor->close(ignored);
  s.CloseAll();
  s.pool->stop();
  s.pool->join();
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
  impl_->StopLoops();
}

void HTTPServer::GracefulShutdown(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->started || impl_->closed || impl_->state != Impl::State::Listening) {
      // Not serving (yet, or any more): nothing to finish.
    } else {
      Impl& s = *impl_;
      s.loops.front()->Post([&s, grace] {
        s.loops.front()->After(grace, [&s] { s.StopLoops(); });
        s.BeginDraining();
      });
      return;
    }
  }
  Shutdown();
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
