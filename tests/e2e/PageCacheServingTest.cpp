// Pages served through the page cache by a real server on 127.0.0.1, checked
// against the same site served with the cache off: every edit shows on the
// next request, and the bytes are those of a fresh rendering.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../Support/FileClock.hpp"
#include "../Support/HTTPTestClient.hpp"
#include "../Support/TempTree.hpp"
#include "../Support/TestServer.hpp"
#include "Managers/ApplicationsManager.hpp"
#include "Managers/RoutesManager.hpp"
#include "Utils/FileState.hpp"

namespace qim {
namespace {

namespace fs = std::filesystem;
using testing::NewestStamp;
using testing::WaitForNextTimeStamp;
using utils::FileState;

const char* const kPage =
    "```pgl-options\ntitle=Cached page\n```\n<header>Alpha</header>\n"
    "```pgl\n# Same\n\n# Same\n\n## Same\n\nSome **bold** text and a [link](/x.md).\n\n"
    "[[include part.md]]\n\n[[include missing.md]]\n\n[[include docs/whole.w.md]]\n```\n";

// Overwrites a file in place with text of the same size and puts its
// modification time back.
void EditInPlace(const std::string& path, const std::string& from, const std::string& to) {
  ASSERT_EQ(from.size(), to.size());
  const FileState before = FileState::Of(path);
  std::string text;
  {
    std::ifstream in(path, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  struct timespec times[2];
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = before.modified_ns / 1'000'000'000;
  times[1].tv_nsec = before.modified_ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  const FileState after = FileState::Of(path);
  ASSERT_EQ(after.inode, before.inode);
  ASSERT_EQ(after.size, before.size);
  ASSERT_EQ(after.modified_ns, before.modified_ns);
}

// Writes a file beside path and renames it over path, with a fixed
// modification time (the page's date stays the same).
void SaveByRename(const std::string& path, const std::string& content) {
  const std::string temporary = path + ".swp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  struct timespec times[2];
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = 1700000000;
  times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, temporary.c_str(), times, 0), 0);
  ASSERT_EQ(std::rename(temporary.c_str(), path.c_str()), 0);
}

class PageCacheServingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site.Write("site/page.md", kPage);
    site.Write("site/part.md", "Part **one**\n");
    site.Write(
        "site/docs/whole.w.md",
        "```pgl-options\ntitle=ignored\n```\n```pgl\n# Same\n\n[[include deeper.md]]\n```\n");
    site.Write("site/docs/deeper.md", "Deeper text\n");
    site.Write("site/guide/index.w.md", "```pgl\n# Guide\n\n[[include ../part.md]]\n```\n");
    site.Write("site/plain.md", "No block here\n");
    site.Write("HTML/Qim.pergal.html",
               "<html><title>{title}</title><main>{contents}</main>{version}|{path}</html>");

    const Value paths = Value::list({site.Root()});
    server = std::make_unique<testing::TestServer>(Dict{
        {"applications",
         Dict{
             {"on", Dict{{"domains", "on.test"}, {"paths", paths}, {"routes", "get:/ /site"}}},
             {"off", Dict{{"domains", "off.test"},
                          {"paths", paths},
                          {"routes", "get:/ /site"},
                          {"page_cache_size", 0.0}}},
             {"small", Dict{{"domains", "small.test"},
                            {"paths", paths},
                            {"routes", "get:/ /site"},
                            {"page_cache_size", static_cast<double>(kSmallCache)}}},
         }},
    });
    port = server->Port();
    ASSERT_NE(port, 0);

    auto applications =
        std::dynamic_pointer_cast<managers::ApplicationsManager>(server->Qim().Applications);
    ASSERT_TRUE(applications);
    for (const auto& [name, application] : applications->Applications()) {
      auto routes = std::dynamic_pointer_cast<managers::RoutesManager>(application.Routes);
      ASSERT_TRUE(routes);
      if (name == "on") cache = routes->Cache();
      if (name == "small") small_cache = routes->Cache();
      if (name == "off") {
        EXPECT_EQ(routes->Cache(), nullptr);
      }
    }
    ASSERT_NE(cache, nullptr);
    ASSERT_NE(small_cache, nullptr);
  }

