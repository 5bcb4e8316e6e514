// The whole road of a request: a real server on 127.0.0.1, a real HTTP
// client, sites built from real files in a temporary directory.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../Support/TempTree.hpp"
#include "../Support/TestServer.hpp"

namespace qim {
namespace {

// Sets a file's modification time to noon (local time) of a date.
void Touch(const std::string& path, int year, int month, int day) {
  std::tm local{};
  // tm_year counts from 1900 and tm_mon from zero, so 2024, 3, 5 is stored as 124, 2, 5.
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = 12;
  // A negative value lets mktime work out whether daylight saving applies on that date; zero would
  // claim it never does and could move noon by an hour.
  local.tm_isdst = -1;
  const auto when = std::chrono::system_clock::from_time_t(std::mktime(&local));
  // File times use a clock whose epoch may differ from the system clock's, so the value has to be
  // converted and not just cast.
  std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(when));
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  bool Has(const std::string& name) const { return headers.count(name) != 0; }
  // A header that is absent and one that is present but empty both give "", so absence is checked
  // with Has. Both lookups need the name in lower case.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// One request on a connection of its own.
Reply Fetch(uint16_t port, const std::string& host, const std::string& target,
            http::verb method = http::verb::get) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  // The connection goes to the loopback address whatever the host is; the name travels only in the
  // Host header, so the invented test domains need no DNS. Connect, write and read throw on
  // failure here, which fails the test.
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  http::request<http::empty_body> request{method, target, 11};
  request.set(http::field::host, host);
  request.set(http::field::connection, "close");
  http::write(socket, request);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Allows bodies up to 64 MiB; a longer one makes the read throw.
  parser.body_limit(64 << 20);
  http::read(socket, buffer, parser);
  Reply reply;
  const auto& response = parser.get();
  reply.status = static_cast<int>(response.result_int());
  for (const auto& field : response) {
    std::string name(field.name_string());
    // The cast to unsigned char comes first because tolower is undefined for negative char values.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // If a header is repeated, the last value replaces the earlier ones.
    reply.headers[name] = std::string(field.value());
  }
  reply.body = response.body();
  return reply;
}

// One server and one directory tree serve every test here, so the tests only read from them. They
// are static because a new fixture object is made for each test.
class ServingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site = new testing::TempTree();
    const testing::TempTree& s = *site;
    s.Write("a/style.css", "body{color:red}");
    s.Write("a/app.js", "run()");
    // The length is given because the data contains a zero byte; without it the string would end
    // after the first four bytes.
    s.Write("a/logo.png", std::string("\x89PNG\0\x01", 6));
    s.Write("a/docs/intro.html", "<p>intro</p>");
    s.Write("a/page.md", "```pgl-options\ntitle_note=from the page\n```\nPage body");
    s.Write("a/guide/index.md", "Guide");
    s.Write("a/guide/index.html", "<p>guide html</p>");
    s.Write("a/only/index.htm", "<p>only htm</p>");
    s.Write("a/secrets.json", R"({"token": "s3cr3t"})");
    s.Write("b/who.txt", "b");
    // Lies beside the site directories, one step above what the routes expose. Its text is the
    // marker that the traversal test looks for in replies.
    s.Write("secret.txt", "outside");
    // Exercises each kind of placeholder: translated ones in double braces, values in single
    // braces, and names nobody defines, which must come out unchanged.
    s.Write("HTML/Qim.pergal.html",
            "<title>{{title}}</title>{project}|{request_domain}|{version}|{page}|{unknown}|"
            "{title_note}|{{untranslated}}|{contents}");
    // Gives {version} a fixed value, 20240305, for the page test.
    Touch(s.Path("a/page.md"), 2024, 3, 5);

    // All three applications share this root; what sets them apart is the directory and pattern in
    // their routes.
    const Value paths = Value::list({s.Root()});
    Dict inputs{
        {"secrets_files", s.Path("a/secrets.json")},
        {"i18n", Dict{{"english", Dict{{"title", "Welcome to {project}"}}}}},
        {"applications",
         Dict{
             {"a", Dict{{"name", "Site A"},
                        {"domains", Value::list({"a.test", "www.a.local"})},
                        {"alternative_domains", Dict{{"a.test", ".local"}}},
                        {"paths", paths},
                        {"options", Dict{{"cache", Dict{{"Cache-Control", "max-age=60"}}}}},
                        {"routes", Value::list({"get:/ /a * cache", "get:/docs/{page} docs_view",
                                                "post:/api/{id} Api:save", "get:/p/{page}/ /a"})}}},
             {"b", Dict{{"domains", "b.test"}, {"paths", paths}, {"routes", "get:/ /b"}}},
             {"c", Dict{{"domains", "c.test"}, {"paths", paths}, {"routes", "get:/x/{y} v"}}},
         }},
    };
    server = new testing::TestServer(std::move(inputs));
    port = server->Port();
    ASSERT_NE(port, 0);
  }

  static void TearDownTestSuite() {
    // The server goes before the tree, in reverse order of creation, because it serves files from
    // that tree.
    delete server;
    server = nullptr;
    delete site;
    site = nullptr;
  }

  static Reply Get(const std::string& host, const std::string& target) {
    return Fetch(port, host, target);
  }

  static testing::TempTree* site;
  static testing::TestServer* server;
  static uint16_t port;
};

