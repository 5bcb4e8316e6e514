#include "Drivers/VariantCache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../Support/Decoders.hpp"
#include "../Support/FileClock.hpp"
#include "../Support/TempTree.hpp"
#include "Interfaces/FileBody.hpp"

namespace qim::drivers {
namespace {

using interfaces::FileBody;
using testing::Decode;
using testing::TempTree;

// A style sheet of about size bytes, different for each seed.
std::string Sheet(size_t size, int seed) {
  std::string out;
  for (int i = 0; out.size() < size; ++i) {
    out += ".rule-" + std::to_string(seed) + "-" + std::to_string(i) + " { color: #" +
           std::to_string(100000 + (i * 7919 + seed) % 900000) + "; margin: 0 auto; }\n";
  }
  out.resize(size);
  return out;
}

std::shared_ptr<const FileBody> Open(const std::string& path) {
  interfaces::OpenedEntry entry = interfaces::OpenEntry(path);
  EXPECT_EQ(entry.kind, interfaces::OpenedEntry::kFile) << path;
  return entry.file;
}

// Sets a file's modification time to now + seconds (its change time
// becomes now).
void SetModifiedFromNow(const std::string& path, long seconds) {
  struct timespec times[2];
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = ::time(nullptr) + seconds;
  times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Settled at once: the tests decide when a file's state may be trusted.
constexpr int64_t kTrustAtOnce = 0;
constexpr uint64_t kAnySize = VariantCache::kFileLimit;

class VariantCacheTest : public ::testing::Test {
 protected:
  TempTree tree;
};

TEST_F(VariantCacheTest, AVariantIsMadeOnceAndDecodesToTheFile) {
  const std::string content = Sheet(20000, 1);
  const std::string path = tree.Write("site.css", content);
  VariantCache cache(1 << 20, kAnySize, kTrustAtOnce);
  for (Coding coding : {Coding::kBrotli, Coding::kZstd, Coding::kGzip}) {
    auto file = Open(path);
    EXPECT_EQ(cache.Find(*file, coding), nullptr);
    auto made = cache.Make(*file, coding);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(Decode(coding, *made), content);
    EXPECT_LT(made->size(), content.size() / 2);
    // The next request opens the file again: same state, same bytes.
    EXPECT_EQ(cache.Find(*Open(path), coding).get(), made.get());
  }
  EXPECT_EQ(cache.Find(*Open(path), Coding::kIdentity), nullptr);
  const VariantCache::Stats stats = cache.GetStats();
  EXPECT_EQ(stats.entries, 3u);
  EXPECT_EQ(stats.stores, 3u);
  EXPECT_EQ(stats.hits, 3u);
}

TEST_F(VariantCacheTest, AnEditShowsOnTheNextRequest) {
  const std::string path = tree.Write("app.js", Sheet(8000, 1));
  VariantCache cache(1 << 20, kAnySize, kTrustAtOnce);
  auto before = cache.Make(*Open(path), Coding::kBrotli);
  ASSERT_NE(before, nullptr);

  // The same size and the modification time put back: only the change time
  // tells, once it has moved on.
  testing::WaitForNextTimeStamp(tree.Root());
  const utils::FileState old = utils::FileState::Of(path);
  const std::string edited = Sheet(8000, 2);
  tree.Write("app.js", edited);
  struct timespec times[2];
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = old.modified_ns / 1'000'000'000;
  times[1].tv_nsec = old.modified_ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

  auto file = Open(path);
  ASSERT_EQ(file->State().size, old.size);
  ASSERT_EQ(file->State().modified_ns, old.modified_ns);
  EXPECT_EQ(cache.Find(*file, Coding::kBrotli), nullptr);
  EXPECT_EQ(cache.GetStats().entries, 0u);  // the old variant is gone for good
  auto after = cache.Make(*file, Coding::kBrotli);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(Decode(Coding::kBrotli, *after), edited);

  // A file renamed over the path is another file. The one it replaced,
  // still open, lost its name, which moved its change time on: it is not the
  // version it was opened as, and is not coded as that.
  const std::string replaced = Sheet(9000, 3);
  tree.Write("app.js.new", replaced);
  auto still_open = Open(path);
  testing::WaitForNextTimeStamp(tree.Root());
  ASSERT_EQ(std::rename(tree.Path("app.js.new").c_str(), path.c_str()), 0);
  EXPECT_EQ(cache.Make(*still_open, Coding::kGzip), nullptr);
  EXPECT_EQ(Decode(Coding::kGzip, *cache.Make(*Open(path), Coding::kGzip)), replaced);
}

TEST_F(VariantCacheTest, RecentFilesAreNeverTrusted) {
  const std::string content = Sheet(6000, 4);
  const std::string path = tree.Write("fresh.css", content);
  // Stamped an hour ahead: within the settling time for as long as the test
  // runs, however slow the machine.
  SetModifiedFromNow(path, 3600);
  VariantCache cache(1 << 20);
  auto file = Open(path);
  auto made = cache.Make(*file, Coding::kZstd);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(Decode(Coding::kZstd, *made), content);
  EXPECT_EQ(cache.Find(*file, Coding::kZstd), nullptr);
  const VariantCache::Stats stats = cache.GetStats();
  EXPECT_EQ(stats.entries, 0u);
  EXPECT_EQ(stats.unsettled, 1u);
}

TEST_F(VariantCacheTest, AFileThatChangesWhileOpenIsNotCodedAsItsOldSelf) {
  const std::string path = tree.Write("growing.txt", Sheet(5000, 5));
  VariantCache cache(1 << 20, kAnySize, kTrustAtOnce);
  auto file = Open(path);
  {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << "more";
  }
  // The descriptor's file is no longer the version its answer promises.
  EXPECT_EQ(cache.Make(*file, Coding::kBrotli), nullptr);
  EXPECT_EQ(cache.GetStats().entries, 0u);
  auto now = cache.Make(*Open(path), Coding::kBrotli);
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(Decode(Coding::kBrotli, *now), Sheet(5000, 5) + "more");
}

TEST_F(VariantCacheTest, StaysWithinItsSizeLeastRecentlyUsedOut) {
  std::vector<std::string> paths;
  for (int i = 0; i < 12; ++i) {
    paths.push_back(tree.Write("f" + std::to_string(i) + ".css", Sheet(30000, 10 + i)));
  }
  VariantCache probe(1 << 20, kAnySize, kTrustAtOnce);
  const size_t one = probe.Make(*Open(paths[0]), Coding::kGzip)->size() + VariantCache::kOverhead;
  // Room for about four.
  VariantCache cache(one * 4 + one / 2, kAnySize, kTrustAtOnce);
  for (size_t i = 0; i < paths.size(); ++i) {
    ASSERT_NE(cache.Make(*Open(paths[i]), Coding::kGzip), nullptr);
    // The first stays in use.
    EXPECT_NE(cache.Find(*Open(paths[0]), Coding::kGzip), nullptr) << i;
    EXPECT_LE(cache.GetStats().bytes, cache.Capacity());
  }
  const VariantCache::Stats stats = cache.GetStats();
  EXPECT_GE(stats.entries, 3u);
  EXPECT_LE(stats.entries, 5u);
  EXPECT_GT(stats.evictions, 0u);
  EXPECT_NE(cache.Find(*Open(paths.back()), Coding::kGzip), nullptr);
  EXPECT_EQ(cache.Find(*Open(paths[1]), Coding::kGzip), nullptr);

  // Nothing kept at all, yet every Make still answers.
  VariantCache none(0, kAnySize, kTrustAtOnce);
  EXPECT_NE(none.Make(*Open(paths[0]), Coding::kBrotli), nullptr);
  EXPECT_EQ(none.GetStats().entries, 0u);

  // A file above the limit is never read to be coded.
  VariantCache small(1 << 20, 29999, kTrustAtOnce);
  EXPECT_EQ(small.Make(*Open(paths[0]), Coding::kBrotli), nullptr);
  VariantCache exact(1 << 20, 30000, kTrustAtOnce);
  EXPECT_NE(exact.Make(*Open(paths[0]), Coding::kBrotli), nullptr);
}

TEST_F(VariantCacheTest, ConcurrentRequestsCodeAFileOnce) {
  const std::string content = Sheet(400000, 6);
  const std::string path = tree.Write("big.js", content);
  VariantCache cache(8 << 20, kAnySize, kTrustAtOnce);
  std::vector<std::shared_ptr<const std::string>> made(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < made.size(); ++i) {
    threads.emplace_back([&, i] { made[i] = cache.Make(*Open(path), Coding::kBrotli); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const auto& bytes : made) EXPECT_EQ(bytes.get(), made[0].get());
  ASSERT_NE(made[0], nullptr);
  EXPECT_EQ(Decode(Coding::kBrotli, *made[0]), content);
  EXPECT_EQ(cache.GetStats().stores, 1u);
}

}  // namespace
}  // namespace qim::drivers
