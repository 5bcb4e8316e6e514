#include "Drivers/HTTPServer.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Drivers/Connection.hpp"
#include "Drivers/Listener.hpp"
#include "Drivers/SessionStart.hpp"
#include "Drivers/TLSContext.hpp"
#include "Drivers/TLSTransport.hpp"
#include "Drivers/Transport.hpp"
#include "Utils/FileState.hpp"

namespace qim::drivers {

namespace {

// Descriptors each loop may take for itself (its epoll instance and its
// wake-up descriptor) at most, as a share of the limit: with few
// descriptors, fewer loops, so that connections and files keep most of them.
constexpr unsigned kDescriptorsPerLoopShare = 16;

// The descriptor limit, or 0 when there is none to speak of.
size_t DescriptorLimit() {
  rlimit descriptors{};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY &&
      descriptors.rlim_cur < static_cast<rlim_t>(std::numeric_limits<int>::max())) {
    return static_cast<size_t>(descriptors.rlim_cur);
  }
  return 0;
}

// The cores this process may run on (its affinity, as taskset or a container
// sets it), else the machine's.
unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

// The server: its listener (watched by the first loop, which deals new
// connections out to the loops in turn), its loops and its worker pool.
struct HTTPServer::Impl final : ServerContext {
  Impl(std::string host, int64_t port, utils::Handler handler, HTTPServerOptions options_)
      : ServerContext(std::move(handler), options_), listener(std::move(host), port) {
    const unsigned cores = UsableCores();
    unsigned count = options.threads ? options.threads : cores;
    const size_t limit = DescriptorLimit();
    if (limit) {
      count = std::min<unsigned>(
          count, std::max<unsigned>(1, static_cast<unsigned>(limit / kDescriptorsPerLoopShare)));
    }
    FileCacheLimits file_limits{options.file_cache_entries, options.file_cache_bytes,
                                options.file_cache_small_file};
    if (limit) {
      // The cached descriptors of all loops take at most a quarter of the
      // limit.
      file_limits.entries = std::min(file_limits.entries, limit / 4 / count);
    }
    for (unsigned i = 0; i < count; ++i)
      loops.push_back(std::make_unique<ServingLoop>(file_limits));
    pool.emplace(options.workers ? options.workers : std::max(4u, 2 * cores));
    const auto shortest =
        std::min({options.header_timeout, options.idle_timeout, options.linger_timeout});
    tick_interval =
        std::clamp(shortest / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
  }

  ~Impl() override {
    // Work still queued holds connections: it goes while their loops are
    // still there.
    if (pool) {
      pool->stop();
      pool->join();
      pool.reset();
    }
  }

  void OnClosed(ServingLoop& loop) override { MaybeDrained(loop); }

  // A new connection on loop, on its thread.
  void Serve(ServingLoop& loop, int fd) {
    std::unique_ptr<Transport> transport;
    if (options.tls) {
      transport = options.tls->NewTransport(fd);
    } else {
      transport = std::make_unique<PlainTransport>(fd);
    }
    StartConnection(std::move(transport), *this, loop);
  }
  void Deal(int fd);
  void ReleaseFileCaches();
  void Tick(ServingLoop& loop);
  void StopLoops();
  void BeginDraining();
  // Counts a draining loop as done once its last connection has closed.
  void MaybeDrained(ServingLoop& loop);
  // Once the loops have stopped: closes the connections left.
  void CloseAll();

  std::chrono::milliseconds tick_interval{1000};
  // Declared before what refers to them: connections (owned by the loops, or
  // by work queued on the pool) refer to the loops, so the pool goes first
  // (in ~Impl) and the loops last.
  std::vector<std::unique_ptr<ServingLoop>> loops;
  Listener listener;
  size_t next_loop = 0;
  bool draining = false;  // on the first loop
  bool finished = false;  // the loops have stopped for good
  std::atomic<size_t> loops_busy{0};

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  enum class State { Idle, Listening, Ended } state = State::Idle;
  bool closed = false;
  bool started = false;
  uint16_t bound_port = 0;
};

// On the first loop: a new connection goes to the loops in turn, made on the
// loop that serves it, so that it is allocated and freed by the same thread.
void HTTPServer::Impl::Deal(int fd) {
  ServingLoop& first = *loops.front();
  ServingLoop& target = *loops[next_loop];
  next_loop = (next_loop + 1) % loops.size();
  if (&target == &first) {
    target.on_incoming(fd);
  } else {
    target.Hand(fd);
  }
}

void HTTPServer::Impl::ReleaseFileCaches() {
  for (auto& loop_ptr : loops) {
    ServingLoop& loop = *loop_ptr;
    loop.Post([&loop] { loop.files.Release(); });
  }
}

// Closes the connections of a loop whose deadline has passed, lets the
// others give back room they no longer need, and the process its free
// memory once it is idle.
void HTTPServer::Impl::Tick(ServingLoop& loop) {
  loop.After(tick_interval, [this, &loop] {
    const auto now = Clock::now();
    std::vector<std::shared_ptr<Connection>> due;
    for (Connection* c = loop.first; c; c = c->next) due.push_back(c->shared_from_this());
    for (auto& connection : due) {
      connection->Check(now);
      connection->Trim();
    }
    due.clear();
    GiveBackMemoryWhenIdle();
    Tick(loop);
  });
}

void HTTPServer::Impl::StopLoops() {
  for (auto& loop : loops) loop->Stop();
}

// On the first loop: refuse new connections, then let every loop close its
// idle connections and finish the others.
void HTTPServer::Impl::BeginDraining() {
  if (draining) return;
  draining = true;
  listener.Close();
  loops_busy = loops.size();
  for (auto& loop_ptr : loops) {
    ServingLoop& loop = *loop_ptr;
    loop.Post([this, &loop] {
      loop.draining = true;
      std::vector<std::shared_ptr<Connection>> all;
      for (Connection* c = loop.first; c; c = c->next) all.push_back(c->shared_from_this());
      for (auto& connection : all) connection->Drain();
      MaybeDrained(loop);
    });
  }
}

void HTTPServer::Impl::MaybeDrained(ServingLoop& loop) {
  if (finished || !loop.draining || loop.drained || loop.count != 0) return;
  loop.drained = true;
  if (loops_busy.fetch_sub(1) == 1) StopLoops();
}

void HTTPServer::Impl::CloseAll() {
  finished = true;
  for (auto& loop : loops) {
    while (loop->first) loop->first->Close();
  }
}

HTTPServer::HTTPServer(std::string host, int64_t port, utils::Handler handler,
                       HTTPServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(host), port, std::move(handler), options)) {}

HTTPServer::~HTTPServer() {
  Shutdown();
  for (auto& loop : impl_->loops) {
    if (loop->thread.joinable()) loop->thread.join();
  }
}

std::string HTTPServer::ListenAndServe() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mutex);
    if (s.closed || s.started) return kServerClosed;
    s.started = true;
  }
  std::string error = s.listener.Open();
  {
    std::lock_guard lock(s.mutex);
    if (error.empty()) {
      s.bound_port = s.listener.Port();
      s.state = Impl::State::Listening;
    } else {
      s.state = Impl::State::Ended;
    }
    s.changed.notify_all();
  }
  if (!error.empty()) return error;

  for (auto& loop_ptr : s.loops) {
    ServingLoop& loop = *loop_ptr;
    loop.on_incoming = [&s, &loop](int fd) { s.Serve(loop, fd); };
    s.Tick(loop);
  }
  s.listener.Start(
      *s.loops.front(), [&s](int fd) { s.Deal(fd); }, [&s] { s.ReleaseFileCaches(); });
  // sendfile to a connection the client has closed raises SIGPIPE in the
  // thread that called it (there is no flag to refuse it, as MSG_NOSIGNAL
  // does for send): blocked in the loops' threads, it only gives EPIPE.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  auto run = [](ServingLoop& loop) {
    // The file lookups of handlers run on this loop go through its cache.
    interfaces::FileSource* before = interfaces::SetThreadFileSource(&loop.files);
    // A file's status serves every request read before it was taken.
    utils::RememberStates(true);
    loop.Run();
    utils::RememberStates(false);
    loop.files.Release();
    interfaces::SetThreadFileSource(before);
  };
  for (size_t i = 1; i < s.loops.size(); ++i) {
    ServingLoop& loop = *s.loops[i];
    loop.thread = std::thread([&loop, run] { run(loop); });
  }
  {
    std::lock_guard lock(s.mutex);
    // A shutdown that came before the loops ran.
    if (s.closed) s.StopLoops();
  }
  run(*s.loops.front());

  // Shut down: free the port, stop the other loops, and let the handlers
  // still running finish.
  s.StopLoops();
  for (auto& loop : s.loops) {
    if (loop->thread.joinable()) loop->thread.join();
  }
  s.listener.Close();
  s.CloseAll();
  s.pool->stop();
  s.pool->join();
  {
    std::lock_guard lock(s.mutex);
    s.state = Impl::State::Ended;
    s.bound_port = 0;
    s.changed.notify_all();
  }
  return kServerClosed;
}

void HTTPServer::Shutdown() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->closed = true;
    if (!impl_->started) {
      impl_->state = Impl::State::Ended;
      impl_->changed.notify_all();
    }
  }
  impl_->StopLoops();
}

void HTTPServer::GracefulShutdown(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->started || impl_->closed || impl_->state != Impl::State::Listening) {
      // Not serving (yet, or any more): nothing to finish.
    } else {
      Impl& s = *impl_;
      s.loops.front()->Post([&s, grace] {
        s.loops.front()->After(grace, [&s] { s.StopLoops(); });
        s.BeginDraining();
      });
      return;
    }
  }
  Shutdown();
}

uint16_t HTTPServer::WaitListening() const {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait(lock, [this] { return impl_->state != Impl::State::Idle; });
  return impl_->bound_port;
}

const std::string& HTTPServer::Address() const {
  return impl_->listener.Address();
}

}  // namespace qim::drivers
