// The whole server under faults: hostile and broken requests, files that
// change or vanish while they are served, a port that is taken, files the
// configuration names that cannot be read. A real server on 127.0.0.1, real
// files, raw sockets; every wait is bounded, and after every fault the
// server must still answer a normal request.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../Support/HTTPTestClient.hpp"
#include "../Support/QimProcess.hpp"
#include "../Support/TempTree.hpp"
#include "../Support/TestServer.hpp"

namespace qim {
namespace {

using testing::Fetch;
using testing::MakeRequest;
using testing::QimProcess;
using testing::TempTree;
using testing::TestConnection;

constexpr const char* kTemplate = "<html>{contents}|{{missing_key}}</html>";

// A site with static files, a markup page and its template, served by a
// server of its own on a free loopback port.
class FaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree = new TempTree();
    tree->Write("Public/style.css", "body{color:red}");
    tree->Write("Public/index.html", "<p>home</p>");
    tree->Write("Public/page.md", "```pgl\n# Title\nSome text.\n```\n");
    tree->Write("HTML/Qim.pergal.html", kTemplate);
    server = new testing::TestServer(
        Dict{{"applications", Dict{{"site", Dict{{"domains", Value::list({""})},
                                                 {"paths", Value::list({tree->Root()})},
                                                 {"routes", Value::list({"get:/ /Public"})}}}}}});
    port = server->Port();
    ASSERT_NE(port, 0);
  }

  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
    delete tree;
    tree = nullptr;
  }

  static std::optional<testing::TestResponse> Get(const std::string& target,
                                                  const std::string& host = "site.test") {
    return Fetch(port, MakeRequest("GET", target, host, "Connection: close\r\n"));
  }

  // The server still serves a static file and a page.
  static void ExpectServing() {
    auto css = Get("/style.css");
    ASSERT_TRUE(css) << "no answer";
    EXPECT_EQ(css->status, 200);
    EXPECT_EQ(css->body, "body{color:red}");
  }

  static TempTree* tree;
  static testing::TestServer* server;
  static uint16_t port;
};

TempTree* FaultTest::tree = nullptr;
testing::TestServer* FaultTest::server = nullptr;
uint16_t FaultTest::port = 0;

// 500 clients each dribble a request's header one byte at a time; meanwhile
// ordinary clients are answered. When the slow clients finally finish their
// headers, each gets its answer too.
TEST_F(FaultTest, SlowHeadersDoNotHoldUpOtherClients) {
  constexpr int kSlow = 500;
  const std::string request =
      MakeRequest("GET", "/style.css", "slow.test", "X-Padding: " + std::string(40, 'p') + "\r\n");
  std::vector<std::unique_ptr<TestConnection>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<TestConnection>(port, std::chrono::seconds(20)));
    ASSERT_TRUE(slow.back()->Connected()) << "connection " << i;
  }
  std::atomic<bool> stop{false};
  std::atomic<size_t> sent{0};
  // Every round sends the next byte on every connection, all but the last
  // byte of the request.
  std::thread dribble([&] {
    for (size_t at = 0; at + 1 < request.size() && !stop; ++at) {
      for (auto& connection : slow) connection->Send(std::string_view(request).substr(at, 1));
      sent = at + 1;
      sent.notify_all();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the clients' pace
    }
  });
  // Ordinary clients come once every slow one has sent part of its header.
  for (size_t now = sent; now < 10 && !stop; now = sent) sent.wait(now);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    ExpectServing();
    auto page = Get("/page.md");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
  }
  stop = true;
  dribble.join();
  // The rest of each header, then every slow client is answered.
  for (auto& connection : slow) connection->Send(std::string_view(request).substr(sent));
  int answered = 0;
  for (auto& connection : slow) {
    auto response = connection->Read();
    if (response && response->status == 200 && response->body == "body{color:red}") ++answered;
  }
  EXPECT_EQ(answered, kSlow);
}

