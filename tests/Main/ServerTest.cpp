// The program itself: started as a site owner starts it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

// Runs the server binary in dir and returns its exit status, or -1 when it
// had not ended after the timeout (it is then killed).
int RunServerIn(const std::filesystem::path& dir, std::chrono::seconds timeout) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    execl(QIM_BINARY, QIM_BINARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

TEST(ServerTest, WithNothingConfiguredItEndsAtOnceWithStatusZero) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("qim-empty-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  EXPECT_EQ(RunServerIn(dir, std::chrono::seconds(30)), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
