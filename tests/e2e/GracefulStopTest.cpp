// Stopping the program: SIGTERM or SIGINT refuses new connections at once,
// closes idle ones, lets answers in progress finish and exits with status 0;
// a second signal ends it at once; answers that outlast the time limit are
// cut. And the program survives running out of descriptors. The real
// program, real sockets; every wait ends on an event.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../Support/HTTPTestClient.hpp"
#include "../Support/QimProcess.hpp"
#include "../Support/TempTree.hpp"

namespace qim {
namespace {

using testing::Fetch;
using testing::MakeRequest;
using testing::QimProcess;
using testing::TempTree;
using testing::TestConnection;

// Far more than the socket buffers of a connection hold.
constexpr size_t kBigSize = 64 * 1024 * 1024;

// A site with a large file, served by the program on a free port.
struct Site {
  explicit Site(const std::string& extra_settings = "") {
    tree.Write("Public/index.html", "home");
    tree.Write("Public/big.bin", std::string(kBigSize, 'b'));
    port = testing::FreePort();
    tree.Write("Qim.go.settings.json",
               R"({"http_servers":{"main":{"host":"127.0.0.1","port":)" + std::to_string(port) +
                   extra_settings +
                   R"(}},"applications":{"site":{"domains":[""],"paths":["."],)"
                   R"("routes":["get:/ /Public"]}}})");
  }
  TempTree tree;
  uint16_t port = 0;
};

// A raw client that reads the first bytes of a large answer and then waits:
// the answer is in progress until it reads on.
class SlowClient {
 public:
  explicit SlowClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval guard{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~SlowClient() { ::close(fd_); }
  // Sends the request and waits for the first bytes of the answer.
  bool Begin(const std::string& request) {
    if (!connected_ || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) <= 0) return false;
    return Receive() > 0;
  }
  // Reads to the end of the connection.
  void Finish() {
    while (Receive() > 0) {
    }
  }
  // The body after the header, as far as it came.
  std::string Body() const {
    size_t end = data_.find("\r\n\r\n");
    return end == std::string::npos ? "" : data_.substr(end + 4);
  }

 private:
  ssize_t Receive() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) data_.append(chunk, static_cast<size_t>(n));
    return n;
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string data_;
};

bool Refused(uint16_t port) {
  TestConnection connection(port);
  return !connection.Connected();
}

// Waits until the port refuses connections (the program stops listening
// shortly after the signal); false when it still takes them after the guard.
bool WaitUntilRefused(uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + testing::kGuard;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Refused(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(GracefulStopTest, TheAnswersInProgressFinishThenTheProgramExits) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    Site site;
    QimProcess program(site.tree.Root());
    ASSERT_TRUE(program.WaitServing(site.port)) << program.Output();

    TestConnection idle(site.port);  // kept alive after its answer
    ASSERT_TRUE(idle.Send(MakeRequest("GET", "/index.html", "s")));
    ASSERT_TRUE(idle.Read());
    SlowClient download(site.port);
    ASSERT_TRUE(download.Begin(MakeRequest("GET", "/big.bin", "s")));

    ASSERT_EQ(::kill(program.Pid(), signal_number), 0);
    EXPECT_TRUE(idle.Closed());       // the idle connection is closed...
    EXPECT_TRUE(Refused(site.port));  // ...after the port stopped taking connections
    download.Finish();
    EXPECT_EQ(download.Body().size(), kBigSize);  // the download completed whole
    EXPECT_EQ(program.WaitExit(), 0);
    EXPECT_NE(program.Output().find("Error: http: Server closed"), std::string::npos)
        << program.Output();
  }
}

TEST(GracefulStopTest, ASecondSignalStopsAtOnce) {
  Site site;
  QimProcess program(site.tree.Root());
  ASSERT_TRUE(program.WaitServing(site.port)) << program.Output();
  SlowClient download(site.port);
  ASSERT_TRUE(download.Begin(MakeRequest("GET", "/big.bin", "s")));
  ASSERT_EQ(::kill(program.Pid(), SIGTERM), 0);
  ASSERT_TRUE(WaitUntilRefused(site.port));
  ASSERT_EQ(::kill(program.Pid(), SIGTERM), 0);
  EXPECT_EQ(program.WaitExit(), 128 + SIGTERM);
  download.Finish();
  EXPECT_LT(download.Body().size(), kBigSize);
}

TEST(GracefulStopTest, AnswersThatOutlastTheTimeLimitAreCut) {
  Site site(R"(,"shutdown_timeout":0.2)");
  QimProcess program(site.tree.Root());
  ASSERT_TRUE(program.WaitServing(site.port)) << program.Output();
  SlowClient stalled(site.port);  // never reads on
  ASSERT_TRUE(stalled.Begin(MakeRequest("GET", "/big.bin", "s")));
  ASSERT_EQ(::kill(program.Pid(), SIGTERM), 0);
  EXPECT_EQ(program.WaitExit(), 0);
}

// A connection on which nothing was sent yet (a browser opens one ahead of
// need) has nothing in progress: it is closed at once, and the stop does not
// wait the time limit for it.
TEST(GracefulStopTest, AConnectionThatSentNothingIsClosedAtOnce) {
  Site site(R"(,"shutdown_timeout":300)");
  QimProcess program(site.tree.Root());
  ASSERT_TRUE(program.WaitServing(site.port)) << program.Output();
  TestConnection silent(site.port);
  ASSERT_TRUE(silent.Connected());
  // Taken by the program: a request on a later connection is answered.
  ASSERT_TRUE(Fetch(site.port, MakeRequest("GET", "/index.html", "s")));
  ASSERT_EQ(::kill(program.Pid(), SIGTERM), 0);
  EXPECT_TRUE(silent.Closed());
  // Well before the 300 s limit (the wait is bounded by the test's guard).
  EXPECT_EQ(program.WaitExit(), 0);
}

// With few descriptors, connections beyond them wait in the queue: the
// program neither spins nor stops, serves the connections it holds, and
// takes the waiting ones once descriptors are free again. The files its
// caches hold open count against the limit and are given up first. On any
// number of cores.
TEST(DescriptorExhaustionTest, AcceptWaitsForFreeDescriptors) {
  Site site;
  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i) site.tree.Write("Public/f" + std::to_string(i), "file");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 48;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  QimProcess program(site.tree.Root());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(program.WaitServing(site.port)) << program.Output();

