// A small HTTP/2 client on nghttp2's client session over a loopback socket,
// in clear text with prior knowledge, for tests that watch streams one by
// one: several on one connection, a stream reset part-way, GOAWAY, the
// connection's end. Every wait ends on an event (a stream closed, a frame
// arrived, the server closed) and is bounded by a guard, so a test that goes
// wrong fails instead of hanging.
//
//   HTTP2TestClient client(port);
//   int32_t id = client.Submit("GET", "/x");
//   const HTTP2TestClient::Response* r = client.Wait(id);
//   EXPECT_EQ(r->status, 200);
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qim::testing {

class HTTP2TestClient {
 public:
  struct Response {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool closed = false;      // the stream has ended (answered or reset)
    uint32_t error_code = 0;  // of the reset that ended it (0: ended cleanly)
    std::optional<std::string> Header(std::string_view name) const {
      for (const auto& [key, value] : headers)
        if (key == name) return value;
      return std::nullopt;
    }
  };
  struct Options {
    // The client's stream window (SETTINGS_INITIAL_WINDOW_SIZE).
    uint32_t window = 1 << 20;
    // Whether the client opens its windows as data arrives.
    bool auto_window = true;
    // Whether the client's opening (the preface) goes out a few bytes at a
    // time, with pauses between.
    bool split_opening = false;
  };

  explicit HTTP2TestClient(uint16_t port) : HTTP2TestClient(port, Options()) {}
  HTTP2TestClient(uint16_t port, Options options) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &OnFrame);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    if (!options.auto_window) nghttp2_option_set_no_auto_window_update(option, 1);
    nghttp2_session_client_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options.window},
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2);
    if (options.auto_window && options.window > 65535) {
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 1 << 30);
    }
    split_opening_ = options.split_opening;
    Flush();
  }
  ~HTTP2TestClient() {
    if (session_) nghttp2_session_del(session_);
    if (fd_ >= 0) ::close(fd_);
  }
  HTTP2TestClient(const HTTP2TestClient&) = delete;
  HTTP2TestClient& operator=(const HTTP2TestClient&) = delete;

  bool Connected() const { return fd_ >= 0; }

  // Starts a request; its stream id (negative when it could not be made).
  // fields: further header fields, names in lower case. authority: empty for
  // none.
  int32_t Submit(std::string_view method, std::string_view path,
                 std::vector<std::pair<std::string, std::string>> fields = {},
                 std::string body = "", std::string_view authority = "localhost") {
    std::vector<std::pair<std::string, std::string>> all = {
        {":method", std::string(method)}, {":scheme", "http"}, {":path", std::string(path)}};
    if (!authority.empty()) all.emplace_back(":authority", std::string(authority));
    for (auto& field : fields) all.push_back(std::move(field));
    std::vector<nghttp2_nv> pairs;
    for (auto& [name, value] : all) {
      pairs.push_back({reinterpret_cast<uint8_t*>(name.data()),
                       reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                       NGHTTP2_NV_FLAG_NONE});
    }
    auto upload = std::make_unique<Upload>();
    upload->bytes = std::move(body);
    nghttp2_data_provider provider{};
    provider.source.ptr = upload.get();
    provider.read_callback = &ReadUpload;
    const bool has_body = !upload->bytes.empty() || method == "POST" || method == "PUT";
    int32_t id = nghttp2_submit_request(session_, nullptr, pairs.data(), pairs.size(),
                                        has_body ? &provider : nullptr, nullptr);
    if (id > 0) {
      uploads_[id] = std::move(upload);
      responses_[id];
      Flush();
    }
    return id;
  }

  // Runs until the stream has ended (or the connection has); the response,
  // or null when the stream is unknown or the guard ran out first.
  const Response* Wait(int32_t id, std::chrono::milliseconds guard = std::chrono::seconds(60)) {
    auto it = responses_.find(id);
    if (it == responses_.end()) return nullptr;
    RunUntil([&] { return it->second.closed; }, guard);
    return it->second.closed ? &it->second : nullptr;
  }
  // The response so far.
  const Response& Get(int32_t id) { return responses_[id]; }

  // Runs until done() holds, the connection ends or the guard runs out;
  // whether done() holds.
  bool RunUntil(const std::function<bool()>& done,
                std::chrono::milliseconds guard = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    for (;;) {
      if (done()) return true;
      if (ended_ || !Flush()) return done();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return done();
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ended_ = true;
        continue;
      }
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(chunk),
                                   static_cast<size_t>(n)) < 0) {
        ended_ = true;
      }
    }
  }
  // Runs until the server has closed the connection.
  bool WaitClosed(std::chrono::milliseconds guard = std::chrono::seconds(60)) {
    RunUntil([this] { return ended_; }, guard);
    return ended_;
  }
  // A PING and its answer: every frame sent before has been taken in by the
  // server by the time this returns true.
  bool RoundTrip() {
    const int before = ping_acks_;
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
    return RunUntil([&] { return ping_acks_ > before; });
  }

  void Reset(int32_t id, uint32_t code = NGHTTP2_CANCEL) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
    Flush();
  }
  // Opens the window of the connection (and of the stream, unless id is 0)
  // by size bytes: for a client that does not open them itself.
  void OpenWindow(int32_t id, size_t size) {
    if (id == 0) {
      nghttp2_session_consume_connection(session_, size);
    } else {
      nghttp2_session_consume(session_, id, size);
    }
    Flush();
  }
  // Bytes written as they are, past the session (frames it would not make).
  bool SendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  bool Ended() const { return ended_; }
  bool GoawayReceived() const { return goaway_; }
  int32_t GoawayLastStream() const { return goaway_last_stream_; }
  uint32_t GoawayCode() const { return goaway_code_; }
  const std::map<int32_t, Response>& Responses() const { return responses_; }

 private:
  struct Upload {
    std::string bytes;
    size_t at = 0;
  };

  // Writes what the session has to send; false when the socket is broken.
  bool Flush() {
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) return true;
      if (split_opening_) {
        split_opening_ = false;
        for (ssize_t at = 0; at < n; at += 5) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          if (!SendRaw(std::string_view(reinterpret_cast<const char*>(data) + at,
                                        static_cast<size_t>(std::min<ssize_t>(5, n - at))))) {
            return false;
          }
        }
        continue;
      }
      if (!SendRaw(std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(n)))) {
        ended_ = true;
        return false;
      }
    }
  }

  static HTTP2TestClient& Of(void* user) { return *static_cast<HTTP2TestClient*>(user); }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t name_size, const uint8_t* value, size_t value_size, uint8_t,
                      void* user) {
    Response& r = Of(user).responses_[frame->hd.stream_id];
    std::string n(reinterpret_cast<const char*>(name), name_size);
    std::string v(reinterpret_cast<const char*>(value), value_size);
    if (n == ":status") {
      r.status = std::stoi(v);
    } else {
      r.headers.emplace_back(std::move(n), std::move(v));
    }
    return 0;
  }
  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t size,
                    void* user) {
    Of(user).responses_[id].body.append(reinterpret_cast<const char*>(data), size);
    return 0;
  }
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    Response& r = Of(user).responses_[id];
    r.closed = true;
    r.error_code = code;
    return 0;
  }
  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    HTTP2TestClient& self = Of(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      self.goaway_ = true;
      self.goaway_last_stream_ = frame->goaway.last_stream_id;
      self.goaway_code_ = frame->goaway.error_code;
    } else if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK)) {
      ++self.ping_acks_;
    }
    return 0;
  }
  static ssize_t ReadUpload(nghttp2_session*, int32_t, uint8_t* buf, size_t size, uint32_t* flags,
                            nghttp2_data_source* source, void*) {
    auto& upload = *static_cast<Upload*>(source->ptr);
    size_t n = std::min(size, upload.bytes.size() - upload.at);
    std::memcpy(buf, upload.bytes.data() + upload.at, n);
    upload.at += n;
    if (upload.at == upload.bytes.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Response> responses_;
  std::map<int32_t, std::unique_ptr<Upload>> uploads_;
  bool ended_ = false;
  bool split_opening_ = false;
  bool goaway_ = false;
  int32_t goaway_last_stream_ = -1;
  uint32_t goaway_code_ = 0;
  int ping_acks_ = 0;
};

}  // namespace qim::testing
