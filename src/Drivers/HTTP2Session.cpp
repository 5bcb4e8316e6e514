#include "Drivers/HTTP2Session.hpp"

#include <nghttp2/nghttp2.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qim::drivers {

namespace {

// The limits the session sets explicitly (see the header).
constexpr uint32_t kMaxConcurrentStreams = 128;
constexpr uint32_t kHeaderTableSize = 4096;
constexpr size_t kMaxContinuations = 8;
constexpr uint64_t kResetBurst = 1000;
constexpr uint64_t kResetRate = 33;
constexpr size_t kMaxOutboundAck = 1000;
constexpr size_t kMaxSettingsEntries = 32;
constexpr double kIdleFrameBurst = 1000;
constexpr double kIdleFrameRate = 100;

// Output gathered before it is written: many small frames go in one call.
constexpr size_t kOutputChunk = 64 * 1024;
// Room of the output kept while the connection has no open stream.
constexpr size_t kKeptOutput = 16 * 1024;
// In clear text, a file's DATA frame at least this long is spliced from the
// file with sendfile after its frame header; a shorter one is read.
constexpr size_t kSendFileFrame = 8 * 1024;
// Files up to this size are sent from memory (the bytes the open-file cache
// keeps, or one read).
constexpr uint64_t kSmallFile = 16 * 1024;
// What one connection does in a turn before the loop's other connections
// get theirs: reads, and bytes written.
constexpr int kTurnReads = 16;
constexpr uint64_t kTurnBytes = 4 * 1024 * 1024;
// The size HTTP/2 counts for each field of a header list, beyond its name
// and value.
constexpr size_t kFieldOverhead = 32;
// A request body up to this size leaves its room to the next request.
constexpr size_t kKeptBodyCapacity = 64 * 1024;

bool Is(const uint8_t* data, size_t size, std::string_view text) {
  return size == text.size() && std::memcmp(data, text.data(), size) == 0;
}

std::string_view View(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The bytes a host may hold (as an HTTP/1.1 Host field): letters, digits and
// the punctuation of names, IPv4 and IPv6 literals and percent-escapes.
bool IsValidHost(std::string_view host) {
  return std::all_of(host.begin(), host.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!$%&'()*+,-.:;=[]_~").find(ch) != std::string_view::npos;
  });
}

// Fields that belong to one HTTP/1.1 connection and have no place in HTTP/2.
bool IsConnectionField(std::string_view lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade" || lower == "te";
}

// The library's memory. Blocks of 8 KiB and more (every session's frame
// buffer is 16 KiB, of which an idle connection has written a few hundred
// bytes) are mapped on their own, so that the pages never written cost
// nothing; smaller ones come from malloc, as do large ones when no mapping
// can be made.
struct BlockHead {
  size_t size;  // of the whole block, head included
  bool mapped;
};
constexpr size_t kBlockHead = 16;  // keeps malloc's alignment
static_assert(sizeof(BlockHead) <= kBlockHead);
constexpr size_t kMappedBlock = 8 * 1024;

BlockHead* HeadOf(void* pointer) {
  return reinterpret_cast<BlockHead*>(static_cast<char*>(pointer) - kBlockHead);
}

void* BlockAllocate(size_t size, void* /*user*/) {
  if (size > SIZE_MAX - kBlockHead) return nullptr;
  const size_t whole = size + kBlockHead;
  void* base = nullptr;
  bool mapped = false;
  if (whole >= kMappedBlock) {
    base = ::mmap(nullptr, whole, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    mapped = base != MAP_FAILED;
    if (!mapped) base = nullptr;
  }
  if (!base) base = std::malloc(whole);
  if (!base) return nullptr;
  *static_cast<BlockHead*>(base) = {whole, mapped};
  return static_cast<char*>(base) + kBlockHead;
}

void BlockFree(void* pointer, void* /*user*/) {
  if (!pointer) return;
  BlockHead* head = HeadOf(pointer);
  if (head->mapped) {
    ::munmap(head, head->size);
  } else {
    std::free(head);
  }
}

void* BlockZeroed(size_t count, size_t size, void* user) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* pointer = BlockAllocate(count * size, user);
  // Fresh mapped pages read as zero already.
  if (pointer && !HeadOf(pointer)->mapped) std::memset(pointer, 0, count * size);
  return pointer;
}

void* BlockResize(void* pointer, size_t size, void* user) {
  if (!pointer) return BlockAllocate(size, user);
  BlockHead* head = HeadOf(pointer);
  if (!head->mapped && size < kMappedBlock - kBlockHead) {
    void* moved = std::realloc(head, size + kBlockHead);
    if (!moved) return nullptr;
    static_cast<BlockHead*>(moved)->size = size + kBlockHead;
    return static_cast<char*>(moved) + kBlockHead;
  }
  void* fresh = BlockAllocate(size, user);
  if (!fresh) return nullptr;
  std::memcpy(fresh, pointer, std::min(size, head->size - kBlockHead));
  BlockFree(pointer, user);
  return fresh;
}

nghttp2_mem* SessionMemory() {
  static nghttp2_mem memory{nullptr, BlockAllocate, BlockFree, BlockZeroed, BlockResize};
  return &memory;
}

// An answer's header as HTTP/2 fields, built in one text that the pairs
// point into (nghttp2 copies them when the answer is submitted).
class HeadBuilder {
 public:
  void Clear() {
    text_.clear();
    spans_.clear();
    pairs_.clear();
  }
  // name in lower case; value with line breaks and NULs made spaces and
  // outer blanks dropped.
  void Add(std::string_view name, std::string_view value) {
    // Plain loops: the string searches of the library would look each byte
    // up in the set of bytes searched for.
    size_t begin = 0;
    size_t end = value.size();
    while (begin < end && (value[begin] == ' ' || value[begin] == '\t')) ++begin;
    while (end > begin && (value[end - 1] == ' ' || value[end - 1] == '\t')) --end;
    Span span;
    span.name = text_.size();
    span.name_size = name.size();
    span.value = span.name + name.size();
    span.value_size = end - begin;
    text_.resize(span.value + span.value_size);
    char* at = text_.data() + span.name;
    for (char c : name) *at++ = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    for (size_t i = begin; i < end; ++i) {
      const char c = value[i];
      *at++ = (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
    }
    spans_.push_back(span);
  }
  void AddNumber(std::string_view name, uint64_t value) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    Add(name, std::string_view(digits, static_cast<size_t>(end - digits)));
  }
  // The lower-case name of the last field added.
  std::string_view LastName() const {
    const Span& span = spans_.back();
    return std::string_view(text_).substr(span.name, span.name_size);
  }
  void DropLast() {
    text_.resize(spans_.back().name);
    spans_.pop_back();
  }

