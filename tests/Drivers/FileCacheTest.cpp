// The open-file cache on its own: what a hit hands out, when bytes are kept,
// and its bounds. Real files in a temporary directory.
#include "Drivers/FileCache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "../Support/TempTree.hpp"

namespace qim::drivers {
namespace {

using testing::TempTree;

TEST(FileCacheTest, AHitHandsOutTheSameOpenFileWithItsValidators) {
  TempTree tree;
  const std::string path = tree.Write("a.txt", "hello");
  FileCache cache;
  auto first = cache.Open(path);
  ASSERT_EQ(first.kind, interfaces::OpenedEntry::kFile);
  auto second = cache.Open(path);
  ASSERT_EQ(second.kind, interfaces::OpenedEntry::kFile);
  EXPECT_EQ(second.file, first.file);  // no second open
  ASSERT_NE(first.file->Kept(), nullptr);
  EXPECT_EQ(first.file->Kept()->etag, first.file->ETag());
  EXPECT_FALSE(first.file->Kept()->last_modified.empty());
  EXPECT_EQ(cache.Entries(), 1u);
}

TEST(FileCacheTest, WhatStandsThereIsToldAsAnOpenWouldTellIt) {
  TempTree tree;
  tree.Dir("folder");
  FileCache cache;
  EXPECT_EQ(cache.Open(tree.Path("missing")).kind, interfaces::OpenedEntry::kMissing);
  EXPECT_EQ(cache.Open(tree.Path("missing/below")).kind, interfaces::OpenedEntry::kMissing);
  EXPECT_EQ(cache.Open(tree.Path("folder")).kind, interfaces::OpenedEntry::kDirectory);
  EXPECT_EQ(cache.Open("/dev/null").kind, interfaces::OpenedEntry::kOther);
  EXPECT_EQ(cache.Entries(), 0u);
}

TEST(FileCacheTest, AChangedFileIsOpenedAgainAndAGoneOneLetGo) {
  TempTree tree;
  const std::string path = tree.Write("a.txt", "one");
  FileCache cache;
  auto before = cache.Open(path).file;
  tree.Write("a.txt", "two!");
  auto after = cache.Open(path).file;
  ASSERT_TRUE(after);
  EXPECT_NE(after, before);
  EXPECT_EQ(after->Read(0, 10), "two!");
  const size_t held = FileCache::HeldDescriptors();
  std::remove(path.c_str());
  EXPECT_EQ(cache.Open(path).kind, interfaces::OpenedEntry::kMissing);
  EXPECT_EQ(cache.Entries(), 0u);
  EXPECT_EQ(FileCache::HeldDescriptors(), held - 1);
}

// A file written a moment ago may be rewritten within the same clock tick
// without a change of its state: its bytes are read for every answer until
// its time stamps have settled, and kept from then on.
TEST(FileCacheTest, BytesAreKeptOnlyOnceTheFileHasSettled) {
  TempTree tree;
  const std::string path = tree.Write("a.txt", "fresh");
  FileCache cache;
  auto fresh = cache.Open(path).file;
  ASSERT_TRUE(fresh && fresh->Kept());
  EXPECT_FALSE(fresh->Kept()->has_bytes);
  EXPECT_EQ(cache.Bytes(), 0u);

  // Waits for the clock (not for the machine): until the stamps lie far
  // enough back.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const int64_t changed_ns = int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
  while (utils::FileClockNow() <= changed_ns + FileCache::kSettleNs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto settled = cache.Open(path).file;
  ASSERT_TRUE(settled && settled->Kept());
  EXPECT_TRUE(settled->Kept()->has_bytes);
  EXPECT_EQ(settled->Kept()->bytes, "fresh");
  EXPECT_EQ(cache.Bytes(), 5u);
  EXPECT_EQ(cache.Open(path).file, settled);
}

TEST(FileCacheTest, BoundedInEntriesLeastRecentlyUsedOut) {
  TempTree tree;
  FileCache cache(FileCacheLimits{4, size_t{1} << 20, 16 * 1024});
  std::vector<std::string> paths;
  for (int i = 0; i < 8; ++i) paths.push_back(tree.Write("f" + std::to_string(i), "x"));
  auto kept = cache.Open(paths[0]).file;
  for (int i = 1; i < 8; ++i) {
    cache.Open(paths[static_cast<size_t>(i)]);
    cache.Open(paths[0]);  // used again each time: it stays
    EXPECT_LE(cache.Entries(), 4u);
  }
  EXPECT_EQ(cache.Open(paths[0]).file, kept);
  EXPECT_NE(cache.Open(paths[1]).file, nullptr);  // opened again, not from the cache
}

TEST(FileCacheTest, OffHoldsNothing) {
  TempTree tree;
  const std::string path = tree.Write("a.txt", "x");
  FileCache cache(FileCacheLimits{0, 0, 0});
  auto first = cache.Open(path).file;
  ASSERT_TRUE(first);
  EXPECT_NE(cache.Open(path).file, first);
  EXPECT_EQ(cache.Entries(), 0u);
}

TEST(FileCacheTest, ReleaseGivesUpEveryDescriptor) {
  TempTree tree;
  const size_t held = FileCache::HeldDescriptors();
  FileCache cache;
  for (int i = 0; i < 5; ++i) cache.Open(tree.Write("f" + std::to_string(i), "x"));
  EXPECT_EQ(FileCache::HeldDescriptors(), held + 5);
  cache.Release();
  EXPECT_EQ(cache.Entries(), 0u);
  EXPECT_EQ(FileCache::HeldDescriptors(), held);
}

TEST(FileCacheTest, OpenEntryGoesThroughTheThreadsCache) {
  TempTree tree;
  const std::string path = tree.Write("a.txt", "x");
  FileCache cache;
  interfaces::FileSource* before = interfaces::SetThreadFileSource(&cache);
  auto first = interfaces::OpenEntry(path).file;
  EXPECT_EQ(interfaces::OpenEntry(path).file, first);
  interfaces::SetThreadFileSource(before);
  EXPECT_NE(interfaces::OpenEntry(path).file, first);  // without it, opened anew
  EXPECT_EQ(cache.Entries(), 1u);
}

}  // namespace
}  // namespace qim::drivers
