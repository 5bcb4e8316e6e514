/*
 * Opens a path once, decides from the descriptor's status what stands there, and gives a regular
 * file's descriptor to a shared object that closes it when destroyed. OpenEntry asks the calling
 * thread's installed source first and otherwise falls through to OpenEntryUncached, which makes
 * the system calls. Size, identity and modification time come from that single status, so the
 * validator describes the file as it was opened, while Read fetches whatever bytes the descriptor
 * has now.
 */
#include "Interfaces/FileBody.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <utility>

namespace qim::interfaces {

FileBody::FileBody(int fd, const utils::FileState& state)
    : fd_(fd),
      size_(static_cast<uint64_t>(state.size)),
      device_(static_cast<dev_t>(state.device)),
      inode_(static_cast<ino_t>(state.inode)),
      modified_ns_(state.modified_ns),
      state_(state) {}

FileBody::FileBody(int fd, const utils::FileState& state, std::unique_ptr<const KeptForms> kept)
    : FileBody(fd, state) {
  // Assigned in the body because a delegating constructor cannot initialise other members.
  kept_ = std::move(kept);
}

FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

std::string FileBody::ETag() const {
  std::string out;
  AppendETag(out);
  return out;
}

void FileBody::AppendETag(std::string& out) const {
  // "<device><inode>-<size>-<modified ns>", each in lower-case hexadecimal.
  out.reserve(out.size() + 72);
  // Four values of up to 16 digits, two quotes and two hyphens make at most 68 characters, within
  // the 72 reserved. No leading zeros are written: a size of 4096 appears as 1000.
  auto hex = [&out](unsigned long long value) {
    char digits[16];  // a 64-bit value has at most 16
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value, 16).ptr);
  };
  out += '"';
  hex(static_cast<unsigned long long>(device_));
  hex(static_cast<unsigned long long>(inode_));
  out += '-';
  hex(static_cast<unsigned long long>(size_));
  out += '-';
  hex(static_cast<unsigned long long>(modified_ns_));
  out += '"';
}

std::string FileBody::Read(uint64_t offset, uint64_t length) const {
  std::string out;
  out.resize(length);
  size_t done = 0;
  while (done < length) {
    // An explicit offset leaves the descriptor's own position alone, so holders sharing this
    // object do not disturb each other's reads.
    ssize_t n = ::pread(fd_, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // End of file and a real error both stop here, and the caller gets the bytes read so far.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return out;
}

namespace {
// Not owned: whoever installs a source must keep it alive until it is replaced.
thread_local FileSource* thread_file_source = nullptr;
}  // namespace

FileSource* ThreadFileSource() {
  return thread_file_source;
}

FileSource* SetThreadFileSource(FileSource* source) {
  return std::exchange(thread_file_source, source);
}

OpenedEntry OpenEntry(const std::string& path) {
  if (FileSource* source = thread_file_source) return source->Open(path);
  return OpenEntryUncached(path);
}

OpenedEntry OpenEntryUncached(const std::string& path) {
  OpenedEntry entry;
  // c_str() would end at an embedded NUL and open a different, shorter path.
  if (path.empty() || path.find('\0') != std::string::npos) return entry;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // These errors count as missing; others, such as a refused permission, report an entry that
    // exists but cannot be opened.
    if (errno != ENOENT && errno != ENOTDIR && errno != ENAMETOOLONG && errno != ELOOP)
      entry.kind = OpenedEntry::kOther;
    return entry;
  }
  const utils::FileState state = utils::FileState::OfDescriptor(fd);
  if (!state.Exists()) {
    ::close(fd);
    entry.kind = OpenedEntry::kOther;
    return entry;
  }
  if (state.IsRegular()) {
    // Reads from a regular file never block; the flag only guarded the open.
    entry.kind = OpenedEntry::kFile;
    // From here the object owns the descriptor; the other outcomes close it themselves.
    entry.file = std::make_shared<const FileBody>(fd, state);
    return entry;
  }
  ::close(fd);
  entry.kind = state.IsDirectory() ? OpenedEntry::kDirectory : OpenedEntry::kOther;
  return entry;
}

}  // namespace qim::interfaces
