// HTTPS as a site owner runs it: the real program with TLS listeners,
// certificates of a test authority written as files, and real TLS clients
// (OpenSSL in the test's process, curl). Serving over TLS is serving: the
// same answers as in clear text; what TLS adds (certificates by SNI, 421,
// reload on SIGHUP, files never served, clients that do not speak TLS,
// redirect to https and HSTS) is checked here. Every wait ends on an event.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../Support/HTTPTestClient.hpp"
#include "../Support/QimProcess.hpp"
#include "../Support/TLSTestCertificates.hpp"
#include "../Support/TLSTestClient.hpp"
#include "../Support/TempTree.hpp"

namespace qim {
namespace {

using testing::MakeRequest;
using testing::QimProcess;
using testing::TempTree;
using testing::TestAuthority;
using testing::TestConnection;
using testing::TestTLSClient;
using testing::TLSClientOptions;

constexpr size_t kBigSize = 100 * 1024 * 1024;

struct HTTPAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> Header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    }
    return std::nullopt;
  }
};

// One answer read from a TLS client (the body kept only when keep_body).
std::optional<HTTPAnswer> ReadAnswer(TestTLSClient& client, bool head = false,
                                     bool keep_body = true) {
  HTTPAnswer answer;
  auto status = client.ReadLine();
  if (!status || status->size() < 12) return std::nullopt;
  answer.status = std::stoi(status->substr(9, 3));
  for (;;) {
    auto line = client.ReadLine();
    if (!line) return std::nullopt;
    if (!line->empty() && line->back() == '\r') line->pop_back();
    if (line->empty()) break;
    const size_t colon = line->find(':');
    answer.headers.emplace_back(line->substr(0, colon), line->substr(colon + 2));
  }
  if (head || answer.status == 304) return answer;
  const uint64_t length = std::stoull(answer.Header("Content-Length").value_or("0"));
  const uint64_t got = client.ReadBytes(length, [&](const char* data, size_t size) {
    if (keep_body) answer.body.append(data, size);
  });
  if (got != length) return std::nullopt;
  return answer;
}

std::optional<HTTPAnswer> Get(TestTLSClient& client, const std::string& target,
                              const std::string& host = "localhost") {
  if (!client.Send(MakeRequest("GET", target, host))) return std::nullopt;
  return ReadAnswer(client);
}

// A site with a TLS listener holding two certificates ("site" for localhost
// and *.example.test, "other" for other.test), a clear-text listener that
// sends everything to it, and a TLS listener whose certificate is missing.
struct Site {
  Site() {
    tree.Write("Public/a.txt", "hello over tls");
    tree.Write("Public/big.bin", std::string(kBigSize, 'b'));
    WriteCertificate("site", {"localhost", "*.example.test"});
    WriteCertificate("other", {"other.test"});
    ::link(tree.Path("tls/site.key").c_str(), tree.Path("Public/linked.key").c_str());
    tls_port = testing::FreePort();
    plain_port = testing::FreePort();
    broken_port = testing::FreePort();
    tree.Write(
        "Qim.go.settings.json",
        R"({"http_servers":{)"
        R"("secure":{"host":"127.0.0.1","port":)" +
            std::to_string(tls_port) +
            R"(,"hsts":31536000,"tls":{"certificates":[)"
            R"({"certificate":"tls/site.pem","key":"tls/site.key"},)"
            R"({"certificate":"tls/other.pem","key":"tls/other.key"}]}},)"
            R"("plain":{"host":"127.0.0.1","port":)" +
            std::to_string(plain_port) + R"(,"https_redirect":)" + std::to_string(tls_port) +
            R"(},)"
            R"("broken":{"host":"127.0.0.1","port":)" +
            std::to_string(broken_port) +
            R"(,"tls":{"certificates":[{"certificate":"tls/missing.pem","key":"tls/site.key"}]}}},)"
            R"("applications":{"site":{"domains":[""],"paths":["."],"routes":["get:/ /Public","get:/tls/ /tls"]}}})");
  }
  void WriteCertificate(const std::string& name, const std::vector<std::string>& names) {
    auto certificate = authority.Issue(name, names);
    tree.Write("tls/" + name + ".pem", certificate.chain_pem);
    tree.Write("tls/" + name + ".key", certificate.key_pem);
  }
  TLSClientOptions Options(const std::string& server_name = "localhost") const {
    TLSClientOptions options;
    options.server_name = server_name;
    options.ca_pem = authority.pem;
    options.alpn = {"http/1.1"};
    return options;
  }

