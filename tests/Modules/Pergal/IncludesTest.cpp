/*
 * Checks how an include directive turns a path into HTML: a section holding a link and, where the
 * target can be rendered, its content. The fixture writes small files into a fresh directory,
 * renders text as a page of that directory and compares the outcome with section strings built by
 * hand. Nested includes are expected as sections within sections, so a cycle or the depth limit
 * shows as a section without content. Further tests call the directory and file-loading helpers
 * directly and record what the renderer reports about the files it consults.
 */
#include "Modules/Pergal/Includes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qim::pergal {
namespace {

namespace fs = std::filesystem;

// A site directory under /tmp with a document at its top; every include is
// rendered the way the block-level analysis of that document renders it.
class IncludeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qim-include-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code error;
    fs::remove_all(root_, error);
  }

  void Write(const std::string& relative, const std::string& content) {
    fs::path file = fs::path(root_) / relative;
    fs::create_directories(file.parent_path());
    // Binary mode keeps line breaks and other bytes as given. The temporary stream closes at the
    // end of the statement, so the content is written out before a render reads it.
    std::ofstream(file, std::ios::binary) << content;
  }

  // text rendered as the body of the document root/page.md.
  std::string Render(const std::string& text, int language = PGL.HTML) {
    PGLContext context;
    return engine_->Analyse(text, language, PGL.RAW, root_ + "/page.md", context);
  }

  // Builds the expected section. The path appears just as the directive spells it, neither escaped
  // nor resolved, and exists is independent of results: an existing target without rendered
  // content differs from a missing one in data-include alone.
  static std::string Section(const std::string& relative, bool exists,
                             const std::string& results = "") {
    return "<section data-path=\"" + relative + "\" data-include=\"" + (exists ? "true" : "false") +
           "\"><div class=\"link\"><a href=\"" + relative + "\" target=\"_self\" title=\"" +
           relative + "\">" + relative + "</a></div>" + results + "</section>";
  }

  std::string root_;
  std::shared_ptr<Pergal> engine_ = NewPergal();
};

