// What the file system says about one path at one moment: whether something
// is there and, if so, its identity (device and inode), size, mode and
// modification and change times in nanoseconds.
//
// Two states of the same path compare equal when nothing about the file that
// stat(2) can see has changed. Writing a file sets its change time; so does
// putting its modification time back with utime(2), renaming another file over
// it (new inode), or changing its mode or owner. A cache that keeps something
// derived from a file can compare the state it recorded with a fresh one and
// trust its copy only when they are equal:
//
//   utils::FileState before = utils::FileState::Of(path);
//   ... derive something from the file ...
//   if (utils::FileState::Of(path) != before) { ... derive it again ... }
//
// One limit: time stamps advance in steps (a clock tick, or a second or more
// on some file systems), so two writes within one step can leave equal states
// behind. SettledBefore tells whether a state is old enough for that not to
// matter.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

namespace qim::utils {

struct FileState {
  // 0 when the call succeeded; else its errno (ENOENT: nothing there). Every
  // other field is 0 then.
  int error = ENOENT;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  uint32_t mode = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;

  // stat(2) of path, following symbolic links. A path that is empty or holds
  // a NUL byte names nothing (ENOENT).
  static FileState Of(std::string_view path);
  // The state of path as Of finds it, or as it found it on this thread
  // since the last input from a client came in (NoteInput): a status call
  // made after a request was received answers for that request, and for any
  // other request received before the call. Threads that serve requests turn
  // this on (RememberStates); anywhere else it is Of.
  static FileState Current(std::string_view path);
  // fstat(2) of an open descriptor.
  static FileState OfDescriptor(int fd);
  // A failed call with errno error.
  static FileState Failed(int error);

  bool Exists() const { return error == 0; }
  bool IsDirectory() const;
  bool IsRegular() const;
  // True when both time stamps lie before moment_ns by more than
  // settle_ns: every later change of the file gets a later time stamp, so
  // a state equal to this one also means equal contents.
  bool SettledBefore(int64_t moment_ns, int64_t settle_ns) const;

  bool operator==(const FileState&) const = default;
};

// Input from a client came in on this thread: the states Current remembers
// are forgotten. Called for every read of a client's bytes, wherever a
// request may come from.
void NoteInput();
// Whether FileState::Current remembers states on this thread.
void RememberStates(bool on);

// The current time of the system clock that file time stamps are taken
// from, in nanoseconds since the epoch.
int64_t FileClockNow();

// The whole content of an open regular file, read from its start (pread, so
// the descriptor's offset does not matter). False on a read error.
bool ReadDescriptor(int fd, int64_t size_hint, std::string& content);

}  // namespace qim::utils
