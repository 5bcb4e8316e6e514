// Files as a web server serves them: byte ranges, validators and 304,
// MIME types, directory redirects, protocol edges and the memory of many
// large downloads. A real server on 127.0.0.1, real files, raw sockets and
// curl.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../Support/HTTPTestClient.hpp"
#include "../Support/QimProcess.hpp"
#include "../Support/TempTree.hpp"
#include "../Support/TestServer.hpp"

namespace qim {
namespace {

using testing::Fetch;
using testing::MakeRequest;
using testing::TempTree;
using testing::TestConnection;
using testing::TestResponse;

// 1000 bytes: "0123456789" a hundred times.
std::string Digits() {
  // The byte at offset n is the digit n % 10, so a slice can be checked by eye: bytes 3-4 are "34"
  // and bytes 995-999 are "56789".
  std::string out;
  for (int i = 0; i < 100; ++i) out += "0123456789";
  return out;
}

// Sets a file's modification time, to the nanosecond.
void SetModified(const std::string& path, time_t seconds, long nanoseconds) {
  // The first entry is the access time, the second the modification time. A failed ASSERT leaves
  // only this helper; the calling test goes on with the failure recorded.
  timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The output of a shell command.
std::string Shell(const std::string& command) {
  std::string out;
  // Only standard output is captured, and the exit status is dropped. A pipe that can't be opened
  // gives the same empty string as a command that prints nothing.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char chunk[4096];
    // The chunk has no terminating zero, so the count from fread decides what is appended. A
    // trailing newline is kept, which is why status codes compared with EXPECT_EQ are printed by
    // curl without one.
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
    ::pclose(pipe);
  }
  return out;
}

// One tree and one server serve the whole suite. A test that changes a file others read must put
// it back, as the page test does; files made for a single test have names of their own.
class FileServingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree = new TempTree();
    tree->Write("Public/digits.txt", Digits());
    // A fixed time makes Last-Modified predictable: 1,700,000,000 seconds is Tue, 14 Nov 2023
    // 22:13:20 GMT. The nanoseconds have no place in an HTTP date.
    SetModified(tree->Path("Public/digits.txt"), 1'700'000'000, 123456789);
    tree->Write("Public/empty.bin", "");
    tree->Write("Public/page.md", "```pgl\n# Title\nSome text.\n```\n");
    tree->Write("Public/guide/index.html", "<a href=\"next.html\">next</a>");
    // Each file holds the same single byte, so the different types expected of them can only come
    // from their names.
    for (const char* name : {"a.txt", "b.mp4", "c.webm", "d.mp3", "e.wav", "f.woff2", "g.ico",
                             "h.csv", "i.zip", "j.js", "k.css", "l.unknownext"}) {
      tree->Write(std::string("Public/types/") + name, "x");
    }
    tree->Write("HTML/Qim.pergal.html", "<html>{contents}</html>");
    // Both applications share one root but map "/" to different folders: Public/guide for
    // only.test, Public for site. The same path therefore shows which application answered. The
    // "cache" options named at the end of the site route are the headers that the tests look for
    // on 200 and 304 answers.
    server = new testing::TestServer(Dict{
        {"applications",
         Dict{{"only", Dict{{"domains", Value::list({"only.test"})},
                            {"paths", Value::list({tree->Root()})},
                            {"routes", Value::list({"get:/ /Public/guide"})}}},
              {"site", Dict{{"domains", Value::list({""})},
                            {"paths", Value::list({tree->Root()})},
                            {"options", Dict{{"cache", Dict{{"Cache-Control", "max-age=60"},
                                                            {"X-Option", "kept"}}}}},
                            {"routes", Value::list({"get:/ /Public * cache"})}}}}},
    });
    port = server->Port();
    ASSERT_NE(port, 0);
  }
  static void TearDownTestSuite() {
    // The server goes first, since its applications serve files out of the tree.
    delete server;
    server = nullptr;
    delete tree;
    tree = nullptr;
  }

  // Header lines in extra must each end with their own CRLF. With no answer at all, the failure is
  // recorded and a default response is returned, so the caller's checks run without touching an
  // empty optional.
  static TestResponse Get(const std::string& target, const std::string& extra = "",
                          const std::string& method = "GET") {
    // The last argument marks a HEAD request: its answer announces a Content-Length (1000 for
    // digits.txt) but no body follows, so the reader must not wait for one.
    auto response = Fetch(port, MakeRequest(method, target, "site.test", extra), method == "HEAD");
    EXPECT_TRUE(response) << "no answer to " << target;
    return response ? *response : TestResponse{};
  }