  const nghttp2_nv* Pairs() {
    pairs_.clear();
    auto* base = reinterpret_cast<uint8_t*>(text_.data());
    for (const Span& span : spans_) {
      pairs_.push_back({base + span.name, base + span.value, span.name_size, span.value_size,
                        NGHTTP2_NV_FLAG_NONE});
    }
    return pairs_.data();
  }
  size_t Count() const { return spans_.size(); }

 private:
  struct Span {
    size_t name = 0, name_size = 0, value = 0, value_size = 0;
  };
  std::string text_;
  std::vector<Span> spans_;
  std::vector<nghttp2_nv> pairs_;
};

// One per loop thread: the head being submitted.
thread_local HeadBuilder head_builder;

void BuildHead(const Answer& answer, uint64_t length, AnswerCache& cache, HeadBuilder& head) {
  head.Clear();
  head.AddNumber(":status", static_cast<uint64_t>(answer.status));
  for (const auto* field : answer.fields) {
    if (!IsToken(field->first)) continue;
    head.Add(field->first, field->second);
    if (IsConnectionField(head.LastName())) head.DropLast();
  }
  if (answer.accept_ranges) head.Add("accept-ranges", "bytes");
  if (answer.etag && !answer.etag->empty()) head.Add("etag", *answer.etag);
  if (answer.last_modified) head.Add("last-modified", *answer.last_modified);
  if (!answer.content_range.empty()) head.Add("content-range", answer.content_range);
  if (!answer.has_date) head.Add("date", cache.Date());
  if (!answer.bodiless) head.AddNumber("content-length", length);
}

// A request as it arrives: its record and the room its fields' views point
// into. It moves whole (to the worker pool) so that the views stay valid.
struct Incoming {
  interfaces::HTTPRequest request;
  std::string fields;  // each field's name, then its value
  struct Span {
    uint32_t name, name_size, value, value_size;
  };
  std::vector<Span> spans;
  std::string authority;
  bool has_authority = false;
  std::string host;
  int hosts = 0;
  std::string cookies;
  bool has_cookies = false;
  uint64_t content_length = 0;

  void AddField(std::string_view name, std::string_view value) {
    Span span;
    span.name = static_cast<uint32_t>(fields.size());
    span.name_size = static_cast<uint32_t>(name.size());
    fields.append(name);
    span.value = static_cast<uint32_t>(fields.size());
    span.value_size = static_cast<uint32_t>(value.size());
    fields.append(value);
    spans.push_back(span);
  }
  // Back to the state of a new request, keeping the room of its texts.
  void Clear() {
    request.method.clear();
    request.target.clear();
    request.host.clear();
    request.headers.clear();
    if (request.body.capacity() > kKeptBodyCapacity) {
      std::string().swap(request.body);
    } else {
      request.body.clear();
    }
    fields.clear();
    spans.clear();
    authority.clear();
    has_authority = false;
    host.clear();
    hosts = 0;
    cookies.clear();
    has_cookies = false;
    content_length = 0;
  }

