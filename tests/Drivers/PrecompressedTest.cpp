/*
 * Checks when a ready-made compressed file lying next to an original, such as site.css.gz beside
 * site.css, may be used in its place. The fixture writes the original with a fixed modification
 * time, and the tests place siblings at chosen times around it. The first two tests call
 * OpenSibling and SiblingETag directly. The last goes through a running server and asks for the
 * compressed files by their own names.
 */
#include "Drivers/Precompressed.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "../Support/Decoders.hpp"
#include "../Support/HTTPTestClient.hpp"
#include "../Support/TempTree.hpp"
#include "../Support/TestServer.hpp"
#include "Drivers/ContentCoding.hpp"

namespace qim::drivers {
namespace {

using testing::TempTree;

// Sets access and modification time alike, to the nanosecond. A symbolic link is not followed, so
// its own times would change and not its target's.
void SetModified(const std::string& path, time_t seconds, long nanoseconds = 0) {
  timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Repetitive text, so each coding makes it clearly smaller. The generated rules differ only in
// their number.
const std::string kSheet = [] {
  std::string out;
  for (int i = 0; i < 200; ++i) out += ".item-" + std::to_string(i) + " { padding: 1em; }\n";
  return out;
}();

class PrecompressedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    original = tree.Write("site.css", kSheet);
    // The 500 nanoseconds leave room for a sibling that is older within the same second.
    SetModified(original, 1'700'000'000, 500);
  }
  // Reads the state from disk at each call, so it reflects the file as it is at that moment.
  utils::FileState Original() const { return utils::FileState::Of(original); }

  TempTree tree;
  std::string original;
};

TEST_F(PrecompressedTest, ASiblingStandsForItsFileOnlyWhenNotOlder) {
  struct Case {
    const char* name;
    Coding coding;
    // Makes the sibling at path (or not).
    std::function<void(const std::string& path)> make;
    bool used;
  };
  // These gzip bytes are written under each suffix, even .br, and the brotli case is still
  // expected to be used: OpenSibling goes by the file's state and does not check its content.
  const std::string coded = *Encode(Coding::kGzip, kSheet, CodingLevel::kKeep);
  auto file_at = [&](time_t seconds, long ns) {
    // The times are captured by value, because the parameters of file_at are gone by the time a
    // case runs this function.
    return [&, seconds, ns](const std::string& path) {
      // The path is absolute but Write takes one relative to the tree, so the root and the slash
      // after it are cut off.
      tree.Write(path.substr(tree.Root().size() + 1), coded);
      SetModified(path, seconds, ns);
    };
  };
  // The limit is inclusive and exact to the nanosecond: against an original at 500, a sibling at
  // 500 is used and one at 499 is not. An empty file, a directory and a pipe are turned down
  // whatever their age, and a link counts as the file it leads to.
  const Case cases[] = {
      {"newer", Coding::kGzip, file_at(1'700'000'100, 0), true},
      {"same time", Coding::kBrotli, file_at(1'700'000'000, 500), true},
      {"older by a nanosecond", Coding::kZstd, file_at(1'700'000'000, 499), false},
      {"older", Coding::kGzip, file_at(1'600'000'000, 0), false},
      {"missing", Coding::kBrotli, [](const std::string&) {}, false},
      {"empty", Coding::kGzip,
       [&](const std::string& path) {
         tree.Write(path.substr(tree.Root().size() + 1), "");
         SetModified(path, 1'700'000'100);
       },
       false},
      {"a directory", Coding::kZstd,
       [&](const std::string& path) { std::filesystem::create_directory(path); }, false},
      {"a pipe", Coding::kBrotli,
       [&](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, false},
      {"a link to a newer file", Coding::kGzip,
       [&](const std::string& path) {
         // The target's time is what is set, before the link exists; the link itself just gets the
         // current time.
         const std::string target = tree.Write("elsewhere.gz", coded);
         SetModified(target, 1'700'000'100);
         std::filesystem::create_symlink(target, path);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sibling = original + std::string(SiblingSuffix(c.coding));
    std::error_code ignored;
    // Several cases share a coding and so a path, and what is left there may be a directory, hence
    // remove_all.
    std::filesystem::remove_all(sibling, ignored);
    c.make(sibling);
    auto opened = OpenSibling(original, Original(), c.coding);
    EXPECT_EQ(opened != nullptr, c.used);
    if (opened) {
      // The state must be the sibling's own, not that of the original it stands for.
      EXPECT_EQ(opened->State(), utils::FileState::Of(sibling));
    }
    std::filesystem::remove_all(sibling, ignored);
  }
  // The identity coding means the original itself, so it has no sibling. Nor does an original that
  // does not exist.
  EXPECT_EQ(OpenSibling(original, Original(), Coding::kIdentity), nullptr);
  EXPECT_EQ(OpenSibling(tree.Path("absent.css"), utils::FileState::Of(tree.Path("absent.css")),
                        Coding::kGzip),
            nullptr);
}

TEST_F(PrecompressedTest, TheSiblingsETagFollowsBothFiles) {
  const std::string sibling =
      tree.Write("site.css.br", *Encode(Coding::kBrotli, kSheet, CodingLevel::kKeep));
  SetModified(sibling, 1'700'000'100);
  auto file = interfaces::OpenEntry(original).file;
  auto br = OpenSibling(original, file->State(), Coding::kBrotli);
  ASSERT_NE(br, nullptr);
  const std::string tag = SiblingETag(*file, *br, Coding::kBrotli);
  // The tag is the original's with its closing quote cut off and more added: "abc" would become
  // "abc-...-br", so a change to the original changes it too.
  EXPECT_TRUE(tag.starts_with(file->ETag().substr(0, file->ETag().size() - 1) + "-")) << tag;
  EXPECT_TRUE(tag.ends_with("-br\"")) << tag;
  // Must differ from the tag CodedETag gives for the same file and coding, since a ready-made
  // sibling need not hold the same bytes as the server's own compression.
  EXPECT_NE(tag, CodedETag(file->ETag(), Coding::kBrotli));
  // The same two files give the same tag.
  EXPECT_EQ(SiblingETag(*interfaces::OpenEntry(original).file,
                        *OpenSibling(original, file->State(), Coding::kBrotli), Coding::kBrotli),
            tag);
  // A sibling made again (better, say) is another representation.
  tree.Write("site.css.br", *Encode(Coding::kBrotli, kSheet, CodingLevel::kFast));
  // The new time differs from the first sibling's, and the sibling is opened again below because
  // br still describes the old one.
  SetModified(sibling, 1'700'000'200);
  auto remade = OpenSibling(original, file->State(), Coding::kBrotli);
  ASSERT_NE(remade, nullptr);
  EXPECT_NE(SiblingETag(*file, *remade, Coding::kBrotli), tag);
}

TEST_F(PrecompressedTest, ASiblingAskedForByItsNameIsAFileOfItsOwnType) {
  tree.Write("Public/app.css", kSheet);
  struct Case {
    const char* name;
    Coding coding;
    const char* type;
  };
  const Case cases[] = {
      {"app.css.gz", Coding::kGzip, "application/gzip"},
      {"app.css.br", Coding::kBrotli, "application/x-brotli"},
      {"app.css.zst", Coding::kZstd, "application/zstd"},
  };
  for (const Case& c : cases) {
    // Written before the server starts, each with real data in its own coding, so the bodies can
    // be decoded below.
    tree.Write(std::string("Public/") + c.name, *Encode(c.coding, kSheet, CodingLevel::kKeep));
  }
  // The route maps the root URL to the Public directory, so "/app.css.gz" names the compressed
  // file itself.
  testing::TestServer server(
      Dict{{"applications", Dict{{"site", Dict{{"domains", Value::list({""})},
                                               {"paths", Value::list({tree.Root()})},
                                               {"routes", Value::list({"get:/ /Public"})}}}}}});
  ASSERT_NE(server.Port(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The client offers all three codings, which makes it tempting to serve the file as coded
    // app.css or to compress it again; neither may happen.
    auto response = testing::Fetch(
        server.Port(), testing::MakeRequest("GET", std::string("/") + c.name, "site.test",
                                            "Accept-Encoding: br, zstd, gzip\r\n"));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->Header("Content-Type"), c.type);
    // With this field a client would unpack the body and save plain CSS under a .gz name.
    EXPECT_FALSE(response->Header("Content-Encoding").has_value());
    // Decoding once gives the sheet back, so the file was sent as stored and not compressed a
    // second time.
    EXPECT_EQ(testing::Decode(c.coding, response->body), kSheet);
  }
}

}  // namespace
}  // namespace qim::drivers
