/*
 * Serves path lookups from a recency-ordered list of open regular files, comparing each path's
 * current status with the one stored in its entry. Open either hands out the matching entry's
 * shared body or passes to OpenFile, which opens the file, builds a body, adds or refreshes the
 * entry and lets Trim evict from the back. The index keys are views into the paths the list nodes
 * own, so list, index, byte total and descriptor count have to change together.
 */
#include "Drivers/FileCache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "Drivers/HTTPConditions.hpp"

namespace qim::drivers {

namespace {

// Counts cache entries, not every open descriptor: a body that an answer still holds after its
// entry was dropped is no longer included. Relaxed order is enough, as no other data is published
// through it.
std::atomic<size_t> held_descriptors{0};

// The errors an open reads as nothing there.
bool MeansMissing(int error) {
  return error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG || error == ELOOP;
}

interfaces::OpenedEntry KindOf(const utils::FileState& state) {
  interfaces::OpenedEntry entry;
  if (!state.Exists()) {
    entry.kind = MeansMissing(state.error) ? interfaces::OpenedEntry::kMissing
                                           : interfaces::OpenedEntry::kOther;
  } else {
    entry.kind =
        state.IsDirectory() ? interfaces::OpenedEntry::kDirectory : interfaces::OpenedEntry::kOther;
  }
  return entry;
}

}  // namespace

FileCache::FileCache(FileCacheLimits limits) : limits_(limits) {
  index_.reserve(limits_.entries);
}

FileCache::~FileCache() {
  Release();
}

size_t FileCache::HeldDescriptors() {
  return held_descriptors.load(std::memory_order_relaxed);
}

interfaces::OpenedEntry FileCache::Open(const std::string& path) {
  const utils::FileState state = utils::FileState::Current(path);
  auto found = index_.find(std::string_view(path));
  if (!state.Exists() || !state.IsRegular()) {
    // Gone, or something else stands there now: its descriptor is of no use.
    if (found != index_.end()) Drop(found->second);
    return KindOf(state);
  }
  if (found != index_.end()) {
    List::iterator it = found->second;
    if (it->state == state && !it->wants_bytes) {
      // Splicing relinks the node without moving it, so the iterator stored in the index stays
      // valid.
      entries_.splice(entries_.begin(), entries_, it);
      return {interfaces::OpenedEntry::kFile, it->body};
    }
    if (it->state == state && !state.SettledBefore(utils::FileClockNow(), kSettleNs)) {
      // Unchanged, but too fresh for its bytes to be kept: the descriptor
      // serves, and the bytes are read for each answer.
      entries_.splice(entries_.begin(), entries_, it);
      return {interfaces::OpenedEntry::kFile, it->body};
    }
    // Either the state changed, or the file has settled and its bytes are still wanted. Modified
    // at 10 s and opened at 11 s, it is served by descriptor at 11.5 s and opened again here at
    // 12.5 s.
    return OpenFile(path, &it);
  }
  return OpenFile(path, nullptr);
}

interfaces::OpenedEntry FileCache::OpenFile(const std::string& path, List::iterator* existing) {
  // The path may have become a FIFO since the status call; without O_NONBLOCK, opening one would
  // wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // Saved first, since dropping the entry may close a descriptor and overwrite errno.
    const int error = errno;
    if (existing) Drop(*existing);
    interfaces::OpenedEntry entry;
    if (!MeansMissing(error)) entry.kind = interfaces::OpenedEntry::kOther;
    return entry;
  }
  // Taken from the descriptor, so the stored state describes the file really opened, even if the
  // path was replaced meanwhile.
  const utils::FileState state = utils::FileState::OfDescriptor(fd);
  if (!state.Exists() || !state.IsRegular()) {
    // Changed between the status call and the open.
    ::close(fd);
    if (existing) Drop(*existing);
    interfaces::OpenedEntry entry = KindOf(state);
    if (!state.Exists()) entry.kind = interfaces::OpenedEntry::kOther;
    return entry;
  }
  if (limits_.entries == 0) {
    return {interfaces::OpenedEntry::kFile,
            std::make_shared<const interfaces::FileBody>(fd, state)};
  }

  auto kept = std::make_unique<interfaces::FileBody::KeptForms>();
  kept->etag.reserve(48);
  {
    // The validators, formatted once for every answer the entry serves.
    interfaces::FileBody probe(-1, state);
    probe.AppendETag(kept->etag);
  }
  kept->last_modified = FormatHTTPDate(static_cast<std::time_t>(state.modified_ns / 1'000'000'000));
  const uint64_t size = static_cast<uint64_t>(state.size);
  // The second test matters when the byte limit is the smaller: with a limit of 10000, keeping a
  // 12000-byte file would make Trim evict every entry, this one included.
  const bool small = size <= limits_.small_file && size <= limits_.bytes;
  bool wants_bytes = false;
  if (small) {
    if (state.SettledBefore(utils::FileClockNow(), kSettleNs)) {
      kept->bytes.resize(static_cast<size_t>(size));
      size_t got = 0;
      // One pread may return less than asked, say 4096 of 5000 bytes, so the loop goes on at
      // offset 4096. An empty file skips it and still counts as having its bytes.
      while (got < kept->bytes.size()) {
        ssize_t n = ::pread(fd, kept->bytes.data() + got, kept->bytes.size() - got,
                            static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      // A file cut short since its status was read keeps no bytes: its
      // answers read it and find it short.
      kept->has_bytes = got == kept->bytes.size();
      if (!kept->has_bytes) kept->bytes.clear();
    } else {
      wants_bytes = true;
    }
  }
  // Read before kept is moved into the body.
  const size_t charged = kept->has_bytes ? kept->bytes.size() : 0;
  auto body = std::make_shared<const interfaces::FileBody>(fd, state, std::move(kept));

  // A refresh swaps one body for another, so the old charge comes off and the descriptor count
  // stays as it is.
  if (existing) {
    Entry& entry = **existing;
    bytes_ -= entry.bytes;
    entry.state = state;
    entry.body = body;
    entry.bytes = charged;
    entry.wants_bytes = wants_bytes;
    bytes_ += charged;
    entries_.splice(entries_.begin(), entries_, *existing);
  } else {
    entries_.push_front(Entry{path, state, body, charged, wants_bytes});
    // The key must view the node's own path, because the caller's string may not outlive this
    // call.
    index_.emplace(entries_.front().path, entries_.begin());
    bytes_ += charged;
    held_descriptors.fetch_add(1, std::memory_order_relaxed);
  }
  Trim();
  return {interfaces::OpenedEntry::kFile, std::move(body)};
}

void FileCache::Drop(List::iterator it) {
  bytes_ -= it->bytes;
  // Erased before the list node, whose path the index key points into.
  index_.erase(std::string_view(it->path));
  entries_.erase(it);
  held_descriptors.fetch_sub(1, std::memory_order_relaxed);
}

void FileCache::Trim() {
  while (!entries_.empty() && (entries_.size() > limits_.entries || bytes_ > limits_.bytes)) {
    Drop(std::prev(entries_.end()));
  }
}

void FileCache::Release() {
  // Subtracted while the list still knows its size; afterwards the cache is empty and can be
  // filled again.
  held_descriptors.fetch_sub(entries_.size(), std::memory_order_relaxed);
  index_.clear();
  entries_.clear();
  bytes_ = 0;
}

}  // namespace qim::drivers