TEST_F(IncludeTest, InsertsFilesThatAreNotMarkupAsTheyStand) {
  struct Case {
    std::string name;
    std::string content;
  };
  // The markup suffix is case-sensitive and must end the name, so PART.MD, part.Md and
  // notes.md.bak come through with their image marks unrendered.
  const std::vector<Case> cases = {
      {"part.html", "<p class=\"x\">Hello & <b>bye</b></p>\n"},
      {"part.txt", "a < b && [[include part.html]]\n# not a heading\n\n"},
      {"PART.MD", "# Upper-case extension\n\n((!image a.png))"},
      {"part.Md", "((!image a.png))"},
      {"readme", "no extension at all ((!image a.png))"},
      {"notes.md.bak", "((!image a.png))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.name, c.content);
    // The files stay in place from case to case, so part.html already exists when part.txt is
    // rendered; an include expanded inside the text file would show up as a nested section.
    EXPECT_EQ(Render("[[include " + c.name + "]]"), Section(c.name, true, c.content));
  }
}

TEST_F(IncludeTest, RendersMarkupFilesWithTheBlockModules) {
  Write("part.md", "((!image a.png))\n[[include inner.txt]]");
  Write("inner.txt", "INNER");
  EXPECT_EQ(Render("[[include part.md]]"), Section("part.md", true,
                                                   BuildHTMLImage({"a.png"}, "image", "") + "\n" +
                                                       Section("inner.txt", true, "INNER")));
}

TEST_F(IncludeTest, RendersWholeDocumentsWithTheirBlocksAndDropsTheirOptions) {
  const std::string content =
      "```pgl-options\ntitle = Included\n```\n<p>around</p>\n```pgl\n((!image a.png))\n```\n";
  Write("part.w.md", content);
  const std::string html = Render("[[include part.w.md]]");

  // The equality ties the include to what Process gives for the same content. The searches below
  // then pin the parts separately: outside text kept, block wrapped, image rendered, options gone.
  EXPECT_EQ(html, Section("part.w.md", true, engine_->Process(content, PGL.HTML, root_).first));
  EXPECT_NE(html.find("<p>around</p>"), std::string::npos);
  EXPECT_NE(html.find("<div class=\"pgl pergal\""), std::string::npos);
  EXPECT_NE(html.find(BuildHTMLImage({"a.png"}, "image", "")), std::string::npos);
  EXPECT_EQ(html.find("Included"), std::string::npos);
  EXPECT_EQ(html.find("pgl-options"), std::string::npos);
}

TEST_F(IncludeTest, MarksWhatExistsAndLeavesEmptyThingsWithoutContent) {
  Write("empty.md", "");
  fs::create_directories(root_ + "/folder");
  Write("folder/child.txt", "child");
  EXPECT_EQ(Render("[[include missing.md]]"), Section("missing.md", false));
  EXPECT_EQ(Render("[[include empty.md]]"), Section("empty.md", true));
  EXPECT_EQ(Render("[[include folder]]"), Section("folder", true));
  // Trailing blanks belong to the path, which then names nothing.
  Write("part.txt", "text");
  EXPECT_EQ(Render("[[include part.txt ]]"), Section("part.txt ", false));
  EXPECT_EQ(Render("[[include\tpart.txt]]"), Section("part.txt", true, "text"));
  // A NUL byte would cut the name short at the system call: it names nothing.
  const std::string cut("part.txt\0.md", 12);
  // The length 12 is eight bytes of part.txt, the NUL and three bytes of .md. part.txt exists at
  // this point, so a name shortened at the NUL would come out as found, with its text.
  EXPECT_EQ(Render("[[include " + cut + "]]"), Section(cut, false));
}

TEST_F(IncludeTest, PathsEndingInADotOrASlashRenderTheLinkOnly) {
  Write("sub/part.txt", "text");
  Write("odd\\", "a file whose name ends in a backslash");
  Write("sub.", "a file whose name ends in a dot");
  EXPECT_EQ(Render("[[include sub/]]"), Section("sub/", true));
  EXPECT_EQ(Render("[[include sub/.]]"), Section("sub/.", true));
  // This is a regular file with content, yet the final dot of its name is enough to leave the
  // content out.
  EXPECT_EQ(Render("[[include sub.]]"), Section("sub.", true));
  // The backslash belongs to the path and does not escape the closing brackets. Like a final dot
  // or slash, it reduces the section to its link.
  EXPECT_EQ(Render("[[include odd\\]]"), Section("odd\\", true));
  EXPECT_EQ(Render("[[include none/]]"), Section("none/", false));
}

TEST_F(IncludeTest, NestedIncludesResolveAgainstTheIncludedFilesDirectory) {
  // Two files share the name inner.txt, so resolving the nested path against the page's directory
  // would insert OUTER instead of INNER.
  Write("inner.txt", "OUTER");
  Write("sub/inner.txt", "INNER");
  Write("sub/part.md", "[[include inner.txt]]\n[[include deeper/leaf.w.md]]");
  Write("sub/deeper/leaf.w.md", "leaf text");
  EXPECT_EQ(Render("[[include sub/part.md]]"),
            Section("sub/part.md", true,
                    Section("inner.txt", true, "INNER") + "\n" +
                        Section("deeper/leaf.w.md", true, "leaf text")));
}

TEST_F(IncludeTest, StopsAFileThatIncludesItself) {
  Write("self.md", "[[include self.md]]");
  // The outer section renders self.md; the include inside it names a file that is still being
  // rendered, so it gives a section marked as existing but empty.
  EXPECT_EQ(Render("[[include self.md]]"), Section("self.md", true, Section("self.md", true)));
  // The page itself counts as being rendered.
  Write("page.md", "[[include page.md]]");
  EXPECT_EQ(Render("[[include page.md]]"), Section("page.md", true));
  // Another spelling of the same file is the same file.
  Write("sub/loop.md", "[[include ../sub/./loop.md]]");
  // The cycle is recognised by the resolved file, while the inner link keeps the spelling from the
  // directive.
  EXPECT_EQ(Render("[[include sub/loop.md]]"),
            Section("sub/loop.md", true, Section("../sub/./loop.md", true)));
}

TEST_F(IncludeTest, StopsALongerCycleWhereItClosesAndRendersRepeatsThatAreNotCycles) {
  Write("a.md", "[[include b.md]]");
  Write("b.md", "[[include sub/c.w.md]]");
  Write("sub/c.w.md", "```pgl\n[[include ../a.md]]\n```");
  const std::string closing = Section("../a.md", true);
  const std::string c_html =
      "<div class=\"pgl pergal\" data-dictionary-processed=\"false\" "
      "data-menu-processed=\"false\">\n" +
      closing + "\n<div class=\"pgl-process-and-loaded\"></div></div>";
  EXPECT_EQ(Render("[[include a.md]]"),
            Section("a.md", true, Section("b.md", true, Section("sub/c.w.md", true, c_html))));

  // The same file twice side by side is no cycle.
  Write("leaf.txt", "leaf");
  Write("twice.md", "[[include leaf.txt]]\n[[include leaf.txt]]");
  const std::string leaf = Section("leaf.txt", true, "leaf");
  // An include is stopped by files still open, not by files seen before. leaf.txt and twice.md
  // have finished when they are named again, so a plain record of visited files would lose the
  // later copies.
  EXPECT_EQ(Render("[[include twice.md]]\n[[include twice.md]]"),
            Section("twice.md", true, leaf + "\n" + leaf) + "\n" +
                Section("twice.md", true, leaf + "\n" + leaf));
}

TEST_F(IncludeTest, StopsChainsDeeperThanTheLimit) {
  // Four files more than the limit exist, so the chain is cut by its depth and not by a missing
  // file.
  constexpr int kFiles = static_cast<int>(kMaxIncludeDepth) + 4;
  for (int i = 1; i <= kFiles; ++i) {
    Write("d" + std::to_string(i) + ".md", "[[include d" + std::to_string(i + 1) + ".md]]");
  }
  // Levels 1 to the limit render their content; the next one only its link.
  std::string expected = Section("d" + std::to_string(kMaxIncludeDepth + 1) + ".md", true);
  // Wraps from the inside out: with a limit of 3, the bare section of d4 would be enclosed by d3,
  // then d2, then d1.
  for (int i = static_cast<int>(kMaxIncludeDepth); i >= 1; --i) {
    expected = Section("d" + std::to_string(i) + ".md", true, expected);
  }
  EXPECT_EQ(Render("[[include d1.md]]"), expected);
}

TEST_F(IncludeTest, RendersNothingWithoutTheHTMLLanguageAndWorksInsideDocuments) {
  Write("part.txt", "text");
  EXPECT_EQ(Render("[[include part.txt]]", 0), "");

  // A whole page: the include stands in a block and is resolved against the
  // page's directory.
  auto [html, options] = engine_->Process("before\n```pgl\n[[include part.txt]]\n```\nafter",
                                          PGL.HTML, root_ + "/page.md");
  EXPECT_NE(html.find(Section("part.txt", true, "text")), std::string::npos);
  EXPECT_EQ(html.rfind("before\n", 0), 0u);
}

TEST(IncludeFilesTest, GetDirectoryGivesDirectoriesAsTheyAreAndParentsOfEverythingElse) {
  char pattern[] = "/tmp/qim-dir-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  fs::create_directories(root + "/sub");
  std::ofstream(root + "/sub/file.md") << "x";

  struct Case {
    std::string path;
    std::string directory;
  };
  // An existing directory comes back untouched, trailing slash included. Otherwise the last
  // component is dropped and the rest is normalised without having to exist: a//b/../c/./d.md
  // loses d.md, b cancels against the two dots, and a/c remains. An empty remainder becomes a dot,
  // and going above the root stays at the root.
  const std::vector<Case> cases = {
      {root + "/sub", root + "/sub"},
      {root + "/sub/", root + "/sub/"},
      {root + "/sub/file.md", root + "/sub"},
      {root + "/sub/missing/page.md", root + "/sub/missing"},
      {"a//b/../c/./d.md", "a/c"},
      {"../x/y.md", "../x"},
      {"page.md", "."},
      {"", "."},
      {"/page.md", "/"},
      {"/../page.md", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(GetDirectory(c.path), c.directory);
  }
  fs::remove_all(root);
}

TEST(IncludeFilesTest, LoadFileReadsRegularFilesOnly) {
  char pattern[] = "/tmp/qim-load-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  // The explicit length of 6 keeps the bytes after the NUL, which construction from a plain
  // literal would drop.
  const std::string bytes("a\0b\r\n\xff", 6);
  std::ofstream(root + "/bytes.bin", std::ios::binary) << bytes;
  // Opening a pipe for reading normally waits for a writer, and there is none here, so a loader
  // that simply opened it would hang the test.
  ASSERT_EQ(mkfifo((root + "/pipe").c_str(), 0600), 0);

  EXPECT_EQ(LoadFile(root + "/bytes.bin"), bytes);
  EXPECT_EQ(LoadFile(root + "/missing"), "");
  EXPECT_EQ(LoadFile(root), "");
  EXPECT_EQ(LoadFile(root + "/pipe"), "");  // never blocks on a pipe
  EXPECT_EQ(LoadFile(""), "");
  // Cut at the NUL, this path would name bytes.bin, which exists; the empty result shows that the
  // shortened name was not read.
  EXPECT_EQ(LoadFile(root + "/bytes.bin" + std::string(1, '\0') + "x"), "");
  fs::remove_all(root);
}

// Every file an include looks at is told to the rendering's observer with the
// state its outcome was decided from: the folder probe of the including
// document, each include found or missing, each file read with its bytes.
TEST_F(IncludeTest, TellsTheObserverEveryFileItConsults) {
  Write("part.md", "Part");
  Write("sub/inner.w.md", "```pgl\n[[include deeper.md]]\n```\n");
  struct Seen {
    std::string path;
    bool exists;
    bool directory;
    std::string content;  // "-" for a look at the state alone
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  PGLContext context;
  context.consulted = [&](std::string_view path, const utils::FileState& state,
                          const std::string* content) {
    EXPECT_EQ(state, utils::FileState::Of(path)) << path;
    seen.push_back(
        {std::string(path), state.Exists(), state.IsDirectory(), content ? *content : "-"});
  };
  engine_->Analyse("[[include part.md]]\n\n[[include missing.md]]\n\n[[include sub/inner.w.md]]\n",
                   PGL.HTML, PGL.RAW, root_ + "/page.md", context);
  const std::string page = root_ + "/page.md";  // not a file here: its folder is used
  // The order of calls is part of the expectation. Each include first probes the including
  // document to find its folder, then looks at the target, then reports it again with its bytes if
  // it is read; missing.md therefore has no second entry. Inside inner.w.md the probe falls on the
  // sub folder, not on the file.
  const std::vector<Seen> expected = {
      {page, false, false, "-"},
      {root_ + "/part.md", true, false, "-"},
      {root_ + "/part.md", true, false, "Part"},
      {page, false, false, "-"},
      {root_ + "/missing.md", false, false, "-"},
      {page, false, false, "-"},
      {root_ + "/sub/inner.w.md", true, false, "-"},
      {root_ + "/sub/inner.w.md", true, false, "```pgl\n[[include deeper.md]]\n```\n"},
      {root_ + "/sub", true, true, "-"},
      {root_ + "/sub/deeper.md", false, false, "-"},
  };
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].path, expected[i].path);
    EXPECT_EQ(seen[i], expected[i]);
  }
}

}  // namespace
}  // namespace qim::pergal
