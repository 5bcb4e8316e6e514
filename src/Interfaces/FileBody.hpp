// A response body sent from an open file.
//
// The file is opened once and its status read once from the descriptor; the
// answer is sent from that descriptor (with sendfile on a TCP socket) and its
// length is the size that status gave. A file replaced or deleted while it is
// being sent does not change what the client receives: the descriptor still
// names the old file. The descriptor is closed when the last holder lets go.
//
//   OpenedEntry entry = OpenEntry("/srv/site/Public/video.mp4");
//   if (entry.kind == OpenedEntry::kFile) writer.SendFile(entry.file);
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "Utils/FileState.hpp"

namespace qim::interfaces {

class FileBody {
 public:
  // Takes ownership of fd; state is what one fstat of it gave.
  FileBody(int fd, const utils::FileState& state);
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  int Descriptor() const { return fd_; }
  uint64_t Size() const { return size_; }
  // The file's identity.
  dev_t Device() const { return device_; }
  ino_t Inode() const { return inode_; }
  // Modification time in nanoseconds since the epoch.
  int64_t ModifiedNs() const { return modified_ns_; }
  // The strong validator of this version of the file: its identity (device
  // and inode), size and modification time in nanoseconds, in quotes. An
  // edit that keeps the size still changes it.
  std::string ETag() const;
  // The same, appended to out.
  void AppendETag(std::string& out) const;
  // The bytes [offset, offset + length) read from the descriptor; shorter
  // when the file has shrunk. For tests and small reads.
  std::string Read(uint64_t offset, uint64_t length) const;
  // Everything the fstat at opening gave (identity, size, mode, times).
  const utils::FileState& State() const { return state_; }

 private:
  int fd_;
  uint64_t size_;
  dev_t device_;
  ino_t inode_;
  int64_t modified_ns_;
  utils::FileState state_;
};

// What stands at a path, found with one open and one fstat.
struct OpenedEntry {
  enum Kind {
    kMissing,    // nothing there (or a path the system cannot take)
    kDirectory,  // a directory
    kFile,       // a regular file, opened: file is set
    kOther,      // something else, or an entry that cannot be opened
  };
  Kind kind = kMissing;
  std::shared_ptr<const FileBody> file;
};

// Opens path for reading without blocking on FIFOs or devices, and tells what
// it is. Only a regular file stays open.
OpenedEntry OpenEntry(const std::string& path);

}  // namespace qim::interfaces