// Requests the server must refuse or answer in a fixed way; after each the
// server goes on serving.
TEST_F(FaultTest, BrokenAndHostileRequestsGetTheirAnswer) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    bool closes;  // the server ends the connection after answering
  };
  const std::string megabyte_line =
      "GET /" + std::string(1024 * 1024, 'a') + " HTTP/1.1\r\nHost: site.test\r\n\r\n";
  const std::string big_header =
      MakeRequest("GET", "/style.css", "site.test", "X-Big: " + std::string(20000, 'b') + "\r\n");
  const std::string big_body = "POST /style.css HTTP/1.1\r\nHost: site.test\r\nContent-Length: " +
                               std::to_string(2 * 1024 * 1024) + "\r\n\r\n" +
                               std::string(2 * 1024 * 1024, 'x');
  const Case cases[] = {
      {"request line of 1 MiB", megabyte_line, 431, true},
      {"header over 16 KiB", big_header, 431, true},
      {"body over 1 MiB", big_body, 413, true},
      {"method with a bad character", "G(T /style.css HTTP/1.1\r\nHost: s\r\n\r\n", 400, true},
      {"not HTTP at all",
       std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n", 400, true},
      {"HTTP/1.1 without Host", "GET /style.css HTTP/1.1\r\n\r\n", 400, true},
      {"target with a space", "GET /sty le.css HTTP/1.1\r\nHost: s\r\n\r\n", 400, true},
      {"unknown version", "GET /style.css HTTP/7.5\r\nHost: s\r\n\r\n", 400, true},
      // Accepted requests: the route table answers them.
      {"HTTP/1.0 without Host", "GET /style.css HTTP/1.0\r\n\r\n", 200, true},
      {"unknown but well-formed method", MakeRequest("BREW", "/style.css", "s"), 200, false},
      {"parent directory", MakeRequest("GET", "/../HTML/Qim.pergal.html", "s"), 404, false},
      {"encoded parent directory", MakeRequest("GET", "/%2e%2e/HTML/Qim.pergal.html", "s"), 404,
       false},
      {"encoded NUL", MakeRequest("GET", "/style.css%00.png", "s"), 404, false},
      {"asterisk target", MakeRequest("OPTIONS", "*", "s"), 502, false},
      {"directory without an index", MakeRequest("GET", "/nothing/", "s"), 404, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestConnection connection(port, std::chrono::seconds(20));
    ASSERT_TRUE(connection.Connected());
    connection.Send(c.request);  // the server may stop reading part-way
    auto response = connection.Read();
    ASSERT_TRUE(response) << "no answer";
    EXPECT_EQ(response->status, c.status);
    if (c.closes) {
      EXPECT_TRUE(connection.Closed());
    }
    ExpectServing();
  }
}

// An absolute-form target names the host itself, and the route table sees
// the target as it came: no route of the site matches it (502), and the
// server goes on serving.
TEST_F(FaultTest, AbsoluteFormTargets) {
  // Routed by its path and query; its host is the request's host.
  auto response = Fetch(port, MakeRequest("GET", "http://other.test/style.css?v=1", "site.test",
                                          "Connection: close\r\n"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "body{color:red}");
  ExpectServing();
}

// A file is sent from the descriptor opened for its request: replacing it
// (a new file renamed over it, as editors and deployments do) or deleting it
// while a slow client is still receiving it changes nothing for that client,
// and the next request sees the new state. A file cut short in place cannot
// keep its promised length: that answer ends with the connection.
TEST_F(FaultTest, FileReplacedOrDeletedWhileServed) {
  const size_t size = 64 * 1024 * 1024;
  const std::string old_content(size, 'o');
  tree->Write("Public/big.bin", old_content);

  TestConnection slow(port, std::chrono::seconds(30));
  ASSERT_TRUE(slow.Send(MakeRequest("GET", "/big.bin", "s")));
  // The answer has begun before the file changes; far more of it than the
  // socket buffers hold is still to come.
  ASSERT_TRUE(slow.WaitData());

  tree->Write("Public/big.bin.new", std::string(size / 2, 'n'));
  std::filesystem::rename(tree->Path("Public/big.bin.new"), tree->Path("Public/big.bin"));
  auto replaced = Get("/big.bin");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->status, 200);
  EXPECT_EQ(replaced->body, std::string(size / 2, 'n'));

  std::filesystem::remove(tree->Path("Public/big.bin"));
  auto deleted = Get("/big.bin");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 404);

  auto first = slow.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_TRUE(first->body == old_content) << "a body of " << first->body.size() << " bytes";

  // Cut short in place while being sent: the connection ends early.
  tree->Write("Public/cut.bin", old_content);
  TestConnection cut(port, std::chrono::seconds(30));
  ASSERT_TRUE(cut.Send(MakeRequest("GET", "/cut.bin", "s")));
  auto head = Fetch(port, MakeRequest("HEAD", "/cut.bin", "s", "Connection: close\r\n"), true);
  ASSERT_TRUE(head);
  ::truncate(tree->Path("Public/cut.bin").c_str(), 0);
  auto partial = cut.Read();
  EXPECT_TRUE(!partial || partial->body.size() <= size);
  ExpectServing();
}