  // Once every field is in: the views of the record.
  void MakeViews() {
    if (has_cookies) AddField("cookie", cookies);
    request.headers.clear();
    std::string_view all = fields;
    for (const Span& span : spans) {
      request.headers.emplace_back(all.substr(span.name, span.name_size),
                                   all.substr(span.value, span.value_size));
    }
  }
};

struct Stream {
  Stream(int32_t stream_id, std::unique_ptr<Incoming> room)
      : id(stream_id), incoming(std::move(room)) {}

  const int32_t id;
  std::unique_ptr<Incoming> incoming;  // until the handler has it
  size_t header_size = 0;
  bool header_too_large = false;
  bool body_too_large = false;
  bool received = false;  // the client's side has ended
  bool queued = false;    // waiting to be handled
  bool handling = false;  // the handler runs, or its answer is on its way
  bool answered = false;  // the answer is submitted
  // Body bytes held (counted in the connection's budget) and taken in but
  // not yet given back to the client's flow-control window.
  uint64_t held = 0;
  uint64_t unconsumed = 0;
  RequestConditions conditions;
  AnswerBody body;
  uint64_t length = 0;  // of the body being sent
  uint64_t sent = 0;
};

class HTTP2Session final : public Connection {
 public:
  HTTP2Session(std::unique_ptr<Transport> transport, ServerContext& server, ServingLoop& loop)
      : Connection(&HTTP2Session::Dispatch, std::move(transport), server, loop) {}

  ~HTTP2Session() override {
    if (session_) nghttp2_session_del(session_);
  }

  void Start(std::string_view initial) {
    if (nghttp2_session_server_new3(&session_, Callbacks(), this, Options(), SessionMemory()) !=
        0) {
      session_ = nullptr;
      if (Attach()) Close();
      return;
    }
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
         static_cast<uint32_t>(std::min<size_t>(options().header_limit, UINT32_MAX))},
        {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, kHeaderTableSize},
        {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    last_progress_ = loop_.Now();
    idle_tokens_ = kIdleFrameBurst;
    idle_tokens_at_ = loop_.Now();
    if (!Attach()) return;
    running_ = true;
    const bool open = initial.empty() || Receive(initial.data(), initial.size());
    running_ = false;
    if (!open) return;
    if (loop_.draining) return Drain();
    Run();
  }

  static void Dispatch(EventLoop::Watcher& self, uint32_t events) {
    static_cast<HTTP2Session&>(self).OnSocketEvents(events);
  }

  void OnSocketEvents(uint32_t events) {
    if (closed_) return;
    if (events == EventLoop::kTurn) {
      // Every connection's input of this turn is in: the requests read are
      // handled now, and their answers go out at the end of the turn.
      turn_asked_ = false;
      if (lingering_) return;
      HandleReady();
      if (!closed_) Later();
      return;
    }
    transport_->OnEvents(events);
    if (lingering_) return DrainInput();
    on_event_ = true;
    Run();
    on_event_ = false;
  }

  // A connection without streams and with nothing left to send gives back
  // its output room and the room of its last request: HPACK and the
  // library's state stay, the rest comes back with the next stream.
  void Trim() override {
    if (closed_ || !streams_.empty() || handling_ > 0 || sent_ < out_.size() || piece_.file) {
      return;
    }
    std::string().swap(out_);
    sent_ = 0;
    spare_.reset();
  }

  void Drain() override {
    if (closed_ || lingering_ || draining_) return;
    draining_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    Run();
  }

  void Close() override {
    if (closed_) return;
    streams_.clear();
    piece_ = {};
    if (session_) {
      nghttp2_session_del(session_);
      session_ = nullptr;
    }
    Connection::Close();
  }

 private:
  std::shared_ptr<HTTP2Session> Self() {
    return std::static_pointer_cast<HTTP2Session>(shared_from_this());
  }

  // ---- Driving: write what is due, then read while the output flows.

  enum class Output { kIdle, kBlocked, kTurnOver, kClosed };