  // These are static because SetUpTestSuite fills them before any fixture object exists; gtest
  // makes a new object for each test.
  static TempTree* tree;
  static testing::TestServer* server;
  static uint16_t port;
};

TempTree* FileServingTest::tree = nullptr;
testing::TestServer* FileServingTest::server = nullptr;
uint16_t FileServingTest::port = 0;

TEST_F(FileServingTest, FilesCarryLengthValidatorsAndAcceptRanges) {
  TestResponse whole = Get("/digits.txt");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, Digits());
  EXPECT_EQ(whole.Header("Content-Length"), "1000");
  EXPECT_EQ(whole.Header("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole.Header("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(whole.Header("Cache-Control"), "max-age=60");
  EXPECT_EQ(whole.Header("Content-Type"), "text/plain; charset=utf-8");
  ASSERT_TRUE(whole.Header("ETag"));
  EXPECT_EQ(whole.Header("ETag")->front(), '"');  // a strong validator

  // HEAD: the same headers, no body.
  TestResponse head = Get("/digits.txt", "", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  for (const char* name : {"Content-Length", "ETag", "Last-Modified", "Accept-Ranges"})
    EXPECT_EQ(head.Header(name), whole.Header(name)) << name;
}

TEST_F(FileServingTest, ByteRanges) {
  const std::string digits = Digits();
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"bytes=0-9", 206, "bytes 0-9/1000", digits.substr(0, 10)},
      {"bytes=995-", 206, "bytes 995-999/1000", digits.substr(995)},
      {"bytes=-3", 206, "bytes 997-999/1000", digits.substr(997)},
      {"bytes=-5000", 206, "bytes 0-999/1000", digits},
      {"bytes=990-5000", 206, "bytes 990-999/1000", digits.substr(990)},
      {"bytes = 3-4", 206, "bytes 3-4/1000", "34"},
      {"BYTES=3-4", 206, "bytes 3-4/1000", "34"},
      {"bytes=1000-", 416, "bytes */1000", ""},
      {"bytes=1000-2000", 416, "bytes */1000", ""},
      {"bytes=-0", 416, "bytes */1000", ""},
      // Malformed or not ours: ignored, the whole file.
      {"bytes=5-2", 200, "", digits},
      {"bytes=abc", 200, "", digits},
      {"bytes=", 200, "", digits},
      {"bytes=-", 200, "", digits},
      {"items=0-1", 200, "", digits},
      {"bytes=1-2x", 200, "", digits},
      // Several ranges: answered with the whole file.
      {"bytes=0-1,5-6", 200, "", digits},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    TestResponse r = Get("/digits.txt", "Range: " + c.range + "\r\n");
    EXPECT_EQ(r.status, c.status);
    // A missing header reads as "", which is what the rows answered with 200 expect.
    EXPECT_EQ(r.Header("Content-Range").value_or(""), c.content_range);
    EXPECT_EQ(r.body, c.body);
    // The length is that of the part sent, not of the file: 10 for bytes=0-9, and 0 for a 416.
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.body.size()));
  }
  // A range of an empty file: the (empty) whole file.
  EXPECT_EQ(Get("/empty.bin", "Range: bytes=0-\r\n").status, 200);
  // Pages take no ranges.
  TestResponse page = Get("/page.md", "Range: bytes=0-1\r\n");
  EXPECT_EQ(page.status, 200);
  EXPECT_FALSE(page.Header("Accept-Ranges"));
}

TEST_F(FileServingTest, IfRangeDecidesBetweenTheRangeAndTheWholeFile) {
  TestResponse whole = Get("/digits.txt");
  // If the header were missing, "?" would be sent as the validator; it matches nothing, so the row
  // expecting 206 would fail.
  const std::string etag = whole.Header("ETag").value_or("?");
  const std::string modified = whole.Header("Last-Modified").value_or("?");
  struct Case {
    std::string if_range;
    int status;
  };
  // A 206 needs proof that the client's earlier part belongs to the present file: the exact strong
  // tag or the exact date. Anything else gets the whole file, since joining parts of two versions
  // would corrupt the client's copy.
  const std::vector<Case> cases = {
      {etag, 206},        {"\"other\"", 200},
      {"W/" + etag, 200},  // weak tags never match If-Range
      {modified, 206},    {"Mon, 01 Jan 2001 00:00:00 GMT", 200},
      {"garbage", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.if_range);
    TestResponse r = Get("/digits.txt", "Range: bytes=0-1\r\nIf-Range: " + c.if_range + "\r\n");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.status == 206 ? "01" : Digits());
  }
}

