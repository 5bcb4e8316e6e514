// The server over HTTP/2 in clear text (prior knowledge): the same serving
// behaviour as over HTTP/1.1, streams that do not hold each other up, the
// limits refusing one stream alone, resets, graceful stop and deadlines. A
// real server on a loopback port and a client on nghttp2's client session.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../Support/HTTP2TestClient.hpp"
#include "../Support/HTTPTestClient.hpp"
#include "Drivers/Connection.hpp"
#include "Drivers/HTTPServer.hpp"
#include "Interfaces/FileBody.hpp"

namespace qim::drivers {
namespace {

using qim::testing::HTTP2TestClient;
using qim::testing::MakeRequest;
using qim::testing::TestConnection;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Runs a server on a thread of its own for the length of a test. Declare it after whatever its
// handler refers to: it is then destroyed first, and its destructor waits for the server's thread
// before those objects go.
class RunningServer {
 public:
  // Port 0 lets the system pick a free port, so tests can run side by side.
  explicit RunningServer(Handler handler, HTTPServerOptions options = {})
      : server_("127.0.0.1", 0, std::move(handler), options) {
    // The thread is started in the body and not in the initialiser list, because result_ is
    // declared after thread_ and would not exist yet when the thread writes to it.
    thread_ = std::thread([this] { result_ = server_.ListenAndServe(); });
    // Waits until the server listens, so a client made right after the constructor can connect.
    port_ = server_.WaitListening();
  }
  ~RunningServer() { Stop(); }
  // May be called more than once, and the destructor does call it again after an explicit Join: a
  // thread that has been joined is skipped.
  std::string Stop() {
    server_.Shutdown();
    return Join();
  }
  // Waits for the server to end without asking it to, as the graceful stop test needs. Joining
  // also makes it safe to read result_, which the server's thread writes.
  std::string Join() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  HTTPServer& server() { return server_; }
  uint16_t port() const { return port_; }

 private:
  HTTPServer server_;
  std::thread thread_;
  std::string result_;
  uint16_t port_ = 0;
};

// A file of size bytes in /tmp, removed at the end of the test.
class TempFile {
 public:
  explicit TempFile(size_t size) {
    // A writable array, because mkstemp puts the name it chose in place of the X characters.
    char name[] = "/tmp/qim-h2-file-XXXXXX";
    const int fd = ::mkstemp(name);
    path_ = name;
    content_.resize(size);
    // Steps of 7 alone would repeat every 26 bytes. The extra i / 991 shifts the pattern by one
    // letter every 991 bytes: byte 991 is 'w' where it would have been 'v'. A block sent from a
    // wrong offset therefore shows up in a comparison.
    for (size_t i = 0; i < size; ++i) content_[i] = static_cast<char>('a' + (i * 7 + i / 991) % 26);
    // EXPECT and not ASSERT, since a fatal assertion returns from its function with a value, which
    // a constructor cannot do.
    EXPECT_EQ(::write(fd, content_.data(), size), static_cast<ssize_t>(size));
    ::close(fd);
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }
  const std::string& content() const { return content_; }