  TestAuthority authority;
  TempTree tree;
  uint16_t tls_port = 0;
  uint16_t plain_port = 0;
  uint16_t broken_port = 0;
};

class TLSServingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site = new Site();
    // Under the address sanitizer, freed memory waits in its quarantine (256
    // MiB by default) before it is used again: kept small, the program's
    // resident memory is its own.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    program = new QimProcess(
        site->tree.Root(), {},
        {"ASAN_OPTIONS=" + std::string(sanitizer ? sanitizer : "") + ":quarantine_size_mb=1"});
    ASSERT_TRUE(program->WaitServing(site->tls_port)) << program->Output();
    ASSERT_TRUE(program->WaitServing(site->plain_port)) << program->Output();
  }
  static void TearDownTestSuite() {
    delete program;
    program = nullptr;
    delete site;
    site = nullptr;
  }
  static Site* site;
  static QimProcess* program;
};

Site* TLSServingTest::site = nullptr;
QimProcess* TLSServingTest::program = nullptr;

TEST_F(TLSServingTest, FilesAreServedOverTLS12And13WithALPN) {
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    TLSClientOptions options = site->Options();
    options.min_version = options.max_version = version;
    TestTLSClient client(site->tls_port, options);
    ASSERT_TRUE(client.Handshake()) << client.error;
    EXPECT_EQ(client.Protocol(), "http/1.1");
    // Two requests on one connection: kept alive as in clear text.
    for (int i = 0; i < 2; ++i) {
      auto answer = Get(client, "/a.txt");
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(answer->body, "hello over tls");
      EXPECT_TRUE(answer->Header("ETag"));
      EXPECT_EQ(answer->Header("Strict-Transport-Security"), "max-age=31536000");
    }
  }
  for (int version : {TLS1_VERSION, TLS1_1_VERSION}) {
    TLSClientOptions options = site->Options();
    options.min_version = options.max_version = version;
    TestTLSClient client(site->tls_port, options);
    EXPECT_FALSE(client.Handshake()) << version;
  }
}

TEST_F(TLSServingTest, TheCertificateIsChosenByTheNameAskedFor) {
  const std::pair<std::string, std::string> cases[] = {
      {"localhost", "site"},    {"www.example.test", "site"},
      {"other.test", "other"},  {"", "site"},  // no name: the first
      {"unknown.test", "site"},                // a name no certificate has: the first
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    TLSClientOptions options = site->Options(name);
    if (name.empty() || name == "unknown.test") options.ca_pem.clear();  // not verifiable
    TestTLSClient client(site->tls_port, options);
    ASSERT_TRUE(client.Handshake()) << client.error;
    EXPECT_EQ(client.PeerName(), expected);
  }
}

TEST_F(TLSServingTest, AHostOutsideTheChosenCertificateIsMisdirected) {
  struct Case {
    std::string server_name;
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"localhost", "localhost", 200},
      {"localhost", "localhost:443", 200},
      {"localhost", "www.example.test", 200},  // the same certificate covers it
      {"localhost", "other.test", 421},
      {"other.test", "localhost", 421},
      {"", "other.test", 200},  // no name asked: nothing to be misdirected from
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server_name + " " + c.host);
    TLSClientOptions options = site->Options(c.server_name);
    options.ca_pem.clear();
    TestTLSClient client(site->tls_port, options);
    ASSERT_TRUE(client.Handshake()) << client.error;
    auto answer = Get(client, "/a.txt", c.host);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    // The connection goes on either way.
    auto again = Get(client, "/a.txt", c.server_name.empty() ? "localhost" : c.server_name);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
  }
}

TEST_F(TLSServingTest, SessionsAreResumed) {
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    TLSClientOptions options = site->Options();
    options.min_version = options.max_version = version;
    SSL_SESSION* session = nullptr;
    {
      TestTLSClient first(site->tls_port, options);
      ASSERT_TRUE(first.Handshake()) << first.error;
      ASSERT_TRUE(Get(first, "/a.txt"));  // TLS 1.3 tickets come after the handshake
      session = first.TakeSession();
    }
    ASSERT_NE(session, nullptr);
    options.session = session;
    TestTLSClient second(site->tls_port, options);
    ASSERT_TRUE(second.Handshake()) << second.error;
    EXPECT_TRUE(second.Reused());
    EXPECT_TRUE(Get(second, "/a.txt"));
    SSL_SESSION_free(session);
  }
}

