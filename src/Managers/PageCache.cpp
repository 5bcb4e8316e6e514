#include "Managers/PageCache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace qim::managers {

namespace {

// What an entry and each of its files are charged beyond their bytes: the
// records, the list and map nodes, the allocations' own headers.
constexpr size_t kEntryOverhead = 256;
constexpr size_t kFileOverhead = 96;

size_t Index(PageCache::Kind kind) {
  return static_cast<size_t>(kind);
}

// The bytes of the file at path when it still has state, else false.
bool ReadIfSame(const std::string& path, const utils::FileState& state, std::string& content) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  const bool ok =
      utils::FileState::OfDescriptor(fd) == state && utils::ReadDescriptor(fd, state.size, content);
  ::close(fd);
  return ok;
}

size_t Cost(const PageCache::Entry& entry, std::string_view key) {
  size_t cost = kEntryOverhead + key.size() + entry.html.as_string().size() + entry.version.size() +
                (entry.page_template ? entry.page_template->Size() : 0);
  for (const auto& [name, value] : entry.options) cost += name.size() + value.size() + 64;
  for (const PageCache::File& file : entry.files) {
    cost += kFileOverhead + file.path.size() + (file.content ? file.content->size() : 0);
  }
  return cost;
}

}  // namespace

void PageCache::Recording::Add(std::string_view path, const utils::FileState& state,
                               const std::string* content) {
  Add(path, state, content, nullptr);
}

void PageCache::Recording::AddShared(std::string_view path, const utils::FileState& state,
                                     const std::shared_ptr<const std::string>& content) {
  Add(path, state, content.get(), content ? &content : nullptr);
}

void PageCache::Recording::Add(std::string_view path, const utils::FileState& state,
                               const std::string* content,
                               const std::shared_ptr<const std::string>* shared) {
  // A file that could not be read may read next time: nothing to keep.
  if (content && !state.Exists() && state.error != ENOENT && state.error != ENOTDIR) {
    storable_ = false;
  }
  // Only a regular file has bytes to compare (anything else reads as
  // nothing), and only while its time stamps are recent.
  const bool keep = content && state.IsRegular() && !state.SettledBefore(started_ns_, settle_ns_);

  // One record per path. A path seen twice in different states changed while
  // the rendering ran: the entry would never be valid.
  auto seen = index_.find(std::string(path));
  if (seen != index_.end()) {
    File& first = files_[seen->second];
    if (first.state != state) {
      storable_ = false;
    } else if (keep && !first.content) {
      first.content = shared ? *shared : std::make_shared<const std::string>(*content);
    } else if (keep && *first.content != *content) {
      storable_ = false;  // the bytes changed, the state did not
    }
    first.read = first.read || content;
    return;
  }
  File file;
  file.path = std::string(path);
  file.state = state;
  file.read = content != nullptr;
  if (keep) file.content = shared ? *shared : std::make_shared<const std::string>(*content);
  files_.push_back(std::move(file));
  index_.emplace(files_.back().path, files_.size() - 1);
}

std::function<void(std::string_view, const utils::FileState&, const std::string*)>
PageCache::Recording::Observer() {
  return [this](std::string_view path, const utils::FileState& state, const std::string* content) {
    Add(path, state, content);
  };
}

PageCache::PageCache(size_t capacity, int64_t settle_ns)
    : capacity_(capacity), settle_ns_(settle_ns) {}

PageCache::Recording PageCache::Record() const {
  return Recording(utils::FileClockNow(), settle_ns_);
}

std::shared_ptr<const PageCache::Entry> PageCache::Find(Kind kind, std::string_view path, int fd) {
  std::shared_ptr<const void> derived;
  return Find(kind, path, fd, derived);
}

std::shared_ptr<const PageCache::Entry> PageCache::Find(Kind kind, std::string_view path, int fd,
                                                        std::shared_ptr<const void>& derived,
                                                        const utils::FileState* state) {
  std::shared_ptr<const Entry> entry;
  derived.reset();
  {
    std::lock_guard lock(mutex_);
    auto& index = index_[Index(kind)];
    auto found = index.find(path);
    if (found != index.end()) {
      lru_.splice(lru_.begin(), lru_, found->second);
      entry = found->second->entry;
      derived = found->second->derived;
    }
  }
  if (!entry) {
    misses_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }

  const int64_t now_ns = utils::FileClockNow();
  bool settled = true;
  if (!Valid(*entry, fd, state, now_ns, settled)) {
    // Out of date for good: its files never go back to the states recorded.
    Replace(kind, path, entry, nullptr);
    misses_.fetch_add(1, std::memory_order_relaxed);
    derived.reset();
    return nullptr;
  }
  hits_.fetch_add(1, std::memory_order_relaxed);

  bool kept = false;
  for (const File& file : entry->files) kept = kept || file.content;
  if (kept && settled) {
    // Every file whose bytes were kept has now been compared at a moment
    // when its time stamps were old enough: its state alone tells from now
    // on.
    auto next = std::make_shared<Entry>(*entry);
    for (File& file : next->files) file.content.reset();
    next->cost = Cost(*next, path);
    Replace(kind, path, entry, std::move(next));
  }
  return entry;
}

