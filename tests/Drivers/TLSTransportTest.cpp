// The TLS transport on real sockets: the protocol policy against an OpenSSL
// client, openssl s_client and Python's ssl module; ALPN; resumption;
// renegotiation; clients that are not TLS; reads under edge-triggered events;
// records; file bodies; close_notify. The test server drives each connection
// as the server's sessions do (TLSTestServer.hpp).
#include "Drivers/TLSTransport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../Support/TLSTestCertificates.hpp"
#include "../Support/TLSTestClient.hpp"
#include "../Support/TLSTestServer.hpp"
#include "../Support/TempTree.hpp"
#include "Drivers/TLSContext.hpp"
#include "Drivers/UnservedFiles.hpp"

#if defined(__SANITIZE_ADDRESS__)
extern "C" {
size_t __sanitizer_get_allocated_size(const volatile void* p);
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
}
#endif

namespace qim::drivers {
namespace {

using testing::ChildProcess;
using testing::KeyKind;
using testing::TestAuthority;
using testing::TestTLSClient;
using testing::TLSClientOptions;
using testing::TLSTestServer;

// An ECDSA and an RSA certificate for localhost, from a test authority.
class TLSTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto ecdsa = authority.Issue("ecdsa", {"localhost"});
    const auto rsa = authority.Issue("rsa", {"localhost"}, KeyKind::kRSA);
    tls_value = Value(
        Dict{{"certificates",
              Value::list({Value(Dict{{"certificate", tree.Write("ecdsa.pem", ecdsa.chain_pem)},
                                      {"key", tree.Write("ecdsa.key", ecdsa.key_pem)}}),
                           Value(Dict{{"certificate", tree.Write("rsa.pem", rsa.chain_pem)},
                                      {"key", tree.Write("rsa.key", rsa.key_pem)}})})}});
    ca_file = tree.Write("authority.pem", authority.pem);
  }
  void TearDown() override { ForgetUnservedFiles(); }

  std::shared_ptr<TLSContext> Context(TLSOptions options = {}) {
    std::string error;
    std::vector<std::string> warnings;
    auto tls = TLSContext::Load(tls_value, "main", {}, options, &error, &warnings);
    EXPECT_TRUE(tls) << error;
    return tls;
  }

  testing::TempTree tree;
  TestAuthority authority;
  Value tls_value;
  std::string ca_file;
};

