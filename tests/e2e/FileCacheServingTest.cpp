// The open-file cache seen from outside: whatever happens to a file that was
// just served from the cache shows on the very next request, on the same
// connection (so the same loop, whose cache holds the file). A real server
// on 127.0.0.1, real files, a raw keep-alive client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../Support/HTTP2TestClient.hpp"
#include "../Support/HTTPTestClient.hpp"
#include "../Support/TempTree.hpp"
#include "../Support/TestServer.hpp"

namespace qim {
namespace {

using testing::MakeRequest;
using testing::TempTree;
using testing::TestConnection;
using testing::TestResponse;

// Rewrites a file in place (same inode), then puts its modification time
// back as it was.
void RewriteInPlaceKeepingTime(const std::string& path, const std::string& content) {
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
  ::close(fd);
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct CacheCase {
  const char* name;
  // Done to Public/file.txt (which holds 1000 'a') after it was served.
  std::function<void(const TempTree&)> change;
  int status;
  std::string body;  // checked for 200
};

class FileCacheServingTest : public ::testing::TestWithParam<CacheCase> {};

TEST_P(FileCacheServingTest, AChangeShowsOnTheNextRequest) {
  const CacheCase& c = GetParam();
  TempTree tree;
  const std::string before(1000, 'a');
  tree.Write("Public/file.txt", before);
  tree.Write("secrets.json", R"({"token": "s3cr3t"})");
  testing::TestServer server(Dict{
      {"secrets_files", tree.Path("secrets.json")},
      {"applications", Dict{{"site", Dict{{"domains", Value::list({""})},
                                          {"paths", Value::list({tree.Root()})},
                                          {"routes", Value::list({"get:/ /Public"})}}}}},
  });
  ASSERT_NE(server.Port(), 0);

  TestConnection connection(server.Port());
  auto get = [&]() -> TestResponse {
    EXPECT_TRUE(connection.Send(MakeRequest("GET", "/file.txt", "site.test")));
    auto response = connection.Read();
    EXPECT_TRUE(response);
    return response ? *response : TestResponse{};
  };
  // Served twice: the second answer comes from the cache.
  const TestResponse first = get();
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(first.body, before);
  ASSERT_EQ(get().Header("ETag"), first.Header("ETag"));

  c.change(tree);
  const TestResponse after = get();
  EXPECT_EQ(after.status, c.status);
  if (c.status == 200) {
    EXPECT_EQ(after.body, c.body);
    // The validator is made of the identity, size and modification time:
    // an edit that puts the time back keeps it (the bytes are new all the
    // same).
    if (c.body != before && c.body.size() != before.size()) {
      EXPECT_NE(after.Header("ETag"), first.Header("ETag"));
    }
  }
  if (c.status == 301) {
    EXPECT_EQ(after.Header("Location"), "/file.txt/");
  }
}

const bool kRoot = ::geteuid() == 0;

INSTANTIATE_TEST_SUITE_P(
    Changes, FileCacheServingTest,
    ::testing::Values(
        CacheCase{"SameSizeEditWithTheTimePutBack",
                  [](const TempTree& t) {
                    RewriteInPlaceKeepingTime(t.Path("Public/file.txt"), std::string(1000, 'b'));
                  },
                  200, std::string(1000, 'b')},
        CacheCase{"RenamedOver",
                  [](const TempTree& t) {
                    t.Write("Public/new.txt", "new");
                    std::filesystem::rename(t.Path("Public/new.txt"), t.Path("Public/file.txt"));
                  },
                  200, "new"},
        CacheCase{"Grown",
                  [](const TempTree& t) {
                    std::FILE* out = std::fopen(t.Path("Public/file.txt").c_str(), "ab");
                    std::fputs("more", out);
                    std::fclose(out);
                  },
                  200, std::string(1000, 'a') + "more"},
        CacheCase{"Deleted",
                  [](const TempTree& t) { std::filesystem::remove(t.Path("Public/file.txt")); },
                  404, ""},
        // Root reads any file: the change is seen, and changes nothing.
        CacheCase{"MadeUnreadable",
                  [](const TempTree& t) { ::chmod(t.Path("Public/file.txt").c_str(), 0); },
                  kRoot ? 200 : 404, std::string(1000, 'a')},
        CacheCase{"AFolderInItsPlace",
                  [](const TempTree& t) {
                    std::filesystem::remove(t.Path("Public/file.txt"));
                    t.Dir("Public/file.txt");
                  },
                  301, ""},
        CacheCase{"AHardLinkToTheSecretsPutInItsPlace",
                  [](const TempTree& t) {
                    ASSERT_EQ(::link(t.Path("secrets.json").c_str(), t.Path("Public/l").c_str()),
                              0);
                    std::filesystem::rename(t.Path("Public/l"), t.Path("Public/file.txt"));
                  },
                  404, ""}),
    [](const ::testing::TestParamInfo<CacheCase>& info) { return info.param.name; });

// A file cut short while a download of it from a cached descriptor is in
// progress: that download ends early (the connection closes before the
// promised length), and the next request sends the file as it is now.
TEST(FileCacheTruncationTest, TruncationDuringADownload) {
  TempTree tree;
  const size_t size = 32 * 1024 * 1024;
  tree.Write("Public/big.bin", std::string(size, 'z'));
  testing::TestServer server(Dict{
      {"applications", Dict{{"site", Dict{{"domains", Value::list({""})},
                                          {"paths", Value::list({tree.Root()})},
                                          {"routes", Value::list({"get:/ /Public"})}}}}},
  });
  ASSERT_NE(server.Port(), 0);
  TestConnection connection(server.Port(), std::chrono::seconds(60));
  // Served once whole: the descriptor is cached.
  ASSERT_TRUE(connection.Send(MakeRequest("HEAD", "/big.bin", "site.test")));
  ASSERT_TRUE(connection.Read(true));
  ASSERT_TRUE(connection.Send(MakeRequest("GET", "/big.bin", "site.test")));
  ASSERT_TRUE(connection.WaitData());
  ASSERT_EQ(::truncate(tree.Path("Public/big.bin").c_str(), 1000), 0);
  const std::string received = connection.ReadToEnd();
  ASSERT_NE(received.find("\r\n\r\n"), std::string::npos);
  // Cut short, then closed.
  EXPECT_LT(received.size() - received.find("\r\n\r\n") - 4, size);

  auto now = testing::Fetch(server.Port(), MakeRequest("GET", "/big.bin", "site.test"));
  ASSERT_TRUE(now);
  EXPECT_EQ(now->status, 200);
  EXPECT_EQ(now->body, std::string(1000, 'z'));
}

// Over HTTP/2 the requests of a connection come in many at a time, and one
// status call answers for all that were read before it: a change still shows
// on the first request sent after it.
TEST(FileCacheServingOverHTTP2Test, AChangeShowsOnTheNextRequest) {
  TempTree tree;
  tree.Write("Public/file.txt", std::string(1000, 'a'));
  testing::TestServer server(Dict{
      {"applications", Dict{{"site", Dict{{"domains", Value::list({""})},
                                          {"paths", Value::list({tree.Root()})},
                                          {"routes", Value::list({"get:/ /Public"})}}}}},
  });
  ASSERT_NE(server.Port(), 0);
  testing::HTTP2TestClient client(server.Port());
  ASSERT_TRUE(client.Connected());
  for (const char content : {'a', 'b', 'c'}) {
    SCOPED_TRACE(content);
    if (content != 'a') {
      // A new file renamed over the old one: its descriptor would still
      // give the old bytes.
      tree.Write("Public/new.txt", std::string(1000, content));
      std::filesystem::rename(tree.Path("Public/new.txt"), tree.Path("Public/file.txt"));
    }
    std::vector<int32_t> burst;
    for (int i = 0; i < 8; ++i)
      burst.push_back(client.Submit("GET", "/file.txt", {}, "", "site.test"));
    for (const int32_t id : burst) {
      const auto* answer = client.Wait(id);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(answer->body, std::string(1000, content));
    }
  }
}

}  // namespace
}  // namespace qim
