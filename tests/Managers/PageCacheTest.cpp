#include "Managers/PageCache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../Support/FileClock.hpp"
#include "../Support/TempTree.hpp"
#include "Application/Qim.hpp"
#include "Managers/RoutesManager.hpp"
#include "Modules/Pergal/Includes.hpp"
#include "Modules/Pergal/Pergal.hpp"
#include "Utils/FileState.hpp"
#include "Utils/Utils.hpp"

namespace qim::managers {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;
using testing::WaitForNextTimeStamp;
using utils::FileState;

// Sets a file's modification time back to what it was in state (its change
// time moves on, as it always does).
void PutModificationTimeBack(const std::string& path, const FileState& state) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = state.modified_ns / 1'000'000'000;
  times[1].tv_nsec = state.modified_ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// What a request for a document does: a valid entry if there is one, else a
// rendering with every consulted file recorded, then stored.
struct Served {
  std::string html;
  bool hit = false;
};

Served Serve(PageCache& cache, const pergal::Pergal& engine, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  if (fd < 0) return {};
  Served served;
  if (auto entry = cache.Find(PageCache::Kind::kPage, path, fd)) {
    served = {entry->html.as_string(), true};
  } else {
    PageCache::Recording recording = cache.Record();
    const FileState state = FileState::OfDescriptor(fd);
    std::string text;
    EXPECT_TRUE(utils::ReadDescriptor(fd, state.size, text));
    recording.Add(path, state, &text);
    pergal::PGLContext context;
    context.consulted = recording.Observer();
    auto [html, options] = engine.Process(text, pergal::PGL.HTML, path, context);
    auto entry = cache.Store(PageCache::Kind::kPage, path, std::move(recording),
                             {.html = Value(std::move(html)), .options = std::move(options)});
    served = {entry->html.as_string(), false};
  }
  ::close(fd);
  return served;
}

// The same document rendered without any cache.
std::string Uncached(const pergal::Pergal& engine, const std::string& path) {
  return engine.Process(pergal::LoadFile(path), pergal::PGL.HTML, path).first;
}

// Writes over a file in place (same inode), keeping its size and putting its
// modification time back: only the change time tells.
void EditInPlace(const TempTree& site, const std::string& relative, const std::string& content) {
  const std::string path = site.Path(relative);
  const FileState before = FileState::Of(path);
  ASSERT_EQ(before.size, static_cast<int64_t>(content.size())) << relative;
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  PutModificationTimeBack(path, before);
  const FileState after = FileState::Of(path);
  EXPECT_EQ(after.inode, before.inode);
  EXPECT_EQ(after.modified_ns, before.modified_ns);
}

void ReplaceByRename(const TempTree& site, const std::string& relative,
                     const std::string& content) {
  const std::string temporary = site.Write(relative + ".tmp", content);
  ASSERT_EQ(std::rename(temporary.c_str(), site.Path(relative).c_str()), 0);
}

class PageCacheTest : public ::testing::Test {
 protected:
  // A document with a heading, an include found, one missing, and a whole
  // document included from a subfolder that includes again.
  static void MakeSite(const TempTree& site) {
    site.Write("doc.md",
               "```pgl\n# Title\n\n[[include part.md]]\n\n[[include missing.md]]\n\n"
               "[[include sub/inner.w.md]]\n```\n");
    site.Write("part.md", "Part one\n");
    site.Write("sub/inner.w.md", "```pgl\n## Inner\n\n[[include deeper.md]]\n```\n");
    site.Write("sub/deeper.md", "Deeper one\n");
    site.Write("unrelated.md", "Not included\n");
  }