  // Many files asked for on one connection: its loop's cache is full.
  {
    TestConnection browsing(site.port);
    for (int i = 0; i < kFiles; ++i) {
      ASSERT_TRUE(browsing.Send(MakeRequest("GET", "/f" + std::to_string(i), "s")));
      auto response = browsing.Read();
      ASSERT_TRUE(response) << i;
      EXPECT_EQ(response->status, 200) << i;
    }
  }

  std::vector<std::unique_ptr<TestConnection>> clients;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(std::make_unique<TestConnection>(site.port, std::chrono::seconds(60)));
    ASSERT_TRUE(clients.back()->Connected()) << i;
  }
  // The first client was accepted before descriptors ran out: it is
  // answered (404 while no descriptor is free to open the file with).
  ASSERT_TRUE(clients.front()->Send(MakeRequest("GET", "/index.html", "s")));
  auto first = clients.front()->Read();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->status == 200 || first->status == 404) << first->status;

  // Out of descriptors: the loop backs off instead of retrying at once.
  auto cpu = [&] {
    std::ifstream in("/proc/" + std::to_string(program.Pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stol(field);
    }
    return ticks;
  };
  // A spinning loop would take a whole core for the half second watched; a
  // waiting one takes next to nothing.
  const long before = cpu();
  const auto watched_from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(clients.front()->Send(MakeRequest("GET", "/index.html", "s")));
  ASSERT_TRUE(clients.front()->Read());  // still serving
  const double watched_ticks =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - watched_from).count() *
      static_cast<double>(sysconf(_SC_CLK_TCK));
  const long spent = cpu() - before;
  EXPECT_LT(static_cast<double>(spent), watched_ticks / 2)
      << "the loop spun: " << spent << " ticks";

  // Free the descriptors: every waiting client is taken and answered.
  clients.resize(1);
  for (int i = 0; i < 60; ++i) {
    auto response = Fetch(site.port, MakeRequest("GET", "/f" + std::to_string(i % kFiles), "s",
                                                 "Connection: close\r\n"));
    ASSERT_TRUE(response) << i;
    EXPECT_EQ(response->status, 200);
  }
}

}  // namespace
}  // namespace qim