testing::TempTree* ServingTest::site = nullptr;
testing::TestServer* ServingTest::server = nullptr;
uint16_t ServingTest::port = 0;

TEST_F(ServingTest, EachHostNameReachesItsApplication) {
  struct Case {
    std::string host;
    std::string target;
    int status;
    std::string body;
  };
  // 404 means a route matched but its directory has no such file; 502 means no application or no
  // route took the request. The port in a.test:8080 plays no part in the choice.
  const std::vector<Case> cases = {
      {"a.test", "/style.css", 200, "body{color:red}"},
      {"a.test:8080", "/style.css", 200, "body{color:red}"},
      {"b.test", "/who.txt", 200, "b"},
      {"b.test", "/style.css", 404, ""},  // b's directory has no style sheet
      {"c.test", "/who.txt", 502, ""},    // accepted, but no route matches
      {"unknown.test", "/style.css", 502, ""},
      {"A.TEST", "/style.css", 502, ""},  // host names compare exactly
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + c.target);
    Reply reply = Get(c.host, c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
}

TEST_F(ServingTest, CodesComeFromTheLastMatchingRoute) {
  Reply view = Get("a.test", "/docs/intro.html");
  EXPECT_EQ(view.status, 503);
  // The path route before it served the file and added its group's header;
  // the view route only rewrote the code.
  EXPECT_EQ(view.body, "<p>intro</p>");
  EXPECT_EQ(view.Header("cache-control"), "max-age=60");

  Reply controller = Fetch(port, "a.test", "/api/7", http::verb::post);
  EXPECT_EQ(controller.status, 503);

  // The path route matches here too, but with no file found its cache group adds no header.
  Reply missing = Get("a.test", "/missing.css");
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(missing.Has("cache-control"));
}

TEST_F(ServingTest, FilesCarryTheirTypesAndGroupHeaders) {
  struct Case {
    std::string target;
    std::string type;
  };
  // Types are compared exactly, down to the space: "text/html; charset" comes with an HTML file
  // sent as it is, "text/html;charset" with a Markdown page put into the template.
  const std::vector<Case> cases = {
      {"/style.css", "text/css; charset=utf-8"},
      {"/app.js", "application/javascript"},
      {"/logo.png", "image/png"},
      {"/only/", "text/html; charset=utf-8"},
      {"/guide/", "text/html;charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Reply reply = Get("a.test", c.target);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("content-type"), c.type);
    EXPECT_EQ(reply.Header("cache-control"), "max-age=60");
  }
  EXPECT_EQ(Get("a.test", "/logo.png").body, std::string("\x89PNG\0\x01", 6));
  EXPECT_EQ(Get("a.test", "/only/").body, "<p>only htm</p>");
  // index.md comes before index.html.
  EXPECT_NE(Get("a.test", "/guide/").body.find("|Guide"), std::string::npos);
}

TEST_F(ServingTest, PagesArePouredIntoTheTemplate) {
  Reply page = Get("a.test", "/page.md?x=1");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("content-type"), "text/html;charset=utf-8");
  // The title is translated first and {project} inside it is then filled in. {page} stays as
  // written because this route has no such variable, and the newline after the options block
  // remains before the body.
  EXPECT_EQ(page.body,
            "<title>Welcome to Site A</title>Site A|a.test|20240305|{page}|{unknown}|"
            "from the page|{{untranslated}}|\nPage body");

  // An alternative domain names the request domain.
  Reply alternative = Get("www.a.local", "/page.md");
  EXPECT_NE(alternative.body.find("Site A|a.test|"), std::string::npos) << alternative.body;

  // URL variables reach the page escaped.
  Reply escaped = Get("a.test", "/p/a&b'c/page.md");
  // The route /p/{page}/ takes a&b'c as the variable and looks up the remaining page.md in /a.
  EXPECT_EQ(escaped.status, 200);
  EXPECT_NE(escaped.body.find("|a&amp;b&#39;c|"), std::string::npos) << escaped.body;
}

TEST_F(ServingTest, QueriesAndFragmentsAreNotPartOfTheFileName) {
  // The target is sent exactly as written, fragment included, and %2E must decode to the dot of
  // style.css.
  for (const char* target : {"/style.css?v=2", "/style.css?v=2#top", "/style%2Ecss?x"}) {
    SCOPED_TRACE(target);
    Reply reply = Get("a.test", target);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "body{color:red}");
  }
}

TEST_F(ServingTest, TraversalFindsNothing) {
  for (const char* target :
       {"/../secret.txt", "/a/../../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E%2Fsecret.txt",
        "/..%2fsecret.txt", "/..\\secret.txt", "/..%5Csecret.txt", "/%2e%2e%5c%2e%2e%5csecret.txt",
        "/p/x/../../secret.txt", "/style.css%00", "/secrets.json", "/secrets.json?x=1",
        "/./secrets.json"}) {
    SCOPED_TRACE(target);
    Reply reply = Get("a.test", target);
    // Any status but 200 will do. The bodies are checked as well, since an error code can still
    // come with file content, as the 503 for /docs/intro.html shows. With /style.css%00, a name
    // cut at the zero byte would find an existing file and give 200.
    EXPECT_NE(reply.status, 200);
    EXPECT_EQ(reply.body.find("outside"), std::string::npos);
    EXPECT_EQ(reply.body.find("s3cr3t"), std::string::npos);
  }
}

}  // namespace
}  // namespace qim