TEST_F(TLSTransportTest, AcceptsTLS12And13WithForwardSecretAEADSuitesOnly) {
  TLSTestServer server(Context());
  struct Case {
    std::string what;
    int version;  // min = max
    std::string ciphers, suites;
    std::string result;  // the suite agreed, or the client's error
  };
  const Case cases[] = {
      {"TLS 1.0", TLS1_VERSION, "DEFAULT:@SECLEVEL=0", "", "tlsv1 alert protocol version"},
      {"TLS 1.1", TLS1_1_VERSION, "DEFAULT:@SECLEVEL=0", "", "tlsv1 alert protocol version"},
      // The server's order: ECDSA, AES-128-GCM first.
      {"TLS 1.2", TLS1_2_VERSION, "", "", "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"TLS 1.2 ChaCha20", TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", "",
       "ECDHE-ECDSA-CHACHA20-POLY1305"},
      {"TLS 1.2 RSA", TLS1_2_VERSION, "ECDHE-RSA-AES256-GCM-SHA384", "",
       "ECDHE-RSA-AES256-GCM-SHA384"},
      {"TLS 1.2 CBC", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA384", "",
       "sslv3 alert handshake failure"},
      {"TLS 1.2 RSA key exchange", TLS1_2_VERSION, "AES128-GCM-SHA256:AES256-SHA256", "",
       "sslv3 alert handshake failure"},
      {"TLS 1.2 finite-field DHE", TLS1_2_VERSION, "DHE-RSA-AES128-GCM-SHA256", "",
       "sslv3 alert handshake failure"},
      {"TLS 1.3", TLS1_3_VERSION, "", "", "TLS_AES_128_GCM_SHA256"},
      {"TLS 1.3 ChaCha20", TLS1_3_VERSION, "", "TLS_CHACHA20_POLY1305_SHA256",
       "TLS_CHACHA20_POLY1305_SHA256"},
      {"TLS 1.3 AES-256", TLS1_3_VERSION, "", "TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"},
      {"TLS 1.3 CCM", TLS1_3_VERSION, "", "TLS_AES_128_CCM_SHA256",
       "sslv3 alert handshake failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TLSClientOptions options;
    options.min_version = options.max_version = c.version;
    options.ciphers = c.ciphers;
    options.ciphersuites = c.suites;
    TestTLSClient client(server.Port(), options);
    if (client.Handshake()) {
      EXPECT_EQ(client.Cipher(), c.result);
      EXPECT_EQ(client.Ask("echo " + c.what), "echo " + c.what);
    } else {
      EXPECT_EQ(client.error, c.result);
    }
  }
}

// openssl s_client, one connection: its output. Each line is sent once the
// output shows what was waited for after the line before (s_client takes a
// command such as "R" or "K" only at the start of what it reads, and drops
// the rest); the last line's answer shows the handshake done and, for TLS
// 1.3, its tickets received (the server sent them before answering).
struct Step {
  std::string line, wait_for;
};
std::string SClient(uint16_t port, const std::vector<std::string>& arguments,
                    const std::vector<Step>& steps = {{"echo s_client", "\necho s_client\n"}}) {
  std::vector<std::string> words{"openssl", "s_client", "-connect",
                                 "127.0.0.1:" + std::to_string(port)};
  words.insert(words.end(), arguments.begin(), arguments.end());
  ChildProcess child(words);
  if (!child.Started()) return "(not started)";
  for (const Step& step : steps) {
    child.Write(step.line + "\n");
    if (!child.WaitFor(step.wait_for)) break;
  }
  child.CloseInput();
  child.Wait();
  return child.output;
}

// Python's ssl module, one handshake: "version ...", "alpn ...", "answer
// ..." lines, or "refused <reason>".
std::string Python(uint16_t port, const std::string& mode, const std::string& ca_file) {
  static const char* kScript = R"(
import socket, ssl, sys
port, mode, ca = int(sys.argv[1]), sys.argv[2], sys.argv[3]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
if mode == "old":
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_ciphers("DEFAULT:@SECLEVEL=0")
    context.minimum_version = ssl.TLSVersion.TLSv1
    context.maximum_version = ssl.TLSVersion.TLSv1_1
else:
    context.load_verify_locations(cafile=ca)
    context.set_alpn_protocols(["h2", "http/1.1"])
try:
    with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
        with context.wrap_socket(raw, server_hostname="localhost") as tls:
            print("version", tls.version())
            print("alpn", tls.selected_alpn_protocol())
            tls.sendall(b"echo python\n")
            answer = b""
            while not answer.endswith(b"\n"):
                answer += tls.recv(100)
            print("answer", answer.decode().strip())
except ssl.SSLError as error:
    print("refused", error.reason)
)";
  ChildProcess child({"python3", "-c", kScript, std::to_string(port), mode, ca_file});
  if (!child.Started()) return "(not started)";
  child.CloseInput();
  child.Wait();
  return child.output;
}

