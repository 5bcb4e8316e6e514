#include "Utils/FileState.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace qim::utils {

namespace {

int64_t Nanoseconds(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

FileState FromStat(const struct stat& st) {
  FileState state;
  state.error = 0;
  state.device = static_cast<uint64_t>(st.st_dev);
  state.inode = static_cast<uint64_t>(st.st_ino);
  state.size = static_cast<int64_t>(st.st_size);
  state.mode = static_cast<uint32_t>(st.st_mode);
  state.modified_ns = Nanoseconds(st.st_mtim);
  state.changed_ns = Nanoseconds(st.st_ctim);
  return state;
}

// The states FileState::Current found since the thread's last input: a few
// paths (the hot ones of a burst of requests), the oldest replaced first.
struct RecentStates {
  static constexpr size_t kSize = 16;
  bool on = false;
  size_t count = 0;
  size_t next = 0;
  std::string paths[kSize];
  FileState states[kSize];
};

thread_local RecentStates recent;

}  // namespace

void NoteInput() {
  recent.count = 0;
  recent.next = 0;
}

void RememberStates(bool on) {
  recent.on = on;
  NoteInput();
}

FileState FileState::Current(std::string_view path) {
  RecentStates& r = recent;
  if (!r.on) return Of(path);
  for (size_t i = 0; i < r.count; ++i) {
    if (r.paths[i] == path) return r.states[i];
  }
  const FileState state = Of(path);
  const size_t slot = r.next;
  r.next = (r.next + 1) % RecentStates::kSize;
  if (r.count < RecentStates::kSize) ++r.count;
  r.paths[slot].assign(path);
  r.states[slot] = state;
  return state;
}

FileState FileState::Of(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return Failed(ENOENT);
  // The name with its terminating NUL, on the stack when it fits (a path the
  // system takes is shorter than PATH_MAX).
  char buffer[PATH_MAX];
  std::string long_name;
  const char* name = buffer;
  if (path.size() < sizeof buffer) {
    std::memcpy(buffer, path.data(), path.size());
    buffer[path.size()] = '\0';
  } else {
    long_name.assign(path);
    name = long_name.c_str();
  }
  struct stat st;
  if (::stat(name, &st) != 0) return Failed(errno);
  return FromStat(st);
}

FileState FileState::OfDescriptor(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Failed(errno);
  return FromStat(st);
}

FileState FileState::Failed(int error) {
  FileState state;
  state.error = error != 0 ? error : EIO;
  return state;
}

bool FileState::IsDirectory() const {
  return error == 0 && S_ISDIR(mode);
}

bool FileState::IsRegular() const {
  return error == 0 && S_ISREG(mode);
}

bool FileState::SettledBefore(int64_t moment_ns, int64_t settle_ns) const {
  return std::max(modified_ns, changed_ns) < moment_ns - settle_ns;
}

int64_t FileClockNow() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return Nanoseconds(now);
}

bool ReadDescriptor(int fd, int64_t size_hint, std::string& content) {
  // One byte more than the size the file had: a regular file reads short
  // only at its end, so a file that kept its size takes one read.
  size_t size = 0;
  content.resize(size_hint > 0 ? static_cast<size_t>(size_hint) + 1 : 4096);
  for (;;) {
    if (size == content.size()) content.resize(content.size() * 2);
    const size_t wanted = content.size() - size;
    const ssize_t n = ::pread(fd, content.data() + size, wanted, static_cast<off_t>(size));
    if (n > 0) {
      size += static_cast<size_t>(n);
      if (static_cast<size_t>(n) < wanted) break;
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      content.clear();
      return false;
    }
  }
  content.resize(size);
  return true;
}

}  // namespace qim::utils