 private:
  std::string path_;
  std::string content_;
};

// Answers "<METHOD> <target> host=<host> body=<size>", and the fields it saw
// in the X-Fields header; a few targets do more.
void Echo(interfaces::ResponseWriter& w, const interfaces::HTTPRequest& r) {
  // Thrown before anything is written, so the server alone decides on the answer; the test expects
  // a 500 with an empty body.
  if (r.target == "/throw") throw std::runtime_error("handler failed");
  std::string fields;
  // Keeps the order in which the server hands the fields over, so a test can see reordering and
  // joining as well as the values.
  for (const auto& [name, value] : r.headers) {
    fields.append(name).append("=").append(value).append(";");
  }
  w.SetHeader("Content-Type", "text/plain");
  w.SetHeader("X-Fields", fields);
  if (r.target == "/framing") {
    // Fields of HTTP/1.1 framing: none of them reaches an HTTP/2 client.
    w.SetHeader("Connection", "close");
    w.SetHeader("Keep-Alive", "timeout=5");
    w.SetHeader("Upgrade", "h2c");
    // Sent as it stands over HTTP/1.1, this value would start a field of its own. The client has
    // to see the line break as two spaces, "a  Injected: yes", and no field called injected.
    w.SetHeader("X-Split", "a\r\nInjected: yes");
    // A space is not allowed in a field name, so this field has to vanish as a whole.
    w.SetHeader("Bad Name", "dropped");
  }
  w.Write(r.method + " " + r.target + " host=" + r.host + " body=" + std::to_string(r.body.size()));
}

TEST(HTTP2ServerTest, RequestsAreServedAsOverHTTP1) {
  // Each behaviour is checked with the handler run on the loop and away from it, since the answer
  // takes a different path back to the connection in each mode.
  for (bool on_loop : {true, false}) {
    SCOPED_TRACE(on_loop);
    HTTPServerOptions options;
    options.handler_on_loop = on_loop;
    RunningServer server(Echo, options);
    HTTP2TestClient client(server.port());
    ASSERT_TRUE(client.Connected());

    struct Case {
      const char* name;
      std::string method, path;
      Fields fields;
      std::string body, authority;
      // 0 when the stream is reset, as no response head arrives then.
      int status;
      std::string answer;  // empty: not checked
      uint32_t reset = 0;  // the stream is reset with this code instead
    };
    // An empty authority means that the request names its host, if at all, in a host field. Where
    // both are given, the authority decides what the handler sees as the host.
    const Case cases[] = {
        {"get", "GET", "/a?x=1", {}, "", "site.test", 200, "GET /a?x=1 host=site.test body=0"},
        {"post", "POST", "/up", {}, "hello", "site.test", 200, "POST /up host=site.test body=5"},
        {"host field without authority",
         "GET",
         "/h",
         {{"host", "other.test:8080"}},
         "",
         "",
         200,
         "GET /h host=other.test:8080 body=0"},
        {"authority wins",
         "GET",
         "/w",
         {{"host", "other.test"}},
         "",
         "site.test",
         200,
         "GET /w host=site.test body=0"},
        // Refused by the library itself.
        {"no host at all", "GET", "/n", {}, "", "", 0, "", NGHTTP2_PROTOCOL_ERROR},
        {"two host fields",
         "GET",
         "/n",
         {{"host", "a"}, {"host", "b"}},
         "",
         "",
         0,
         "",
         NGHTTP2_PROTOCOL_ERROR},
        {"host with a slash", "GET", "/n", {}, "", "a/b", 0, "", NGHTTP2_PROTOCOL_ERROR},
        // Past the library, refused as HTTP/1.1 refuses it.
        {"host with user information", "GET", "/n", {}, "", "user@a", 400, ""},
        {"handler failed", "GET", "/throw", {}, "", "site.test", 500, ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      int32_t id = client.Submit(c.method, c.path, c.fields, c.body, c.authority);
      const auto* r = client.Wait(id);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->error_code, c.reset);
      EXPECT_EQ(r->status, c.status);
      // A stream that was reset has no body or headers to look at.
      if (c.reset) continue;
      if (!c.answer.empty()) {
        EXPECT_EQ(r->body, c.answer);
      }
      // Refusals and failures carry no body, so the length checked next is "0" for them.
      if (c.status != 200) {
        EXPECT_EQ(r->body, "");
      }
      EXPECT_EQ(r->Header("content-length"), std::to_string(r->body.size()));
      auto date = r->Header("date");
      ASSERT_TRUE(date);
      // The HTTP date has a fixed width: 5 characters for the weekday with its comma and space, 3
      // for the day, 4 for the month, 5 for the year, 9 for the time and 3 for GMT make 29.
      EXPECT_EQ(date->size(), 29u) << *date;
    }

    // HEAD: the head of the GET answer, no body.
    const auto* head = client.Wait(client.Submit("HEAD", "/page", {}, "", "s"));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->body, "");
    // Echo still writes its text for HEAD, 24 bytes here. The length is announced and the bytes
    // are held back.
    EXPECT_EQ(head->Header("content-length"),
              std::to_string(std::string("HEAD /page host=s body=0").size()));

    // The fields as sent, in lower case; cookies in one field, as HTTP/1.1
    // carries them.
    const auto* fields = client.Wait(client.Submit(
        "GET", "/f",
        {{"user-agent", "test"}, {"cookie", "a=1"}, {"x-odd", "v"}, {"cookie", "b=2"}}));
    ASSERT_TRUE(fields);
    // The two cookie fields come out as one, joined by "; " and placed after the others, although
    // the first was sent before x-odd. The host is not among the fields; the handler gets it
    // separately.
    EXPECT_EQ(fields->Header("x-fields"), "user-agent=test;x-odd=v;cookie=a=1; b=2;");

    // The answer's fields in lower case, made safe, without HTTP/1.1 framing.
    const auto* framing = client.Wait(client.Submit("GET", "/framing"));
    ASSERT_TRUE(framing);
    EXPECT_EQ(framing->status, 200);
    EXPECT_EQ(framing->Header("content-type"), "text/plain");
    EXPECT_EQ(framing->Header("x-split"), "a  Injected: yes");
    for (const char* name : {"connection", "keep-alive", "upgrade", "injected", "bad name"}) {
      EXPECT_FALSE(framing->Header(name)) << name;
    }
    // The connection went on through all of it.
    const auto* after = client.Wait(client.Submit("GET", "/after"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "GET /after host=localhost body=0");
    // The protocol errors above each cost one stream. A GOAWAY would mean that one of them had
    // been treated as an error of the whole connection.
    EXPECT_FALSE(client.GoawayReceived());
  }
}

TEST(HTTP2ServerTest, FileAnswersCarryRangesAndValidators) {
  // 307,217 bytes: many frames long, and an odd length so that the last piece is a short one.
  TempFile file(300 * 1024 + 17);
  for (bool on_loop : {true, false}) {
    SCOPED_TRACE(on_loop);
    HTTPServerOptions options;
    options.handler_on_loop = on_loop;
    RunningServer server(
        [&file](interfaces::ResponseWriter& w, const interfaces::HTTPRequest&) {
          interfaces::OpenedEntry entry = interfaces::OpenEntry(file.path());
          // Must not reach the client: SendFile replaces what was written before it, which the
          // comparison with the file's content proves.
          w.Write("not this");
          w.SendFile(entry.file);
        },
        options);
    HTTP2TestClient client(server.port());
    const std::string& content = file.content();
    const auto* whole = client.Wait(client.Submit("GET", "/f"));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    // Compared inside EXPECT_TRUE so that a failure prints the size received and not 300 KiB of
    // text.
    EXPECT_TRUE(whole->body == content) << whole->body.size();
    EXPECT_EQ(whole->Header("accept-ranges"), "bytes");
    ASSERT_TRUE(whole->Header("etag"));
    ASSERT_TRUE(whole->Header("last-modified"));
    // Copied, because later rows send it back as a validator.
    const std::string etag = *whole->Header("etag");

    struct Case {
      const char* name;
      std::string method;
      Fields fields;
      int status;
      std::string body;
      // An absent value demands that the header is absent too, as with the length of a 304.
      std::optional<std::string> length, range;
    };
    const std::string size = std::to_string(content.size());
    // Range ends are inclusive: 100000-199999 is 100,000 bytes, and the last two of 307,217 are
    // 307215-307216. A range that starts past the end gives 416 with the full size, while an
    // If-Range that does not match drops the range and sends the whole file.
    const Case cases[] = {
        {"head", "HEAD", {}, 200, "", size, std::nullopt},
        {"suffix range",
         "GET",
         {{"range", "bytes=-2"}},
         206,
         content.substr(content.size() - 2),
         "2",
         "bytes " + std::to_string(content.size() - 2) + "-" + std::to_string(content.size() - 1) +
             "/" + size},
        {"middle range",
         "GET",
         {{"range", "bytes=100000-199999"}},
         206,
         content.substr(100000, 100000),
         "100000",
         "bytes 100000-199999/" + size},
        {"range beyond the end",
         "GET",
         {{"range", "bytes=999999999-"}},
         416,
         "",
         "0",
         "bytes */" + size},
        {"matching etag", "GET", {{"if-none-match", etag}}, 304, "", std::nullopt, std::nullopt},
        {"other etag", "GET", {{"if-none-match", "\"x\""}}, 200, content, size, std::nullopt},
        {"if-range that no longer holds",
         "GET",
         {{"range", "bytes=0-0"}, {"if-range", "\"x\""}},
         200,
         content,
         size,
         std::nullopt},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const auto* r = client.Wait(client.Submit(c.method, "/f", c.fields));
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      EXPECT_TRUE(r->body == c.body) << r->body.size();
      // Both sides are optional, so this also fails when a header is present that should not be.
      EXPECT_EQ(r->Header("content-length"), c.length);
      EXPECT_EQ(r->Header("content-range"), c.range);
    }
  }
}

TEST(HTTP2ServerTest, ManyConcurrentStreamsOnOneConnectionAreAnsweredRight) {
  for (bool on_loop : {true, false}) {
    SCOPED_TRACE(on_loop);
    HTTPServerOptions options;
    options.handler_on_loop = on_loop;
    options.threads = 2;
    RunningServer server(
        [](interfaces::ResponseWriter& w, const interfaces::HTTPRequest& r) {
          // "/n/<i>": i * 997 bytes of one letter, then the target.
          const int i = std::stoi(r.target.substr(3));
          // Repeats the target in a header, so a head paired with another stream's body is
          // noticed.
          w.SetHeader("X-Target", r.target);
          // Length and letter both depend on i, so mixed-up streams cannot look right. Stream 27,
          // say, gets 26,919 times 'b' and then "/n/27"; stream 0 gets its target alone.
          w.Write(std::string(static_cast<size_t>(i) * 997, static_cast<char>('a' + i % 26)));
          w.Write(r.target);
        },
        options);
    HTTP2TestClient client(server.port());
    std::vector<int32_t> ids;
    // Every request is submitted before the first Wait, so that the streams overlap on the
    // connection instead of following one another.
    for (int i = 0; i < 120; ++i) ids.push_back(client.Submit("GET", "/n/" + std::to_string(i)));
    for (int i = 0; i < 120; ++i) {
      const auto* r = client.Wait(ids[static_cast<size_t>(i)]);
      ASSERT_TRUE(r) << i;
      const std::string target = "/n/" + std::to_string(i);
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->Header("x-target"), target);
      EXPECT_TRUE(r->body ==
                  std::string(static_cast<size_t>(i) * 997, static_cast<char>('a' + i % 26)) +
                      target)
          << i << ": " << r->body.size();
    }
  }
}

TEST(HTTP2ServerTest, ASlowStreamDoesNotHoldUpTheOthers) {
  for (bool on_loop : {true, false}) {
    SCOPED_TRACE(on_loop);
    std::promise<void> release;
    // Shared, because the handler and the deferred function each keep a copy to wait on.
    std::shared_future<void> released = release.get_future().share();
    HTTPServerOptions options;
    options.handler_on_loop = on_loop;
    options.threads = 1;
    RunningServer server(
        [released, on_loop](interfaces::ResponseWriter& w, const interfaces::HTTPRequest& r) {
          if (r.target != "/slow") return w.Write(r.target);
          if (!on_loop) {
            // Blocking is fine here, as the handler is not on the loop. The wait has a limit so
            // that a failed assertion, which leaves before the promise is set, cannot keep the
            // server's destructor waiting for ever.
            released.wait_for(std::chrono::seconds(60));
            return w.Write("slow done");
          }
          // On the loop a blocking handler would stop every stream, so the wait is moved into a
          // deferred function that writes the answer later.
          w.Defer([released](interfaces::ResponseWriter& later) {
            released.wait_for(std::chrono::seconds(60));
            later.Write("slow done");
          });
        },
        options);
    HTTP2TestClient client(server.port());
    const int32_t slow = client.Submit("GET", "/slow");
    for (int i = 0; i < 3; ++i) {
      const auto* quick = client.Wait(client.Submit("GET", "/quick"));
      ASSERT_TRUE(quick);
      EXPECT_EQ(quick->body, "/quick");
    }
    // The quick answers came while the slow stream was still open. Without this check they might
    // merely have followed it.
    EXPECT_FALSE(client.Get(slow).closed);
    release.set_value();
    const auto* answer = client.Wait(slow);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "slow done");
  }
}

