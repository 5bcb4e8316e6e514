#include "Drivers/URLPathDriver.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../Support/EveryText.hpp"
#include "../Support/TempTree.hpp"
#include "Utils/Patterns.hpp"
#include "Utils/Value.hpp"

namespace qim::drivers {
namespace {

using testing::TempTree;

// ---- root paths and path forms ------------------------------------------------

struct RootsCase {
  std::string program;
  std::vector<std::string> roots;
  bool dos;
};

TEST(URLPathDriverRoots, FromProgramPath) {
  const RootsCase cases[] = {
      {"/opt/site/bin/server",
       {"", "/opt/site/bin/server", "/opt/site/bin", "/opt/site", "/opt"},
       false},
      {"C:\\Apps\\Site\\server.exe",
       {"", "C:\\Apps\\Site\\server.exe", "C:\\Apps\\Site", "C:\\Apps", "C:"},
       true},
      // No parent to cut: the path comes back unchanged each time.
      {"/server", {"", "/server", "/server", "/server", "/server"}, false},
      {"a/b", {"", "a/b", "a", "a", "a"}, false},
      {"", {""}, false},
  };
  for (const auto& c : cases) {
    URLPathDriver driver({}, c.program);
    EXPECT_EQ(driver.RootPaths(), c.roots) << c.program;
    EXPECT_EQ(driver.IsDOS(), c.dos) << c.program;
    EXPECT_EQ(driver.GetSlash(), c.dos ? "\\" : "/") << c.program;
  }
}

TEST(URLPathDriverRoots, RunningProgram) {
  std::string program = GetCurrentDirectory();
  EXPECT_EQ(std::filesystem::path(program).filename(), "qim_tests");
  auto driver = NewURLPathDriver({});
  ASSERT_GE(driver->RootPaths().size(), 2u);
  EXPECT_EQ(driver->RootPaths()[0], "");
  EXPECT_EQ(driver->RootPaths()[1], program);
  EXPECT_EQ(driver->GetSlash(), "/");
}

TEST(URLPathDriverPaths, FixPath) {
  URLPathDriver dos({}, "C:\\Apps\\Site\\server.exe");
  EXPECT_EQ(dos.FixPath("C:\\Apps/Site//x"), "C:\\Apps\\Site\\x");
  URLPathDriver posix({}, "/opt/site/bin/server");
  EXPECT_EQ(posix.FixPath("a//b\\\\c/"), "a/b/c/");
  EXPECT_EQ(posix.FixPath("plain"), "plain");
  EXPECT_EQ(posix.FixPath(""), "");
}

// The rewrite is a loop of our own; the separator pattern of the pattern set
// is the reference it must agree with on every kind of text.
TEST(URLPathDriverPaths, FixPathAgreesWithTheSeparatorPattern) {
  const URLPathDriver dos({}, "C:\\Apps\\Site\\server.exe");
  const URLPathDriver posix({}, "/opt/site/bin/server");
  std::vector<std::string> texts = {
      "",
      "/",
      "\\",
      "//",
      "\\/\\/",
      "a",
      "/a",
      "a/",
      "//a//",
      "/tmp/site//Public/1k.txt",
      "C:\\x\\\\y/",
      "a\n//b",
      std::string("a\0//b\0", 7),
      "\xC3\xA9//\xFF\\\\\x80",
      "/./../x//./",
      "   //  ",
  };
  // Every text of up to four bytes over separators, a letter and a high byte.
  for (std::string& text : testing::EveryText("/\\a\xE9", 4)) texts.push_back(std::move(text));
  // Longer texts, where runs and the other separator fall at every place
  // of an eight-byte word and across two words.
  std::mt19937 random(11);
  for (int i = 0; i < 3000; ++i) {
    std::string text(random() % 40, 'a');
    for (char& c : text) {
      const unsigned pick = random() % 16;
      c = pick < 3 ? '/' : pick == 3 ? '\\' : pick == 4 ? '\xE9' : static_cast<char>('a' + pick);
    }
    texts.push_back(text);
  }
  for (size_t at = 0; at < 24; ++at) {
    for (const char* pair : {"//", "\\\\", "/\\", "\\/"}) {
      std::string text = "/tmp/site/Public/a/b/c/d/1k.txt";
      text.replace(at, 2, pair);
      texts.push_back(text);
    }
  }
  const auto& patterns = utils::Patterns();
  for (const std::string& text : texts) {
    EXPECT_EQ(posix.FixPath(text), patterns.Replace(text, patterns.RE_SLASH, "/")) << text;
    EXPECT_EQ(dos.FixPath(text), patterns.Replace(text, patterns.RE_SLASH, "\\")) << text;
  }
}

// A program at <tmp>/site/bin/server: roots "", the program, <tmp>/site/bin,
// <tmp>/site, <tmp>.
class URLPathDriverLookup : public ::testing::Test {
 protected:
  TempTree tree;
  URLPathDriver driver{{}, tree.Write("site/bin/server", "")};
};

TEST_F(URLPathDriverLookup, SearchesRootsInOrder) {
  std::string near = tree.Write("site/bin/JSON/a.json", "{}");
  std::string far = tree.Write("JSON/a.json", "{}");
  tree.Write("site/JSON/b.json", "{}");
  EXPECT_EQ(driver.GetAbsolutePath("/JSON/a.json", {}), near);
  EXPECT_EQ(driver.GetAbsolutePath("JSON//b.json", {}), tree.Path("site/JSON/b.json"));
  // Given roots come before the driver's own.
  EXPECT_EQ(driver.GetAbsolutePath("/JSON/a.json", {tree.Root()}), far);
  // A directory exists too.
  EXPECT_EQ(driver.GetAbsolutePath("JSON", {}), tree.Path("site/bin/JSON"));
  // An absolute path is first tried as it is.
  EXPECT_EQ(driver.GetAbsolutePath(far, {}), far);
}

TEST_F(URLPathDriverLookup, NotFoundReturnsPathUnchanged) {
  EXPECT_EQ(driver.GetAbsolutePath("/JSON//missing.json", {}), "/JSON//missing.json");
  // An embedded NUL would cut the path short at "JSON"; it finds nothing.
  tree.Dir("site/bin/JSON");
  std::string with_nul("JSON\0/../x", 10);
  EXPECT_EQ(driver.GetAbsolutePath(with_nul, {}), with_nul);
}

TEST_F(URLPathDriverLookup, RelativePathFromWorkingDirectory) {
  tree.Write("cwd/Qim.go.settings.json", "{}");
  testing::WorkingDirectory cwd(tree.Path("cwd"));
  EXPECT_EQ(driver.GetAbsolutePath("Qim.go.settings.json", {}), "Qim.go.settings.json");
  EXPECT_EQ(driver.LoadFile("Qim.go.settings.json"), "{}");
}

// StatAbsolutePath finds what GetAbsolutePath finds, with the state of what
// stands there; nothing found is the path unchanged and a missing state.
TEST_F(URLPathDriverLookup, StatAbsolutePathFindsWhatGetAbsolutePathFinds) {
  tree.Write("site/bin/JSON/a.json", "{}");
  tree.Write("JSON/a.json", "{ }");
  tree.Write("site/JSON/b.json", "{}");
  struct Case {
    std::string path;
    std::vector<std::string> roots;
  };
  const std::vector<Case> cases = {
      {"/JSON/a.json", {}},
      {"JSON//b.json", {}},
      {"/JSON/a.json", {tree.Root()}},
      {"JSON", {}},
      {tree.Path("JSON/a.json"), {}},
      {"/JSON//missing.json", {tree.Root()}},
      {std::string("JSON\0/../x", 10), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto [found, state] = driver.StatAbsolutePath(c.path, c.roots);
    EXPECT_EQ(found, driver.GetAbsolutePath(c.path, c.roots));
    if (found == c.path && !utils::FileState::Of(found).Exists()) {
      EXPECT_FALSE(state.Exists());
    } else {
      EXPECT_EQ(state, utils::FileState::Of(found));
    }
  }
}

// ---- reading files ----------------------------------------------------------------

TEST_F(URLPathDriverLookup, ReadsWholeFilesAsTheyAre) {
  std::string bytes("\xEF\xBB\xBF{\"a\":\0}\r\n", 11);
  tree.Write("site/data.bin", bytes);
  EXPECT_EQ(driver.LoadFile("data.bin"), bytes);
  EXPECT_EQ(driver.LoadBinaryFile("/data.bin"), bytes);
  tree.Write("site/empty.txt", "");
  EXPECT_EQ(driver.ReadFile("empty.txt"), std::optional<std::string>(""));
}

TEST_F(URLPathDriverLookup, ReadsLargeFilesAndFilesOfUnknownSize) {
  std::string big(200 * 1024 + 1, 'x');
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  tree.Write("site/big.bin", big);
  EXPECT_EQ(driver.LoadBinaryFile("big.bin"), big);
  EXPECT_EQ(driver.LoadBinaryFile(tree.Path("site/big.bin")), big);
  // Status size 0, content all the same.
  std::string status = driver.LoadFile("/proc/self/status");
  EXPECT_NE(status.find("Pid:"), std::string::npos);
}

TEST_F(URLPathDriverLookup, WhatStandsFirstDecidesWhatIsRead) {
  // A directory where the path itself points hides a file of that name under
  // the program's folders: the lookup names the directory, and nothing is read.
  tree.Write("site/notes", "under the program");
  tree.Dir("cwd/notes");
  testing::WorkingDirectory cwd(tree.Path("cwd"));
  EXPECT_EQ(driver.LoadFile("notes"), "");
  EXPECT_EQ(driver.LoadFile("/notes"), "under the program");
}

// The status call before the open changes no answer: whatever stands at a
// path (or fails to), OpenEntryIfPresent tells what OpenEntry tells, and a
// regular file comes open the same.
TEST_F(URLPathDriverLookup, ProbingFirstAnswersAsOpening) {
  const std::string file = tree.Write("site/file.txt", "text");
  tree.Dir("site/folder");
  const std::string fifo = tree.Path("site/pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string loop = tree.Path("site/loop");
  ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
  const std::string dangling = tree.Path("site/dangling");
  ASSERT_EQ(::symlink(tree.Path("site/nowhere").c_str(), dangling.c_str()), 0);
  const std::string linked = tree.Path("site/linked");
  ASSERT_EQ(::symlink(file.c_str(), linked.c_str()), 0);
  const std::string paths[] = {
      file,
      linked,
      tree.Path("site/folder"),
      tree.Path("site/folder/"),
      fifo,
      "/dev/null",
      tree.Path("site/missing.txt"),
      tree.Path("site/file.txt/below"),  // through a file
      loop,
      loop + "/x",
      dangling,
      tree.Path(std::string(300, 'n')),  // a name too long
      "/" + std::string(5000, 'p'),      // a path too long
      "",
      std::string("site\0file.txt", 13),
      "/Public/1k.txt",
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path.substr(0, 80));
    const interfaces::OpenedEntry opened = interfaces::OpenEntry(path);
    const interfaces::OpenedEntry probed = OpenEntryIfPresent(path);
    EXPECT_EQ(probed.kind, opened.kind);
    ASSERT_EQ(probed.file == nullptr, opened.file == nullptr);
    if (probed.file) {
      EXPECT_EQ(probed.file->Inode(), opened.file->Inode());
      EXPECT_EQ(probed.file->Read(0, 16), "text");
    }
  }
}

TEST_F(URLPathDriverLookup, UnreadableEntriesReadAsNothing) {
  tree.Dir("site/folder");
  std::string fifo = tree.Path("site/pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Neither a directory nor a FIFO without a writer is read; nothing blocks.
  for (std::string path : {"missing.txt", "folder", "pipe", "/dev/zero"}) {
    EXPECT_EQ(driver.LoadFile(path), "") << path;
    EXPECT_EQ(driver.LoadBinaryFile(path), "") << path;
    EXPECT_FALSE(driver.ReadFile(path).has_value()) << path;
  }
}

TEST_F(URLPathDriverLookup, PermissionDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  std::string path = tree.Write("site/secret.txt", "x");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  EXPECT_EQ(driver.LoadFile("secret.txt"), "");
  EXPECT_FALSE(driver.ReadFile("secret.txt").has_value());
}

// ---- JSON loading -------------------------------------------------------------------

struct LoadCase {
  std::string name;
  std::function<Value(const TempTree&)> inputs;  // may write files first
  bool only_dictionaries;
  List expected;  // what the callback receives, in order
};

Value D(std::initializer_list<Dict::Entry> entries) {
  return Value(Dict(entries));
}
std::string Quoted(const std::string& path) {
  return "\"" + path + "\"";
}

TEST(URLPathDriverLoadJSON, Cases) {
  const LoadCase cases[] = {
      {"inline object",
       [](const TempTree&) { return Value("{\"a\":1}"); },
       true,
       {D({{"a", 1.0}})}},
      {"dictionary value",
       [](const TempTree&) {
         return D({{"b", true}});
       },
       true,
       {D({{"b", true}})}},
      {"null", [](const TempTree&) { return Value(); }, true, {}},
      {"number value", [](const TempTree&) { return Value(5.0); }, true, {}},
      {"list of dictionary, file and number",
       [](const TempTree& t) {
         return Value::list({D({{"x", 1.0}}), t.Write("d.json", "{\"y\":2}"), 5.0});
       },
       true,
       {D({{"x", 1.0}}), D({{"y", 2.0}})}},
      {"list handed over whole",
       [](const TempTree&) { return Value("[{\"x\":1},\"p\"]"); },
       false,
       {Value::list({D({{"x", 1.0}}), "p"})}},
      {"file holding a list of inline text and a path",
       [](const TempTree& t) {
         std::string inner = t.Write("inner.json", "{\"i\":1}");
         return Value(t.Write("outer.json", "[\"{\\\"o\\\":1}\", " + Quoted(inner) + "]"));
       },
       true,
       {D({{"o", 1.0}}), D({{"i", 1.0}})}},
      {"inline JSON text naming a file",
       [](const TempTree& t) { return Value(Quoted(t.Write("d.json", "{\"z\":3}"))); },
       true,
       {D({{"z", 3.0}})}},
      {"repeated key keeps the last value",
       [](const TempTree&) { return Value("{\"a\":1,\"a\":2}"); },
       true,
       {D({{"a", 2.0}})}},
      {"same file twice is not a cycle",
       [](const TempTree& t) {
         std::string d = t.Write("d.json", "{\"n\":1}");
         return Value::list({d, d});
       },
       true,
       {D({{"n", 1.0}}), D({{"n", 1.0}})}},
      {"missing file", [](const TempTree& t) { return Value(t.Path("missing.json")); }, true, {}},
      {"directory", [](const TempTree& t) { return Value(t.Dir("folder.json")); }, true, {}},
      {"text 42", [](const TempTree&) { return Value("42"); }, true, {}},
      {"top-level number in a file",
       [](const TempTree& t) { return Value(t.Write("n.json", "42")); },
       true,
       {}},
      {"byte-order mark",
       [](const TempTree& t) { return Value(t.Write("bom.json", "\xEF\xBB\xBF{\"a\":1}")); },
       true,
       {}},
      {"malformed JSON",
       [](const TempTree& t) { return Value(t.Write("bad.json", "{\"a\":1,}")); },
       true,
       {}},
      {"trailing text",
       [](const TempTree& t) { return Value(t.Write("bad.json", "{\"a\":1} x")); },
       true,
       {}},
      {"file naming itself",
       [](const TempTree& t) {
         std::string self = t.Path("self.json");
         return Value(t.Write("self.json", Quoted(self)));
       },
       true,
       {}},
      {"file listing itself",
       [](const TempTree& t) {
         std::string self = t.Path("self.json");
         return Value(t.Write("self.json", "[{\"k\":1}," + Quoted(self) + "]"));
       },
       true,
       {D({{"k", 1.0}})}},
      {"longer cycle",
       [](const TempTree& t) {
         std::string a = t.Path("a.json"), b = t.Path("b.json"), c = t.Path("c.json");
         t.Write("b.json", "[{\"b\":1}," + Quoted(c) + "]");
         t.Write("c.json", Quoted(a));
         return Value(t.Write("a.json", "[{\"a\":1}," + Quoted(b) + "]"));
       },
       true,
       {D({{"a", 1.0}}), D({{"b", 1.0}})}},
  };
  for (const auto& c : cases) {
    TempTree tree;
    URLPathDriver driver({}, "");
    List got;
    driver.LoadJSON(
        c.inputs(tree), [&](const Value& v) { got.push_back(v); }, c.only_dictionaries);
    EXPECT_TRUE(got == c.expected) << c.name << ": " << got.size() << " values";
  }
}

TEST(URLPathDriverLoadJSON, ReportsEveryFileRead) {
  TempTree tree;
  std::string good = tree.Write("good.json", "{\"a\":1}");
  std::string bad = tree.Write("bad.json", "{oops");
  std::string list = tree.Write("list.json", "[" + Quoted(good) + "," + Quoted(bad) + "]");
  std::filesystem::create_symlink(list, tree.Path("link.json"));
  tree.Dir("sub");
  URLPathDriver driver({}, "");
  std::vector<std::string> files;
  int documents = 0;
  driver.LoadJSON(
      Value(tree.Path("sub/../link.json")), [&](const Value&) { ++documents; }, true,
      [&](const std::string& file) { files.push_back(file); });
  EXPECT_EQ(documents, 1);
  // Real paths: the link and the ".." resolved; a file that did not parse
  // was read all the same.
  std::string real_root = std::filesystem::canonical(tree.Root());
  EXPECT_EQ(files, (std::vector<std::string>{real_root + "/list.json", real_root + "/good.json",
                                             real_root + "/bad.json"}));
}

// ---- MIME types, existence, modification time ---------------------------------------

TEST(URLPathDriverMime, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"page.HTML", "text/html; charset=utf-8"},
      {"a/b/style.css", "text/css; charset=utf-8"},
      {"x.png", "image/png"},
      {"doc.pdf", "application/pdf"},
      {"pic.JPEG", "image/jpeg"},
      {"icon.svg", "image/svg+xml"},
      {"app.wasm", "application/wasm"},
      {"data.json", "application/json"},
      {"archive.tar.gz", "application/gzip"},  // the last extension counts
      {"README", "application/octet-stream"},
      {"file.", "application/octet-stream"},
      {"dir.d/file", "application/octet-stream"},
      {"dir.png\\file", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) {
    EXPECT_EQ(GetMime(path), type) << path;
    EXPECT_EQ(GetMimeValue(path), Value(type)) << path;
  }
  EXPECT_EQ(GetExtension("archive.tar.gz"), "gz");
  EXPECT_EQ(GetExtension("README"), "");
  // A long extension is looked up whole.
  EXPECT_EQ(GetMime("a." + std::string(100, 'x')), "application/octet-stream");
}

// The extension is read by a loop of our own; the extension pattern of the
// pattern set is the reference it must agree with.
TEST(URLPathDriverMime, ExtensionAgreesWithTheExtensionPattern) {
  std::vector<std::string> paths = {"",
                                    ".",
                                    "..",
                                    "a.",
                                    ".a",
                                    "a.b.c",
                                    "a.b\nc",
                                    "a.b\n",
                                    "x.tar.gz",
                                    "dir.d/file",
                                    "dir.png\\file",
                                    "a/.b",
                                    std::string("a.b\0c", 5),
                                    "a.\xE9\xC9",
                                    "a.b/"};
  // Every path of up to four bytes over dots, separators, a letter and a
  // line break.
  for (std::string& path : testing::EveryText("./\\a\n", 4)) paths.push_back(std::move(path));
  for (const std::string& path : paths) {
    re2::StringPiece extension;
    const bool found =
        RE2::PartialMatch(path, utils::Patterns().RE_EXTENSION, &extension) && extension.data();
    EXPECT_EQ(GetExtension(path), found ? std::string(extension.data(), extension.size()) : "")
        << path;
  }
}

// The written entries stay; the system's mime.types only adds extensions
// they lack (text types with their character set); without it a built-in
// list covers the common ones.
TEST(URLPathDriverMime, SystemTableAndFallback) {
  qim::testing::TempTree tree;
  const std::string system = tree.Write("mime.types",
                                        "# comment line\n"
                                        "text/plain\t\t\ttxt text\n"
                                        "text/css\t\t\tcss\n"           // written entry: stays
                                        "application/javascript\tjs\n"  // written entry: stays
                                        "video/x-test\t\t\tqimvid QIMAUD # trailing comment\n"
                                        "application/x-none\n"  // no extension
                                        "notatype\t\t\tbad\n");
  struct Case {
    std::string extension, with_system, without_system;
  };
  const std::vector<Case> cases = {
      {".css", "text/css; charset=utf-8", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8", "text/javascript; charset=utf-8"},
      {".html", "text/html; charset=utf-8", "text/html; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8", "text/plain; charset=utf-8"},
      {".text", "text/plain; charset=utf-8", ""},
      {".qimvid", "video/x-test", ""},
      {".qimaud", "video/x-test", ""},
      {".bad", "", ""},
      {".csv", "text/csv; charset=utf-8", "text/csv; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon", "image/vnd.microsoft.icon"},
      {".mp4", "video/mp4", "video/mp4"},
      {".webm", "video/webm", "video/webm"},
      {".ogg", "audio/ogg", "audio/ogg"},
      {".mp3", "audio/mpeg", "audio/mpeg"},
      {".wav", "audio/x-wav", "audio/x-wav"},
      {".woff", "font/woff", "font/woff"},
      {".woff2", "font/woff2", "font/woff2"},
      {".zip", "application/zip", "application/zip"},
  };
  const auto with = StartingMimeTable(system);
  const auto without = StartingMimeTable(tree.Path("missing.types"));
  auto type = [](const auto& table, const std::string& extension) {
    auto it = table.find(extension);
    return it == table.end() ? std::string() : it->second;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extension);
    EXPECT_EQ(type(with, c.extension), c.with_system);
    EXPECT_EQ(type(without, c.extension), c.without_system);
  }
  // The process's own table reads the system's file, and the .js rule of
  // the HTTP drivers still wins over it.
  EXPECT_EQ(GetMime("notes.txt"), "text/plain; charset=utf-8");
  EXPECT_EQ(GetMime("movie.MP4"), "video/mp4");
}

TEST(URLPathDriverMime, RegistrationsWhileOthersLookUp) {
  // Written as it is first, then in lower case.
  AddMimeType(".QimTest", "text/x-upper");
  AddMimeType(".qimtest", "text/x-lower");
  EXPECT_EQ(GetMime("a.QimTest"), "text/x-upper");
  EXPECT_EQ(GetMime("a.QIMTEST"), "text/x-lower");

  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      while (!done.load())
        if (GetMime("x.png") != "image/png") ++wrong;
    });
  for (int i = 0; i < 2000; ++i)
    AddMimeType(".qimgen" + std::to_string(i), "application/x-" + std::to_string(i));
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(GetMime("f.qimgen1999"), "application/x-1999");
}

// A thread that has looked a type up sees a later registration at once, on
// its next lookup; so does another thread that had looked it up too.
TEST(URLPathDriverMime, LookupsSeeEveryEarlierRegistration) {
  std::promise<std::string> other_before;
  std::promise<void> registered;
  std::promise<std::string> other_after;
  std::thread other([&] {
    other_before.set_value(GetMime("b.QIMMEMO"));
    registered.get_future().wait();
    other_after.set_value(GetMime("b.QIMMEMO"));
  });
  EXPECT_EQ(other_before.get_future().get(), "application/octet-stream");
  EXPECT_EQ(GetMime("a.qimmemo"), "application/octet-stream");
  for (const char* type : {"text/x-first", "text/x-second"}) {
    AddMimeType(".qimmemo", type);
    EXPECT_EQ(GetMime("a.qimmemo"), type);
    EXPECT_EQ(GetMimeValue("c.QimMemo"), Value(type));
  }
  registered.set_value();
  EXPECT_EQ(other_after.get_future().get(), "text/x-second");
  other.join();
}

TEST(URLPathDriverFiles, ExistsAndModified) {
  TempTree tree;
  std::string file = tree.Write("f.txt", "x");
  std::string dir = tree.Dir("d");
  std::filesystem::create_symlink(file, tree.Path("link"));
  EXPECT_TRUE(FileExists(file));
  EXPECT_TRUE(FileExists(tree.Path("link")));
  EXPECT_FALSE(FileExists(dir));
  EXPECT_FALSE(FileExists(tree.Path("missing")));
  EXPECT_FALSE(FileExists(""));
  // No root search: a relative name is taken from the working directory.
  EXPECT_FALSE(FileExists("f.txt"));

  struct timespec times[2] = {{1700000000, 250000000}, {1700000000, 250000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  auto modified = LastDateModified(file);
  ASSERT_TRUE(modified.has_value());
  EXPECT_EQ(
      std::chrono::duration_cast<std::chrono::milliseconds>(modified->time_since_epoch()).count(),
      1700000000250);
  EXPECT_TRUE(LastDateModified(dir).has_value());
  EXPECT_FALSE(LastDateModified(tree.Path("missing")).has_value());
}

}  // namespace
}  // namespace qim::drivers