TEST_F(FileServingTest, ConditionalRequestsAnswer304) {
  TestResponse whole = Get("/digits.txt");
  const std::string etag = whole.Header("ETag").value_or("?");
  const std::string modified = whole.Header("Last-Modified").value_or("?");
  struct Case {
    std::string headers;
    int status;
  };
  // The file dates from 14 Nov 22:13:20, so a client's date of 15 Nov gives 304 and one of 13 Nov
  // gives 200. Sending back the file's own Last-Modified must also give 304, though the file is
  // 123456789 ns newer than that date: the comparison has to be made in whole seconds.
  const std::vector<Case> cases = {
      {"If-None-Match: " + etag, 304},
      {"If-None-Match: \"a\", " + etag + ", \"b\"", 304},
      {"If-None-Match: W/" + etag, 304},  // weak comparison
      {"If-None-Match: *", 304},
      {"If-None-Match: \"other\"", 200},
      {"If-Modified-Since: " + modified, 304},
      {"If-Modified-Since: Wed, 15 Nov 2023 00:00:00 GMT", 304},
      {"If-Modified-Since: Mon, 13 Nov 2023 00:00:00 GMT", 200},
      {"If-Modified-Since: not a date", 200},
      // If-None-Match wins: a date that would match is not looked at.
      {"If-None-Match: \"other\"\r\nIf-Modified-Since: " + modified, 200},
      // A 304 is taken before any range.
      {"If-None-Match: " + etag + "\r\nRange: bytes=0-1", 304},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    TestResponse r = Get("/digits.txt", c.headers + "\r\n");
    EXPECT_EQ(r.status, c.status);
    // A 304 has no body but still carries the tag and the headers of the route's options.
    if (c.status == 304) {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.Header("ETag"), etag);
      EXPECT_EQ(r.Header("Cache-Control"), "max-age=60");
      EXPECT_EQ(r.Header("X-Option"), "kept");
      EXPECT_FALSE(r.Header("Content-Length"));
    }
  }
  // On a kept-alive connection the next answer follows the 304 correctly.
  TestConnection connection(port);
  // Both requests leave in one write. Any body bytes sent after the 304 would be read as the start
  // of the second answer and spoil it.
  ASSERT_TRUE(connection.Send(MakeRequest("GET", "/digits.txt", "s", "If-None-Match: *\r\n") +
                              MakeRequest("GET", "/digits.txt", "s")));
  auto first = connection.Read();
  auto second = connection.Read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 304);
  EXPECT_EQ(second->body, Digits());
}

TEST_F(FileServingTest, AnEditOfTheSameSizeChangesTheETag) {
  // Both versions are 9 bytes long and their times differ by one nanosecond, so a tag made of the
  // size and whole seconds alone would stay the same and the request below would wrongly get a
  // 304.
  const std::string path = tree->Write("Public/edit.txt", "version 1");
  SetModified(path, 1'700'000'000, 1);
  const std::string before = Get("/edit.txt").Header("ETag").value_or("?");
  // Same size, same second, another nanosecond.
  tree->Write("Public/edit.txt", "version 2");
  SetModified(path, 1'700'000'000, 2);
  TestResponse after = Get("/edit.txt", "If-None-Match: " + before + "\r\n");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, "version 2");
  // A missing tag falls back to the old one and so fails the check.
  EXPECT_NE(after.Header("ETag").value_or(before), before);
}

TEST_F(FileServingTest, PagesCarryAnETagOfTheirBytes) {
  TestResponse page = Get("/page.md");
  EXPECT_EQ(page.status, 200);
  ASSERT_TRUE(page.Header("ETag"));
  const std::string etag = *page.Header("ETag");
  EXPECT_EQ(Get("/page.md").Header("ETag"), etag);  // the same bytes, the same tag
  TestResponse again = Get("/page.md", "If-None-Match: " + etag + "\r\n");
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(again.Header("ETag"), etag);

  tree->Write("Public/page.md", "```pgl\n# Title\nOther text.\n```\n");
  TestResponse edited = Get("/page.md", "If-None-Match: " + etag + "\r\n");
  EXPECT_EQ(edited.status, 200);
  EXPECT_NE(edited.Header("ETag"), etag);
  // The first text is put back because the tree is shared with the other tests.
  tree->Write("Public/page.md", "```pgl\n# Title\nSome text.\n```\n");
}

TEST_F(FileServingTest, TypesOfCommonFiles) {
  const std::map<std::string, std::string> types = {
      {"a.txt", "text/plain; charset=utf-8"},
      {"b.mp4", "video/mp4"},
      {"c.webm", "video/webm"},
      {"d.mp3", "audio/mpeg"},
      {"e.wav", "audio/x-wav"},
      {"f.woff2", "font/woff2"},
      {"g.ico", "image/vnd.microsoft.icon"},
      {"h.csv", "text/csv; charset=utf-8"},
      {"i.zip", "application/zip"},
      {"j.js", "application/javascript"},
      {"k.css", "text/css; charset=utf-8"},
      {"l.unknownext", "application/octet-stream"},
  };
  for (const auto& [name, type] : types) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Get("/types/" + name).Header("Content-Type"), type);
  }
}

