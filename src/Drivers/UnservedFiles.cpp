#include "Drivers/UnservedFiles.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace qim::drivers {

namespace {

struct Snapshot {
  std::vector<std::pair<dev_t, ino_t>> identities;
  std::vector<std::string> paths;
};

// Readers take the current snapshot with one load and never lock. A snapshot
// that was replaced is kept (readers may still hold it): additions are rare
// (a new file at start or on a reload), each a few dozen bytes.
std::atomic<const Snapshot*> current{nullptr};

struct Writer {
  std::mutex mutex;
  std::vector<std::unique_ptr<const Snapshot>> kept;
};

Writer& TheWriter() {
  static Writer* writer = new Writer;  // lives as long as the readers may
  return *writer;
}

}  // namespace

void AddUnservedFile(const std::string& path, dev_t device, ino_t inode) {
  Writer& writer = TheWriter();
  std::lock_guard lock(writer.mutex);
  const Snapshot* now = current.load(std::memory_order_acquire);
  const std::pair<dev_t, ino_t> identity{device, inode};
  const bool known_identity = now && std::find(now->identities.begin(), now->identities.end(),
                                               identity) != now->identities.end();
  const bool known_path = path.empty() || (now && std::find(now->paths.begin(), now->paths.end(),
                                                            path) != now->paths.end());
  if (known_identity && known_path) return;
  auto next = std::make_unique<Snapshot>(now ? *now : Snapshot{});
  if (!known_identity) next->identities.push_back(identity);
  if (!known_path) next->paths.push_back(path);
  current.store(next.get(), std::memory_order_release);
  writer.kept.push_back(std::move(next));
}

void ForgetUnservedFiles() {
  Writer& writer = TheWriter();
  std::lock_guard lock(writer.mutex);
  current.store(nullptr, std::memory_order_release);
}

bool IsUnservedFile(dev_t device, ino_t inode) {
  const Snapshot* now = current.load(std::memory_order_acquire);
  if (!now) return false;
  for (const auto& known : now->identities) {
    if (known.first == device && known.second == inode) return true;
  }
  // A key renewed in place since it was read (a new file at the old path).
  for (const std::string& path : now->paths) {
    struct stat status;
    if (::stat(path.c_str(), &status) == 0 && status.st_dev == device && status.st_ino == inode) {
      return true;
    }
  }
  return false;
}

}  // namespace qim::drivers
