// The writer of debug lines under load: many threads, a standard error that
// nobody drains, a process that ends. Standard error is pointed at a file or
// a pipe for the duration of each case.
#include "Models/DebugWriter.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../Support/QimProcess.hpp"
#include "Models/DebugModel.hpp"

namespace qim::models {
namespace {

using testing::kGuard;

// Points standard error at fd until the end of the scope (every line made
// before then is written first).
class StderrTo {
 public:
  explicit StderrTo(int fd) : saved_(::dup(STDERR_FILENO)) { ::dup2(fd, STDERR_FILENO); }
  ~StderrTo() {
    DebugFlush();
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "<thread> <number> <padding>" as the text of a debug line.
std::string Item(int thread, int number) {
  return std::to_string(thread) + " " + std::to_string(number) + " " +
         std::string(static_cast<size_t>(number % 97), 'x');
}

// Every line of out is a debug line whose text is an Item, thread t wrote
// lines[t] of them, each appears once, and each thread's are in order.
void ExpectEveryLineOnce(const std::string& out, const std::vector<int>& lines) {
  const int threads = static_cast<int>(lines.size());
  std::vector<int> next(lines.size(), 0);
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t start = line.find("): ");
    ASSERT_EQ(line.rfind(">[DEV]>[", 0), 0u) << "a line not whole: " << line.substr(0, 80);
    ASSERT_NE(start, std::string::npos) << line.substr(0, 80);
    std::istringstream fields(line.substr(start + 3));
    int thread = -1, number = -1;
    fields >> thread >> number;
    ASSERT_TRUE(thread >= 0 && thread < threads) << line.substr(0, 80);
    ASSERT_EQ(number, next[static_cast<size_t>(thread)]) << "thread " << thread;
    ASSERT_EQ(line.substr(start + 3), Item(thread, number));
    ++next[static_cast<size_t>(thread)];
  }
  EXPECT_EQ(next, lines);
}
void ExpectEveryLineOnce(const std::string& out, int threads, int lines) {
  ExpectEveryLineOnce(out, std::vector<int>(static_cast<size_t>(threads), lines));
}

// What threads running body(thread number) write, with standard error
// pointed at a temporary file meanwhile.
std::string DebugOutputOfThreads(int count, const std::function<void(int)>& body) {
  char path[] = "/tmp/qim-debug-XXXXXX";
  const int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  if (fd < 0) return {};
  {
    StderrTo redirect(fd);
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t) threads.emplace_back(body, t);
    for (auto& thread : threads) thread.join();
  }
  ::close(fd);
  std::string out = ReadFile(path);
  ::unlink(path);
  return out;
}

TEST(DebugWriterTest, ManyThreadsEveryLineWholeAndPresentInOrder) {
  constexpr int kThreads = 8, kLines = 3000;
  const std::string out = DebugOutputOfThreads(kThreads, [](int t) {
    for (int i = 0; i < kLines; ++i) DebugPrint(Item(t, i));
  });
  ExpectEveryLineOnce(out, kThreads, kLines);
}

// Threads that hold their lines in bursts of varied sizes (some bursts pass
// the hold limit, some lines alone do): every line still arrives whole, once
// and in its thread's order, mixed with lines of threads that do not hold.
TEST(DebugWriterTest, HeldLinesArriveWholeOnceAndInOrder) {
  constexpr int kThreads = 6, kLines = 3000;
  const std::string out = DebugOutputOfThreads(kThreads, [](int t) {
    const bool holds = t % 3 != 0;
    int i = 0;
    for (int burst = 0; i < kLines; ++burst) {
      std::optional<DebugWriter::Hold> hold;
      if (holds) hold.emplace();
      for (int n = 0; n < burst % 40 + 1 && i < kLines; ++n, ++i) {
        if (t == 1 && i % 500 == 7) {
          // Longer than a whole hold: the burst before it goes first.
          DebugPrint(Item(t, i) + std::string(DebugWriter::kHoldLimit, 'y'));
          continue;
        }
        DebugPrint(Item(t, i));
      }
    }
  });
  // The long lines carry padding after their item: cut it before checking.
  std::istringstream in(out);
  std::string line, cut;
  while (std::getline(in, line)) {
    const size_t pad = line.find('y', line.find("): "));
    if (pad != std::string::npos) {
      EXPECT_EQ(line.size() - pad, DebugWriter::kHoldLimit);
      line.erase(pad);
    }
    cut += line + "\n";
  }
  ExpectEveryLineOnce(cut, kThreads, kLines);
}

// A flush asked for by a thread that holds lines writes those lines too.
TEST(DebugWriterTest, AFlushWritesTheLinesTheThreadHolds) {
  char path[] = "/tmp/qim-debug-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  {
    StderrTo redirect(fd);
    DebugWriter::Hold hold;
    DebugPrint("held");
    DebugFlush();
    EXPECT_NE(ReadFile(path).find("): held\n"), std::string::npos);
  }
  ::close(fd);
  ::unlink(path);
}

// A line longer than the whole buffer goes out whole, between the lines made
// before and after it.
TEST(DebugWriterTest, ALineLongerThanTheBufferIsWrittenWholeInItsPlace) {
  char path[] = "/tmp/qim-debug-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string huge(DebugWriter::kBufferLimit + DebugWriter::kBufferLimit / 2, 'h');
  {
    StderrTo redirect(fd);
    std::atomic<bool> stop{false};
    std::thread other([&] {
      while (!stop) DebugPrint("other");
    });
    DebugPrint("before");
    DebugPrint(huge);
    DebugPrint("after");
    stop = true;
    other.join();
  }
  ::close(fd);
  const std::string out = ReadFile(path);
  const size_t before = out.find("): before\n");
  const size_t whole = out.find("): " + huge + "\n");
  const size_t after = out.find("): after\n");
  ASSERT_NE(before, std::string::npos);
  ASSERT_NE(whole, std::string::npos);
  ASSERT_NE(after, std::string::npos);
  EXPECT_LT(before, whole);
  EXPECT_LT(whole, after);
  ::unlink(path);
}

// A line made alone reaches standard error without anyone asking for a
// flush.
TEST(DebugWriterTest, ALoneLineIsWrittenWithoutAFlush) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  DebugPrint("alone");
  std::string got;
  while (got.find('\n') == std::string::npos) {
    pollfd ready{fds[0], POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kGuard).count())) <= 0) break;
    char chunk[4096];
    const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    got.append(chunk, static_cast<size_t>(n));
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_TRUE(got.ends_with("): alone\n")) << got;
}

