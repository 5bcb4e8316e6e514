/*
 * Tests the driver that NewHTTPDriver builds from a configuration entry: how it reads the entry,
 * how it listens and counts in the wait group, and how it turns a response map into an HTTP
 * response. The serving tests bind a loopback port chosen by the system, take its number from
 * WaitListening, send requests with Fetch and end with Stop. FixedApplications stands behind the
 * driver in several of them: a test sets the map with Answer before a request and reads LastSeen
 * after it. Stop prints a line to stdout, so the tests capture stdout around it.
 */
#include "Drivers/HTTPDriver.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "../Support/HTTPTestClient.hpp"
#include "Drivers/HTTPServer.hpp"
#include "Drivers/URLPathDriver.hpp"
#include "Models/DebugModel.hpp"

namespace qim::drivers {
namespace {

using qim::testing::Fetch;
using qim::testing::MakeRequest;
using qim::testing::TakenPort;

// Answers every request with one response map, and remembers what it saw of
// the last request.
class FixedApplications : public interfaces::ApplicationsInterface {
 public:
  struct Seen {
    std::string domain, method, url;
    int64_t port = 0;
  };
  // Runs on the server's side while the test's thread waits in Fetch, so both the record and the
  // map are touched under the lock. The map is returned as a copy, which lets a later Answer
  // replace it without disturbing a response in progress.
  Dict Go(const interfaces::RequestModelInterface& request) const override {
    std::lock_guard lock(mutex_);
    seen_ = {request.GetDomain(), request.GetMethod(), request.GetURL(), request.GetPort()};
    return response_;
  }
  void Answer(Dict response) {
    std::lock_guard lock(mutex_);
    response_ = std::move(response);
  }
  Seen LastSeen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // Mutable because Go and LastSeen are const and still have to lock it.
  mutable std::mutex mutex_;
  Dict response_;
  // Mutable because the interface makes Go const, and Go records the request here.
  mutable Seen seen_;
};

// Each call makes a new wait group, so a test's counts include just the drivers it started with
// this model. Left out, the applications pointer is null, the case in which requests get 502.
models::QimModel MakeQim(std::shared_ptr<interfaces::ApplicationsInterface> applications = {}) {
  models::QimModel qim;
  qim.WaitGroup = std::make_shared<models::WaitGroup>();
  qim.Applications = std::move(applications);
  return qim;
}

// Sets host and port last, so they replace any in the given entry. Port 0 lets the system pick a
// free one, and it is written as a real number because the driver falls back to 38080 for an
// integer kind.
Dict Loopback(Dict entry = {}) {
  entry.set("host", "127.0.0.1");
  entry.set("port", 0.0);
  return entry;
}

TEST(HTTPDriverTest, ReadsItsEntryWithAliasesAndDefaults) {
  struct Case {
    const char* name;
    Dict entry;
    std::string host;
    int32_t port;
  };
  // A port counts when it is a real number, and its fraction is dropped toward zero: 8080.9 gives
  // 8080 and -3.7 gives -3. A text, an integer kind or null gives the default 38080, and 1e12, too
  // large for 32 bits, gives -1. Where several keys are present, http_driver_port wins over
  // http_port, and that over port, whatever their order in the entry.
  const Case cases[] = {
      {"nothing set", {}, "", 38080},
      {"host and port", {{"host", "localhost"}, {"port", 8080.0}}, "localhost", 8080},
      {"port truncated toward zero", {{"port", 8080.9}}, "", 8080},
      {"negative port truncated toward zero", {{"port", -3.7}}, "", -3},
      {"port as a text of digits", {{"port", "8080"}}, "", 38080},
      {"port of an integer kind", {{"port", int32_t{8080}}}, "", 38080},
      {"port null", {{"port", nullptr}}, "", 38080},
      {"port beyond 32 bits", {{"port", 1e12}}, "", -1},
      {"host not a text", {{"host", 5.0}}, "", 38080},
      {"specific keys first",
       {{"port", 2.0},
        {"http_port", 3.0},
        {"http_driver_port", 1.0},
        {"host", "b"},
        {"http_driver_host", "a"}},
       "a",
       1},
      {"http_ keys before plain ones",
       {{"port", 2.0}, {"http_port", 3.0}, {"http_host", "c"}},
       "c",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dict entry = c.entry;
    // Without autorun no server is made, so ports that could not be bound, such as -3, can be
    // checked too.
    entry.set("autorun", false);
    ::testing::internal::CaptureStderr();
    auto driver = NewHTTPDriver(MakeQim(), Value(entry));
    models::DebugFlush();  // the lines made so far are written
    std::string debug = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(driver->host, c.host);
    EXPECT_EQ(driver->port, c.port);
    EXPECT_FALSE(driver->autorun);
    EXPECT_FALSE(driver->server);
    EXPECT_TRUE(driver->listener);
    // Two debug lines, both ending in host:port.
    std::string address = c.host + ":" + std::to_string(c.port) + "\n";
    // The text before the address and the newline at its end pin the whole address: with nothing
    // set, the search is for an empty host, as in "): :38080". The second search starts one
    // character further on, so it has to find another line.
    size_t first = debug.find("): " + address);
    ASSERT_NE(first, std::string::npos) << debug;
    EXPECT_NE(debug.find("): " + address, first + 1), std::string::npos) << debug;
  }
}

TEST(HTTPDriverTest, ReadsItsThreadsAndShutdownTimeout) {
  struct Case {
    const char* name;
    Dict entry;
    unsigned threads;
    int64_t shutdown_ms;
  };
  // The timeout is given in seconds and kept in milliseconds, so 2.5 becomes 2500. Zero is a valid
  // timeout and gives 0, while a negative number or a text gives the default of 10 seconds. For
  // threads, 0 is also the value left when nothing usable is set.
  const Case cases[] = {
      {"defaults", {}, 0, 10'000},
      {"set", {{"threads", 3.0}, {"shutdown_timeout", 2.5}}, 3, 2'500},
      {"specific keys first",
       {{"threads", 3.0},
        {"http_driver_threads", 5.0},
        {"shutdown_timeout", 1.0},
        {"http_shutdown_timeout", 0.0}},
       5,
       0},
      {"out of range or not numbers", {{"threads", 0.0}, {"shutdown_timeout", -1.0}}, 0, 10'000},
      {"texts", {{"threads", "4"}, {"shutdown_timeout", "3"}}, 0, 10'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dict entry = c.entry;
    entry.set("autorun", false);
    ::testing::internal::CaptureStderr();
    auto driver = NewHTTPDriver(MakeQim(), Value(entry));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(driver->threads, c.threads);
    EXPECT_EQ(driver->shutdown_timeout.count(), c.shutdown_ms);
  }
}

TEST(HTTPDriverTest, RegistersJavaScriptFilesAsApplicationJavascript) {
  ::testing::internal::CaptureStderr();
  // The registration is a side effect of building the driver. The driver itself is dropped here,
  // and the type must still be known to GetMime afterwards, also for an extension in capitals.
  NewHTTPDriver(MakeQim(), Value(Dict{{"autorun", false}}));
  models::DebugFlush();  // the lines made so far are written
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(GetMime("/site/app.js"), "application/javascript");
  EXPECT_EQ(GetMime("/site/APP.JS"), "application/javascript");
}

TEST(HTTPDriverTest, AutorunListensAndCountsInTheWaitGroup) {
  models::QimModel qim = MakeQim();
  auto driver = NewHTTPDriver(qim, Value(Loopback({{"autorun", "no"}})));
  EXPECT_TRUE(driver->autorun);  // not a boolean: the default
  // A port other than 0 means the socket is bound; the count is read after that.
  ASSERT_NE(driver->WaitListening(), 0);
  EXPECT_EQ(qim.WaitGroup->Count(), 1);
  ::testing::internal::CaptureStdout();
  // By the time Stop returns, the closing line is printed and the wait group is left, so both can
  // be checked without waiting.
  driver->Stop();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error: http: Server closed\n");
  EXPECT_EQ(qim.WaitGroup->Count(), 0);
}

TEST(HTTPDriverTest, ATakenPortPrintsTheErrorAndLeavesTheWaitGroup) {
  auto applications = std::make_shared<FixedApplications>();
  applications->Answer(Dict{{"code", int32_t{200}}, {"response", "served"}});
  models::QimModel qim = MakeQim(applications);
  auto serving = NewHTTPDriver(qim, Value(Loopback()));
  uint16_t port = serving->WaitListening();
  ASSERT_NE(port, 0);

  TakenPort taken;
  ::testing::internal::CaptureStdout();
  // The port is passed as a double, since an integer kind would be ignored and the driver would
  // try 38080 instead.
  auto failing = NewHTTPDriver(
      qim, Value(Dict{{"host", "127.0.0.1"}, {"port", static_cast<double>(taken.port())}}));
  // A failed bind must wake the waiter with 0 instead of leaving it blocked.
  EXPECT_EQ(failing->WaitListening(), 0);
  failing->Stop();  // only joins: its thread has ended by itself
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Error: listen tcp 127.0.0.1:" + std::to_string(taken.port()) +
                ": bind: Address already in use\n");
  // Both drivers share one wait group: the failed one has taken itself out, and the one still
  // serving accounts for the remaining 1.
  EXPECT_EQ(qim.WaitGroup->Count(), 1);

  // The other listener keeps serving.
  auto response = Fetch(port, MakeRequest("GET", "/"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "served");

  ::testing::internal::CaptureStdout();
  serving->Stop();
  ::testing::internal::GetCapturedStdout();
  // Returns once the count is 0; a driver that failed to leave the group would hang the test here.
  qim.WaitGroup->Wait();
  EXPECT_EQ(qim.WaitGroup->Count(), 0);
}

TEST(HTTPDriverTest, TheResponseMapIsWrittenOut) {
  struct Case {
    const char* name;
    Dict map;
    int status;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // The length is given because the text contains zero bytes, at which a plain C string would end.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  // The code may be of several integer kinds, here int32, int64 and uint16. When it is missing,
  // real, text or negative, the answer is 500 and the map's body and MIME type are dropped with
  // it. Options become headers: 60.0 is written as 60, a list as JSON, and content-type replaces
  // the type from mime whatever its case.
  const Case cases[] = {
      {"bytes with a MIME type and options",
       {{"ok", true},
        {"code", int32_t{200}},
        {"response", Bytes{png}},
        {"mime", "image/png"},
        {"options", Dict{{"cache-control", 60.0}}}},
       200,
       "image/png",
       png,
       {{"Cache-Control", "60"}}},
      {"the default response", {{"ok", false}, {"code", int32_t{502}}}, 502, "", "", {}},
      {"options replace the MIME type and are turned into text",
       {{"code", int64_t{404}},
        {"response", "missing"},
        {"mime", "text/html"},
        {"options", Dict{{"content-type", "text/plain"},
                         {"X-Flag", true},
                         {"X-List", Value::list({1.5, "a"})}}}},
       404,
       "text/plain",
       "missing",
       {{"X-Flag", "true"}, {"X-List", "[1.5,\"a\"]"}}},
      {"a body of another kind is empty",
       {{"code", uint16_t{201}}, {"response", 5.0}, {"mime", 7.0}, {"options", "x"}},
       201,
       "",
       "",
       {}},
      {"no code", {{"ok", true}, {"response", "lost"}, {"mime", "text/plain"}}, 500, "", "", {}},
      {"a real code", {{"code", 200.0}, {"response", "lost"}}, 500, "", "", {}},
      {"a text code", {{"code", "200"}, {"response", "lost"}}, 500, "", "", {}},
      {"a code out of range", {{"code", int32_t{-5}}, {"response", "lost"}}, 500, "", "", {}},
  };
  auto applications = std::make_shared<FixedApplications>();
  auto driver = NewHTTPDriver(MakeQim(applications), Value(Loopback()));
  uint16_t port = driver->WaitListening();
  ASSERT_NE(port, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One driver serves the whole table. Fetch has returned before the next map is set, so a
    // response cannot mix two cases.
    applications->Answer(c.map);
    auto response = Fetch(port, MakeRequest("GET", "/"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->Header("Content-Type"), c.content_type);
    EXPECT_EQ(response->body, c.body);
    // An empty body must still announce its length, as 0.
    EXPECT_EQ(response->Header("Content-Length"), std::to_string(c.body.size()));
    for (const auto& [name, value] : c.headers) EXPECT_EQ(response->Header(name), value) << name;
  }
  ::testing::internal::CaptureStdout();
  driver->Stop();
  ::testing::internal::GetCapturedStdout();
}

// A text body shared with the response map is not copied; writing more
// copies it first and leaves the shared text as it was.
TEST(HTTPDriverTest, ASharedBodyIsCopiedOnlyWhenWrittenTo) {
  const Value page("<p>page</p>");
  interfaces::ResponseWriter writer;
  writer.WriteShared(page);
  // Comparing addresses, not contents, proves that the body is the page's own storage and no copy.
  EXPECT_EQ(&writer.Body().front(), page.as_string().data());
  EXPECT_TRUE(writer.body.empty());
  // Writing onto a shared body has to move it into the writer first; appending in place would
  // change the page that others hold.
  writer.Write("<p>more</p>");
  EXPECT_EQ(writer.Body(), "<p>page</p><p>more</p>");
  EXPECT_EQ(page.as_string(), "<p>page</p>");
  writer.WriteShared(page);  // onto a body of its own: appended
  EXPECT_EQ(writer.Body(), "<p>page</p><p>more</p><p>page</p>");

  interfaces::ResponseWriter bytes;
  // The explicit length of 2 keeps the leading zero byte.
  bytes.WriteShared(Value(Bytes{std::string("\0\1", 2)}));
  EXPECT_EQ(bytes.Body(), std::string_view("\0\1", 2));
  // A null file also discards the shared body set before.
  bytes.SendFile(nullptr);
  EXPECT_EQ(bytes.Body(), "");
}

TEST(HTTPDriverTest, WithoutApplicationsEveryRequestGets502) {
  // The driver still listens without applications and answers by itself, with 502 and neither type
  // nor body.
  auto driver = NewHTTPDriver(MakeQim(), Value(Loopback()));
  uint16_t port = driver->WaitListening();
  for (const char* method : {"GET", "POST", "DELETE"}) {
    auto response = Fetch(port, MakeRequest(method, "/anything"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 502);
    EXPECT_EQ(response->Header("Content-Type"), "");
    EXPECT_EQ(response->body, "");
  }
  ::testing::internal::CaptureStdout();
  driver->Stop();
  ::testing::internal::GetCapturedStdout();
}

TEST(HTTPDriverTest, TheApplicationsSeeTheRequestRecord) {
  auto applications = std::make_shared<FixedApplications>();
  applications->Answer(Dict{{"code", int32_t{200}}});
  auto driver = NewHTTPDriver(MakeQim(applications), Value(Loopback()));
  uint16_t port = driver->WaitListening();

  ::testing::internal::CaptureStderr();
  // The Host header, not the socket's port, decides what the applications see: the request goes to
  // the port chosen by the system, yet the record says 8080. The method arrives in lower case and
  // the URL keeps its query.
  auto response = Fetch(port, MakeRequest("GET", "/a?b=1", "localhost:8080"));
  models::DebugFlush();  // the lines made so far are written
  std::string debug = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(response);
  EXPECT_NE(debug.find("): get:localhost:8080/a?b=1\n"), std::string::npos) << debug;
  auto seen = applications->LastSeen();
  EXPECT_EQ(seen.domain, "localhost");
  EXPECT_EQ(seen.port, 8080);
  EXPECT_EQ(seen.url, "/a?b=1");
  EXPECT_EQ(seen.method, "get");

  // A response to HEAD has no body, so Fetch is told which kind it is reading. Here the host names
  // no port, which gives 80; %2F stays undecoded, and the capitals of the domain are kept.
  ASSERT_TRUE(Fetch(port, MakeRequest("HEAD", "/x%2Fy", "Example.org"), /*head=*/true));
  seen = applications->LastSeen();
  EXPECT_EQ(seen.domain, "Example.org");
  EXPECT_EQ(seen.port, 80);
  EXPECT_EQ(seen.url, "/x%2Fy");
  EXPECT_EQ(seen.method, "head");

  ::testing::internal::CaptureStdout();
  driver->Stop();
  ::testing::internal::GetCapturedStdout();
}

TEST(HTTPDriverTest, AListenerFromTheEntryAnswersInsteadOfTheApplications) {
  // The model has no applications, so without this handler the answer would be 502. Status 203 and
  // the text "own" show that the response comes from the handler itself.
  Handler listener = [](interfaces::ResponseWriter& w, const interfaces::HTTPRequest& r) {
    w.WriteHeader(203);
    w.Write("own " + r.target);
  };
  auto driver = NewHTTPDriver(MakeQim(), Value(Loopback({{"listener", listener}})));
  auto response = Fetch(driver->WaitListening(), MakeRequest("GET", "/here"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 203);
  EXPECT_EQ(response->body, "own /here");
  ::testing::internal::CaptureStdout();
  driver->Stop();
  ::testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace qim::drivers