  static std::shared_ptr<pergal::Pergal> engine;
  static void SetUpTestSuite() { engine = pergal::NewPergal(); }
  static void TearDownTestSuite() { engine.reset(); }
};

std::shared_ptr<pergal::Pergal> PageCacheTest::engine;

// Every change to a file the rendering consulted is seen on the next request,
// whether the time stamps of the files are recent (bytes compared too) or
// settled (states alone); a change elsewhere leaves the entry valid.
TEST_F(PageCacheTest, EveryChangeToAConsultedFileRendersAgain) {
  struct Case {
    std::string name;
    std::function<void(const TempTree&)> change;
    bool consulted;  // false: the entry stays valid
  };
  const std::vector<Case> cases = {
      {"document edited in place, same size, modification time put back",
       [](const TempTree& s) {
         EditInPlace(s, "doc.md",
                     "```pgl\n# Tilde\n\n[[include part.md]]\n\n[[include missing.md]]\n\n"
                     "[[include sub/inner.w.md]]\n```\n");
       },
       true},
      {"include edited in place, same size, modification time put back",
       [](const TempTree& s) { EditInPlace(s, "part.md", "Part two\n"); }, true},
      {"include deleted", [](const TempTree& s) { fs::remove(s.Path("part.md")); }, true},
      {"missing include created", [](const TempTree& s) { s.Write("missing.md", "Now here\n"); },
       true},
      {"include replaced by rename",
       [](const TempTree& s) { ReplaceByRename(s, "part.md", "Part renamed\n"); }, true},
      {"include replaced by a directory",
       [](const TempTree& s) {
         fs::remove(s.Path("part.md"));
         s.Dir("part.md");
       },
       true},
      {"nested include edited in place",
       [](const TempTree& s) { EditInPlace(s, "sub/deeper.md", "Deeper two\n"); }, true},
      {"folder of a nested document replaced",
       [](const TempTree& s) {
         fs::rename(s.Path("sub"), s.Path("old"));
         s.Write("sub/inner.w.md", "```pgl\nAnother inner\n```\n");
       },
       true},
      {"unrelated file edited", [](const TempTree& s) { s.Write("unrelated.md", "Changed\n"); },
       false},
  };
  for (int64_t settle : {PageCache::kSettleNs, int64_t{0}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (settle ? " (recent)" : " (settled)"));
      TempTree site;
      MakeSite(site);
      const std::string doc = site.Path("doc.md");
      PageCache cache(1 << 20, settle);

      const std::string before = Uncached(*engine, doc);
      EXPECT_FALSE(Serve(cache, *engine, doc).hit);
      Served again = Serve(cache, *engine, doc);
      EXPECT_TRUE(again.hit);
      EXPECT_EQ(again.html, before);

      // With no allowance for the time stamps' step, a change must wait for
      // the next step to be told by its state (that is what the allowance
      // is for).
      if (settle == 0) WaitForNextTimeStamp(site.Root());
      c.change(site);
      const std::string after = Uncached(*engine, doc);
      EXPECT_EQ(c.consulted, after != before);
      Served next = Serve(cache, *engine, doc);
      EXPECT_EQ(next.hit, !c.consulted);
      EXPECT_EQ(next.html, after);
      EXPECT_TRUE(Serve(cache, *engine, doc).hit);
    }
  }
}

// A file written again within one time stamp step keeps its state; while its
// time stamps are that recent, its bytes decide.
TEST_F(PageCacheTest, RecentFilesAreComparedByContent) {
  TempTree site;
  const std::string doc = site.Write("doc.md", "version one");
  PageCache cache(1 << 20);

  // Recorded as if the rendering had read the first version, and the second
  // had been written in the same step: the state is that of the file now.
  auto store = [&](const std::string& seen) {
    PageCache::Recording recording = cache.Record();
    recording.Add(doc, FileState::Of(doc), &seen);
    cache.Store(PageCache::Kind::kPage, doc, std::move(recording),
                {.html = Value("<p>" + seen + "</p>")});
  };
  auto find = [&]() {
    const int fd = ::open(doc.c_str(), O_RDONLY | O_CLOEXEC);
    auto entry = cache.Find(PageCache::Kind::kPage, doc, fd);
    ::close(fd);
    return entry;
  };

  store("version one");
  auto entry = find();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->html.as_string(), "<p>version one</p>");

  site.Write("doc.md", "version two");
  store("version one");
  EXPECT_FALSE(find());
  store("version two");
  ASSERT_TRUE(find());
  EXPECT_EQ(find()->html.as_string(), "<p>version two</p>");
}

