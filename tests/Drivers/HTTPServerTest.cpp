/*
 * Runs the HTTP server in-process on a real loopback socket and checks the bytes a client gets
 * back. RunningServer puts ListenAndServe on a thread of its own and learns the port. The tests
 * then send raw requests through TestConnection, or through Fetch for a single exchange, and
 * compare the parsed answers. Handlers usually echo the request, so an answer shows both what was
 * parsed and which request it belongs to. Objects a handler refers to are declared before the
 * server, because the server is stopped and joined when it leaves scope and handlers may run until
 * then.
 */
#include "Drivers/HTTPServer.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../Support/HTTPTestClient.hpp"

namespace qim::drivers {
namespace {

using qim::testing::Fetch;
using qim::testing::MakeRequest;
using qim::testing::TestConnection;

// A server on an ephemeral loopback port, stopped at the end of the test.
class RunningServer {
 public:
  // Port 0 lets the system pick a free port, so tests can run side by side. The number exists only
  // once the socket is bound, which is why the constructor waits for it before a test can ask for
  // port().
  explicit RunningServer(Handler handler, HTTPServerOptions options = {})
      : server_("127.0.0.1", 0, std::move(handler), options) {
    // Started in the body, not in the initializer list: result_ is declared after thread_ and must
    // already be constructed when the thread assigns to it.
    thread_ = std::thread([this] { result_ = server_.ListenAndServe(); });
    port_ = server_.WaitListening();
  }
  // Runs on an early return from a failed ASSERT too. Destroying a std::thread that is still
  // joinable would terminate the whole test program.
  ~RunningServer() { Stop(); }
  // Returns the text ListenAndServe ended with. It may be called by a test and again by the
  // destructor: the second call finds the thread no longer joinable and skips the join. result_ is
  // read only after the join, so it needs no lock.
  std::string Stop() {
    server_.Shutdown();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  uint16_t port() const { return port_; }

 private:
  HTTPServer server_;
  std::thread thread_;
  std::string result_;
  // Stays 0 when listening fails, as WaitListening then returns 0.
  uint16_t port_ = 0;
};

// Answers "<METHOD> <target> host=<host> body=<size>"; a few targets do more.
void Echo(interfaces::ResponseWriter& w, const interfaces::HTTPRequest& r) {
  // Thrown before anything is set or written, so the 500 the server makes has nothing of the
  // handler's in it.
  if (r.target == "/throw") throw std::runtime_error("handler failed");
  w.SetHeader("Content-Type", "text/plain");
  // No Content-Length is set here; the tests expect the server to work it out from what was
  // written.
  w.Write(r.method + " " + r.target + " host=" + r.host + " body=" + std::to_string(r.body.size()));
}

// The three requests use one connection, so each answer must end exactly where its Content-Length
// says or the next Read would start in the wrong place.
TEST(HTTPServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  RunningServer server(Echo);
  ASSERT_NE(server.port(), 0);
  TestConnection connection(server.port());
  // The query and the percent escape must reach the handler untouched: "/c%20d" is echoed as
  // "/c%20d", not with a space.
  for (std::string target : {"/a", "/b?x=1", "/c%20d"}) {
    ASSERT_TRUE(connection.Send(MakeRequest("GET", target)));
    auto response = connection.Read();
    ASSERT_TRUE(response) << target;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "GET " + target + " host=localhost body=0");
    EXPECT_EQ(response->Header("Content-Length"), std::to_string(response->body.size()));
    EXPECT_EQ(response->Header("Content-Type"), "text/plain");
    auto date = response->Header("Date");
    ASSERT_TRUE(date);
    EXPECT_EQ(date->size(), 29u) << *date;  // "Sun, 06 Nov 1994 08:49:37 GMT"
    // The zone is the last three of the 29 characters, at offsets 26 to 28.
    EXPECT_EQ(date->substr(26), "GMT");
  }
}

TEST(HTTPServerTest, PipelinedRequestsAreAnsweredInOrder) {
  RunningServer server(Echo);
  TestConnection connection(server.port());
  // The four requests go out in a single Send before anything is read, so the server can find
  // several of them in one read. The POST has a body of three bytes, which must be consumed
  // exactly for the HEAD after it to be recognised.
  ASSERT_TRUE(connection.Send(MakeRequest("GET", "/1") + MakeRequest("POST", "/2", "h", "", "xyz") +
                              MakeRequest("HEAD", "/3") + MakeRequest("GET", "/4")));
  auto first = connection.Read();
  auto second = connection.Read();
  // A HEAD answer announces a length but has no body, so the reader must be told not to wait for
  // those bytes; otherwise it would swallow the start of the fourth answer.
  auto third = connection.Read(/*head=*/true);
  auto fourth = connection.Read();
  ASSERT_TRUE(first && second && third && fourth);
  EXPECT_EQ(first->body, "GET /1 host=localhost body=0");
  EXPECT_EQ(second->body, "POST /2 host=h body=3");
  // The length is that of the body the handler wrote and the server held back: 29 for "HEAD /3
  // host=localhost body=0".
  EXPECT_EQ(third->Header("Content-Length"),
            std::to_string(std::string("HEAD /3 host=localhost body=0").size()));
  EXPECT_EQ(fourth->body, "GET /4 host=localhost body=0");
}

// A client that ends its input after its requests: every request is
// answered, then the connection is closed (not kept waiting for more).
TEST(HTTPServerTest, AClientThatEndsItsInputGetsItsAnswersThenTheEnd) {
  // Both ways of running a handler are covered, on the event loop and off it, because the answer
  // may be finished at a different moment relative to the end of input.
  for (bool on_loop : {true, false}) {
    SCOPED_TRACE(on_loop);
    HTTPServerOptions options;
    options.handler_on_loop = on_loop;
    RunningServer server(Echo, options);
    // One request covers the plain case; three check that the end of input does not discard
    // requests already received but not yet answered.
    for (int requests : {1, 3}) {
      TestConnection connection(server.port());
      std::string all;
      for (int i = 0; i < requests; ++i) all += MakeRequest("GET", "/" + std::to_string(i));
      ASSERT_TRUE(connection.Send(all));
      // Comes before the first Read, so the server can see the end of input while answers are
      // still owed.
      connection.EndInput();
      for (int i = 0; i < requests; ++i) {
        auto answer = connection.Read();
        ASSERT_TRUE(answer) << i;
        EXPECT_EQ(answer->body, "GET /" + std::to_string(i) + " host=localhost body=0");
      }
      // Checked only after the expected answers are read: the end must follow them, not replace
      // them.
      EXPECT_TRUE(connection.Closed());
    }
  }
}

// More pipelined requests than the socket buffers hold, sent while the
// answers are read: the server stops reading while its answers wait for
// room, and every request is answered once, in order.
TEST(HTTPServerTest, ALongPipelineIsAnsweredInOrder) {
  HTTPServerOptions options;
  options.handler_on_loop = true;
  // A single loop thread does both the reading and the writing, so it must not block on a full
  // socket while this client is still sending.
  options.threads = 1;
  RunningServer server(Echo, options);
  TestConnection connection(server.port());
  constexpr int kRequests = 3000;
  // Makes each target longer than 200 bytes, so the 3000 requests exceed 600,000 bytes, and the
  // answers, which repeat the target, do as well.
  const std::string padding(200, 'p');
  // Sending needs its own thread. If one thread sent everything before reading, both sides could
  // end up waiting for the other to empty its buffers.
  std::thread sender([&] {
    std::string batch;
    for (int i = 0; i < kRequests; ++i) {
      batch += MakeRequest("GET", "/" + std::to_string(i) + "?" + padding);
      // Sends in batches of a little over 64 KiB; the second condition sends the remainder, which
      // may be smaller, after the last request.
      if (batch.size() > 64 * 1024 || i + 1 == kRequests) {
        if (!connection.Send(batch)) return;
        batch.clear();
      }
    }
  });
  int answered = 0;
  for (; answered < kRequests; ++answered) {
    auto answer = connection.Read();
    // Leaves the loop instead of using ASSERT, which would return from the test while sender is
    // still joinable and so terminate the program. The count below reports the failure.
    if (!answer) break;
    if (answer->body !=
        "GET /" + std::to_string(answered) + "?" + padding + " host=localhost body=0") {
      // Cut to 40 characters so that the padding does not fill the message; the number at the
      // front of the target is what tells which answer came.
      ADD_FAILURE() << "answer " << answered << ": " << answer->body.substr(0, 40);
      break;
    }
  }
  // The sender uses connection and batch sizes from this scope by reference, so it has to end
  // before the test returns.
  sender.join();
  EXPECT_EQ(answered, kRequests);
}

TEST(HTTPServerTest, HeadSendsTheHeadersWithoutTheBody) {
  RunningServer server(Echo);
  TestConnection connection(server.port());
  ASSERT_TRUE(connection.Send(MakeRequest("HEAD", "/page")));
  auto head = connection.Read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // 32, the size of "HEAD /page host=localhost body=0": the handler runs as for a GET and only the
  // sending of the body is left out.
  EXPECT_EQ(head->Header("Content-Length"),
            std::to_string(std::string("HEAD /page host=localhost body=0").size()));
  EXPECT_TRUE(head->Header("Date"));
  // No body bytes follow: the next answer on the connection starts cleanly.
  ASSERT_TRUE(connection.Send(MakeRequest("GET", "/next")));
  auto next = connection.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "GET /next host=localhost body=0");
}

// Requests the server refuses: the answer, and the connection is closed after.
TEST(HTTPServerTest, RefusedRequestsAreAnsweredAndTheConnectionClosed) {
  // One request to be refused, with the status it must get. The name goes into the failure trace.
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // 17 KiB, or 17,408 bytes, in a single field, past the 16,384 the whole header may take.
  std::string big_field = "X-Big: " + std::string(17 * 1024, 'a') + "\r\n";
  // Chunk sizes are hexadecimal: "10000" announces 65,536 bytes. Twenty such chunks make 1,310,720
  // bytes, over the limit of 1,048,576. With no length declared, the excess can only be noticed
  // while the chunks are being read.
  std::string chunked = "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 20; ++i) chunked += "10000\r\n" + std::string(0x10000, 'b') + "\r\n";
  chunked += "0\r\n\r\n";
  // The declared length of 1,048,577 is one byte over the limit and no body is given with it, so
  // that refusal has to come from the header alone. A target that is too long counts as an
  // oversized header and gets 431. The last four cases are malformed requests and get 400.
  const Case cases[] = {
      {"header over 16 KiB", MakeRequest("GET", "/", "h", big_field), 431},
      {"long target", MakeRequest("GET", "/" + std::string(20 * 1024, 't')), 431},
      {"declared body over 1 MiB", MakeRequest("POST", "/", "h", "Content-Length: 1048577\r\n"),
       413},
      {"chunked body over 1 MiB", chunked, 413},
      {"not HTTP", "HELLO THERE\r\n\r\n", 400},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"Host with a slash", MakeRequest("GET", "/", "a/b"), 400},
  };
  RunningServer server(Echo);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, since a refusal ends the one it came on.
    TestConnection connection(server.port());
    connection.Send(c.request);  // the server may stop reading part-way
    auto response = connection.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    // The refusal announces the close and has an explicit zero length, so a client knows where the
    // answer ends without waiting for the connection to drop.
    EXPECT_EQ(response->Header("Connection"), "close");
    EXPECT_EQ(response->Header("Content-Length"), "0");
    EXPECT_TRUE(response->Header("Date"));
    EXPECT_TRUE(connection.Closed());
  }
  // The server goes on serving.
  auto after = Fetch(server.port(), MakeRequest("GET", "/after"));
  // A refusal must cost only its own connection; the listener and its loops carry on.
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST(HTTPServerTest, BodiesUpToTheLimitAreRead) {
  RunningServer server(Echo);
  // Exactly 1,048,576 bytes, the largest body accepted; one byte more is the 413 case in the test
  // of refused requests.
  std::string body(1024 * 1024, 'x');
  auto plain = Fetch(server.port(), MakeRequest("POST", "/up", "h", "", body));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "POST /up host=h body=1048576");

  // A client that asks before sending its body is told to go on.
  TestConnection connection(server.port());
  // Only the header is sent, announcing five bytes. The server has to answer now, as the client
  // holds the body back until told to continue.
  ASSERT_TRUE(connection.Send(
      MakeRequest("PUT", "/up", "h", "Expect: 100-continue\r\nContent-Length: 5\r\n")));
  // keep_interim makes Read hand over the 100 answer itself, so the test can see that it came
  // before the body was sent.
  auto interim = connection.Read(false, /*keep_interim=*/true);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(connection.Send("hello"));
  // The final answer follows on the same connection and counts the five bytes of "hello".
  auto final_response = connection.Read();
  ASSERT_TRUE(final_response);
  EXPECT_EQ(final_response->body, "PUT /up host=h body=5");
}