TEST_F(FileServingTest, DirectoriesAreNamedWithTheirSlash) {
  // The slash matters to relative links: next.html in the index resolves to /next.html from
  // /guide, but to /guide/next.html from /guide/. The query must survive the redirect.
  TestResponse redirect = Get("/guide?lang=en");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("Location"), "/guide/?lang=en");
  EXPECT_EQ(redirect.body, "");
  TestResponse index = Get("/guide/?lang=en");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<a href=\"next.html\">next</a>");
  EXPECT_EQ(Get("/digits.txt/").status, 404);  // a file is never redirected
}

TEST_F(FileServingTest, TransferCodingsOtherThanChunkedAreRefused) {
  struct Case {
    std::string coding;
    int status;
  };
  // "gzip, chunked" is refused even though its last coding is chunked; only chunked alone is
  // accepted.
  const std::vector<Case> cases = {
      {"gzip", 501}, {"gzip, chunked", 501}, {"identity", 501}, {"chunked", 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.coding);
    // Each case needs its own connection, because a refused one is closed: the end of a body in an
    // unsupported coding can't be found, so the bytes after it can't be taken for a next request.
    TestConnection connection(port);
    ASSERT_TRUE(connection.Send("POST /digits.txt HTTP/1.1\r\nHost: s\r\nTransfer-Encoding: " +
                                c.coding + "\r\n\r\n3\r\nabc\r\n0\r\n\r\n"));
    auto response = connection.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    if (c.status == 501) {
      EXPECT_EQ(response->Header("Connection"), "close");
      EXPECT_TRUE(connection.Closed());
    }
  }
}

TEST_F(FileServingTest, AbsoluteFormTargetsNameTheHost) {
  // The target's host picks the application, whatever the Host header says.
  auto response = Fetch(port, MakeRequest("GET", "http://only.test/index.html?x=1", "site.test",
                                          "Connection: close\r\n"));
  // Public has no index.html of its own, so this body can only come from the "only" application,
  // whose root is Public/guide.
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "<a href=\"next.html\">next</a>");
}

TEST_F(FileServingTest, CurlSeesRangesAndValidators) {
  // The shell prints where curl is found, or nothing when it is absent.
  if (Shell("command -v curl").empty()) GTEST_SKIP() << "curl is not installed";
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/digits.txt";
  EXPECT_EQ(Shell("curl -s -r 10-14 " + url), "01234");
  EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' -r 2000- " + url), "416");
  // A resumed download: the rest after the first 990 bytes.
  const std::string partial = tree->Write("partial.txt", Digits().substr(0, 990));
  // With "-C -" curl takes the offset from the size of the existing file, 990, and appends what it
  // receives: the last 10 bytes complete the 1000.
  Shell("curl -s -C - -o " + partial + " " + url);
  std::ifstream in(partial);
  std::stringstream resumed;
  resumed << in.rdbuf();
  EXPECT_EQ(resumed.str(), Digits());
  // curl -z sends If-Modified-Since with the file's own date: not modified.
  EXPECT_EQ(
      Shell("curl -s -o /dev/null -w '%{http_code}' -z 'Tue, 14 Nov 2023 22:13:20 GMT' " + url),
      "304");
  const std::string head = Shell("curl -s -I " + url);
  EXPECT_NE(head.find("Content-Length: 1000"), std::string::npos) << head;
  EXPECT_NE(head.find("Accept-Ranges: bytes"), std::string::npos) << head;
}