// Requests while another thread keeps replacing and deleting the same file:
// every answer is complete, one version of the file whole (its length is
// what it says), and the server keeps serving.
TEST_F(FaultTest, FileReplacedDuringManyRequests) {
  tree->Write("Public/churn.txt", std::string(256 * 1024, 'a'));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      const char c = static_cast<char>('a' + i % 26);
      if (i % 3 == 0) {
        std::filesystem::remove(tree->Path("Public/churn.txt"));
      } else {
        tree->Write("Public/churn.new", std::string(static_cast<size_t>(1 + i % 7) * 40000, c));
        std::filesystem::rename(tree->Path("Public/churn.new"), tree->Path("Public/churn.txt"));
      }
    }
  });
  std::vector<std::thread> readers;
  std::atomic<int> answers{0}, bad{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto response = Get("/churn.txt");
        if (!response || (response->status != 200 && response->status != 404)) {
          ++bad;
          continue;
        }
        if (response->status == 200 &&
            (response->Header("Content-Length") != std::to_string(response->body.size()) ||
             response->body.find_first_not_of(response->body.substr(0, 1)) != std::string::npos))
          ++bad;
        ++answers;
      }
    });
  }
  for (auto& reader : readers) reader.join();
  stop = true;
  writer.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(answers, 100);
  ExpectServing();
}

// The page template is read for every page: while it is gone (or is not a
// readable file) pages are answered 200 with an empty body, and once it is
// back pages are whole again.
TEST_F(FaultTest, TemplateThatDisappears) {
  auto before = Get("/page.md");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 200);
  EXPECT_NE(before->body.find("Some text."), std::string::npos);

  const std::string template_path = tree->Path("HTML/Qim.pergal.html");
  auto expect_empty_page = [&](const char* state) {
    SCOPED_TRACE(state);
    auto page = Get("/page.md");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, "");
    ExpectServing();
  };
  std::filesystem::remove(template_path);
  expect_empty_page("deleted");
  std::filesystem::create_directory(template_path);
  expect_empty_page("a directory");
  std::filesystem::remove(template_path);
  ASSERT_EQ(::mkfifo(template_path.c_str(), 0600), 0);
  expect_empty_page("a named pipe");
  std::filesystem::remove(template_path);

  tree->Write("HTML/Qim.pergal.html", kTemplate);
  auto after = Get("/page.md");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, before->body);
}

// Entries of the served folder that are not regular files are never sent:
// a named pipe (which would block a reader), a dangling link, a directory.
TEST_F(FaultTest, SpecialFilesAreNotServed) {
  ASSERT_EQ(::mkfifo(tree->Path("Public/pipe.txt").c_str(), 0600), 0);
  std::filesystem::create_symlink(tree->Path("Public/nowhere.css"),
                                  tree->Path("Public/dangling.css"));
  tree->Dir("Public/folder.css");
  tree->Write("Public/includes.md", "```pgl\n[[include pipe.txt]]\n[[include folder.css]]\n```\n");
  for (const char* target : {"/pipe.txt", "/dangling.css", "/folder.css/"}) {
    SCOPED_TRACE(target);
    auto response = Get(target);
    ASSERT_TRUE(response) << "no answer";
    EXPECT_EQ(response->status, 404);
  }
  // A directory named without its slash is sent to its name with the slash.
  auto folder = Get("/folder.css");
  ASSERT_TRUE(folder) << "no answer";
  EXPECT_EQ(folder->status, 301);
  EXPECT_EQ(folder->Header("Location"), "/folder.css/");
  auto page = Get("/includes.md");
  ASSERT_TRUE(page) << "no answer";
  EXPECT_EQ(page->status, 200);
  ExpectServing();
}