// Once a check finds every kept file settled, the entry drops their bytes and
// its states alone tell; a later same-size edit is still seen.
TEST_F(PageCacheTest, SettledEntriesKeepNoBytes) {
  TempTree site;
  MakeSite(site);
  const std::string doc = site.Path("doc.md");
  constexpr int64_t kSettle = 100'000'000;  // 0.1 s
  PageCache cache(1 << 20, kSettle);

  EXPECT_FALSE(Serve(cache, *engine, doc).hit);
  auto kept = [&]() {
    const int fd = ::open(doc.c_str(), O_RDONLY | O_CLOEXEC);
    auto entry = cache.Find(PageCache::Kind::kPage, doc, fd);
    ::close(fd);
    EXPECT_TRUE(entry);
    size_t files = 0;
    if (entry) {
      for (const auto& file : entry->files) files += file.content ? 1 : 0;
    }
    return files;
  };
  EXPECT_EQ(kept(), 4u);  // the document and the three files read, all recent

  int64_t newest = 0;
  for (const auto& item : fs::recursive_directory_iterator(site.Root())) {
    const FileState state = FileState::Of(item.path().string());
    newest = std::max({newest, state.modified_ns, state.changed_ns});
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (utils::FileClockNow() <= newest + kSettle && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kept();  // this check finds them settled
  EXPECT_EQ(kept(), 0u);

  WaitForNextTimeStamp(site.Root());
  EditInPlace(site, "part.md", "Part two\n");
  Served next = Serve(cache, *engine, doc);
  EXPECT_FALSE(next.hit);
  EXPECT_EQ(next.html, Uncached(*engine, doc));
  EXPECT_NE(next.html.find("Part two"), std::string::npos);
}

TEST_F(PageCacheTest, LeastRecentlyUsedEntriesGoFirst) {
  TempTree site;
  for (const char* name : {"a.md", "b.md", "c.md", "d.md"}) {
    site.Write(name, std::string(1000, name[0]));
  }
  const std::string big(5000, 'x');
  site.Write("e.md", big);

  // The charge of one entry, measured.
  size_t one = 0;
  {
    PageCache probe(1 << 20, 0);
    Serve(probe, *engine, site.Path("a.md"));
    one = probe.GetStats().bytes;
  }
  ASSERT_GT(one, 1000u);
  PageCache cache(one * 3, 0);
  auto hit = [&](const char* name) { return Serve(cache, *engine, site.Path(name)).hit; };

  EXPECT_FALSE(hit("a.md"));
  EXPECT_FALSE(hit("b.md"));
  EXPECT_FALSE(hit("c.md"));
  EXPECT_TRUE(hit("a.md"));   // a is now the most recent
  EXPECT_FALSE(hit("d.md"));  // b, the least recent, goes
  EXPECT_EQ(cache.GetStats().entries, 3u);
  EXPECT_EQ(cache.GetStats().evictions, 1u);
  EXPECT_TRUE(hit("a.md"));
  EXPECT_TRUE(hit("c.md"));
  EXPECT_TRUE(hit("d.md"));
  EXPECT_FALSE(hit("b.md"));
  EXPECT_LE(cache.GetStats().bytes, cache.Capacity());

  // An entry larger than the whole cache is rendered but not kept, and
  // pushes nothing out.
  const size_t entries = cache.GetStats().entries;
  EXPECT_FALSE(hit("e.md"));
  EXPECT_FALSE(hit("e.md"));
  EXPECT_EQ(cache.GetStats().entries, entries);
}

// What a user keeps beside an entry is charged with it: the charged bytes
// never pass the capacity, however many values are kept, the least recent
// entries make room (their values with them), a value that would not fit is
// not kept, and a new rendering of the page drops the value made from the
// old one.
TEST_F(PageCacheTest, DerivedValuesAreChargedAgainstTheCapacity) {
  TempTree site;
  std::vector<std::string> docs;
  for (int i = 0; i < 12; ++i) {
    docs.push_back(site.Write("doc" + std::to_string(i) + ".md", std::string(800, 'a' + i)));
  }
  size_t one = 0;  // the charge of one entry without a value, measured
  {
    PageCache probe(1 << 20, 0);
    Serve(probe, *engine, docs[0]);
    one = probe.GetStats().bytes;
  }
  ASSERT_GT(one, 800u);
  // Room for about three entries without values, two with.
  const size_t capacity = one * 3 + one / 2;
  PageCache cache(capacity, 0);
  auto find = [&](const std::string& doc, std::shared_ptr<const void>& derived) {
    const int fd = ::open(doc.c_str(), O_RDONLY | O_CLOEXEC);
    auto entry = cache.Find(PageCache::Kind::kPage, doc, fd, derived);
    ::close(fd);
    return entry;
  };
  auto check = [&]() {
    const PageCache::Stats stats = cache.GetStats();
    EXPECT_LE(stats.bytes, capacity);
    EXPECT_LE(stats.derived_bytes, stats.bytes);
  };

  // Every page rendered, found, and a value as large as its entry kept
  // beside it, twice round.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& doc : docs) {
      SCOPED_TRACE(doc);
      Serve(cache, *engine, doc);
      check();
      std::shared_ptr<const void> derived;
      auto entry = find(doc, derived);
      ASSERT_TRUE(entry);
      auto value = std::make_shared<const std::string>(one, 'v');
      cache.Derive(PageCache::Kind::kPage, doc, entry, value, one);
      check();
      EXPECT_GE(cache.GetStats().derived_bytes, one);
      auto again = find(doc, derived);
      ASSERT_TRUE(again);
      EXPECT_EQ(derived, value);
    }
  }
  const PageCache::Stats stats = cache.GetStats();
  EXPECT_GE(stats.evictions, docs.size());
  EXPECT_LE(stats.entries, 3u);
  // An entry and its value, both charged.
  EXPECT_GE(stats.bytes, 2 * one);

  // A value that would not fit beside its entry is not kept, and the one
  // kept before goes.
  std::shared_ptr<const void> derived;
  auto entry = find(docs.back(), derived);
  ASSERT_TRUE(entry);
  ASSERT_TRUE(derived);
  cache.Derive(PageCache::Kind::kPage, docs.back(), entry, std::make_shared<const int>(1),
               capacity);
  check();
  ASSERT_TRUE(find(docs.back(), derived));
  EXPECT_FALSE(derived);

  // A value made from an entry no longer held is not kept; one made from the
  // entry held goes when a new rendering replaces it.
  cache.Derive(PageCache::Kind::kPage, docs.back(), entry, std::make_shared<const int>(2), 8);
  ASSERT_TRUE(find(docs.back(), derived));
  ASSERT_TRUE(derived);
  WaitForNextTimeStamp(site.Root());
  site.Write("doc11.md", std::string(800, 'z'));
  EXPECT_FALSE(Serve(cache, *engine, docs.back()).hit);
  cache.Derive(PageCache::Kind::kPage, docs.back(), entry, std::make_shared<const int>(3), 8);
  ASSERT_TRUE(find(docs.back(), derived));
  EXPECT_FALSE(derived);
  check();
}

