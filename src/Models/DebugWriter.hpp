// The one writer of debug lines to standard error.
//
//   DebugWriter::Get().Write(">[DEV]>[12]/src/x.cpp(f): text\n");
//   DebugWriter::Get().Flush();  // every line made so far is written
//
// Callers hand over whole lines; a thread of the writer's own sends them in
// batches, one write per batch, at most kBatchDelay after the first line of
// the batch was made (sooner when half the buffer is full or a flush is
// asked for). Lines are never split, interleaved or dropped, and they keep
// the order in which they were handed over.
//
// Memory is bounded: the lines held (waiting or being written) never pass
// kBufferLimit. When standard error is not drained, callers wait for room
// instead. A line longer than the whole buffer is written on its own once
// everything before it has gone, without being copied.
//
// A thread that makes several lines in a burst (an event loop handling one
// request, before its answer is sent) can hold them: while a DebugWriter::Hold
// lives on the thread, its lines gather in a buffer of the thread's own and
// are handed over together when the Hold ends, when they pass kHoldLimit or
// when the thread asks for a flush. The writer's lock is then taken once per
// burst instead of once per line; the lines stay whole and in their order.
//
// Everything is written at exit, whether main returns or std::exit is
// called; lines made after that are written at once. A child made by fork
// starts with an empty buffer (the parent's lines are the parent's to write).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace qim::models {

class DebugWriter {
 public:
  static constexpr size_t kBufferLimit = size_t{1} << 20;
  static constexpr std::chrono::milliseconds kBatchDelay{20};
  static constexpr size_t kHoldLimit = size_t{64} << 10;

  // Holds the calling thread's lines until it ends (see above). Holds may
  // nest; the outermost one hands the lines over.
  class Hold {
   public:
    Hold();
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
  };

  // What the writer holds and has done, for tests and diagnostics.
  struct Stats {
    size_t held = 0;       // bytes of lines waiting or being written
    size_t peak_held = 0;  // the most ever held
    size_t waiting = 0;    // callers waiting for room
    uint64_t lines = 0;    // lines handed over
    uint64_t batches = 0;  // writes of the writer thread
  };

  // The process's writer, made on first use.
  static DebugWriter& Get();

  // Hands over one whole line (its line break included). Returns once the
  // line is held; waits while the buffer has no room for it.
  void Write(std::string_view line);
  // Returns once every line handed over before the call has been written.
  void Flush();

  // A line made in place among the calling thread's held lines, saving its
  // copy: BeginHeldLine gives the buffer to append it to (the line starts at
  // its end), or nullptr when the thread holds nothing or already makes a
  // line there. EndHeldLine takes the line (its line break included) as
  // handed over; DropHeldLine takes it back. A line handed over while one is
  // made in place goes before it.
  static std::string* BeginHeldLine();
  void EndHeldLine();
  static void DropHeldLine();
  Stats GetStats() const;

  DebugWriter(const DebugWriter&) = delete;
  DebugWriter& operator=(const DebugWriter&) = delete;

 private:
  DebugWriter();
  ~DebugWriter() = default;  // never run: the writer lives until the process ends

  void Hand(std::string_view lines, uint64_t count);
  void HandHeld();
  void Run();
  void StartLocked();
  void FlushLocked(std::unique_lock<std::mutex>& lock);
  static void WriteAll(std::string_view text);
  static void AtExit();
  static void BeforeFork();
  static void AfterForkInParent();
  static void AfterForkInChild();

  mutable std::mutex mutex_;
  std::condition_variable work_;                 // the writer thread waits for lines
  std::condition_variable room_;                 // callers wait for room or for their flush
  std::string pending_;                          // lines not yet taken by the writer thread
  std::string writing_;                          // the batch being written
  const std::string_view* oversized_ = nullptr;  // a caller's line too long to hold
  std::chrono::steady_clock::time_point first_pending_;
  uint64_t queued_ = 0;               // bytes handed over (oversized lines apart)
  uint64_t written_ = 0;              // of those, bytes written
  uint64_t flush_wanted_ = 0;         // write at once until written_ reaches this
  bool started_ = false;              // the writer thread runs
  bool direct_ = false;               // no writer thread: callers write themselves
  std::atomic<bool> exiting_{false};  // exit has begun: every line is flushed at once
  Stats stats_;
};

}  // namespace qim::models