TEST_F(TLSTransportTest, OutsideClientsSeeThePolicy) {
  TLSTestServer server(Context());
  const std::vector<std::string> verify{"-CAfile",     ca_file,     "-verify_return_error",
                                        "-servername", "localhost", "-verify_hostname",
                                        "localhost"};
  struct Case {
    std::vector<std::string> arguments;
    std::string seen;
  };
  const Case cases[] = {
      {{"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"}, "alert protocol version"},
      {{"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}, "alert protocol version"},
      {{"-tls1_2"}, "New, TLSv1.2, Cipher is ECDHE-ECDSA-AES128-GCM-SHA256"},
      {{"-tls1_3"}, "New, TLSv1.3, Cipher is TLS_AES_128_GCM_SHA256"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = verify;
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const std::string output = SClient(server.Port(), arguments);
    EXPECT_NE(output.find(c.seen), std::string::npos) << c.arguments[0] << ":\n" << output;
    if (c.seen.starts_with("New")) {
      EXPECT_NE(output.find("Verify return code: 0 (ok)"), std::string::npos) << output;
    }
  }
  const std::string modern = Python(server.Port(), "modern", ca_file);
  EXPECT_NE(modern.find("version TLSv1.3\nalpn http/1.1\nanswer echo python\n"), std::string::npos)
      << modern;
  const std::string old = Python(server.Port(), "old", ca_file);
  EXPECT_NE(old.find("refused TLSV1_ALERT_PROTOCOL_VERSION"), std::string::npos) << old;
}

TEST_F(TLSTransportTest, ALPNChoosesByTheServersPreference) {
  struct Case {
    std::vector<std::string> offered;
    std::string without_h2, with_h2;  // the protocol, "-" for none, or the error
  };
  const Case cases[] = {
      {{"h2", "http/1.1"}, "http/1.1", "h2"},
      {{"http/1.1", "h2"}, "http/1.1", "h2"},
      {{"http/1.1"}, "http/1.1", "http/1.1"},
      {{}, "-", "-"},
      {{"h2"}, "tlsv1 alert no application protocol", "h2"},
      {{"spdy/3", "acme-tls/1"},
       "tlsv1 alert no application protocol",
       "tlsv1 alert no application protocol"},
  };
  for (const bool h2 : {false, true}) {
    TLSOptions options;
    options.offer_h2 = h2;
    TLSTestServer server(Context(options));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(h2 ? "h2 offered, " : "") + "client offers " +
                   std::to_string(c.offered.size()));
      TLSClientOptions client_options;
      client_options.alpn = c.offered;
      TestTLSClient client(server.Port(), client_options);
      const std::string& expected = h2 ? c.with_h2 : c.without_h2;
      if (!client.Handshake()) {
        EXPECT_EQ(client.error, expected);
        continue;
      }
      EXPECT_EQ(client.Ask("alpn"), expected);
      EXPECT_EQ(client.Protocol(), expected == "-" ? "" : expected);
    }
  }
}

// A handshake, resuming session when given; whether it resumed, and the
// session the server gave (the caller frees it).
std::pair<bool, SSL_SESSION*> Connect(uint16_t port, int version, SSL_SESSION* session) {
  TLSClientOptions options;
  options.min_version = options.max_version = version;
  options.session = session;
  TestTLSClient client(port, options);
  if (!client.Handshake()) return {false, nullptr};
  // One exchange: a TLS 1.3 ticket arrives after the handshake.
  if (client.Ask("info") == std::nullopt) return {false, nullptr};
  return {client.Reused(), client.TakeSession()};
}

TEST_F(TLSTransportTest, ResumesSessionsByTicketsAcrossOneKeyRotation) {
  auto tls = Context();
  TLSTestServer server(tls);
  for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
    // Each handshake offers the newest ticket the client holds, as clients
    // do (a TLS 1.3 ticket is used once: each resumption brings a new one).
    std::vector<SSL_SESSION*> held;
    auto resumes = [&] {
      auto [reused, ticket] = Connect(server.Port(), version, held.empty() ? nullptr : held.back());
      if (ticket) held.push_back(ticket);
      return reused;
    };
    EXPECT_FALSE(resumes());
    ASSERT_FALSE(held.empty());
    EXPECT_TRUE(resumes());
    EXPECT_TRUE(resumes());
    // A reload keeps the keys: sessions survive it.
    EXPECT_EQ(tls->Reload(nullptr), "");
    EXPECT_TRUE(resumes());
    // One rotation: the key before still opens the ticket (and a ticket of
    // the new key comes back).
    auto ticket_of = [](SSL_SESSION* session) {
      const unsigned char* data = nullptr;
      size_t length = 0;
      SSL_SESSION_get0_ticket(session, &data, &length);
      return std::string(reinterpret_cast<const char*>(data), length);
    };
    const std::string old_ticket = ticket_of(held.back());
    tls->RotateTicketKeys();
    EXPECT_TRUE(resumes());
    EXPECT_NE(ticket_of(held.back()), old_ticket);
    // Two more: that ticket's key is gone, and the handshake is a full one.
    tls->RotateTicketKeys();
    tls->RotateTicketKeys();
    EXPECT_FALSE(resumes());
    EXPECT_TRUE(resumes());
    for (SSL_SESSION* session : held) SSL_SESSION_free(session);
  }
}