TEST(HTTPServerTest, AHandlerThatThrowsGives500AndServingGoesOn) {
  RunningServer server(Echo);
  TestConnection connection(server.port());
  ASSERT_TRUE(connection.Send(MakeRequest("GET", "/throw")));
  auto failed = connection.Read();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "");
  EXPECT_EQ(failed->Header("Content-Length"), "0");
  // Sent on the same connection: an exception in a handler does not close it, unlike a refused
  // request.
  ASSERT_TRUE(connection.Send(MakeRequest("GET", "/fine")));
  auto fine = connection.Read();
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->status, 200);
}

TEST(HTTPServerTest, ConnectionCloseAndHTTP10EndTheConnection) {
  RunningServer server(Echo);
  {
    TestConnection connection(server.port());
    // The client asks for the close under HTTP/1.1, where connections otherwise persist; the
    // request is still answered normally first.
    ASSERT_TRUE(connection.Send(MakeRequest("GET", "/", "h", "Connection: close\r\n")));
    auto response = connection.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->Header("Connection"), "close");
    EXPECT_TRUE(connection.Closed());
  }
  {
    TestConnection connection(server.port());
    // Under HTTP/1.0 the close is the default, with no Connection field needed. Host is not
    // required either, so the handler sees an empty host, while the same omission under HTTP/1.1
    // is refused with 400.
    ASSERT_TRUE(connection.Send("GET /old HTTP/1.0\r\n\r\n"));
    auto response = connection.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "GET /old host= body=0");
    EXPECT_TRUE(connection.Closed());
  }
}

