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
  // What the open-file cache keeps with a file it holds open: its
  // validators, formatted once, and for a small file whose time stamps had
  // settled when it was read, its bytes.
  struct KeptForms {
    std::string etag;
    std::string last_modified;
    bool has_bytes = false;
    std::string bytes;
  };

  // Takes ownership of fd; state is what one fstat of it gave.
  FileBody(int fd, const utils::FileState& state);
  FileBody(int fd, const utils::FileState& state, std::unique_ptr<const KeptForms> kept);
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
  // What the open-file cache made of the file; null for a file opened on
  // its own.
  const KeptForms* Kept() const { return kept_.get(); }

 private:
  int fd_;
  uint64_t size_;
  dev_t device_;
  ino_t inode_;
  int64_t modified_ns_;
  utils::FileState state_;
  std::unique_ptr<const KeptForms> kept_;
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
// it is. Only a regular file stays open. A thread with a file source (an
// event loop's open-file cache) asks it instead.
OpenedEntry OpenEntry(const std::string& path);
// OpenEntry without the thread's file source: always opens.
OpenedEntry OpenEntryUncached(const std::string& path);

// Where a thread's OpenEntry calls go first: an event loop installs its
// open-file cache for as long as it runs.
class FileSource {
 public:
  // What stands at path, as OpenEntry tells it.
  virtual OpenedEntry Open(const std::string& path) = 0;

 protected:
  ~FileSource() = default;
};
// The calling thread's file source, or null.
FileSource* ThreadFileSource();
// Installs source (null: none) for the calling thread; returns the one before.
FileSource* SetThreadFileSource(FileSource* source);

}  // namespace qim::interfaces