// Standard error is a pipe that nobody reads: the writers wait once the
// buffer is full, the lines held never pass the limit, and once the pipe is
// drained every line arrives, once and whole.
TEST(DebugWriterTest, AnUndrainedStandardErrorMakesWritersWaitWithBoundedMemory) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  constexpr int kThreads = 4;
  // About 3 MiB of lines: three times what the buffer may hold.
  constexpr int kLines = 3 * (1 << 20) / kThreads / 110;
  std::atomic<int> finished{0};
  std::string drained;
  std::thread reader;
  {
    StderrTo redirect(fds[1]);
    ::close(fds[1]);  // standard error is now the pipe's only writing end
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t, &finished] {
        for (int i = 0; i < kLines; ++i) DebugPrint(Item(t, i));
        ++finished;
      });
    }
    // Until every writer has either finished or waits for room.
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    DebugWriter::Stats stats;
    while (true) {
      stats = DebugWriter::Get().GetStats();
      if (static_cast<int>(stats.waiting) + finished == kThreads) break;
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(static_cast<int>(stats.waiting) + finished, kThreads)
        << "writers neither wait nor end";
    EXPECT_LT(finished, kThreads) << "3 MiB went into a pipe that nobody reads";
    EXPECT_LE(stats.peak_held, DebugWriter::kBufferLimit);

    // Drained, the pipe takes everything; it ends when standard error is
    // pointed back at the end of the scope.
    reader = std::thread([&] {
      char chunk[65536];
      ssize_t n;
      while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0)
        drained.append(chunk, static_cast<size_t>(n));
    });
    for (auto& writer : writers) writer.join();
  }
  reader.join();
  ::close(fds[0]);
  EXPECT_LE(DebugWriter::Get().GetStats().peak_held, DebugWriter::kBufferLimit);
  ExpectEveryLineOnce(drained, kThreads, kLines);
}

// The test program started again as a child with QIM_DEBUG_EXIT_CHILD set
// makes lines on four threads, then more on its main thread, and ends
// through std::exit at once, before the tests would run.
constexpr int kExitThreads = 4, kExitLines = 1000, kLastLines = 10;
const bool kIsExitChild = [] {
  if (!std::getenv("QIM_DEBUG_EXIT_CHILD")) return false;
  std::vector<std::thread> threads;
  for (int t = 0; t < kExitThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kExitLines; ++i) DebugPrint(Item(t, i));
    });
  }
  for (auto& thread : threads) thread.join();
  // The last lines come to an idle writer, which would wait for more.
  DebugFlush();
  for (int i = 0; i < kLastLines; ++i) DebugPrint(Item(kExitThreads, i));
  std::exit(0);
}();

// Lines not yet written when the process ends through std::exit are written
// at exit (main returning is covered by ServerTest, on the program itself).
// The child runs without the sanitizer's leak check at exit, which would
// give the writer time to write on its own.
TEST(DebugWriterTest, LinesMadeJustBeforeExitAreWritten) {
  ASSERT_FALSE(kIsExitChild);
  char path[] = "/tmp/qim-debug-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(fd, STDERR_FILENO);
    ::setenv("QIM_DEBUG_EXIT_CHILD", "1", 1);
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    ::execl("/proc/self/exe", "/proc/self/exe", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  // The child's end, seen on a pidfd (with a guard against a hang).
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  pollfd ended{pidfd, POLLIN, 0};
  const bool exited =
      ::poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(kGuard).count())) > 0;
  if (!exited) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pidfd);
  ::close(fd);
  ASSERT_TRUE(exited) << "the child did not end";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::vector<int> lines(kExitThreads, kExitLines);
  lines.push_back(kLastLines);
  ExpectEveryLineOnce(ReadFile(path), lines);
  ::unlink(path);
}

// A child made by fork from a process whose writer runs has a writer of its
// own: its lines are written, the parent's are not written twice.
TEST(DebugWriterTest, AForkedChildWritesItsOwnLines) {
  char path[] = "/tmp/qim-debug-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  pid_t child = -1;
  {
    StderrTo redirect(fd);
    DebugPrint(Item(0, 0));
    // The parent's writer runs and waits for work: a thread still starting
    // up may hold the runtime's locks (the sanitizers' among them) when fork
    // copies them into the child.
    DebugFlush();
    child = ::fork();
    if (child == 0) {
      DebugPrint(Item(1, 0));
      DebugFlush();
      ::_exit(0);
    }
  }
  ASSERT_GT(child, 0);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  pollfd ended{pidfd, POLLIN, 0};
  const bool exited =
      ::poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(kGuard).count())) > 0;
  if (!exited) ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(pidfd);
  ::close(fd);
  ASSERT_TRUE(exited) << "the child did not end";
  ExpectEveryLineOnce(ReadFile(path), 2, 1);
  ::unlink(path);
}

}  // namespace
}  // namespace qim::models