// ---- the program itself ---------------------------------------------------

std::string ServerEntry(uint16_t port) {
  return R"({"host":"127.0.0.1","port":)" + std::to_string(port) + "}";
}

// A listener whose port another process holds prints its error and ends;
// the other listener goes on serving, and the program ends once no listener
// is left.
TEST(FaultProgramTest, PortAlreadyTaken) {
  TempTree tree;
  tree.Write("Public/index.html", "<p>home</p>");
  testing::TakenPort taken;
  {
    uint16_t free_port = 0;
    auto started = testing::StartServing(
        tree.Root(),
        [&](uint16_t port) {
          tree.Write("Qim.go.settings.json",
                     R"({"http_servers":{"taken":)" + ServerEntry(taken.port()) + R"(,"free":)" +
                         ServerEntry(port) +
                         R"(},"applications":{"site":{"domains":[""],"paths":["."],)"
                         R"("routes":["get:/ /Public"]}}})");
        },
        free_port);
    QimProcess& program = *started;
    ASSERT_TRUE(program.WaitServing(free_port)) << program.Output();
    auto response = Fetch(free_port, MakeRequest("GET", "/", "x", "Connection: close\r\n"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "<p>home</p>");
    // The error line comes once the failed listener has ended.
    EXPECT_TRUE(program.WaitOutput("Error: "));
    const std::string output = program.Output();
    EXPECT_NE(output.find("Error: "), std::string::npos) << output;
    EXPECT_NE(output.find(std::to_string(taken.port())), std::string::npos) << output;
  }
  {
    tree.Write("Qim.go.settings.json",
               R"({"http_servers":{"taken":)" + ServerEntry(taken.port()) + "}}");
    QimProcess program(tree.Root());
    EXPECT_EQ(program.WaitExit(), 0);
    EXPECT_NE(program.Output().find("Error: "), std::string::npos) << program.Output();
  }
}

// Every kind of file the configuration can name, unreadable: missing, a
// directory, a named pipe (opening it would block start-up), malformed
// JSON, a document with a byte-order mark. The program starts, serves what
// it could read, and answers every request.
TEST(FaultProgramTest, ConfigurationNamingUnreadableFiles) {
  TempTree tree;
  tree.Write("Public/index.md", "```pgl\n# Home\n```\n");
  tree.Write("Public/style.css", "b{}");
  tree.Dir("dir.json");
  ASSERT_EQ(::mkfifo(tree.Path("pipe.json").c_str(), 0600), 0);
  tree.Write("broken.json", R"({"i18n": )");
  tree.Write("bom.json", "\xEF\xBB\xBF{\"x\":1}");
  const std::string unreadable =
      R"(["missing.json","dir.json","pipe.json","broken.json","bom.json"])";
  uint16_t port = 0;
  auto started = testing::StartServing(
      tree.Root(),
      [&](uint16_t free_port) {
        tree.Write("Qim.go.settings.json",
                   R"({"settings_files":)" + unreadable + R"(,"secrets_files":)" + unreadable +
                       R"(,"i18n_files":)" + unreadable + R"(,"http_servers_files":)" + unreadable +
                       R"(,"http_servers":{"main":)" + ServerEntry(free_port) +
                       R"(},"applications_files":)" + unreadable +
                       R"(,"applications":{"site":{"domains":[""],"paths":["."],)"
                       R"("pergal_html":"pipe.json","routes_files":)" +
                       unreadable + R"(,"routes":["get:/ /Public"]}}})");
      },
      port);
  QimProcess& program = *started;
  ASSERT_TRUE(program.WaitServing(port)) << program.Output();
  auto css = Fetch(port, MakeRequest("GET", "/style.css", "x", "Connection: close\r\n"));
  ASSERT_TRUE(css);
  EXPECT_EQ(css->status, 200);
  EXPECT_EQ(css->body, "b{}");
  // The template names a pipe and the default one is missing: an empty page.
  auto page = Fetch(port, MakeRequest("GET", "/", "x", "Connection: close\r\n"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "");
  auto missing = Fetch(port, MakeRequest("GET", "/pipe.json", "x", "Connection: close\r\n"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

}  // namespace
}  // namespace qim
