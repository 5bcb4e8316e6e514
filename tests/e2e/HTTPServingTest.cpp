// The program serving HTTP: started in a directory that holds its settings,
// reached through loopback sockets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "../Support/HTTPTestClient.hpp"
#include "../Support/TempTree.hpp"

namespace {

using qim::testing::Fetch;
using qim::testing::FreePort;
using qim::testing::MakeRequest;
using qim::testing::TakenPort;
using qim::testing::TempTree;

// The server binary running in a directory, its standard output in a pipe
// (standard error, the debug lines, is dropped).
class ServerProcess {
 public:
  explicit ServerProcess(const std::string& dir) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::close(out[0]);
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      ::execl(QIM_BINARY, QIM_BINARY, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~ServerProcess() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // The exit status once the process has ended by itself, or -1 when it is
  // still running after the timeout.
  int WaitForExit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  // Standard output so far, waiting up to the timeout for at least lines
  // lines.
  const std::string& Output(size_t lines, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (static_cast<size_t>(std::count(output_.begin(), output_.end(), '\n')) < lines &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) break;
      output_.append(chunk, static_cast<size_t>(n));
    }
    return output_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool ended_ = false;
  std::string output_;
};

std::string Entry(uint16_t port) {
  return R"({"host": "127.0.0.1", "port": )" + std::to_string(port) + "}";
}

std::string BindError(uint16_t port) {
  return "Error: listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: Address already in use\n";
}

TEST(HTTPServingTest, WhenEveryPortIsTakenTheErrorsArePrintedAndTheProgramEnds) {
  TakenPort first, second;
  TempTree tree;
  tree.Write("Qim.go.settings.json", R"({"http_servers": {"a": )" + Entry(first.port()) +
                                         R"(, "b": )" + Entry(second.port()) + "}}");
  ServerProcess server(tree.Root());
  EXPECT_EQ(server.WaitForExit(std::chrono::seconds(60)), 0);
  const std::string& output = server.Output(2, std::chrono::seconds(5));
  EXPECT_NE(output.find(BindError(first.port())), std::string::npos) << output;
  EXPECT_NE(output.find(BindError(second.port())), std::string::npos) << output;
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 2) << output;
}

TEST(HTTPServingTest, AServerWhosePortIsTakenDoesNotStopTheOthers) {
  TakenPort taken;
  uint16_t port = FreePort();
  TempTree tree;
  tree.Write("Qim.go.settings.json", R"({"http_servers": {"taken": )" + Entry(taken.port()) +
                                         R"(, "free": )" + Entry(port) + "}}");
  ServerProcess server(tree.Root());
  EXPECT_EQ(server.Output(1, std::chrono::seconds(60)), BindError(taken.port()));

  std::optional<qim::testing::TestResponse> response;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!response && std::chrono::steady_clock::now() < deadline) {
    response = Fetch(port, MakeRequest("GET", "/index.html", "localhost:" + std::to_string(port)));
    if (!response) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 502);  // nothing configured to answer
  EXPECT_EQ(response->body, "");
  EXPECT_TRUE(response->Header("Date"));
  // Still running: one listener is left.
  EXPECT_EQ(server.WaitForExit(std::chrono::milliseconds(200)), -1);
}

}  // namespace
