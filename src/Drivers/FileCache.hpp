// A loop's open-file cache: the files its answers were sent from, kept open
// with their status, their formatted ETag and Last-Modified and, for small
// files, their bytes.
//
// Nothing is trusted for a while: every Open checks the path with a status
// call taken after the request came in (device, inode, size, mode,
// modification and change time in ns; utils::FileState::Current, so the
// requests one read brought share it) and hands out the entry only when that
// state is the one the entry was opened with; any difference opens the file
// again. So an edit, a rename over the file, a delete, a permission change or
// a folder put in its place shows on the very next request. The bytes of a small file are kept only
// when its time stamps lay more than kSettle before the moment they were read: a same-size rewrite
// within one clock tick could leave the state unchanged, so a file that changed that recently is
// read again on every answer until it has settled (then it is opened once more and its bytes kept).
//
// A hit costs at most one status call and no open, fstat, read or close. A miss costs
// the status call, an open and an fstat (and one read for a small settled
// file). Bounded in entries and bytes, least recently used out; a file still
// being sent keeps its descriptor until its answer lets go of it.
//
// One per loop, used from the loop's thread only: no lock. The loop installs
// it as its thread's file source (interfaces::SetThreadFileSource), so the
// file lookups of handlers that run on the loop go through it.
//
// Cached descriptors count against the process's descriptor limit: the
// listener asks every loop to Release its cache before accepting would fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Interfaces/FileBody.hpp"
#include "Utils/FileState.hpp"

namespace qim::drivers {

struct FileCacheLimits {
  // Files held open at most (0 turns the cache off).
  size_t entries = 1024;
  // Bytes of small files held at most.
  size_t bytes = size_t{8} << 20;
  // Files up to this size have their bytes kept.
  uint64_t small_file = 16 * 1024;
};

class FileCache final : public interfaces::FileSource {
 public:
  // How long before the moment of reading a file's time stamps must lie for
  // its bytes to be kept.
  static constexpr int64_t kSettleNs = 2'000'000'000;

  explicit FileCache(FileCacheLimits limits = {});
  ~FileCache();
  FileCache(const FileCache&) = delete;
  FileCache& operator=(const FileCache&) = delete;

  interfaces::OpenedEntry Open(const std::string& path) override;
  // Lets go of every entry (their descriptors close once no answer holds
  // them).
  void Release();

  size_t Entries() const { return entries_.size(); }
  size_t Bytes() const { return bytes_; }
  const FileCacheLimits& Limits() const { return limits_; }

  // Descriptors held by every cache of the process.
  static size_t HeldDescriptors();

 private:
  struct Entry {
    std::string path;
    utils::FileState state;
    std::shared_ptr<const interfaces::FileBody> body;
    size_t bytes = 0;          // kept bytes charged
    bool wants_bytes = false;  // small, but not settled when opened
  };
  using List = std::list<Entry>;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  // Opens path whose state was just found to be a regular file.
  interfaces::OpenedEntry OpenFile(const std::string& path, List::iterator* existing);
  void Drop(List::iterator it);
  void Trim();

  FileCacheLimits limits_;
  List entries_;  // most recently used first
  std::unordered_map<std::string_view, List::iterator, Hash, std::equal_to<>> index_;
  size_t bytes_ = 0;
};

}  // namespace qim::drivers
