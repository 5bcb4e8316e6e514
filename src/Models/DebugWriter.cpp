#include "Models/DebugWriter.hpp"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <system_error>
#include <thread>

namespace qim::models {

DebugWriter& DebugWriter::Get() {
  // Never destroyed: lines made by other threads or by destructors of other
  // static objects while the process ends still find their writer.
  static DebugWriter* const writer = [] {
    auto* made = new DebugWriter();
    std::atexit(&DebugWriter::AtExit);
    ::pthread_atfork(&DebugWriter::BeforeFork, &DebugWriter::AfterForkInParent,
                     &DebugWriter::AfterForkInChild);
    return made;
  }();
  return *writer;
}

DebugWriter::DebugWriter() {
  // Both buffers at their largest from the start, so holding lines never
  // reallocates; pages that are never touched cost nothing.
  pending_.reserve(kBufferLimit);
  writing_.reserve(kBufferLimit);
}

namespace {

// The lines a thread holds: count whole lines, then (when open) the line
// being made in place from open_start on.
struct Held {
  std::string lines;
  uint64_t count = 0;
  int holds = 0;
  bool open = false;
  size_t open_start = 0;
};
thread_local Held held;

}  // namespace

DebugWriter::Hold::Hold() {
  ++held.holds;
}

DebugWriter::Hold::~Hold() {
  if (--held.holds == 0) Get().HandHeld();
}

void DebugWriter::HandHeld() {
  if (held.count == 0) return;
  if (held.open) {
    // The whole lines go; the one being made stays.
    Hand(std::string_view(held.lines).substr(0, held.open_start), held.count);
    held.count = 0;
    held.lines.erase(0, held.open_start);
    held.open_start = 0;
    return;
  }
  Hand(held.lines, held.count);
  held.count = 0;
  if (held.lines.capacity() > 2 * kHoldLimit) {
    std::string().swap(held.lines);
  } else {
    held.lines.clear();
  }
}

std::string* DebugWriter::BeginHeldLine() {
  if (held.holds == 0 || held.open || Get().exiting_) return nullptr;
  held.open = true;
  held.open_start = held.lines.size();
  return &held.lines;
}

void DebugWriter::EndHeldLine() {
  held.open = false;
  ++held.count;
  if (held.lines.size() > kHoldLimit || exiting_) HandHeld();
}

void DebugWriter::DropHeldLine() {
  held.lines.resize(held.open_start);
  held.open = false;
}

void DebugWriter::Write(std::string_view line) {
  if (held.open) {
    // Made while a line is made in place: it was handed over first.
    held.lines.insert(held.open_start, line);
    held.open_start += line.size();
    ++held.count;
    return;
  }
  if (held.holds > 0 && !exiting_) {
    if (held.lines.size() + line.size() <= kHoldLimit) {
      held.lines.append(line);
      ++held.count;
      return;
    }
    HandHeld();  // the lines before this one go first
  }
  Hand(line, 1);
}

void DebugWriter::Hand(std::string_view line, uint64_t count) {
  std::unique_lock lock(mutex_);
  if (!started_ && !direct_) StartLocked();
  stats_.lines += count;
  if (direct_) {
    WriteAll(line);  // under the lock: still whole and in order
    return;
  }
  if (line.size() > kBufferLimit) {
    // Not copied: the writer thread writes it from here, after the lines
    // handed over before it, while later lines wait.
    ++stats_.waiting;
    room_.wait(lock, [&] { return oversized_ == nullptr; });
    --stats_.waiting;
    oversized_ = &line;
    work_.notify_one();
    room_.wait(lock, [&] { return oversized_ != &line; });
    return;
  }
  const auto fits = [&] {
    return oversized_ == nullptr && pending_.size() + writing_.size() + line.size() <= kBufferLimit;
  };
  if (!fits()) {
    ++stats_.waiting;
    room_.wait(lock, fits);
    --stats_.waiting;
  }
  const size_t before = pending_.size();
  if (before == 0) {
    first_pending_ = std::chrono::steady_clock::now();
    work_.notify_one();
  }
  pending_.append(line);
  queued_ += line.size();
  stats_.held = pending_.size() + writing_.size();
  stats_.peak_held = std::max(stats_.peak_held, stats_.held);
  if (before < kBufferLimit / 2 && pending_.size() >= kBufferLimit / 2) work_.notify_one();
  if (exiting_) FlushLocked(lock);
}

void DebugWriter::Flush() {
  HandHeld();
  std::unique_lock lock(mutex_);
  FlushLocked(lock);
}

DebugWriter::Stats DebugWriter::GetStats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

void DebugWriter::FlushLocked(std::unique_lock<std::mutex>& lock) {
  const uint64_t ticket = queued_;
  if (written_ >= ticket) return;
  flush_wanted_ = std::max(flush_wanted_, ticket);
  work_.notify_one();
  room_.wait(lock, [&] { return written_ >= ticket; });
}

void DebugWriter::StartLocked() {
  // The writer thread takes no signals: they go to the program's own
  // threads, and a closed standard error gives EPIPE instead of SIGPIPE.
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    std::thread([this] { Run(); }).detach();
    started_ = true;
  } catch (const std::system_error&) {
    direct_ = true;  // no thread to be had: every caller writes its own line
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void DebugWriter::Run() {
  std::unique_lock lock(mutex_);
  const auto urgent = [&] {
    return oversized_ != nullptr || pending_.size() >= kBufferLimit / 2 || flush_wanted_ > written_;
  };
  while (true) {
    work_.wait(lock, [&] { return !pending_.empty() || oversized_ != nullptr; });
    // More lines join the batch until the first has waited kBatchDelay.
    if (!urgent()) work_.wait_until(lock, first_pending_ + kBatchDelay, urgent);
    if (!pending_.empty()) {
      writing_.swap(pending_);
      lock.unlock();
      WriteAll(writing_);
      lock.lock();
      written_ += writing_.size();
      writing_.clear();
      stats_.held = pending_.size();
      ++stats_.batches;
    }
    // Lines handed over after an oversized one wait for it, so everything
    // before it has just been written.
    if (oversized_ != nullptr && pending_.empty()) {
      const std::string_view line = *oversized_;
      lock.unlock();
      WriteAll(line);
      lock.lock();
      oversized_ = nullptr;
      ++stats_.batches;
    }
    room_.notify_all();
  }
}

void DebugWriter::WriteAll(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{STDERR_FILENO, POLLOUT, 0};  // a non-blocking standard error: wait for room
      ::poll(&ready, 1, -1);
    } else {
      return;  // standard error is closed or failing: errors are ignored
    }
  }
}

void DebugWriter::AtExit() {
  DebugWriter& writer = Get();
  std::unique_lock lock(writer.mutex_);
  writer.exiting_ = true;
  writer.FlushLocked(lock);
}

void DebugWriter::BeforeFork() {
  Get().mutex_.lock();
}

void DebugWriter::AfterForkInParent() {
  Get().mutex_.unlock();
}

void DebugWriter::AfterForkInChild() {
  // Only the forking thread lives on: no writer thread and no waiters. The
  // lines held belong to the parent, which writes them.
  DebugWriter& writer = Get();
  writer.pending_.clear();
  writer.writing_.clear();
  writer.oversized_ = nullptr;
  writer.queued_ = writer.written_ = writer.flush_wanted_ = 0;
  writer.started_ = false;
  writer.direct_ = false;
  writer.stats_ = Stats{};
  held.lines.clear();
  held.count = 0;
  held.open = false;
  // The condition variables may still count the parent's waiters.
  new (&writer.work_) std::condition_variable();
  new (&writer.room_) std::condition_variable();
  writer.mutex_.unlock();
}

}  // namespace qim::models