TEST(HTTPServerTest, TheHandlersStatusAndHeadersAreWrittenSafely) {
  // The status a handler sets, the reason phrase expected on the status line, and whether the
  // written body may be sent.
  struct Case {
    int status;
    const char* status_line_reason;
    bool has_body;
  };
  // 799 is in range but has no registered phrase, so the phrase is made from the number. 204 must
  // not have a body, so the written text is dropped. 42 is not a valid three-digit status, so the
  // answer becomes a 500 without the handler's body.
  const Case cases[] = {
      {200, "OK", true},
      {404, "Not Found", true},
      {799, "status code 799", true},
      {204, "No Content", false},
      {42, "Internal Server Error", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    RunningServer server([&c](interfaces::ResponseWriter& w, const interfaces::HTTPRequest&) {
      // A line break let through here would start a header field of its own. The CR and the LF
      // each become a space, which is why two spaces are expected after the "a".
      w.SetHeader("X-Split", "a\r\nInjected: yes");
      // A space is not allowed in a field name, so the whole field is left out instead of being
      // repaired.
      w.SetHeader("Bad Name", "dropped");
      // The true length wins over the handler's, whatever the spelling of the name: four for
      // "body". Sending 999 would leave the client waiting for bytes that never come.
      w.SetHeader("content-length", "999");
      w.SetHeader("x-lower-case", "1");
      w.WriteHeader(c.status);
      w.Write("body");
    });
    TestConnection connection(server.port());
    ASSERT_TRUE(connection.Send(MakeRequest("GET", "/")));
    auto response = connection.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status == 42 ? 500 : c.status);
    EXPECT_EQ(response->reason, c.status_line_reason);
    EXPECT_EQ(response->body, c.has_body ? "body" : "");
    EXPECT_FALSE(response->Header("Injected"));
    EXPECT_FALSE(response->Header("Bad Name"));
    if (c.status == 200) {
      EXPECT_EQ(response->Header("X-Split"), "a  Injected: yes");
      EXPECT_EQ(response->Header("Content-Length"), "4");
      EXPECT_EQ(response->Header("X-Lower-Case"), "1");
    }
    if (c.status == 204) {
      // A 204 has no content, so it has no length field either, not even a zero.
      EXPECT_FALSE(response->Header("Content-Length"));
    }
    // The connection stays usable.
    ASSERT_TRUE(connection.Send(MakeRequest("GET", "/")));
    // Body bytes sent by mistake after a 204 would be taken for the start of this second answer
    // and make the read fail.
    EXPECT_TRUE(connection.Read());
  }
}