  void Run() {
    if (closed_ || running_) return;
    running_ = true;
    int reads = 0;
    turn_bytes_ = 0;
    for (;;) {
      const Output out = Send();
      if (out == Output::kClosed) return;
      if (out == Output::kTurnOver) {
        Later();
        break;
      }
      if (out == Output::kIdle && ready_.empty() && !nghttp2_session_want_read(session_) &&
          !nghttp2_session_want_write(session_)) {
        // Both sides are done (GOAWAY sent or received, no stream left).
        running_ = false;
        return Finish();
      }
      // While the client does not take the output, its input waits: what
      // it asks cannot pile up here.
      if (out == Output::kBlocked || !transport_->Readable()) break;
      if (++reads > kTurnReads) {
        Later();
        break;
      }
      IOResult got = transport_->Read(loop_.scratch.data(), loop_.scratch.size());
      if (got.status == IOStatus::kOk) {
        if (!Receive(loop_.scratch.data(), got.count)) return;
        // All that came is in: the answers go out once the loop has taken
        // in its turn's events, back to back with the other connections'.
        if (got.drained) {
          Later();
          break;
        }
        continue;
      }
      if (got.status == IOStatus::kWantRead || got.status == IOStatus::kWantWrite) break;
      // The client ended the connection (or it broke): what it asked before
      // is answered as far as the socket takes it, then nothing can be
      // answered any more.
      if (!ready_.empty()) {
        HandleReady();
        if (closed_ || Send() == Output::kClosed) return;
      }
      return Close();
    }
    running_ = false;
    UpdateDeadline();
  }

  // Goes on after the loop's other connections have had their turn.
  void Later() {
    if (run_deferred_) return;
    run_deferred_ = true;
    loop_.Defer([self = Self()] {
      self->run_deferred_ = false;
      if (!self->closed_ && !self->lingering_) self->Run();
    });
  }