TEST_F(TLSServingTest, KeysAndCertificatesAreNeverServed) {
  for (const char* target : {"/tls/site.key", "/tls/site.pem", "/tls/other.key", "/linked.key"}) {
    SCOPED_TRACE(target);
    TestTLSClient client(site->tls_port, site->Options());
    ASSERT_TRUE(client.Handshake()) << client.error;
    auto answer = Get(client, target);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
    EXPECT_EQ(answer->body.find("PRIVATE KEY"), std::string::npos);
  }
}

TEST_F(TLSServingTest, AFileServedBeforeIsNeverServedOnceItStandsAtAKeyPath) {
  // A renewal that links a file of the site to the key's path and renames it
  // over the key: the file was served a moment ago, and is not any more.
  // The same key again, so that later reloads still find a matching pair.
  std::ifstream key_file(site->tree.Path("tls/other.key"));
  std::stringstream key;
  key << key_file.rdbuf();
  site->tree.Write("Public/renewed.txt", key.str());
  TestTLSClient client(site->tls_port, site->Options());
  ASSERT_TRUE(client.Handshake()) << client.error;
  auto before = Get(client, "/renewed.txt");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 200);
  ASSERT_EQ(
      ::link(site->tree.Path("Public/renewed.txt").c_str(), site->tree.Path("tls/new.key").c_str()),
      0);
  std::filesystem::rename(site->tree.Path("tls/new.key"), site->tree.Path("tls/other.key"));
  auto after = Get(client, "/renewed.txt");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 404);
}

// The open-file cache over TLS: an edit shows on the next request of the
// same connection.
TEST_F(TLSServingTest, AnEditShowsOnTheNextRequestOfTheConnection) {
  TestTLSClient client(site->tls_port, site->Options());
  ASSERT_TRUE(client.Handshake()) << client.error;
  for (const char* content : {"first", "first", "again", "third"}) {
    SCOPED_TRACE(content);
    // Renamed over: the descriptor of the file served before would still
    // give the old bytes.
    site->tree.Write("Public/edited.new", content);
    std::filesystem::rename(site->tree.Path("Public/edited.new"),
                            site->tree.Path("Public/edited.txt"));
    auto answer = Get(client, "/edited.txt");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, content);
  }
}