// Field names go out in their registered spelling, whatever the handler
// wrote; the server's own fields too.
TEST(HTTPServerTest, FieldNamesAreWrittenInTheirRegisteredSpelling) {
  // The mixed spellings cover names whose registered form is irregular, such as ETag and
  // WWW-Authenticate, and an unregistered one, where each part after a hyphen gets a capital.
  RunningServer server([](interfaces::ResponseWriter& w, const interfaces::HTTPRequest&) {
    w.SetHeader("etag", "\"x\"");
    w.SetHeader("www-authenticate", "Basic");
    w.SetHeader("CONTENT-TYPE", "text/plain");
    w.SetHeader("x-custom-thing", "1");
    w.SetHeader("x-xss-protection", "0");
    w.Write("body");
  });
  auto response = Fetch(server.port(), MakeRequest("GET", "/"));
  ASSERT_TRUE(response);
  std::vector<std::string> names;
  for (const auto& [name, value] : response->headers) names.push_back(name);
  // The order is checked as well: the handler's fields in the order they were set, then Date and
  // Content-Length from the server.
  EXPECT_EQ(names,
            (std::vector<std::string>{"ETag", "WWW-Authenticate", "Content-Type", "X-Custom-Thing",
                                      "X-XSS-Protection", "Date", "Content-Length"}));
}