  // The body of a 200 answer (a failed expectation for anything else).
  std::string Get(const std::string& host, const std::string& target) {
    auto response =
        testing::Fetch(port, testing::MakeRequest("GET", target, host, "Connection: close\r\n"));
    EXPECT_TRUE(response) << host << target;
    if (!response) return {};
    EXPECT_EQ(response->status, 200) << host << target;
    return response->body;
  }

  // The bytes of "small.test"'s page cache: a few pages.
  static constexpr size_t kSmallCache = 24 * 1024;

  testing::TempTree site;
  std::unique_ptr<testing::TestServer> server;
  uint16_t port = 0;
  const managers::PageCache* cache = nullptr;
  const managers::PageCache* small_cache = nullptr;
};

TEST_F(PageCacheServingTest, TheCacheOffGivesTheSameBytes) {
  for (const char* target : {"/page.md", "/page.md?x=%3Cb%3E&y='", "/guide/", "/plain.md"}) {
    SCOPED_TRACE(target);
    const std::string fresh = Get("off.test", target);
    EXPECT_NE(fresh.find("<main>"), std::string::npos);
    EXPECT_EQ(Get("on.test", target), fresh);
    EXPECT_EQ(Get("on.test", target), fresh);  // from the cache
    EXPECT_EQ(Get("off.test", target), fresh);
  }
  const managers::PageCache::Stats stats = cache->GetStats();
  EXPECT_GE(stats.hits, 4u);
  EXPECT_GE(stats.entries, 4u);  // three documents and the template
}

// One cached document filled for requests that differ in their URL variables,
// in turns: each answer is its own request's page, with its own validator, as
// the cache off gives it; a repeated request gets the same bytes and validator.
TEST_F(PageCacheServingTest, ACachedPageIsFilledForEachRequest) {
  const std::vector<std::string> targets = {"/page.md", "/page.md?v=1", "/page.md?v=%3Cb%3E",
                                            "/page.md?v=1"};
  std::map<std::string, std::pair<std::string, std::string>> seen;  // body and ETag
  for (int round = 0; round < 3; ++round) {
    for (const std::string& target : targets) {
      SCOPED_TRACE(target);
      auto on = testing::Fetch(
          port, testing::MakeRequest("GET", target, "on.test", "Connection: close\r\n"));
      ASSERT_TRUE(on);
      EXPECT_EQ(on->status, 200);
      EXPECT_EQ(on->body, Get("off.test", target));
      const std::string etag = on->Header("ETag").value_or("");
      EXPECT_FALSE(etag.empty());
      auto [known, added] = seen.emplace(target, std::make_pair(on->body, etag));
      if (!added) {
        EXPECT_EQ(on->body, known->second.first);
        EXPECT_EQ(etag, known->second.second);
      }
    }
  }
  ASSERT_EQ(seen.size(), 3u);
  std::set<std::string> bodies, etags;
  for (const auto& [target, answer] : seen) {
    bodies.insert(answer.first);
    etags.insert(answer.second);
  }
  EXPECT_EQ(bodies.size(), 3u);
  EXPECT_EQ(etags.size(), 3u);
}

// The pages filled from cached documents are charged to the cache with them:
// many pages, each asked for with a few sets of URL variables, never take the
// cache past its size; the oldest go, and every answer is still the page a
// fresh rendering gives.
TEST_F(PageCacheServingTest, FilledPagesStayWithinTheCacheSize) {
  constexpr int kPages = 16;
  for (int i = 0; i < kPages; ++i) {
    std::string text = "```pgl\n# Page " + std::to_string(i) + "\n\n";
    for (int p = 0; p < 80; ++p) text += "Paragraph " + std::to_string(p) + " of **many**.\n\n";
    site.Write("site/many/" + std::to_string(i) + ".md", text + "```\n");
  }
  size_t largest = 0;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kPages; ++i) {
      for (const char* query : {"", "?a=1", "?a=2"}) {
        const std::string target = "/many/" + std::to_string(i) + ".md" + query;
        SCOPED_TRACE(target);
        const std::string body = Get("small.test", target);
        EXPECT_EQ(body, Get("off.test", target));
        largest = std::max(largest, body.size());
        EXPECT_EQ(Get("small.test", target), body);  // kept filled
        const managers::PageCache::Stats stats = small_cache->GetStats();
        EXPECT_LE(stats.bytes, kSmallCache);
        // The page just answered is kept filled, and charged.
        EXPECT_GE(stats.derived_bytes, body.size());
      }
    }
  }
  // Each page is well over a tenth of the cache, filled or not.
  EXPECT_GT(largest * 10, kSmallCache);
  const managers::PageCache::Stats stats = small_cache->GetStats();
  EXPECT_GE(stats.evictions, static_cast<uint64_t>(kPages));
  EXPECT_GE(stats.hits, static_cast<uint64_t>(kPages));
}