TEST_F(TLSServingTest, ClientsThatDoNotSpeakTLSAreClosedAndOthersServed) {
  // A client that stalls in the middle of its handshake holds nobody up.
  TestConnection stalled(site->tls_port);
  ASSERT_TRUE(stalled.Send(std::string("\x16\x03\x01\x02\x00\x01", 6)));

  TestConnection garbage(site->tls_port);
  ASSERT_TRUE(garbage.Send(std::string(64, '\x07')));
  EXPECT_TRUE(garbage.Closed());

  TestConnection clear(site->tls_port);
  ASSERT_TRUE(clear.Send(MakeRequest("GET", "/a.txt", "localhost")));
  auto refused = clear.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_TRUE(clear.Closed());

  TestTLSClient client(site->tls_port, site->Options());
  ASSERT_TRUE(client.Handshake()) << client.error;
  auto answer = Get(client, "/a.txt");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

TEST_F(TLSServingTest, ClearTextIsSentToHTTPS) {
  auto answer = testing::Fetch(site->plain_port, MakeRequest("GET", "/a.txt?x=1", "localhost:80"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 301);
  EXPECT_EQ(answer->Header("Location"),
            "https://localhost:" + std::to_string(site->tls_port) + "/a.txt?x=1");
  EXPECT_FALSE(answer->Header("Strict-Transport-Security"));  // only over TLS
}

TEST_F(TLSServingTest, AListenerWhoseCertificateCannotBeReadDoesNotStart) {
  EXPECT_TRUE(program->WaitOutput("tls/missing.pem")) << program->Output();
  EXPECT_NE(program->Output().find(
                "Error: listener \"127.0.0.1:" + std::to_string(site->broken_port) + "\""),
            std::string::npos)
      << program->Output();
  TestConnection refused(site->broken_port);
  EXPECT_FALSE(refused.Connected());
}

// A download of 100 MiB over TLS: the file goes out in records read from
// it, never whole in memory.
TEST_F(TLSServingTest, ALargeDownloadKeepsMemorySmall) {
  auto resident_kib = [] {
    std::ifstream in("/proc/" + std::to_string(program->Pid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0L;
  };
  TestTLSClient client(site->tls_port, site->Options());
  ASSERT_TRUE(client.Handshake()) << client.error;
  ASSERT_TRUE(Get(client, "/a.txt"));
  const long before = resident_kib();
  ASSERT_TRUE(client.Send(MakeRequest("GET", "/big.bin", "localhost")));
  long peak = 0;
  uint64_t seen = 0;
  auto head = ReadAnswer(client, true);
  ASSERT_TRUE(head);
  ASSERT_EQ(head->status, 200);
  const uint64_t got = client.ReadBytes(kBigSize, [&](const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(data[i], 'b');
    seen += size;
    if (seen % (8 << 20) < size) peak = std::max(peak, resident_kib());
  });
  EXPECT_EQ(got, kBigSize);
  // A sanitizer build starts big; what the download adds is small.
  EXPECT_LT(peak - before, 16 * 1024)
      << "resident KiB: " << before << " before, " << peak << " at most during the download";
}

// Runs last in this file's program: it changes the certificates.
TEST(TLSReloadTest, SIGHUPReadsTheCertificatesAgainAndABrokenOneKeepsTheOld) {
  Site site;
  QimProcess program(site.tree.Root());
  ASSERT_TRUE(program.WaitServing(site.tls_port)) << program.Output();
  TestTLSClient open(site.tls_port, site.Options());
  ASSERT_TRUE(open.Handshake()) << open.error;
  EXPECT_EQ(open.PeerName(), "site");

  // A renewed certificate for the same names.
  site.WriteCertificate("site", {"localhost", "*.example.test"});
  auto renewed = site.authority.Issue("renewed", {"localhost", "*.example.test"});
  site.tree.Write("tls/site.pem", renewed.chain_pem);
  site.tree.Write("tls/site.key", renewed.key_pem);
  ASSERT_EQ(::kill(program.Pid(), SIGHUP), 0);
  // New handshakes see it once the signal is taken.
  std::string name;
  const auto deadline = std::chrono::steady_clock::now() + testing::kGuard;
  while (std::chrono::steady_clock::now() < deadline) {
    TestTLSClient client(site.tls_port, site.Options());
    ASSERT_TRUE(client.Handshake()) << client.error;
    name = client.PeerName();
    if (name == "renewed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(name, "renewed");
  // The connection made before goes on with its own.
  auto answer = Get(open, "/a.txt");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);

  // A broken one: the message is printed and the renewed one stays.
  site.tree.Write("tls/site.pem", "not a certificate");
  ASSERT_EQ(::kill(program.Pid(), SIGHUP), 0);
  ASSERT_TRUE(program.WaitOutput("tls/site.pem")) << program.Output();
  TestTLSClient after(site.tls_port, site.Options());
  ASSERT_TRUE(after.Handshake()) << after.error;
  EXPECT_EQ(after.PeerName(), "renewed");
  auto still = Get(after, "/a.txt");
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status, 200);
}

// A graceful stop over TLS: the download in progress completes, and the
// stream ends with close_notify.
TEST(TLSStopTest, AGracefulStopFinishesTheDownloadAndSaysCloseNotify) {
  Site site;
  QimProcess program(site.tree.Root());
  ASSERT_TRUE(program.WaitServing(site.tls_port)) << program.Output();
  TestTLSClient client(site.tls_port, site.Options());
  ASSERT_TRUE(client.Handshake()) << client.error;
  ASSERT_TRUE(client.Send(MakeRequest("GET", "/big.bin", "localhost")));
  auto head = ReadAnswer(client, true);
  ASSERT_TRUE(head);
  ASSERT_EQ(::kill(program.Pid(), SIGTERM), 0);
  const uint64_t got = client.ReadBytes(kBigSize, [](const char*, size_t) {});
  EXPECT_EQ(got, kBigSize);
  EXPECT_TRUE(client.ReadsCloseNotify());
  EXPECT_EQ(program.WaitExit(), 0);
}

}  // namespace
}  // namespace qim
