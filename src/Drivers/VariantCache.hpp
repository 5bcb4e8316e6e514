// Coded forms of files, kept between requests and handed out again only for
// the very version of the file they were made from.
//
// A variant is the bytes of one file in one coding (br, zstd, gzip), made at
// CodingLevel::kFast. It is kept under the file's identity (device and
// inode) and coding, with the state the file had when it was read: size,
// mode, modification and change time in nanoseconds. Find hands it out only
// when the state of the file on this request (the fstat of the descriptor
// the answer is sent from) is equal; any difference drops it, so an edit
// shows on the next request. Nothing is trusted because of its age, and the
// bytes of a file whose time stamps lie within settle_ns (2 s) of now are
// never kept: two writes within one time stamp step could leave equal
// states with different bytes, so such a file is coded again on every
// request until its stamps are older.
//
//   VariantCache cache(32 << 20);
//   std::shared_ptr<const std::string> br = cache.Find(*file, Coding::kBrotli);
//   if (!br && file->Size() <= kInlineCodingLimit) br = cache.Make(*file, Coding::kBrotli);
//   else if (!br) writer.Defer(... cache.Make(*file, Coding::kBrotli) on a worker ...);
//
// Memory is bounded by the capacity given (the coded bytes and a fixed
// charge per variant); the least recently used variants go first. A variant
// handed out stays valid for as long as its holder keeps it, evicted or not.
//
// One cache serves every event loop of a server: a file is coded once, not
// once per loop, and kept once. Every member is safe to call from any
// thread. Find takes one mutex for a hash lookup and a list splice (tens of
// nanoseconds held); Make reads and codes without it, and concurrent Makes
// of the same variant of the same version wait for the first instead of
// coding it again.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Drivers/ContentCoding.hpp"
#include "Interfaces/FileBody.hpp"
#include "Utils/FileState.hpp"

namespace qim::drivers {

class VariantCache {
 public:
  struct Stats {
    size_t entries = 0;
    // Charged bytes, never more than the capacity.
    size_t bytes = 0;
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint64_t stores = 0;
    uint64_t evictions = 0;
    // Variants made and not kept because the file was too recent (or
    // changed while it was read).
    uint64_t unsettled = 0;
  };

  // capacity: bytes the variants may take together (0 keeps none).
  // file_limit: the largest file Make codes (it reads the file whole).
  // settle_ns: how far a file's time stamps must lie behind now for its
  // state alone to tell every later change.
  explicit VariantCache(size_t capacity, uint64_t file_limit = kFileLimit,
                        int64_t settle_ns = kSettleNs);
  VariantCache(const VariantCache&) = delete;
  VariantCache& operator=(const VariantCache&) = delete;

  // The variant of file in coding for the state file was opened with; null
  // when none is kept for that state. Cheap: for the event loop.
  std::shared_ptr<const std::string> Find(const interfaces::FileBody& file, Coding coding);
  // Makes the variant: reads the file through its descriptor and codes it,
  // and keeps it when the file still has the state it was opened with and is
  // old enough to trust. Returns the bytes; null when the file is larger than
  // the file limit, no longer has that state, or the coder failed (send it as
  // it is then). A variant made
  // meanwhile by another thread is returned as it is. Costs the coding of
  // the whole file: above kInlineCodingLimit, on a worker.
  std::shared_ptr<const std::string> Make(const interfaces::FileBody& file, Coding coding);

  Stats GetStats() const;
  size_t Capacity() const { return capacity_; }
  uint64_t FileLimit() const { return file_limit_; }

  // Two seconds: more than the one-second steps of the coarsest file
  // systems served, plus a clock tick.
  static constexpr int64_t kSettleNs = 2'000'000'000;
  static constexpr uint64_t kFileLimit = uint64_t{8} << 20;
  // What one variant is charged beyond its bytes.
  static constexpr size_t kOverhead = 160;

 private:
  struct Key {
    uint64_t device;
    uint64_t inode;
    Coding coding;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& key) const noexcept;
  };
  struct Variant {
    Key key;
    utils::FileState state;
    std::shared_ptr<const std::string> bytes;
    size_t cost = 0;
  };
  using Variants = std::list<Variant>;
  // A variant being made: others wanting the same wait for it.
  struct Making {
    utils::FileState state;
    bool done = false;
    std::shared_ptr<const std::string> bytes;
  };

  static Key KeyOf(const interfaces::FileBody& file, Coding coding);
  std::shared_ptr<const std::string> FindLocked(const Key& key, const utils::FileState& state);
  void StoreLocked(const Key& key, const utils::FileState& state,
                   std::shared_ptr<const std::string> bytes);
  void EvictLocked();

  const size_t capacity_;
  const uint64_t file_limit_;
  const int64_t settle_ns_;
  mutable std::mutex mutex_;
  std::condition_variable made_;
  Variants lru_;  // most recently used first
  std::unordered_map<Key, Variants::iterator, KeyHash> index_;
  std::unordered_map<Key, std::shared_ptr<Making>, KeyHash> making_;
  size_t bytes_ = 0;
  Stats counts_;
};

}  // namespace qim::drivers