// ---- the program itself ---------------------------------------------------

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM").
long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The match must be at the start of the line. For "VmRSS:   1234 kB" stol gets the text after
    // the colon, skips the blanks and stops at the unit, giving 1234. A vanished process or an
    // unknown field ends in -1.
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// 32 clients download a 100 MiB file at once: each gets all of it, and the
// server's resident memory grows by far less than one copy of the file.
TEST(FileServingProgramTest, ParallelDownloadsOfALargeFileKeepMemorySmall) {
  if (Shell("command -v curl").empty()) GTEST_SKIP() << "curl is not installed";
  TempTree tree;
  constexpr size_t kSize = 100 * 1024 * 1024;
  {
    // The folder must exist before the stream opens, as ofstream creates none. The file is written
    // as 100 blocks of 1 MiB, and the end of this scope flushes and closes it before the server
    // starts.
    tree.Dir("Public");
    std::ofstream out(tree.Path("Public/big.bin"), std::ios::binary);
    std::string block(1 << 20, 'b');
    for (size_t i = 0; i < kSize / block.size(); ++i) out.write(block.data(), block.size());
  }
  tree.Write("Public/index.html", "home");
  const uint16_t port = testing::FreePort();
  tree.Write("Qim.go.settings.json",
             R"({"http_servers":{"main":{"host":"127.0.0.1","port":)" + std::to_string(port) +
                 R"(}},"applications":{"site":{"domains":[""],"paths":["."],)"
                 R"("routes":["get:/ /Public"]}}})");
  // A separate process is used so that its /proc figures cover the server alone, without the
  // test's own memory. The settings file must be in place before it starts.
  testing::QimProcess program(tree.Root());
  ASSERT_TRUE(program.WaitServing(port)) << program.Output();
  const long idle = StatusKiB(program.Pid(), "VmRSS");
  ASSERT_GT(idle, 0);

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/big.bin";
  // The downloads run in the background and "wait" holds the shell until the last has ended. They
  // finish in any order, so the lines are counted, each needing status 200 and the full 104857600
  // bytes.
  const std::string results =
      Shell("for i in $(seq 32); do curl -s -o /dev/null -w '%{http_code} %{size_download}\\n' " +
            url + " & done; wait");
  std::istringstream lines(results);
  int complete = 0;
  for (std::string code, size; lines >> code >> size;) {
    if (code == "200" && size == std::to_string(kSize)) ++complete;
  }
  EXPECT_EQ(complete, 32) << results;
  // VmHWM is the highest resident size so far, so reading it after the downloads still shows their
  // peak.
  const long peak = StatusKiB(program.Pid(), "VmHWM");
  std::printf("idle RSS %ld KiB, peak RSS %ld KiB after 32 downloads of 100 MiB\n", idle, peak);
  // The limit of 48 MiB is under half of one copy of the file; a copy for each client would take
  // 3200 MiB.
  EXPECT_LT(peak - idle, 48 * 1024) << "idle " << idle << " KiB, peak " << peak << " KiB";

  // Clients that leave in the middle of a download (a reset, or a plain
  // close) end only their own connection.
  for (int linger_seconds : {0, -1}) {
    SCOPED_TRACE(linger_seconds);
    for (int i = 0; i < 8; ++i) {
      TestConnection leaving(port);
      ASSERT_TRUE(leaving.Send(MakeRequest("GET", "/big.bin", "s")));
      // Waiting for the first bytes makes sure that the download has begun; the connection then
      // ends with the loop body while most of the file is still unsent.
      ASSERT_TRUE(leaving.WaitData());
      if (linger_seconds >= 0) leaving.ResetOnClose();
    }
    auto after = Fetch(port, MakeRequest("GET", "/index.html", "s", "Connection: close\r\n"));
    ASSERT_TRUE(after) << program.Output();
    EXPECT_EQ(after->body, "home");
  }
  // A wait of zero only asks whether the program has already exited; it must still be running.
  EXPECT_FALSE(program.WaitExit(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace qim