// The header and body limits of HTTP/1.1: over HTTP/2 the stream is
// answered 431 or 413 and the connection goes on.
TEST(HTTP2ServerTest, TheLimitsRefuseOneStreamAlone) {
  RunningServer server(Echo);
  HTTP2TestClient client(server.port());
  struct Case {
    const char* name;
    Fields fields;
    std::string body;
    int status;
  };
  // In the row with many fields, names and values come to just 6,600 bytes. With the 32 bytes
  // HTTP/2 counts for each field it is 600 * 43 = 25,800, above 16,384. The body rows fix the
  // edge: 1,048,576 bytes pass and one more is refused.
  const Case cases[] = {
      {"header list over 16 KiB", {{"x-big", std::string(17 * 1024, 'h')}}, "", 431},
      {"many fields over 16 KiB", Fields(600, {"x-many", "value"}), "", 431},
      {"body over 1 MiB", {}, std::string(1024 * 1024 + 1, 'b'), 413},
      {"body up to the limit", {}, std::string(1024 * 1024, 'b'), 200},
      {"declared body over 1 MiB",
       {{"content-length", std::to_string(3 * 1024 * 1024)}},
       std::string(3 * 1024 * 1024, 'd'),
       413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* r = client.Wait(client.Submit("POST", "/limit", c.fields, c.body));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // The connection must survive each refusal; the next row uses it again.
    EXPECT_FALSE(client.Ended());
  }
  const auto* after = client.Wait(client.Submit("GET", "/after"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// Uploads on several streams at once: the bodies a connection holds are
// bounded, and none of them waits for ever on the others.
TEST(HTTP2ServerTest, ConcurrentUploadsAreAllTakenIn) {
  HTTPServerOptions options;
  options.handler_on_loop = true;
  RunningServer server(Echo, options);
  HTTP2TestClient client(server.port());
  std::vector<int32_t> ids;
  // Each body is one byte shorter than the one before, so an answer that counts another stream's
  // body is told apart.
  for (int i = 0; i < 6; ++i) {
    ids.push_back(client.Submit("PUT", "/u" + std::to_string(i), {},
                                std::string(1024 * 1024 - i, static_cast<char>('0' + i))));
  }
  for (int i = 0; i < 6; ++i) {
    // Nothing is read until the uploads have been submitted. If one held the connection's
    // allowance while waiting for another, this would not finish.
    const auto* r = client.Wait(ids[static_cast<size_t>(i)]);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "PUT /u" + std::to_string(i) +
                           " host=localhost body=" + std::to_string(1024 * 1024 - i));
  }
}

// A download reset by the client part-way: its stream lets go of the file
// at once, and the connection goes on.
TEST(HTTP2ServerTest, AStreamResetMidDownloadLetsGoOfItsFile) {
  TempFile file(4 * 1024 * 1024);
  // Guards sent, which the handler sets on a server thread and the test reads on its own.
  std::mutex mutex;
  // A weak pointer shows whether the server still holds the file without holding it open itself.
  std::weak_ptr<const interfaces::FileBody> sent;
  HTTPServerOptions options;
  // With the cache on, the cache would keep a reference of its own and the pointer would not
  // expire when the stream lets go.
  options.file_cache_entries = 0;
  RunningServer server(
      [&](interfaces::ResponseWriter& w, const interfaces::HTTPRequest& r) {
        if (r.target != "/big") return w.Write("small");
        interfaces::OpenedEntry entry = interfaces::OpenEntry(file.path());
        std::lock_guard lock(mutex);
        sent = entry.file;
        w.SendFile(entry.file);
      },
      options);
  // The client opens no window beyond the first 64 KiB: the download stops
  // part-way.
  HTTP2TestClient::Options stalled;
  // The initial window HTTP/2 prescribes. Since it is not refilled, at most 65,535 of the 4 MiB
  // can arrive.
  stalled.window = 65535;
  stalled.auto_window = false;
  HTTP2TestClient client(server.port(), stalled);
  const int32_t id = client.Submit("GET", "/big");
  // Waits until part of the body is here, so that the reset really falls in the middle of the
  // download.
  ASSERT_TRUE(client.RunUntil([&] { return client.Get(id).body.size() >= 16384; }));
  EXPECT_EQ(client.Get(id).status, 200);
  {
    std::lock_guard lock(mutex);
    // The transfer is stalled, not finished, so the server must still hold the file. This gives
    // the expiry below its meaning.
    EXPECT_FALSE(sent.expired());
  }
  client.Reset(id);
  // Stream 0 stands for the connection. The bytes of the abandoned download still count against
  // its window, and unless they are given back the next answer might have no room to be sent.
  client.OpenWindow(0, client.Get(id).body.size());
  // The round trip makes sure the server has dealt with the reset before the pointer is looked at.
  ASSERT_TRUE(client.RoundTrip());
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(sent.expired());
  }
  const auto* small = client.Wait(client.Submit("GET", "/small"));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, "small");
}

TEST(HTTP2ServerTest, AGracefulStopSaysGoawayAndFinishesTheStreamsInFlight) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  HTTPServerOptions options;
  options.handler_on_loop = true;
  RunningServer server(
      [released](interfaces::ResponseWriter& w, const interfaces::HTTPRequest& r) {
        if (r.target != "/slow") return w.Write(r.target);
        w.Defer([released](interfaces::ResponseWriter& later) {
          released.wait_for(std::chrono::seconds(60));
          // 204,800 bytes, many frames, so the sending has to go on well after the GOAWAY.
          later.Write(std::string(200 * 1024, 's'));
        });
      },
      options);
  HTTP2TestClient busy(server.port());
  HTTP2TestClient idle(server.port());
  // Each connection completes one stream first, so both are established and neither is still at
  // its opening when the stop begins.
  ASSERT_TRUE(idle.Wait(idle.Submit("GET", "/first")));
  ASSERT_TRUE(busy.Wait(busy.Submit("GET", "/first")));
  const int32_t slow = busy.Submit("GET", "/slow");
  ASSERT_TRUE(busy.RoundTrip());  // the slow stream has begun

  // The limit is far longer than the test needs: what ends the connections must be the finished
  // streams and not the deadline.
  server.server().GracefulShutdown(std::chrono::seconds(60));
  // Both connections are told at once; the idle one ends.
  ASSERT_TRUE(busy.RunUntil([&] { return busy.GoawayReceived(); }));
  // The last stream named is the last one the server will still answer. It has to be the slow one;
  // a lower number would tell the client that its request was dropped.
  EXPECT_EQ(busy.GoawayLastStream(), slow);
  EXPECT_EQ(busy.GoawayCode(), static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_TRUE(idle.GoawayReceived());
  // A client's first stream has the number 1, and this connection opened no other.
  EXPECT_EQ(idle.GoawayLastStream(), 1);

  // The stream in flight finishes, then the connection and the server end.
  EXPECT_FALSE(busy.Get(slow).closed);
  release.set_value();
  const auto* answer = busy.Wait(slow);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->error_code, 0u);
  EXPECT_EQ(answer->body.size(), 200u * 1024);
  EXPECT_TRUE(busy.WaitClosed());
  // Join and not Stop, because the server has to end by itself once its last connection is gone.
  EXPECT_EQ(server.Join(), kServerClosed);
}