// What a kept value makes later (a page's coded bytes) is charged to it:
// only while that very value is kept beside that very entry, within the
// capacity (older entries make room), and it goes with the value.
TEST_F(PageCacheTest, LaterChargesOfADerivedValueGoWithIt) {
  TempTree site;
  std::vector<std::string> docs;
  for (int i = 0; i < 6; ++i) {
    docs.push_back(site.Write("doc" + std::to_string(i) + ".md", std::string(800, 'a' + i)));
  }
  size_t one = 0;
  {
    PageCache probe(1 << 20, 0);
    Serve(probe, *engine, docs[0]);
    one = probe.GetStats().bytes;
  }
  const size_t capacity = one * 4;
  PageCache cache(capacity, 0);
  auto find = [&](const std::string& doc, std::shared_ptr<const void>& derived) {
    const int fd = ::open(doc.c_str(), O_RDONLY | O_CLOEXEC);
    auto entry = cache.Find(PageCache::Kind::kPage, doc, fd, derived);
    ::close(fd);
    return entry;
  };
  for (const std::string& doc : docs) Serve(cache, *engine, doc);
  std::shared_ptr<const void> derived;
  auto entry = find(docs.back(), derived);
  ASSERT_TRUE(entry);
  auto value = std::make_shared<const int>(1);
  ASSERT_TRUE(cache.Derive(PageCache::Kind::kPage, docs.back(), entry, value, 16));
  const std::weak_ptr<const void> kept = value;

  // Charged: the older entries make room, the charge shows.
  const size_t before = cache.GetStats().derived_bytes;
  EXPECT_TRUE(cache.ChargeDerived(PageCache::Kind::kPage, docs.back(), entry, kept, one * 2));
  PageCache::Stats stats = cache.GetStats();
  EXPECT_EQ(stats.derived_bytes, before + one * 2);
  EXPECT_LE(stats.bytes, capacity);
  ASSERT_TRUE(find(docs.back(), derived));
  EXPECT_EQ(derived, value);

  // More than the whole could hold: refused, nothing changes.
  EXPECT_FALSE(cache.ChargeDerived(PageCache::Kind::kPage, docs.back(), entry, kept, capacity));
  EXPECT_EQ(cache.GetStats().derived_bytes, before + one * 2);

  // Another value (even at the same address) or another entry: refused.
  auto other = std::make_shared<const int>(2);
  EXPECT_FALSE(cache.ChargeDerived(PageCache::Kind::kPage, docs.back(), entry,
                                   std::weak_ptr<const void>(other), 8));
  EXPECT_FALSE(cache.ChargeDerived(PageCache::Kind::kPage, docs[0], entry, kept, 8));
  ASSERT_TRUE(cache.Derive(PageCache::Kind::kPage, docs.back(), entry, other, 16));
  EXPECT_EQ(cache.GetStats().derived_bytes, 16u);  // the old value and its charges are gone
  EXPECT_FALSE(cache.ChargeDerived(PageCache::Kind::kPage, docs.back(), entry, kept, 8));

  // A new rendering drops the value and what was charged to it.
  EXPECT_TRUE(cache.ChargeDerived(PageCache::Kind::kPage, docs.back(), entry,
                                  std::weak_ptr<const void>(other), 100));
  WaitForNextTimeStamp(site.Root());
  site.Write("doc5.md", std::string(800, 'z'));
  EXPECT_FALSE(Serve(cache, *engine, docs.back()).hit);
  EXPECT_EQ(cache.GetStats().derived_bytes, 0u);
  EXPECT_FALSE(cache.ChargeDerived(PageCache::Kind::kPage, docs.back(), entry,
                                   std::weak_ptr<const void>(other), 8));
}