// The loop reuses its writer and the lines of repeated fields from answer to
// answer: each answer still carries its own headers and nothing of the one
// before (fields set again, fewer, many more, long ones, names spelled
// differently).
TEST(HTTPServerTest, EachAnswerCarriesOnlyItsOwnHeaders) {
  HTTPServerOptions options;
  // With one loop thread, consecutive answers come from the same loop and so meet whatever it kept
  // from the answer before.
  options.threads = 1;
  options.handler_on_loop = true;
  const std::string long_value(300, 'v');
  RunningServer server(
      [&](interfaces::ResponseWriter& w, const interfaces::HTTPRequest& r) {
        if (r.target == "/a") {
          w.SetHeader("Content-Type", "text/a");
          w.SetHeader("X-First", "1");
        } else if (r.target == "/b") {
          w.SetHeader("content-type", "text/b");
        } else {
          for (int i = 0; i < 12; ++i) w.SetHeader("X-Many-" + std::to_string(i), "m");
          w.SetHeader("X-Long", long_value);
          // Spelled differently from the X-First of "/a", yet it must go out under the same name
          // and with this answer's value.
          w.SetHeader("X-FIRST", "2");
        }
        w.Write(r.target);
      },
      options);
  TestConnection connection(server.port());
  // This order goes through each of the six changes between two different targets, so growing and
  // shrinking header sets are met in both directions.
  for (std::string target : {"/a", "/b", "/c", "/a", "/c", "/b", "/a"}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(connection.Send(MakeRequest("GET", target)));
    auto response = connection.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, target);
    std::vector<std::string> names;
    for (const auto& [name, value] : response->headers) {
      // The server adds these two itself; what is left must be exactly what the handler set for
      // this target.
      if (name != "Date" && name != "Content-Length") names.push_back(name);
    }
    if (target == "/a") {
      EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "X-First"}));
      EXPECT_EQ(response->Header("Content-Type"), "text/a");
      EXPECT_EQ(response->Header("X-First"), "1");
    } else if (target == "/b") {
      EXPECT_EQ(names, (std::vector<std::string>{"Content-Type"}));
      EXPECT_EQ(response->Header("Content-Type"), "text/b");
    } else {
      // Twelve X-Many fields, X-Long and X-First.
      EXPECT_EQ(names.size(), 14u);
      EXPECT_EQ(response->Header("X-Many-11"), "m");
      EXPECT_EQ(response->Header("X-Long"), long_value);
      EXPECT_EQ(response->Header("X-First"), "2");
      EXPECT_FALSE(response->Header("Content-Type"));
    }
  }
}