TEST(HTTP2ServerTest, IdleAndStalledConnectionsAreClosedAtTheIdleTime) {
  TempFile file(300 * 1024);
  HTTPServerOptions options;
  options.idle_timeout = std::chrono::milliseconds(300);
  // A generous header time: no client here may be cut off before its first
  // stream because the test thread was slow to open it.
  options.header_timeout = std::chrono::seconds(30);
  RunningServer server(
      [&file](interfaces::ResponseWriter& w, const interfaces::HTTPRequest& r) {
        if (r.target == "/file") return w.SendFile(interfaces::OpenEntry(file.path()).file);
        w.Write("ok");
      },
      options);
  // No stream after the first.
  HTTP2TestClient idle(server.port());
  ASSERT_TRUE(idle.Wait(idle.Submit("GET", "/once")));
  // A client that never opens its flow-control window: its answer cannot
  // move.
  HTTP2TestClient::Options closed_window;
  // No body byte may be sent to this client, so the answer's head can go out but its content stays
  // behind.
  closed_window.window = 0;
  closed_window.auto_window = false;
  HTTP2TestClient stalled(server.port(), closed_window);
  const int32_t id = stalled.Submit("GET", "/file");
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_TRUE(stalled.WaitClosed());
  // Confirms that the connection ended while stalled, not after a delivery that got through.
  EXPECT_EQ(stalled.Get(id).body, "");
  // Others are served all along.
  HTTP2TestClient other(server.port());
  const auto* r = other.Wait(other.Submit("GET", "/other"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");

  // Before its first stream, a connection has the header time.
  options.idle_timeout = std::chrono::seconds(30);
  // The two times change places, so a close within the test's patience can come only from the
  // header time.
  options.header_timeout = std::chrono::milliseconds(300);
  RunningServer strict(
      [](interfaces::ResponseWriter& w, const interfaces::HTTPRequest&) { w.Write("ok"); },
      options);
  // Connects and submits nothing, so no stream ever begins.
  HTTP2TestClient silent(strict.port());
  EXPECT_TRUE(silent.WaitClosed());
}

TEST(HTTP2ServerTest, TheOpeningDecidesTheProtocol) {
  {
    // The preface in pieces.
    RunningServer server(Echo);
    HTTP2TestClient::Options split;
    split.split_opening = true;
    HTTP2TestClient client(server.port(), split);
    const auto* r = client.Wait(client.Submit("GET", "/split"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /split host=localhost body=0");
    // HTTP/1.1 requests that begin as the preface does.
    for (std::string method : {"PUT", "PRI"}) {
      // PUT parts from the preface at its second byte and PRI at its fifth, where a slash stands
      // for the star. The bytes read until then must not be lost when the connection turns out to
      // be HTTP/1.1.
      auto h1 = qim::testing::Fetch(server.port(), MakeRequest(method, "/p"));
      ASSERT_TRUE(h1);
      EXPECT_EQ(h1->status, 200);
      EXPECT_EQ(h1->body, method + " /p host=localhost body=0");
    }
  }
  {
    // Without HTTP/2 the preface is a bad HTTP/1.1 request.
    HTTPServerOptions options;
    options.http2 = false;
    RunningServer server(Echo, options);
    TestConnection connection(server.port());
    ASSERT_TRUE(connection.Send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
    auto response = connection.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400);
    // After a request it cannot parse, the server has no way to tell where the next one would
    // begin, so the connection must end.
    EXPECT_TRUE(connection.Closed());
  }
}

// A transport as a TLS handshake leaves it: the protocol ALPN chose, and a
// certificate that covers one host name. The bytes go in clear text.
class NegotiatedTransport final : public Transport {
 public:
  NegotiatedTransport(int fd, std::string protocol, std::string covered)
      : Transport(fd), inner_(fd), protocol_(std::move(protocol)), covered_(std::move(covered)) {}
  // This body runs first, then inner_ is destroyed, and the base class last. Clearing fd_ keeps
  // the base from touching a descriptor number that may already belong to someone else.
  ~NegotiatedTransport() override { fd_ = -1; }  // inner_ closes it
  IOResult Read(char* data, size_t size) override { return inner_.Read(data, size); }
  IOResult Write(const iovec* parts, int count, bool more) override {
    return inner_.Write(parts, count, more);
  }
  IOResult SendFile(int fd, uint64_t offset, size_t length) override {
    return inner_.SendFile(fd, offset, length);
  }
  void ShutdownWrite() override { inner_.ShutdownWrite(); }
  std::string_view Protocol() const override { return protocol_; }
  bool CoversHost(std::string_view host) const override {
    // Cuts off a port: "site.test:443" becomes "site.test". Without a colon find returns npos and
    // substr keeps the whole host.
    return host.substr(0, host.find(':')) == covered_;
  }

 private:
  PlainTransport inner_;
  std::string protocol_;
  std::string covered_;
};

// The session a connection gets once its handshake has chosen: what the TLS
// listener calls. HTTP/2 for "h2", with 421 for a host the certificate does
// not cover; HTTP/1.1 otherwise.
TEST(HTTP2ServerTest, TheSessionFollowsTheProtocolTheHandshakeChose) {
  // A minimal context: OnClosed has to be overridden, and this test keeps no count of closed
  // connections.
  struct Context final : ServerContext {
    using ServerContext::ServerContext;
    void OnClosed(ServingLoop&) override {}
  };
  ServingLoop loop(FileCacheLimits{});
  Context context(Echo, HTTPServerOptions());
  // No HTTPServer is run here, so the test supplies the pool, the loop's thread and the listening
  // socket itself.
  context.pool.emplace(2);
  std::thread thread([&] { loop.Run(); });

  const int listening = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listening, 8), 0);
  // getsockname fills in the port that the system chose for the zero in address.
  socklen_t size = sizeof address;
  ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &size);
  const uint16_t port = ntohs(address.sin_port);
  // The next connection the client makes, served with protocol.
  auto serve = [&](std::string protocol) {
    // Waits for a connection, so the client must be made before serve is called; the listen queue
    // lets its connect succeed meanwhile. The accepted socket is non-blocking, as the loop must
    // not be held up by one peer.
    const int fd = ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The session is started on the loop's own thread. fd and protocol are captured by value
    // because serve may have returned by then; context and loop are locals of the test and outlive
    // the call.
    loop.Post([&, fd, protocol] {
      StartSession(std::make_unique<NegotiatedTransport>(fd, protocol, "site.test"), context, loop);
    });
  };

  {
    HTTP2TestClient client(port);
    serve("h2");
    const auto* covered = client.Wait(client.Submit("GET", "/a", {}, "", "site.test:443"));
    ASSERT_TRUE(covered);
    // The port is ignored when the host is checked against the certificate, but the handler still
    // sees the host as sent.
    EXPECT_EQ(covered->body, "GET /a host=site.test:443 body=0");
    const auto* other = client.Wait(client.Submit("GET", "/b", {}, "", "other.test"));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 421);
    EXPECT_EQ(other->body, "");
    // The 421 refused one stream; the connection stays usable for a host that is covered.
    const auto* again = client.Wait(client.Submit("GET", "/c", {}, "", "site.test"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
  }
  // The empty string stands for a handshake that chose no protocol, which has to mean HTTP/1.1.
  for (std::string protocol : {"http/1.1", ""}) {
    SCOPED_TRACE(protocol);
    TestConnection connection(port);
    serve(protocol);
    ASSERT_TRUE(connection.Send(MakeRequest("GET", "/h1", "site.test")));
    auto response = connection.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->version, "HTTP/1.1");
    EXPECT_EQ(response->body, "GET /h1 host=site.test body=0");
  }

  // The order matters: the loop is stopped and its thread joined first, so the sessions left over
  // can be closed from this thread without a race. That happens before loop and context are
  // destroyed.
  loop.Stop();
  thread.join();
  while (loop.first) loop.first->Close();
  ::close(listening);
}

}  // namespace
}  // namespace qim::drivers
