// HTTP/2 over TLS: the TLS transport's handshake chooses "h2" by ALPN and
// StartSession gives the connection its HTTP/2 session (HTTP/1.1 for a
// client that asks for it); real clients (curl, nghttp) on a loopback port.
// The handshake is driven here as the server's TLS listener drives it: on the
// loop, on each event, until it is done.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../Support/TLSTestClient.hpp"
#include "../Support/TempTree.hpp"
#include "Drivers/Connection.hpp"
#include "Drivers/TLSContext.hpp"
#include "Drivers/TLSTransport.hpp"
#include "Interfaces/FileBody.hpp"

namespace qim::drivers {
namespace {

using testing::ChildProcess;

// A TLS handshake on the loop; once done, the session ALPN chose.
class Handshake final : public EventLoop::Watcher {
 public:
  Handshake(std::unique_ptr<Transport> transport, ServerContext& server, ServingLoop& loop)
      : EventLoop::Watcher(&Handshake::OnEventsOf),
        transport_(std::move(transport)),
        server_(server),
        loop_(loop) {}
  void Start() {
    if (!loop_.Watch(transport_->Descriptor(), this, true)) return transport_.reset();
    Step();
  }

 private:
  static void OnEventsOf(EventLoop::Watcher& self, uint32_t events) {
    auto& handshake = static_cast<Handshake&>(self);
    if (!handshake.transport_) return;
    handshake.transport_->OnEvents(events);
    handshake.Step();
  }
  void Step() {
    const IOResult result = transport_->Handshake();
    if (result.status == IOStatus::kWantRead || result.status == IOStatus::kWantWrite) return;
    loop_.Unwatch(transport_->Descriptor());
    if (result.status == IOStatus::kOk) {
      StartSession(std::move(transport_), server_, loop_);
    } else {
      transport_.reset();
    }
  }

  std::unique_ptr<Transport> transport_;
  ServerContext& server_;
  ServingLoop& loop_;
};

// A loop serving what a listener on a loopback port accepts through TLS.
class TLSServer {
 public:
  TLSServer(utils::Handler handler, std::shared_ptr<TLSContext> tls)
      : context_(std::move(handler), HTTPServerOptions()), tls_(std::move(tls)) {
    context_.pool.emplace(2);
    listening_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listening_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listening_, 16);
    socklen_t size = sizeof address;
    ::getsockname(listening_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    loop_thread_ = std::thread([this] {
      // OpenSSL writes without MSG_NOSIGNAL: a client gone gives EPIPE.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      loop_.Run();
    });
    accept_thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listening_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        loop_.Post([this, fd] {
          handshakes_.push_back(
              std::make_unique<Handshake>(tls_->NewTransport(fd), context_, loop_));
          handshakes_.back()->Start();
        });
      }
    });
  }
  ~TLSServer() {
    ::shutdown(listening_, SHUT_RDWR);
    accept_thread_.join();
    loop_.Stop();
    loop_thread_.join();
    while (loop_.first) loop_.first->Close();
    ::close(listening_);
  }
  uint16_t port() const { return port_; }

 private:
  struct Context final : ServerContext {
    using ServerContext::ServerContext;
    void OnClosed(ServingLoop&) override {}
  };
  ServingLoop loop_{FileCacheLimits{}};
  Context context_;
  std::shared_ptr<TLSContext> tls_;
  std::vector<std::unique_ptr<Handshake>> handshakes_;  // on the loop's thread
  int listening_ = -1;
  uint16_t port_ = 0;
  std::thread loop_thread_;
  std::thread accept_thread_;
};

std::shared_ptr<TLSContext> SelfSigned(bool offer_h2) {
  TLSOptions options;
  options.offer_h2 = offer_h2;
  std::string error;
  auto tls = TLSContext::Load(Value(Dict{{"self_signed", Value::list({Value("localhost")})}}),
                              "main", {}, options, &error, nullptr);
  EXPECT_TRUE(tls) << error;
  return tls;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(HTTP2TLSTest, ALPNChoosesHTTP2AndTheCertificateBoundsTheHosts) {
  testing::TempTree tree;
  std::string content(5 * 1024 * 1024 + 3, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  const std::string file = tree.Write("big.bin", content);
  TLSServer server(
      [&file](interfaces::ResponseWriter& w, const interfaces::HTTPRequest& r) {
        if (r.target == "/big") return w.SendFile(interfaces::OpenEntry(file).file);
        w.Write(r.method + " " + r.target + " host=" + r.host);
      },
      SelfSigned(true));
  const std::string port = std::to_string(server.port());
  const std::string base = "https://localhost:" + port;

  // Two requests and a download on one connection, over HTTP/2.
  const std::string saved = tree.Path("saved.bin");
  ChildProcess curl({"curl", "-sk", "--http2", "-w", "%{http_version} %{response_code}\\n", "-o",
                     tree.Path("a.txt"), base + "/a", "-o", saved, base + "/big", "-o",
                     tree.Path("b.txt"), base + "/b"});
  EXPECT_EQ(curl.Wait(), 0);
  EXPECT_EQ(curl.output, "2 200\n2 200\n2 200\n");
  EXPECT_EQ(ReadFile(tree.Path("a.txt")), "GET /a host=localhost:" + port);
  EXPECT_EQ(ReadFile(tree.Path("b.txt")), "GET /b host=localhost:" + port);
  const std::string got = ReadFile(saved);
  EXPECT_EQ(got.size(), content.size());
  EXPECT_TRUE(got == content);

  // A host the certificate chosen by the client's SNI does not cover.
  ChildProcess misdirected({"curl", "-sk", "--http2", "-H", "Host: other.test", "-o", "/dev/null",
                            "-w", "%{http_version} %{response_code}", base + "/x"});
  EXPECT_EQ(misdirected.Wait(), 0);
  EXPECT_EQ(misdirected.output, "2 421");

  // nghttp negotiates h2; a client that asks for HTTP/1.1 alone gets it.
  ChildProcess nghttp({"nghttp", "-nv", base + "/n"});
  EXPECT_EQ(nghttp.Wait(), 0) << nghttp.output;
  EXPECT_NE(nghttp.output.find("The negotiated protocol: h2"), std::string::npos) << nghttp.output;
  EXPECT_NE(nghttp.output.find(":status: 200"), std::string::npos);
  ChildProcess http1({"curl", "-sk", "--http1.1", "-w", " %{http_version}", base + "/one"});
  EXPECT_EQ(http1.Wait(), 0);
  EXPECT_EQ(http1.output, "GET /one host=localhost:" + port + " 1.1");
}

TEST(HTTP2TLSTest, WithoutH2OfferedClientsGetHTTP1) {
  TLSServer server(
      [](interfaces::ResponseWriter& w, const interfaces::HTTPRequest& r) { w.Write(r.target); },
      SelfSigned(false));
  ChildProcess curl({"curl", "-sk", "--http2", "-w", " %{http_version}",
                     "https://localhost:" + std::to_string(server.port()) + "/x"});
  EXPECT_EQ(curl.Wait(), 0);
  EXPECT_EQ(curl.output, "/x 1.1");
}

}  // namespace
}  // namespace qim::drivers