TEST(HTTPServerTest, ASlowHandlerDoesNotHoldUpOtherRequests) {
  std::promise<void> release;
  // A shared_future can be copied into the handler and waited on from whichever thread runs it; a
  // plain future allows neither.
  std::shared_future<void> released = release.get_future().share();
  RunningServer server([released](interfaces::ResponseWriter& w, const interfaces::HTTPRequest& r) {
    if (r.target == "/slow") {
      // The wait is bounded, so a failed ASSERT that returns before set_value delays the server's
      // stop by at most ten seconds instead of hanging it.
      released.wait_for(std::chrono::seconds(10));
    }
    w.Write(r.target);
  });
  TestConnection slow(server.port());
  ASSERT_TRUE(slow.Send(MakeRequest("GET", "/slow")));
  // Answered while /slow is still running.
  for (int i = 0; i < 3; ++i) {
    auto quick = Fetch(server.port(), MakeRequest("GET", "/quick"));
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->body, "/quick");
  }
  // Released only after the quick answers have been read, which proves that they did not wait for
  // the slow one.
  release.set_value();
  auto answer = slow.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "/slow");
}

TEST(HTTPServerTest, AClientThatDoesNotReadALargeAnswerDoesNotHoldUpOthers) {
  // 16 MiB is meant to exceed what the socket buffers take, so part of the answer has to wait in
  // the server until the client reads.
  const std::string large(16 * 1024 * 1024, 'L');
  RunningServer server([&large](interfaces::ResponseWriter& w, const interfaces::HTTPRequest& r) {
    // Both branches are string_view; with a std::string and a literal, the conditional would build
    // a copy of the 16 MiB first.
    w.Write(r.target == "/large" ? std::string_view(large) : std::string_view("small"));
  });
  TestConnection reader(server.port());
  ASSERT_TRUE(reader.Send(MakeRequest("GET", "/large")));
  for (int i = 0; i < 3; ++i) {
    auto small = Fetch(server.port(), MakeRequest("GET", "/small"));
    ASSERT_TRUE(small);
    EXPECT_EQ(small->body, "small");
  }
  // Read only now, after the others were served: the answer must have been held back, not cut
  // short or dropped.
  auto whole = reader.Read();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body.size(), large.size());
}