TEST_F(TLSTransportTest, SClientResumesWithItsSavedSession) {
  TLSTestServer server(Context());
  for (const std::string version : {"-tls1_3", "-tls1_2"}) {
    const std::string file = tree.Path("session" + version);
    const std::string first = SClient(server.Port(), {version, "-sess_out", file});
    EXPECT_NE(first.find("New, TLSv1."), std::string::npos) << first;
    const std::string second = SClient(server.Port(), {version, "-sess_in", file});
    EXPECT_NE(second.find("Reused, TLSv1."), std::string::npos) << second;
  }
}

TEST_F(TLSTransportTest, RefusesRenegotiation) {
  TLSTestServer server(Context());
  TLSClientOptions options;
  options.max_version = TLS1_2_VERSION;
  TestTLSClient client(server.Port(), options);
  ASSERT_TRUE(client.Handshake()) << client.error;
  ASSERT_EQ(client.Ask("echo before"), "echo before");
  ASSERT_EQ(SSL_renegotiate(client.Raw()), 1);
  ERR_clear_error();
  EXPECT_NE(SSL_do_handshake(client.Raw()), 1);
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), SSL_R_NO_RENEGOTIATION);
  ERR_clear_error();
  // A TLS 1.3 key update is no renegotiation: the server answers it (a read
  // that must write) and goes on.
  const std::string updated =
      SClient(server.Port(), {"-tls1_3"},
              {{"K", "KEYUPDATE"}, {"echo after update", "\necho after update\n"}});
  EXPECT_NE(updated.find("\necho after update\n"), std::string::npos) << updated;
  // s_client's "R" asks for renegotiation as a browser of old would: the
  // connection does not go on.
  const std::string output = SClient(server.Port(), {"-tls1_2"},
                                     {{"R", "RENEGOTIATING"}, {"echo after", "\necho after\n"}});
  EXPECT_NE(output.find("RENEGOTIATING"), std::string::npos) << output;
  EXPECT_NE(output.find(":no renegotiation:"), std::string::npos) << output;
  EXPECT_EQ(output.find("\necho after\n"), std::string::npos) << output;
}