// A rendering that saw one path in two states ran while the file changed: its
// entry would never be valid, so it is not kept. Neither is one whose
// include could not be read.
TEST_F(PageCacheTest, InconsistentRenderingsAreNotKept) {
  TempTree site;
  const std::string doc = site.Write("doc.md", "text");
  const std::string part = site.Write("part.md", "part");
  PageCache cache(1 << 20);
  const std::string text = "text";

  PageCache::Recording changed = cache.Record();
  changed.Add(doc, FileState::Of(doc), &text);
  changed.Add(part, FileState::Of(part), nullptr);
  FileState other = FileState::Of(part);
  other.size += 1;
  changed.Add(part, other, nullptr);
  cache.Store(PageCache::Kind::kPage, doc, std::move(changed), {.html = Value("html")});
  EXPECT_EQ(cache.GetStats().entries, 0u);

  PageCache::Recording unreadable = cache.Record();
  unreadable.Add(doc, FileState::Of(doc), &text);
  const std::string nothing;
  unreadable.Add(part, FileState::Failed(EACCES), &nothing);
  cache.Store(PageCache::Kind::kPage, doc, std::move(unreadable), {.html = Value("html")});
  EXPECT_EQ(cache.GetStats().entries, 0u);

  // The same path probed and read in one state is one record.
  PageCache::Recording twice = cache.Record();
  twice.Add(doc, FileState::Of(doc), &text);
  twice.Add(doc, FileState::Of(doc), nullptr);
  twice.Add(part, FileState::Of(part), nullptr);
  const std::string part_text = "part";
  twice.Add(part, FileState::Of(part), &part_text);
  auto entry = cache.Store(PageCache::Kind::kPage, doc, std::move(twice), {.html = Value("html")});
  EXPECT_EQ(cache.GetStats().entries, 1u);
  ASSERT_EQ(entry->files.size(), 2u);
  EXPECT_TRUE(entry->files[1].read);
}

// "page_cache_size": bytes; 0 turns the cache off; anything that is not a
// number of at least 0 leaves the default.
TEST(PageCacheSizeTest, TheSettingSizesOrTurnsOffTheCache) {
  const models::QimModel qim =
      application::NewQim(Value(Dict{}), std::make_shared<models::WaitGroup>());
  struct Case {
    Value size;
    size_t capacity;  // 0: no cache
  };
  const std::vector<Case> cases = {
      {Value(), kDefaultPageCacheSize},
      {Value(0.0), 0},
      {Value(int64_t{0}), 0},
      {Value(1048576.0), 1048576},
      {Value(uint32_t{4096}), 4096},
      {Value(-1.0), kDefaultPageCacheSize},
      {Value("1024"), kDefaultPageCacheSize},
      {Value(std::nan("")), kDefaultPageCacheSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utils::ToString(c.size));
    Dict entry{{"domains", ""}, {"routes", "get:/ /Public"}};
    if (!c.size.is_null()) entry.set("page_cache_size", c.size);
    auto routes = NewRoutesManager(qim, Value(entry));
    if (c.capacity == 0) {
      EXPECT_EQ(routes->Cache(), nullptr);
    } else {
      ASSERT_NE(routes->Cache(), nullptr);
      EXPECT_EQ(routes->Cache()->Capacity(), c.capacity);
    }
  }
}

}  // namespace
}  // namespace qim::managers