TEST(HTTPServerTest, AStalledClientIsDisconnectedWhileOthersAreServed) {
  HTTPServerOptions options;
  // Short limits keep the test quick. The header time bounds a request that has begun to arrive,
  // the idle time a connection waiting for its next request.
  options.header_timeout = std::chrono::milliseconds(300);
  options.idle_timeout = std::chrono::milliseconds(300);
  RunningServer server(Echo, options);

  TestConnection half(server.port());
  // Stops in the middle of a field name, so the header never becomes complete.
  ASSERT_TRUE(half.Send("GET /half HTTP/1.1\r\nHo"));
  auto other = Fetch(server.port(), MakeRequest("GET", "/other"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
  EXPECT_TRUE(half.Closed());
  // The stalled client gets no answer at all, only the close.
  EXPECT_EQ(half.Pending(), "");

  // A client that never sends anything is closed as well.
  TestConnection silent(server.port());
  EXPECT_TRUE(silent.Closed());

  // A kept-alive connection with no next request is closed after the idle
  // time. A generous header time here: the request must not be refused
  // because the test thread was slow to send it.
  options.header_timeout = std::chrono::seconds(30);
  // The changed time needs a server of its own, as options are given at construction.
  RunningServer patient(Echo, options);
  TestConnection idle(patient.port());
  ASSERT_TRUE(idle.Send(MakeRequest("GET", "/once")));
  // The answer has to be taken off the connection first, so that what Closed then sees is the end
  // and not leftover data.
  ASSERT_TRUE(idle.Read());
  EXPECT_TRUE(idle.Closed());
}

TEST(HTTPServerTest, ListeningEndsWithAMessage) {
  // A taken port.
  RunningServer first(Echo);
  // Used without RunningServer: binding fails, so ListenAndServe returns at once and can be called
  // on the test's own thread.
  HTTPServer second("127.0.0.1", first.port(), Echo);
  std::string error = second.ListenAndServe();
  EXPECT_EQ(error, "listen tcp 127.0.0.1:" + std::to_string(first.port()) +
                       ": bind: Address already in use");
  // After a failure WaitListening gives 0 instead of waiting for a port that will never come.
  EXPECT_EQ(second.WaitListening(), 0);
  // The first one still serves.
  auto response = Fetch(first.port(), MakeRequest("GET", "/"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);

  // Ports go from 0 to 65535. A number outside is reported by name; cut to 16 bits, 70000 would
  // silently become 4464.
  EXPECT_EQ(HTTPServer("127.0.0.1", 70000, Echo).ListenAndServe(),
            "listen tcp: address 70000: invalid port");
  EXPECT_EQ(HTTPServer("127.0.0.1", -1, Echo).ListenAndServe(),
            "listen tcp: address -1: invalid port");
  EXPECT_EQ(first.Stop(), kServerClosed);

  // Shut down before it began.
  HTTPServer never("127.0.0.1", 0, Echo);
  // A shutdown that comes first must be remembered, or the ListenAndServe below would start
  // serving and never return.
  never.Shutdown();
  EXPECT_EQ(never.ListenAndServe(), kServerClosed);
  EXPECT_EQ(never.WaitListening(), 0);
}

}  // namespace
}  // namespace qim::drivers

namespace qim::drivers {
namespace {

// Handlers on the event loop: one loop, so every connection shares it. Work
// handed to Defer runs off the loop; meanwhile the loop answers the others.
TEST(HTTPServerLoopTest, DeferredWorkDoesNotHoldUpTheLoop) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  HTTPServerOptions options;
  options.threads = 1;
  options.handler_on_loop = true;
  // Atomic because the server's thread writes it while the test thread reads it.
  std::atomic<bool> on_loop{false};
  RunningServer server(
      [released, &on_loop](interfaces::ResponseWriter& w, const interfaces::HTTPRequest& r) {
        on_loop = interfaces::OnEventLoop();
        if (r.target == "/slow") {
          // The handler returns without writing; the answer is completed later through the writer
          // passed to the deferred function. The future is captured by value because that function
          // runs after the handler has returned.
          w.Defer([released](interfaces::ResponseWriter& later) {
            EXPECT_FALSE(interfaces::OnEventLoop());
            // Bounded for the same reason as in a slow handler: a failed ASSERT must not keep the
            // server from stopping.
            released.wait_for(std::chrono::seconds(30));
            later.Write("slow done");
          });
          return;
        }
        w.Write(r.target);
      },
      options);
  TestConnection slow(server.port());
  ASSERT_TRUE(slow.Send(MakeRequest("GET", "/slow")));
  // With a single loop, these would get no answer if the wait were running on it.
  for (int i = 0; i < 3; ++i) {
    auto quick = Fetch(server.port(), MakeRequest("GET", "/quick"));
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->body, "/quick");
  }
  EXPECT_TRUE(on_loop);
  release.set_value();
  auto answer = slow.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "slow done");
}