bool PageCache::Valid(const Entry& entry, int fd, const utils::FileState* given, int64_t now_ns,
                      bool& settled) const {
  std::string bytes;
  for (size_t i = 0; i < entry.files.size(); ++i) {
    const File& file = entry.files[i];
    const bool through_fd = i == 0 && fd >= 0;
    const utils::FileState state = i == 0 && given ? *given
                                   : through_fd    ? utils::FileState::OfDescriptor(fd)
                                                   : utils::FileState::Current(file.path);
    if (state != file.state) return false;
    if (!file.content) continue;
    const bool same = through_fd ? utils::ReadDescriptor(fd, state.size, bytes)
                                 : ReadIfSame(file.path, file.state, bytes);
    if (!same || bytes != *file.content) return false;
    settled = settled && file.state.SettledBefore(now_ns, settle_ns_);
  }
  return !entry.files.empty();
}

std::shared_ptr<const PageCache::Entry> PageCache::Store(Kind kind, std::string_view path,
                                                         Recording recording, Entry made) {
  auto entry = std::make_shared<Entry>(std::move(made));

  const bool storable =
      recording.storable_ && !recording.files_.empty() && recording.files_.front().path == path;
  entry->files = std::move(recording.files_);
  entry->cost = Cost(*entry, path);
  if (!storable || entry->cost > capacity_) return entry;

  std::lock_guard lock(mutex_);
  auto& index = index_[Index(kind)];
  auto found = index.find(path);
  if (found != index.end()) {
    // What was derived from the entry replaced goes with it.
    DropDerivedLocked(*found->second);
    bytes_ -= found->second->entry->cost;
    found->second->entry = entry;
    lru_.splice(lru_.begin(), lru_, found->second);
  } else {
    lru_.push_front(Slot{kind, std::string(path), entry});
    index.emplace(lru_.front().key, lru_.begin());
    ++entries_;
  }
  bytes_ += entry->cost;
  ++stores_;
  EvictLocked();
  return entry;
}

void PageCache::Replace(Kind kind, std::string_view path,
                        const std::shared_ptr<const Entry>& current,
                        std::shared_ptr<const Entry> next) {
  std::lock_guard lock(mutex_);
  auto& index = index_[Index(kind)];
  auto found = index.find(path);
  if (found == index.end() || found->second->entry != current) return;
  bytes_ -= current->cost;
  if (next) {
    bytes_ += next->cost;
    found->second->entry = std::move(next);
    EvictLocked();
    return;
  }
  Slots::iterator slot = found->second;
  DropDerivedLocked(*slot);
  index.erase(found);
  lru_.erase(slot);
  --entries_;
}

bool PageCache::Derive(Kind kind, std::string_view path, const std::shared_ptr<const Entry>& entry,
                       std::shared_ptr<const void> value, size_t cost) {
  std::lock_guard lock(mutex_);
  auto& index = index_[Index(kind)];
  auto found = index.find(path);
  if (found == index.end() || found->second->entry != entry) return false;
  Slot& slot = *found->second;
  DropDerivedLocked(slot);
  if (!value || entry->cost + cost > capacity_) return false;
  slot.derived = std::move(value);
  slot.derived_cost = cost;
  bytes_ += cost;
  derived_bytes_ += cost;
  // The slot was just found, so it is among the most recent: older entries
  // make room first, and it fits alone.
  lru_.splice(lru_.begin(), lru_, found->second);
  EvictLocked();
  return true;
}

bool PageCache::ChargeDerived(Kind kind, std::string_view path,
                              const std::shared_ptr<const Entry>& entry,
                              const std::weak_ptr<const void>& derived, size_t cost) {
  std::lock_guard lock(mutex_);
  auto& index = index_[Index(kind)];
  auto found = index.find(path);
  if (found == index.end() || found->second->entry != entry) return false;
  Slot& slot = *found->second;
  if (!slot.derived || slot.derived.owner_before(derived) || derived.owner_before(slot.derived)) {
    return false;
  }
  if (cost > capacity_ || entry->cost + slot.derived_cost > capacity_ - cost) return false;
  slot.derived_cost += cost;
  bytes_ += cost;
  derived_bytes_ += cost;
  // Most recent now: older entries make room first, and it fits alone.
  lru_.splice(lru_.begin(), lru_, found->second);
  EvictLocked();
  return true;
}

void PageCache::DropDerivedLocked(Slot& slot) {
  bytes_ -= slot.derived_cost;
  derived_bytes_ -= slot.derived_cost;
  slot.derived_cost = 0;
  slot.derived.reset();
}

void PageCache::EvictLocked() {
  while (bytes_ > capacity_ && !lru_.empty()) {
    Slot& last = lru_.back();
    DropDerivedLocked(last);
    bytes_ -= last.entry->cost;
    index_[Index(last.kind)].erase(last.key);
    lru_.pop_back();
    --entries_;
    ++evictions_;
  }
}

PageCache::Stats PageCache::GetStats() const {
  std::lock_guard lock(mutex_);
  Stats stats;
  stats.entries = entries_;
  stats.bytes = bytes_;
  stats.derived_bytes = derived_bytes_;
  stats.hits = hits_.load(std::memory_order_relaxed);
  stats.misses = misses_.load(std::memory_order_relaxed);
  stats.stores = stores_;
  stats.evictions = evictions_;
  return stats;
}

}  // namespace qim::managers