// A raw TCP client: sends bytes; reads until the server closes (or resets).
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  void Send(const std::string& bytes) {
    [[maybe_unused]] auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  std::string ReadToTheEnd() {
    std::string got;
    for (;;) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 60'000) <= 0) return got + "(no end)";
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return got;
      got.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

std::string SendAndReadToTheEnd(uint16_t port, const std::string& bytes) {
  RawClient client(port);
  client.Send(bytes);
  return client.ReadToTheEnd();
}

TEST_F(TLSTransportTest, ClientsThatDoNotSpeakTLSAreClosedAndOthersKeepBeingServed) {
  TLSTestServer::Options options;
  options.handshake_timeout = std::chrono::milliseconds(500);
  TLSTestServer server(Context(), options);
  // Two that stall: one sends nothing, one half a record header.
  RawClient silent(server.Port());
  RawClient stalled(server.Port());
  stalled.Send(std::string("\x16\x03\x01", 3));
  // Meanwhile a client is served.
  {
    TestTLSClient client(server.Port(), {});
    ASSERT_TRUE(client.Handshake()) << client.error;
    EXPECT_EQ(client.Ask("echo served"), "echo served");
  }
  // Clear text gets a short answer in clear text.
  const std::string answer =
      SendAndReadToTheEnd(server.Port(), "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
  EXPECT_NE(answer.find("\r\nContent-Length: "), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("https://"), std::string::npos) << answer;
  // Garbage, and a record that is not a handshake, are closed at once.
  EXPECT_EQ(SendAndReadToTheEnd(server.Port(), std::string("\x00\x01garbage\r\n\r\n", 13)), "");
  const std::string alert =
      SendAndReadToTheEnd(server.Port(), std::string("\x16\x03\x01\x00\x05hello", 10));
  EXPECT_LE(alert.size(), 7u);  // at most a TLS alert
  // The stalled ones are closed by the handshake time limit.
  EXPECT_EQ(silent.ReadToTheEnd(), "");
  EXPECT_EQ(stalled.ReadToTheEnd(), "");
  std::vector<std::string> ended = server.WaitEnded(6);
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended, (std::vector<std::string>{"end", "handshake-end", "handshake-error",
                                             "handshake-error", "timeout", "timeout"}));
  // And the server still serves.
  TestTLSClient after(server.Port(), {});
  ASSERT_TRUE(after.Handshake()) << after.error;
  EXPECT_EQ(after.Ask("echo after"), "echo after");
}

TEST_F(TLSTransportTest, ReadsEveryByteTheClientSentUnderEdgeTriggeredEvents) {
  // A read buffer of 7 bytes leaves most of each record inside TLS after a
  // read: only the transport knows it is there.
  for (const size_t read_size : {size_t{7}, size_t{16 * 1024}}) {
    SCOPED_TRACE("read buffer " + std::to_string(read_size));
    TLSTestServer::Options options;
    options.read_size = read_size;
    TLSTestServer server(Context(), options);
    TestTLSClient client(server.Port(), {});
    ASSERT_TRUE(client.Handshake()) << client.error;
    std::string lines;
    for (int i = 0; i < 3000; ++i) lines += "echo line " + std::to_string(i) + "\n";
    ASSERT_TRUE(client.Send(lines));  // many records in one go
    for (int i = 0; i < 3000; ++i) {
      auto answer = client.ReadLine();
      ASSERT_TRUE(answer) << "line " << i << ": " << client.error;
      ASSERT_EQ(*answer, "echo line " + std::to_string(i));
    }
  }
}

// The application-data records a client receives.
std::atomic<int> received_records{0};
void CountRecords(int write_p, int, int content_type, const void* buf, size_t length, SSL*, void*) {
  if (!write_p && content_type == SSL3_RT_INNER_CONTENT_TYPE && length == 1 &&
      static_cast<const unsigned char*>(buf)[0] == SSL3_RT_APPLICATION_DATA) {
    ++received_records;
  }
}

TEST_F(TLSTransportTest, GathersPiecesIntoRecordsOfUpTo16KiB) {
  TLSTestServer::Options options;
  options.send_buffer = 16 * 1024;  // the socket takes little at a time
  TLSTestServer server(Context(), options);
  TLSClientOptions tls13;
  tls13.min_version = TLS1_3_VERSION;
  TestTLSClient client(server.Port(), tls13);
  ASSERT_TRUE(client.Handshake()) << client.error;
  ASSERT_EQ(client.Ask("echo tickets first"), "echo tickets first");
  SSL_set_msg_callback(client.Raw(), CountRecords);
  struct Case {
    size_t pieces, size;
    int records;  // -1: not counted (the socket blocks on the way)
  };
  const Case cases[] = {
      {1, 10, 1},       {64, 10, 1},    {8, 2048, 1},
      {8, 4096, 2},     {1, 100000, 7},  // 16 KiB records from one large piece
      {3, 16385, 4},                     // gathered across the pieces' edges
      {4000, 1000, -1},                  // 4 MB through a small socket buffer: resent records
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pieces) + " pieces of " + std::to_string(c.size));
    received_records = 0;
    ASSERT_TRUE(
        client.Send("pieces " + std::to_string(c.pieces) + " " + std::to_string(c.size) + "\n"));
    uint64_t at = 0;
    bool same = true;
    const uint64_t total = c.pieces * c.size;
    const uint64_t got = client.ReadBytes(total, [&](const char* data, size_t n) {
      for (size_t i = 0; i < n; ++i, ++at)
        same = same && data[i] == static_cast<char>('a' + at % 26);
    });
    EXPECT_EQ(got, total);
    EXPECT_TRUE(same);
    if (c.records >= 0) {
      EXPECT_EQ(received_records.load(), c.records);
    }
  }
  SSL_set_msg_callback(client.Raw(), nullptr);
}