  // Feeds the library what was read, then handles the requests it completed.
  bool Receive(const char* data, size_t size) {
    const ssize_t used =
        nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data), size);
    if (used < 0) {
      if (flooded_ || used == NGHTTP2_ERR_FLOODED || used == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS ||
          used == NGHTTP2_ERR_TOO_MANY_SETTINGS) {
        // Said once, then the connection ends.
        if (nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM) == 0) {
          ready_.clear();
          return true;
        }
      }
      Close();
      return false;
    }
    if (on_event_) {
      // Read as an event came in: the requests wait for the loop to have
      // read what every event of its turn brought (their file lookups can
      // then share one status call).
      if (!ready_.empty() && !turn_asked_) {
        turn_asked_ = true;
        loop_.Soon(this);
      }
      return true;
    }
    HandleReady();
    return !closed_;
  }

  // Writes the output due; refills it from the library until it has nothing
  // more (or the transport takes no more).
  Output Send() {
    for (;;) {
      if (sent_ < out_.size()) {
        iovec part{out_.data() + sent_, out_.size() - sent_};
        IOResult wrote = transport_->Write(&part, 1, piece_.file != nullptr);
        if (wrote.status == IOStatus::kOk) {
          sent_ += wrote.count;
          turn_bytes_ += wrote.count;
          continue;
        }
        if (wrote.status == IOStatus::kWantWrite || wrote.status == IOStatus::kWantRead) {
          return Output::kBlocked;
        }
        Close();
        return Output::kClosed;
      }
      if (piece_.file) {
        if (piece_.length == 0) {
          piece_ = {};
          continue;
        }
        IOResult sent = transport_->SendFile(piece_.file->Descriptor(), piece_.offset,
                                             static_cast<size_t>(piece_.length));
        if (sent.status == IOStatus::kOk) {
          piece_.offset += sent.count;
          piece_.length -= sent.count;
          turn_bytes_ += sent.count;
          continue;
        }
        if (sent.status == IOStatus::kWantWrite || sent.status == IOStatus::kWantRead) {
          return Output::kBlocked;
        }
        // The file was cut short in the middle of a frame (or the stream
        // broke): the connection cannot go on.
        Close();
        return Output::kClosed;
      }
      out_.clear();
      sent_ = 0;
      if (turn_bytes_ >= kTurnBytes) return Output::kTurnOver;
      while (out_.size() < kOutputChunk && !piece_.file) {
        const uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          Close();
          return Output::kClosed;
        }
        if (n == 0) break;  // nothing more, or a frame paused the serializing
        out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
      if (closed_) return Output::kClosed;
      if (out_.empty() && !piece_.file) {
        if (streams_.empty() && out_.capacity() > kKeptOutput) std::string().swap(out_);
        return Output::kIdle;
      }
    }
  }

  // Nothing more to say: stop sending, then take and drop what the client
  // still sends (for a while), so that closing does not reset the connection
  // before the client has read the last frames.
  void Finish() {
    lingering_ = true;
    transport_->ShutdownWrite();
    deadline_ = loop_.Now() + options().linger_timeout;
    DrainInput();
  }

  void DrainInput() {
    for (int turn = 0; turn < 16; ++turn) {
      if (!transport_->Readable()) return;
      IOResult got = transport_->Read(loop_.scratch.data(), loop_.scratch.size());
      if (got.status == IOStatus::kWantRead || got.status == IOStatus::kWantWrite) return;
      if (got.status != IOStatus::kOk) return Close();
    }
    loop_.Defer([self = Self()] {
      if (!self->closed_) self->DrainInput();
    });
  }

  void UpdateDeadline() {
    if (closed_ || lingering_) return;
    if (progress_) {
      progress_ = false;
      last_progress_ = loop_.Now();
    }
    if (handling_ > 0) {
      deadline_ = Clock::time_point::max();
    } else if (!opened_any_) {
      deadline_ = last_progress_ + options().header_timeout;
    } else {
      deadline_ = last_progress_ + options().idle_timeout;
    }
  }

  // ---- Streams.

  Stream* Find(int32_t id) {
    // Once lingering, the library is done with: its streams are not asked
    // for any more.
    if (!session_ || lingering_) return nullptr;
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session_, id));
  }

  void Queue(Stream& stream) {
    if (stream.queued || stream.answered || stream.handling) return;
    stream.queued = true;
    ready_.push_back(stream.id);
  }

  void HandleReady() {
    // Handling may queue more (it never does now, but the list is taken
    // whole all the same).
    std::vector<int32_t> ready;
    ready.swap(ready_);
    for (int32_t id : ready) {
      if (closed_) return;
      Stream* stream = Find(id);
      if (!stream || stream->answered || stream->handling) continue;
      stream->queued = false;
      Handle(*stream);
    }
    ready.clear();
    if (ready_.empty()) ready_.swap(ready);  // keep the room
  }

  void Handle(Stream& stream) {
    if (stream.header_too_large) return Refuse(stream, 431);
    if (stream.body_too_large) return Refuse(stream, 413);
    Incoming& in = *stream.incoming;
    interfaces::HTTPRequest& request = in.request;
    if (in.has_authority) {
      request.host = std::move(in.authority);
    } else if (in.hosts == 1) {
      request.host = std::move(in.host);
    }
    if ((!in.has_authority && in.hosts != 1) || !IsValidHost(request.host)) {
      return Refuse(stream, 400);
    }
    if (!transport_->CoversHost(request.host)) return Refuse(stream, 421);
    if (AnswerByServer(options(), request, loop_.writer)) {
      ReleaseBody(stream);
      stream.incoming.reset();
      return Respond(stream, loop_.writer);
    }
    if (request.method == "CONNECT" && request.target.empty()) request.target = request.host;
    in.MakeViews();
    stream.conditions.get = request.method == "GET";
    stream.conditions.head = request.method == "HEAD";
    stream.handling = true;
    ++handling_;

    const int32_t id = stream.id;
    if (options().handler_on_loop) {
      const bool ready = HandleOnLoop(
          server_, loop_, request, stream.conditions,
          [self = Self(), id](interfaces::ResponseWriter& writer) { self->OnAnswer(id, writer); });
      // The request has been used: its body leaves the connection's budget,
      // and its room serves the next stream.
      ReleaseBody(stream);
      if (!spare_) {
        stream.incoming->Clear();
        spare_ = std::move(stream.incoming);
      }
      stream.incoming.reset();
      if (ready) {
        --handling_;
        stream.handling = false;
        Respond(stream, loop_.writer);
      }
      return;
    }
    server_.PostWork(
        [self = Self(), id, incoming = std::move(stream.incoming), conditions = stream.conditions] {
          interfaces::ResponseWriter writer;
          RunHandlerWork(writer, [&] { self->server_.handler(writer, incoming->request); });
          FinishOffLoop(self->server_, writer, conditions);
          self->loop_.Post([self, id, writer = std::move(writer)]() mutable {
            if (self->closed_) return;
            if (Stream* stream = self->Find(id)) self->ReleaseBody(*stream);
            self->OnAnswer(id, writer);
          });
        });
  }

  // Back on the loop with the answer of a stream's handler.
  void OnAnswer(int32_t id, interfaces::ResponseWriter& writer) {
    if (closed_) return;
    --handling_;
    progress_ = true;
    Stream* stream = Find(id);
    if (!stream) {  // reset by the client meanwhile
      UpdateDeadline();
      return;
    }
    stream->handling = false;
    Respond(*stream, writer);
    if (!running_) Run();
  }

  void Respond(Stream& stream, interfaces::ResponseWriter& writer) {
    AddServerFields(options(), writer);
    Answer& answer = loop_.answer;
    PrepareAnswer(writer, stream.conditions, loop_.answers, answer);
    const uint64_t length = answer.ContentLength();
    HeadBuilder& head = head_builder;
    BuildHead(answer, length, loop_.answers, head);
    stream.body.Swap(answer.body);
    answer.body.Clear();
    if (!answer.send_body) {
      stream.body.Clear();
    } else if (stream.body.HasFileRange() && !stream.body.LoadSmallFile(kSmallFile)) {
      // Cut short since its status was read: the promised length cannot be
      // kept.
      stream.body.Clear();
      stream.answered = true;
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
      return;
    }
    stream.length = answer.send_body ? stream.body.Length() : 0;
    stream.sent = 0;
    Submit(stream, head);
  }

  // An answer of the server's own: the status, Date and an empty body.
  void Refuse(Stream& stream, int code) {
    ReleaseBody(stream);
    stream.incoming.reset();
    HeadBuilder& head = head_builder;
    head.Clear();
    head.AddNumber(":status", static_cast<uint64_t>(code));
    head.Add("date", loop_.answers.Date());
    head.AddNumber("content-length", 0);
    stream.length = 0;
    Submit(stream, head);
  }

  void Submit(Stream& stream, HeadBuilder& head) {
    stream.answered = true;
    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = &HTTP2Session::ReadBody;
    const int rv = nghttp2_submit_response(session_, stream.id, head.Pairs(), head.Count(),
                                           stream.length > 0 ? &provider : nullptr);
    if (rv != 0) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
    }
  }

  // ---- Request bodies and the connection's budget for them.

  void TakeBody(Stream& stream, const uint8_t* data, size_t size) {
    Incoming& in = *stream.incoming;
    in.request.body.append(reinterpret_cast<const char*>(data), size);
    stream.held += size;
    held_ += size;
    // The connection's window opens at once (else a stream held back would
    // stop them all); a stream's own window opens for the oldest stream
    // still receiving (its body is bounded by the limit), and for the others
    // while the bodies held fit the budget.
    nghttp2_session_consume_connection(session_, size);
    if (held_ <= options().body_limit || IsOldestReceiving(stream)) {
      nghttp2_session_consume_stream(session_, stream.id, size);
    } else {
      stream.unconsumed += size;
    }
  }

  bool IsOldestReceiving(const Stream& stream) const {
    for (const auto& other : streams_) {
      if (other->id < stream.id && !other->received && other->incoming && !other->answered) {
        return false;
      }
    }
    return true;
  }

  // A stream's body leaves the budget; streams held back may go on.
  void ReleaseBody(Stream& stream) {
    held_ -= stream.held;
    stream.held = 0;
    if (stream.unconsumed > 0) {
      nghttp2_session_consume_stream(session_, stream.id, static_cast<size_t>(stream.unconsumed));
      stream.unconsumed = 0;
    }
    for (const auto& other : streams_) {
      if (other->unconsumed == 0) continue;
      if (held_ > options().body_limit && !IsOldestReceiving(*other)) continue;
      nghttp2_session_consume_stream(session_, other->id, static_cast<size_t>(other->unconsumed));
      other->unconsumed = 0;
    }
  }

  // A frame that asks for nothing costs a token; without one left, the
  // client is flooding.
  bool TakeIdleFrameToken() {
    const Clock::time_point now = loop_.Now();
    const double seconds = std::chrono::duration<double>(now - idle_tokens_at_).count();
    idle_tokens_at_ = now;
    idle_tokens_ = std::min(kIdleFrameBurst, idle_tokens_ + seconds * kIdleFrameRate);
    if (idle_tokens_ < 1) return false;
    idle_tokens_ -= 1;
    return true;
  }

  // ---- The library's callbacks.

  static HTTP2Session& Of(void* user) { return *static_cast<HTTP2Session*>(user); }

  static int OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
    HTTP2Session& self = Of(user);
    bool idle = false;
    switch (hd->type) {
      case NGHTTP2_PING:
      case NGHTTP2_SETTINGS:
        idle = !(hd->flags & NGHTTP2_FLAG_ACK);
        break;
      case NGHTTP2_PRIORITY:
        idle = true;
        break;
      case NGHTTP2_DATA:
      case NGHTTP2_HEADERS:
        idle = hd->length == 0 && !(hd->flags & NGHTTP2_FLAG_END_STREAM);
        break;
      case NGHTTP2_CONTINUATION:
        idle = hd->length == 0;
        break;
      default:
        break;
    }
    if (idle && !self.TakeIdleFrameToken()) {
      self.flooded_ = true;
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  static int OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    HTTP2Session& self = Of(user);
    auto stream = std::make_unique<Stream>(
        frame->hd.stream_id, self.spare_ ? std::move(self.spare_) : std::make_unique<Incoming>());
    nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, stream.get());
    self.streams_.push_back(std::move(stream));
    self.opened_any_ = true;
    self.progress_ = true;
    return 0;
  }

  static int OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                      size_t name_size, const uint8_t* value, size_t value_size, uint8_t,
                      void* user) {
    HTTP2Session& self = Of(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      return 0;  // trailers are not kept
    }
    auto* stream =
        static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    if (!stream || !stream->incoming || stream->header_too_large) return 0;
    stream->header_size += name_size + value_size + kFieldOverhead;
    if (stream->header_size > self.options().header_limit) {
      stream->header_too_large = true;
      stream->incoming = std::make_unique<Incoming>();  // what came is dropped
      return 0;
    }
    Incoming& in = *stream->incoming;
    const std::string_view text = View(value, value_size);
    if (name_size > 0 && name[0] == ':') {
      if (Is(name, name_size, ":method")) {
        in.request.method.assign(text);
      } else if (Is(name, name_size, ":path")) {
        in.request.target.assign(text);
      } else if (Is(name, name_size, ":authority")) {
        in.authority.assign(text);
        in.has_authority = true;
      }
      return 0;
    }
    std::optional<std::string>* kept = nullptr;
    switch (name_size) {
      case 4:
        if (Is(name, name_size, "host")) {
          ++in.hosts;
          in.host.assign(text);
        }
        break;
      case 5:
        if (Is(name, name_size, "range")) kept = &stream->conditions.range;
        break;
      case 6:
        if (Is(name, name_size, "cookie")) {
          // Joined into one field, as HTTP/1.1 carries them.
          if (in.has_cookies) in.cookies.append("; ");
          in.cookies.append(text);
          in.has_cookies = true;
          return 0;
        }
        break;
      case 8:
        if (Is(name, name_size, "if-range")) kept = &stream->conditions.if_range;
        break;
      case 13:
        if (Is(name, name_size, "if-none-match")) kept = &stream->conditions.if_none_match;
        break;
      case 14:
        if (Is(name, name_size, "content-length")) {
          std::from_chars(text.data(), text.data() + text.size(), in.content_length);
        }
        break;
      case 15:
        if (Is(name, name_size, "accept-encoding")) stream->conditions.AddAcceptEncoding(text);
        break;
      case 17:
        if (Is(name, name_size, "if-modified-since")) {
          kept = &stream->conditions.if_modified_since;
        }
        break;
      default:
        break;
    }
    if (kept && !*kept) kept->emplace(text);
    in.AddField(View(name, name_size), text);
    return 0;
  }

  static int OnFrameReceived(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    HTTP2Session& self = Of(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto* stream =
        static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    if (!stream) return 0;
    self.progress_ = true;
    const bool ended = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (ended) stream->received = true;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      // The whole header is in: refused early when it is too large, or
      // when the body it announces is.
      if (stream->incoming && stream->incoming->content_length > self.options().body_limit) {
        stream->body_too_large = true;
      }
      if (stream->header_too_large || stream->body_too_large) {
        self.Queue(*stream);
        return 0;
      }
    }
    if (ended) self.Queue(*stream);
    return 0;
  }

  static int OnDataChunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data,
                         size_t size, void* user) {
    HTTP2Session& self = Of(user);
    auto* stream = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, stream_id));
    self.progress_ = true;
    if (!stream || !stream->incoming || stream->answered || stream->body_too_large ||
        stream->header_too_large) {
      // Dropped: the window opens again at once.
      nghttp2_session_consume(session, stream_id, size);
      return 0;
    }
    if (stream->incoming->request.body.size() + size > self.options().body_limit) {
      stream->body_too_large = true;
      self.ReleaseBody(*stream);
      stream->incoming->request.body.clear();
      stream->incoming->request.body.shrink_to_fit();
      nghttp2_session_consume(session, stream_id, size);
      self.Queue(*stream);
      return 0;
    }
    self.TakeBody(*stream, data, size);
    return 0;
  }

  static int OnFrameSent(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    HTTP2Session& self = Of(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    self.progress_ = true;
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    auto* stream =
        static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    // Answered before the request was whole (a refusal): the client may stop
    // sending.
    if (stream && !stream->received) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session* session, int32_t stream_id, uint32_t, void* user) {
    HTTP2Session& self = Of(user);
    auto* stream = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, stream_id));
    if (!stream) return 0;
    nghttp2_session_set_stream_user_data(session, stream_id, nullptr);
    self.held_ -= stream->held;
    self.progress_ = true;
    auto& streams = self.streams_;
    auto it = std::find_if(streams.begin(), streams.end(),
                           [stream](const auto& s) { return s.get() == stream; });
    if (it != streams.end()) {
      // The last in its place: the order of the others does not matter.
      std::swap(*it, streams.back());
      streams.pop_back();
    }
    return 0;
  }

  // The next piece of a stream's body: its length only (the bytes go out in
  // SendData).
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t*, size_t size, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto& stream = *static_cast<Stream*>(source->ptr);
    const uint64_t left = stream.length - stream.sent;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, left));
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (n == left) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // A DATA frame: its header, then size bytes of the stream's body (and the
  // padding, which this server never asks for).
  static int SendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* frame_head,
                      size_t size, nghttp2_data_source* source, void* user) {
    HTTP2Session& self = Of(user);
    auto& stream = *static_cast<Stream*>(source->ptr);
    std::string& out = self.out_;
    const size_t before = out.size();
    out.append(reinterpret_cast<const char*>(frame_head), 9);
    const size_t padding = frame->data.padlen;
    if (padding > 0) out.push_back(static_cast<char>(padding - 1));
    AnswerBody& body = stream.body;
    if (body.text_kind != AnswerBody::kNoText) {
      out.append(body.Text().substr(static_cast<size_t>(stream.sent), size));
    } else if (padding == 0 && size >= kSendFileFrame && !self.transport_->Secure()) {
      // Spliced from the file after the frame header; nothing more is
      // serialized until it has gone.
      self.piece_ = {body.file, body.file_offset + stream.sent, size};
      stream.sent += size;
      return NGHTTP2_ERR_PAUSE;
    } else {
      const size_t at = out.size();
      out.resize(at + size);
      size_t got = 0;
      while (got < size) {
        const ssize_t n = ::pread(body.file->Descriptor(), out.data() + at + got, size - got,
                                  static_cast<off_t>(body.file_offset + stream.sent + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      if (got < size) {
        // The file was cut short: the stream is reset, nothing of the
        // frame has gone.
        out.resize(before);
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
    }
    if (padding > 1) out.append(padding - 1, '\0');
    stream.sent += size;
    return out.size() >= kOutputChunk ? NGHTTP2_ERR_PAUSE : 0;
  }

  static const nghttp2_session_callbacks* Callbacks() {
    static const auto* callbacks = [] {
      nghttp2_session_callbacks* made = nullptr;
      nghttp2_session_callbacks_new(&made);
      nghttp2_session_callbacks_set_on_begin_frame_callback(made, &OnBeginFrame);
      nghttp2_session_callbacks_set_on_begin_headers_callback(made, &OnBeginHeaders);
      nghttp2_session_callbacks_set_on_header_callback(made, &OnHeader);
      nghttp2_session_callbacks_set_on_frame_recv_callback(made, &OnFrameReceived);
      nghttp2_session_callbacks_set_on_data_chunk_recv_callback(made, &OnDataChunk);
      nghttp2_session_callbacks_set_on_frame_send_callback(made, &OnFrameSent);
      nghttp2_session_callbacks_set_on_stream_close_callback(made, &OnStreamClose);
      nghttp2_session_callbacks_set_send_data_callback(made, &SendData);
      return made;
    }();
    return callbacks;
  }

  static const nghttp2_option* Options() {
    static const auto* option = [] {
      nghttp2_option* made = nullptr;
      nghttp2_option_new(&made);
      // Request windows are opened as bodies are taken (TakeBody).
      nghttp2_option_set_no_auto_window_update(made, 1);
      nghttp2_option_set_max_deflate_dynamic_table_size(made, kHeaderTableSize);
      nghttp2_option_set_max_outbound_ack(made, kMaxOutboundAck);
      nghttp2_option_set_max_settings(made, kMaxSettingsEntries);
      nghttp2_option_set_stream_reset_rate_limit(made, kResetBurst, kResetRate);
      nghttp2_option_set_max_continuations(made, kMaxContinuations);
      // Closed streams are not kept for a priority tree.
      nghttp2_option_set_no_closed_streams(made, 1);
      return made;
    }();
    return option;
  }

  nghttp2_session* session_ = nullptr;
  std::vector<std::unique_ptr<Stream>> streams_;
  std::vector<int32_t> ready_;       // streams whose request is ready to handle
  bool on_event_ = false;            // running for a socket event
  bool turn_asked_ = false;          // ready_ is handled in the loop's Soon pass
  bool run_deferred_ = false;        // a Run is deferred to the end of the turn
  std::unique_ptr<Incoming> spare_;  // the room of a request, for the next
  int handling_ = 0;                 // handlers running (or answers on their way)
  uint64_t held_ = 0;                // request body bytes held for all streams
  // The output: out_ from sent_, then piece_ (a file range spliced after its
  // frame header).
  std::string out_;
  size_t sent_ = 0;
  struct FilePiece {
    std::shared_ptr<const interfaces::FileBody> file;
    uint64_t offset = 0;
    uint64_t length = 0;
  } piece_;
  uint64_t turn_bytes_ = 0;
  bool running_ = false;
  bool draining_ = false;
  bool lingering_ = false;
  bool flooded_ = false;
  bool opened_any_ = false;
  bool progress_ = false;
  Clock::time_point last_progress_;
  double idle_tokens_ = 0;
  Clock::time_point idle_tokens_at_;
};

}  // namespace

void StartHTTP2Session(std::unique_ptr<Transport> transport, ServerContext& server,
                       ServingLoop& loop, std::string_view initial) {
  std::make_shared<HTTP2Session>(std::move(transport), server, loop)->Start(initial);
}

}  // namespace qim::drivers