// A file body: sent from the descriptor, with its validators; the text body
// the handler may also have written is not sent.
TEST(HTTPServerLoopTest, FileBodiesAreSentFromTheDescriptor) {
  // A writable array, since mkstemp replaces the X characters in place with the name it chose.
  char path[] = "/tmp/qim-file-body-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string content(300 * 1024, 'f');
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  interfaces::OpenedEntry entry = interfaces::OpenEntry(path);
  ::unlink(path);  // the open descriptor keeps it
  ASSERT_EQ(entry.kind, interfaces::OpenedEntry::kFile);
  // Both rounds use the same opened entry, though the name is already gone, so sending it once
  // must not use it up.
  for (bool on_loop : {true, false}) {
    SCOPED_TRACE(on_loop);
    HTTPServerOptions options;
    options.handler_on_loop = on_loop;
    RunningServer server(
        [&entry](interfaces::ResponseWriter& w, const interfaces::HTTPRequest&) {
          // Written first on purpose: SendFile must replace text that is already there.
          w.Write("not this");
          w.SendFile(entry.file);
        },
        options);
    TestConnection connection(server.port());
    // The range asks for the last two bytes of the file, so the third answer is a 206 with "ff".
    // Pipelining the three also shows that each file body ends exactly at its length.
    ASSERT_TRUE(connection.Send(MakeRequest("GET", "/") + MakeRequest("HEAD", "/") +
                                MakeRequest("GET", "/", "localhost", "Range: bytes=-2\r\n")));
    auto get = connection.Read();
    auto head = connection.Read(true);
    auto range = connection.Read();
    ASSERT_TRUE(get && head && range);
    // Compared with == inside EXPECT_TRUE so that a mismatch does not print 300 KiB twice.
    EXPECT_TRUE(get->body == content);
    EXPECT_EQ(head->Header("Content-Length"), std::to_string(content.size()));
    EXPECT_EQ(head->Header("ETag"), get->Header("ETag"));
    EXPECT_EQ(range->status, 206);
    EXPECT_EQ(range->body, "ff");
  }
}

// The handler reads the header fields as they were sent, in order, whether it
// runs on the event loop or in the pool; long values included.
TEST(HTTPServerTest, HandlersSeeTheHeaderFieldsAsSent) {
  const std::string agent(300, 'a');
  for (bool on_loop : {true, false}) {
    SCOPED_TRACE(on_loop);
    HTTPServerOptions options;
    options.handler_on_loop = on_loop;
    RunningServer server(
        [](interfaces::ResponseWriter& w, const interfaces::HTTPRequest& r) {
          // Writes each field as name=value; so that the body shows names, values and order in one
          // string.
          for (const auto& [name, value] : r.headers) {
            w.Write(name);
            w.Write("=");
            w.Write(value);
            w.Write(";");
          }
        },
        options);
    TestConnection connection(server.port());
    // Repeated on one connection, so that fields from an earlier request would show if they were
    // kept or overwritten.
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(connection.Send(
          MakeRequest("GET", "/", "site.test",
                      "User-Agent: " + agent + "\r\nX-Odd:  spaced value\r\nAccept: */*\r\n")));
      auto response = connection.Read();
      ASSERT_TRUE(response);
      // Searched for as one run of text, which fixes the order of the three fields without
      // depending on where MakeRequest puts Host. The two blanks after "X-Odd:" are not part of
      // the value, while the blank inside it is kept.
      EXPECT_NE(response->body.find("User-Agent=" + agent + ";X-Odd=spaced value;Accept=*/*;"),
                std::string::npos)
          << response->body;
      EXPECT_NE(response->body.find("Host=site.test;"), std::string::npos) << response->body;
    }
  }
}

}  // namespace
}  // namespace qim::drivers