#if defined(__SANITIZE_ADDRESS__)
// The bytes allocated and not freed since counting began, and their highest.
std::atomic<bool> counting{false};
std::atomic<int64_t> live_bytes{0};
std::atomic<int64_t> peak_bytes{0};
void OnMalloc(const volatile void*, size_t size) {
  if (!counting) return;
  const int64_t now = live_bytes += static_cast<int64_t>(size);
  int64_t peak = peak_bytes;
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}
void OnFree(const volatile void* p) {
  if (counting) live_bytes -= static_cast<int64_t>(__sanitizer_get_allocated_size(p));
}
#endif

TEST_F(TLSTransportTest, SendsALargeFileInPiecesWithBoundedMemory) {
  constexpr uint64_t kSize = uint64_t{100} << 20;
  const std::string path = tree.Path("large.bin");
  uint64_t expected = 0;
  {
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string chunk(1 << 20, '\0');
    for (uint64_t at = 0; at < kSize; at += chunk.size()) {
      for (size_t i = 0; i < chunk.size(); ++i) {
        chunk[i] = static_cast<char>((at + i) * 2654435761u >> 13);
        expected = expected * 31 + static_cast<unsigned char>(chunk[i]);
      }
      ASSERT_EQ(::write(out, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    }
    ::close(out);
  }
  const int file = ::open(path.c_str(), O_RDONLY);
  TLSTestServer::Options options;
  options.file = file;
  options.send_buffer = 64 * 1024;
  TLSTestServer server(Context(), options);
  TestTLSClient client(server.Port(), {});
  ASSERT_TRUE(client.Handshake()) << client.error;
  // Kernel TLS where this machine has it; the same bytes either way.
  RecordProperty("connection", client.Ask("info").value_or(""));
#if defined(__SANITIZE_ADDRESS__)
  static const bool hooked = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
  ASSERT_TRUE(hooked);
  live_bytes = 0;
  peak_bytes = 0;
  counting = true;
#endif
  ASSERT_EQ(client.Ask("file " + std::to_string(kSize)), std::to_string(kSize));
  uint64_t sum = 0;
  const uint64_t got = client.ReadBytes(kSize, [&](const char* data, size_t n) {
    for (size_t i = 0; i < n; ++i) sum = sum * 31 + static_cast<unsigned char>(data[i]);
  });
#if defined(__SANITIZE_ADDRESS__)
  counting = false;
  // Both ends together: the client's buffer, the records in flight.
  RecordProperty("peak_heap_bytes", std::to_string(peak_bytes.load()));
  EXPECT_LT(peak_bytes.load(), int64_t{2} << 20);
#endif
  EXPECT_EQ(got, kSize);
  EXPECT_EQ(sum, expected);
  // A file cut short: what there is, then the connection ends.
  ASSERT_EQ(client.Ask("file " + std::to_string(kSize + 5000)), std::to_string(kSize + 5000));
  EXPECT_EQ(client.ReadBytes(kSize + 5000, [](const char*, size_t) {}), kSize);
  ::close(file);
}

TEST_F(TLSTransportTest, EndsItsSendingSideWithCloseNotify) {
  TLSTestServer server(Context());
  TestTLSClient client(server.Port(), {});
  ASSERT_TRUE(client.Handshake()) << client.error;
  ASSERT_TRUE(client.Send("echo last\nbye\n"));
  EXPECT_EQ(client.ReadLine(), "echo last");
  EXPECT_TRUE(client.ReadsCloseNotify());
  // Reading goes on after close_notify went out: the server still takes what
  // the client sends until the client closes.
  EXPECT_TRUE(client.Send("echo ignored\n"));
  ::shutdown(client.Descriptor(), SHUT_WR);
  EXPECT_EQ(server.WaitEnded(1), std::vector<std::string>{"end"});
}

}  // namespace
}  // namespace qim::drivers