// Each step changes one file the page was made from, right after the page
// was served from the cache; the next answer is that of a fresh rendering.
TEST_F(PageCacheServingTest, EveryEditShowsOnTheNextRequest) {
  const std::string page = site.Path("site/page.md");
  struct Step {
    std::string name;
    std::function<void()> change;
    std::string shows;
  };
  const std::vector<Step> steps = {
      {"document edited in place, same size, modification time put back",
       [&] { EditInPlace(page, "Alpha", "Omega"); }, "<header>Omega</header>"},
      {"include edited", [&] { site.Write("site/part.md", "Part **two**, longer\n"); },
       "<b>two</b>, longer"},
      {"include edited in place, same size, modification time put back",
       [&] { EditInPlace(site.Path("site/part.md"), "two", "six"); }, "<b>six</b>, longer"},
      {"include deleted", [&] { fs::remove(site.Path("site/part.md")); },
       "data-path=\"part.md\" data-include=\"false\""},
      {"include created again", [&] { site.Write("site/part.md", "Part **back**\n"); },
       "<b>back</b>"},
      {"missing include created", [&] { site.Write("site/missing.md", "Found now\n"); },
       "Found now"},
      {"nested include edited", [&] { site.Write("site/docs/deeper.md", "Deeper edit\n"); },
       "Deeper edit"},
      {"template edited",
       [&] {
         site.Write("HTML/Qim.pergal.html", "<html><main class=\"new\">{contents}</main></html>");
       },
       "<main class=\"new\">"},
      {"template edited in place, same size, modification time put back",
       [&] { EditInPlace(site.Path("HTML/Qim.pergal.html"), "new", "old"); },
       "<main class=\"old\">"},
      {"document saved by rename", [&] { SaveByRename(page, "```pgl\nRenamed **page**\n```\n"); },
       "Renamed <b>page</b>"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const uint64_t hits = cache->GetStats().hits;
    const std::string before = Get("on.test", "/page.md");
    EXPECT_EQ(Get("on.test", "/page.md"), before);
    EXPECT_GT(cache->GetStats().hits, hits);  // served from the cache
    step.change();
    const std::string after = Get("on.test", "/page.md");
    EXPECT_NE(after, before);
    EXPECT_NE(after.find(step.shows), std::string::npos) << after;
    EXPECT_EQ(after, Get("off.test", "/page.md"));
  }
}

// The template is looked for on every request, in every place before the one
// it was found in: a template that appears in an earlier root, or as the
// configured one where the default served, shows at once, and one that goes
// leaves the next place's.
TEST(PageCacheTemplateTest, EveryPlaceBeforeTheTemplateIsLookedAtAgain) {
  testing::TempTree tree;
  tree.Write("second/site/page.md", "```pgl\nA page\n```\n");
  tree.Write("second/HTML/Qim.pergal.html", "<html>second {contents}</html>");
  tree.Dir("first");
  const Value paths = Value::list({tree.Path("first"), tree.Path("second")});
  auto application = [&](const char* domain, const char* html, double size) {
    return Dict{{"domains", domain},
                {"paths", paths},
                {"routes", "get:/ /site"},
                {"pergal_html", html},
                {"page_cache_size", size}};
  };
  testing::TestServer server(
      Dict{{"applications",
            Dict{
                {"default", application("default.test", "/HTML/Qim.pergal.html", 1 << 20)},
                {"own", application("own.test", "/HTML/own.html", 1 << 20)},
                {"off", application("off.test", "/HTML/own.html", 0)},
            }}});
  ASSERT_NE(server.Port(), 0);
  auto get = [&](const char* host) {
    auto response = testing::Fetch(
        server.Port(), testing::MakeRequest("GET", "/page.md", host, "Connection: close\r\n"));
    EXPECT_TRUE(response) << host;
    return response ? response->body : std::string();
  };
  auto shows = [&](const char* host, const char* which) {
    SCOPED_TRACE(host);
    for (int i = 0; i < 2; ++i) {
      const std::string body = get(host);
      EXPECT_EQ(body.rfind(std::string("<html>") + which, 0), 0u) << body;
    }
  };
  struct Step {
    std::string name;
    std::function<void()> change;
    const char* default_shows;
    const char* own_shows;
  };
  const std::vector<Step> steps = {
      {"as it starts", [] {}, "second", "second"},
      {"default template in an earlier root",
       [&] { tree.Write("first/HTML/Qim.pergal.html", "<html>first {contents}</html>"); }, "first",
       "first"},
      {"configured template in the later root",
       [&] { tree.Write("second/HTML/own.html", "<html>own second {contents}</html>"); }, "first",
       "own second"},
      {"configured template in the earlier root",
       [&] { tree.Write("first/HTML/own.html", "<html>own first {contents}</html>"); }, "first",
       "own first"},
      {"a directory in place of the earlier one",
       [&] {
         fs::remove(tree.Path("first/HTML/own.html"));
         tree.Dir("first/HTML/own.html");
       },
       "first", "first"},
      {"earlier default template gone", [&] { fs::remove_all(tree.Path("first/HTML")); }, "second",
       "own second"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    shows("default.test", step.default_shows);
    shows("own.test", step.own_shows);
    EXPECT_EQ(get("own.test"), get("off.test"));
  }
}

// Once its files' time stamps are old enough, an entry is checked by their
// states alone; a same-size edit with the modification time put back still
// shows, by its change time.
TEST_F(PageCacheServingTest, SettledPagesStillSeeSameSizeEdits) {
  const int64_t ready = NewestStamp(site.Root()) + managers::PageCache::kSettleNs;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (utils::FileClockNow() <= ready && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GT(utils::FileClockNow(), ready);
  const std::string before = Get("on.test", "/page.md");
  EXPECT_EQ(Get("on.test", "/page.md"), before);
  EXPECT_EQ(Get("on.test", "/page.md"), before);

  WaitForNextTimeStamp(site.Root());
  EditInPlace(site.Path("site/part.md"), "one", "two");
  const std::string after = Get("on.test", "/page.md");
  EXPECT_NE(after.find("Part <b>two</b>"), std::string::npos) << after;
  EXPECT_EQ(after, Get("off.test", "/page.md"));
}

// While the document is saved by rename again and again, every answer is
// one of the two whole pages, and the last save shows at once.
TEST_F(PageCacheServingTest, ReadersDuringRenamesGetWholePages) {
  const std::string page = site.Path("site/page.md");
  std::string versions[2];
  std::string pages[2];
  for (int v = 0; v < 2; ++v) {
    versions[v] = "```pgl\n";
    for (int i = 0; i < 150; ++i) {
      versions[v] += "# Version " + std::to_string(v) + " heading\n\nParagraph " +
                     std::to_string(i) + " of version " + std::to_string(v) + " with **bold**.\n\n";
    }
    versions[v] += "```\n";
    SaveByRename(page, versions[v]);
    pages[v] = Get("off.test", "/page.md");
  }
  ASSERT_NE(pages[0], pages[1]);

  std::atomic<int> renames{0};
  std::atomic<int> readers_left{2};
  std::thread writer([&] {
    while (readers_left.load() > 0) {
      const int n = renames.load();
      SaveByRename(page, versions[n % 2]);
      renames.store(n + 1);
      std::this_thread::yield();
    }
  });
  constexpr int kRequests = 40;
  std::atomic<int> whole{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < kRequests; ++i) {
        // At least one save between two requests of a reader.
        const int seen = renames.load();
        const std::string body = Get("on.test", "/page.md");
        if (body == pages[0] || body == pages[1]) {
          whole.fetch_add(1);
        } else {
          ADD_FAILURE() << "a page of neither version: " << body.substr(0, 200);
        }
        while (renames.load() == seen) std::this_thread::yield();
      }
      readers_left.fetch_sub(1);
    });
  }
  for (auto& reader : readers) reader.join();
  writer.join();
  EXPECT_EQ(whole.load(), 2 * kRequests);
  const int last = (renames.load() - 1) % 2;
  EXPECT_EQ(Get("on.test", "/page.md"), pages[last]);
  EXPECT_EQ(Get("on.test", "/page.md"), pages[last]);
}

}  // namespace
}  // namespace qim
