/*
 * Exercises how a settings manager finds, layers and looks up JSON documents and inline values. A
 * test writes its files into the fixture's tree, calls Build, then compares stored settings,
 * stored secrets or single lookups with the expected values. Loading order decides which document
 * wins inside one store, while a lookup ranks whole sources against each other. Further tests
 * check which files count as secrets, and the four-key loading that other stores reuse.
 */
#include "Managers/SettingsManager.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../Support/ProgramTreeTest.hpp"
#include "Drivers/URLPathDriver.hpp"
#include "Utils/Value.hpp"

namespace qim::managers {
namespace {

class SettingsManagerTest : public testing::ProgramTreeTest {
 protected:
  // Each call creates a new manager, so files must be in the tree before it runs. The inputs
  // become the construction source; when omitted they are a null Value, leaving just files and
  // built-in defaults.
  std::shared_ptr<SettingsManager> Build(const Value& inputs = {}) {
    return NewSettingsManager(Framework(), inputs);
  }
};

TEST_F(SettingsManagerTest, NothingToLoad) {
  auto settings = Build();
  EXPECT_TRUE(settings->Settings().empty());
  EXPECT_TRUE(settings->Secrets().empty());
  // Built-in defaults answer Get although Settings() is empty, so they are kept apart from the
  // loaded documents. The order of this list matters because later paths override earlier ones.
  EXPECT_TRUE(settings->Get(Value("default_settings_files")) ==
              Value::list({"/Public/json/Qim.settings.json", "/JSON/Qim.settings.json",
                           "/Public/json/Qim.go.settings.json", "/JSON/Qim.go.settings.json",
                           "Qim.go.settings.json"}));
  EXPECT_EQ(settings->Get(Value("default_secrets_files")).as_list().size(), 5u);
  Value port(80LL);
  // The fallback is handed over by pointer and returned on a miss; without one, as on the next
  // line, a miss gives null.
  EXPECT_TRUE(settings->Get(Value("port"), {}, &port) == port);
  EXPECT_TRUE(settings->Get(Value("port")).is_null());
  EXPECT_FALSE(settings->IsSecretsFile(tree.Path("cwd")));
}

TEST_F(SettingsManagerTest, FoundInWorkingDirectoryAndUnderProgramAncestors) {
  tree.Write("site/bin/Public/json/Qim.settings.json",
             R"({"first":"public","shared":"public","ip":"1.2.3.4"})");
  // This document sits one level above the previous one, in site rather than site/bin, so a
  // slash-led built-in path has to be tried under more than one directory. The bare file name is
  // found in the working directory instead.
  tree.Write("site/JSON/Qim.settings.json", R"({"second":"json","shared":"json"})");
  tree.Write("cwd/Qim.go.settings.json", R"({"third":"cwd","shared":"cwd"})");
  auto settings = Build();
  EXPECT_EQ(settings->Get(Value("first")).as_string(), "public");
  EXPECT_EQ(settings->Get(Value("second")).as_string(), "json");
  EXPECT_EQ(settings->Get(Value("third")).as_string(), "cwd");
  // Documents layer in load order: the last built-in path wins.
  EXPECT_EQ(settings->Get(Value("shared")).as_string(), "cwd");
  EXPECT_EQ(settings->Get(Value("ip")).as_string(), "1.2.3.4");
}

TEST_F(SettingsManagerTest, DocumentsNamedInsideDocuments) {
  std::string second = tree.Write("conf/second.json", R"({"a":2,"from_second":true})");
  tree.Write("cwd/Qim.go.settings.json", R"({"a":1,"b":1,"settings_files":)" + Quoted(second) +
                                             R"(,"settings":{"c":3,"a":4}})");
  auto settings = Build();
  // "settings_files" loads in the third step and "settings" in the fourth,
  // each replacing what came before.
  EXPECT_EQ(settings->Get(Value("a")).as_double(), 4.0);
  // Replacement works key by key, not document by document: "a" goes 1, 2, 4, while "b" keeps its
  // 1 because no later document mentions it.
  EXPECT_EQ(settings->Get(Value("b")).as_double(), 1.0);
  EXPECT_EQ(settings->Get(Value("c")).as_double(), 3.0);
  // Needed to prove that second.json was read, since "a" would end as 4 even without it.
  EXPECT_TRUE(settings->Get(Value("from_second")).as_bool());
}

TEST_F(SettingsManagerTest, MarkerKeysAreNotStored) {
  tree.Write("cwd/Qim.go.settings.json",
             R"({"Qim_start":1,"Qim_settings_start":1,"Qim_end":1,"range_end":1,
                 "other_start":1,"ip":"x"})");
  auto settings = Build();
  const Dict& stored = settings->Settings();
  for (const char* key : {"Qim_start", "Qim_settings_start", "Qim_end", "range_end"})
    EXPECT_FALSE(stored.contains(key)) << key;
  // The suffix alone does not make a marker: "other_start" is kept although "Qim_start" is
  // dropped.
  EXPECT_TRUE(stored.contains("other_start"));
  EXPECT_TRUE(stored.contains("ip"));
}

// Which source wins. Documents are written as the settings and secrets files
// found in the working directory.
struct PrecedenceCase {
  std::string name;
  std::string settings;  // JSON, or "" for no file
  // Follows the same convention as settings: an empty string writes no file.
  std::string secrets;
  // Passed to Build, whereas the next field goes to Get as the inputs of that single call.
  Value construction;
  Value call;
  // Either one key or a list of alternative keys, earlier ones preferred.
  Value keys;
  // A null here means that a null was found, which differs from "fallback", the result when
  // nothing was found.
  Value expected;
};

TEST_F(SettingsManagerTest, Precedence) {
  Value fallback("fallback");
  const Value ports = Value::list({"http_driver_port", "http_port", "port"});
  // Taken together, the cases fix the ranking as call, secrets, construction, settings, defaults.
  // The source is decided before the key: with http_port 1 in settings and port 2 in secrets, the
  // result is 2 even though http_port comes first in the list. Key order counts only within one
  // source.
  const PrecedenceCase cases[] = {
      {"secrets over settings",
       R"({"k":"settings"})",
       R"({"k":"secrets"})",
       {},
       {},
       "k",
       "secrets"},
      {"construction over settings",
       R"({"k":"settings"})",
       "",
       Dict{{"k", "construction"}},
       {},
       "k",
       "construction"},
      {"secrets over construction",
       "",
       R"({"k":"secrets"})",
       Dict{{"k", "construction"}},
       {},
       "k",
       "secrets"},
      {"call over secrets", "", R"({"k":"secrets"})", {}, Dict{{"k", "call"}}, "k", "call"},
      {"call as a list of dictionaries",
       "",
       "",
       {},
       Value::list({Dict{{"x", 1.0}}, Dict{{"k", "second"}}}),
       "k",
       "second"},
      {"settings over defaults",
       R"({"default_secrets_files":"mine"})",
       "",
       {},
       {},
       "default_secrets_files",
       "mine"},
      {"null in secrets hides settings and fallback",
       R"({"k":"settings"})",
       R"({"k":null})",
       {},
       {},
       "k",
       {}},
      {"null in call hides everything",
       R"({"k":"settings"})",
       "",
       {},
       Dict{{"k", nullptr}},
       "k",
       {}},
      {"later construction dictionary wins",
       "",
       "",
       Value::list({Dict{{"k", "one"}}, Dict{{"k", "two"}}}),
       {},
       "k",
       "two"},
      {"alias keys in one source", R"({"port":8080})", "", {}, {}, ports, 8080.0},
      {"source before key", R"({"http_port":1})", R"({"port":2})", {}, {}, ports, 2.0},
      {"key order within a source", R"({"port":1,"http_port":2})", "", {}, {}, ports, 2.0},
      {"hyphenated names are never found",
       R"({"site-name":"x"})",
       "",
       {},
       {},
       "site-name",
       "fallback"},
      {"not found anywhere", R"({"a":1})", "", {}, {}, "k", "fallback"},
  };
  for (const auto& c : cases) {
    // The cases share one tree, so files from the previous case must go first; otherwise a case
    // with an empty string would still see them. Removing a file that does not exist is not an
    // error.
    std::filesystem::remove(tree.Path("cwd/Qim.go.settings.json"));
    std::filesystem::remove(tree.Path("cwd/Qim.go.secrets.json"));
    if (!c.settings.empty()) tree.Write("cwd/Qim.go.settings.json", c.settings);
    if (!c.secrets.empty()) tree.Write("cwd/Qim.go.secrets.json", c.secrets);
    auto settings = Build(c.construction);
    EXPECT_TRUE(settings->Get(c.keys, c.call, &fallback) == c.expected) << c.name;
  }
}

TEST_F(SettingsManagerTest, TypedLookup) {
  tree.Write("cwd/Qim.go.settings.json", R"({"port":8080,"name":null})");
  auto settings = Build();
  Value fallback(7LL);
  // A JSON number is held as a double even when written without a fraction, so 8080 matches
  // Float64 but counts as another kind when Int is asked for.
  EXPECT_EQ(settings->GetSettings(Want::Float64, Value("port")).as_double(), 8080.0);
  // Present with another kind: the empty value of the kind, not the fallback.
  EXPECT_TRUE(settings->GetSettings(Want::Int, Value("port"), {}, &fallback) == Value(0LL));
  // A stored null counts as present, so it yields empty text; the fallback is used just for the
  // missing key below.
  EXPECT_TRUE(settings->GetSettings(Want::Text, Value("name"), {}, &fallback) == Value(""));
  EXPECT_TRUE(settings->GetSettings(Want::Int, Value("missing"), {}, &fallback) == fallback);
}

TEST_F(SettingsManagerTest, SecretsNamedBySettingsAndBySecrets) {
  std::string more = tree.Write("private/more.secrets.json", R"({"token":"t2","api":"a"})");
  std::string first = tree.Write("private/app.secrets.json",
                                 R"({"token":"t1","secrets_files":)" + Quoted(more) + "}");
  tree.Write("cwd/Qim.go.settings.json",
             R"({"token":"settings","default_secrets":)" + Quoted(first) + "}");
  auto settings = Build();
  // The chain runs from the settings document to app.secrets.json and on to more.secrets.json,
  // whose "t2" replaces "t1".
  EXPECT_EQ(settings->Get(Value("token")).as_string(), "t2");
  EXPECT_EQ(settings->Get(Value("api")).as_string(), "a");
  // Secrets are stored separately and do not overwrite the settings entry of the same name; they
  // just win in Get.
  EXPECT_EQ(settings->Settings().get("token").as_string(), "settings");
  EXPECT_TRUE(settings->IsSecretsFile(first));
  EXPECT_TRUE(settings->IsSecretsFile(more));
  // Other spellings of the same file.
  EXPECT_TRUE(settings->IsSecretsFile(tree.Path("cwd/../private//app.secrets.json")));
  // The link is created after loading, so the check must resolve the path when asked rather than
  // compare it with remembered spellings.
  std::filesystem::create_symlink(more, tree.Path("served-link.json"));
  EXPECT_TRUE(settings->IsSecretsFile(tree.Path("served-link.json")));
  // Settings documents and unknown files are not secrets.
  EXPECT_FALSE(settings->IsSecretsFile(tree.Path("cwd/Qim.go.settings.json")));
  EXPECT_FALSE(settings->IsSecretsFile(tree.Path("private/none.json")));
  EXPECT_FALSE(settings->IsSecretsFile(""));
}

// An open file is judged by its identity: every name of a secrets document
// (links, hard links) and a document replaced at its path since it was read
// count; other files do not.
TEST_F(SettingsManagerTest, OpenSecretsFilesAreKnownByIdentity) {
  std::string secrets = tree.Write("private/app.secrets.json", R"({"token":"t1"})");
  tree.Write("cwd/Qim.go.settings.json", R"({"default_secrets":)" + Quoted(secrets) + "}");
  std::string other = tree.Write("public/page.txt", "page");
  auto settings = Build();
  std::filesystem::create_symlink(secrets, tree.Path("public/link.json"));
  std::filesystem::create_hard_link(secrets, tree.Path("public/hard.json"));
  // Opens the path and passes on the open file, so the manager judges the file itself and not the
  // name used to reach it.
  auto is_secrets = [&](const std::string& path) {
    interfaces::OpenedEntry entry = interfaces::OpenEntry(path);
    EXPECT_EQ(entry.kind, interfaces::OpenedEntry::kFile) << path;
    return entry.file && settings->IsSecretsFile(*entry.file);
  };
  EXPECT_TRUE(is_secrets(secrets));
  EXPECT_TRUE(is_secrets(tree.Path("public/link.json")));
  EXPECT_TRUE(is_secrets(tree.Path("public/hard.json")));
  EXPECT_FALSE(is_secrets(other));
  EXPECT_FALSE(is_secrets(tree.Path("cwd/Qim.go.settings.json")));
  // Replaced the way editors save: a new file renamed over the old one.
  std::string fresh = tree.Write("private/fresh.json", R"({"token":"t2"})");
  // After the rename, the path and the symbolic link lead to the new file, while hard.json still
  // names the old one. Recognising all three takes both the identity of the file that was read and
  // a look at what is now at its path.
  std::filesystem::rename(fresh, secrets);
  EXPECT_TRUE(is_secrets(secrets));
  EXPECT_TRUE(is_secrets(tree.Path("public/link.json")));
  // The old file, still linked under another name, stays a secrets file.
  EXPECT_TRUE(is_secrets(tree.Path("public/hard.json")));
}

TEST_F(SettingsManagerTest, SecretsFileThatDoesNotParseIsStillASecretsFile) {
  // The trailing comma makes this invalid JSON, yet the file still holds the password text, so it
  // has to count as secret even though nothing was loaded from it.
  std::string broken = tree.Write("cwd/Qim.go.secrets.json", R"({"password":"x",})");
  auto settings = Build();
  EXPECT_TRUE(settings->Secrets().empty());
  EXPECT_TRUE(settings->IsSecretsFile(broken));
  EXPECT_TRUE(settings->IsSecretsFile("Qim.go.secrets.json"));
}

TEST_F(SettingsManagerTest, BadDocumentsLoadNothing) {
  std::string self = tree.Path("conf/self.json");
  // The document is just a string holding its own path, which is followed as a file reference;
  // loading must stop instead of going round forever.
  tree.Write("conf/self.json", Quoted(self));
  std::string a = tree.Path("conf/a.json"), b = tree.Path("conf/b.json");
  // a.json and b.json name each other. The reference back is dropped, but both dictionaries still
  // load; b.json is not in the list below, so "from_b" can arrive only through a.json.
  tree.Write("conf/a.json", "[" + Quoted(b) + R"(,{"from_a":1}])");
  tree.Write("conf/b.json", "[" + Quoted(a) + R"(,{"from_b":1}])");
  Value files = Value::list({
      tree.Path("conf/missing.json"),
      tree.Dir("conf/dir.json"),
      tree.Write("conf/bom.json", "\xEF\xBB\xBF{\"bom\":1}"),
      tree.Write("conf/bad.json", "{\"bad\":"),
      tree.Write("conf/number.json", "12"),
      tree.Write("conf/list-of-numbers.json", "[1,2]"),
      self,
      a,
      tree.Write("conf/good.json", R"({"good":1})"),
  });
  auto settings = Build(Dict{{"settings_files", files}, {"settings", "{\"inline\":"}});
  const Dict& stored = settings->Settings();
  // The exact size shows that the bad entries added nothing and that the construction inputs
  // themselves are not copied into the stored settings. "good" comes last in the list, so earlier
  // failures did not end the loading.
  EXPECT_EQ(stored.size(), 3u);
  EXPECT_TRUE(stored.contains("good"));
  EXPECT_TRUE(stored.contains("from_a"));
  EXPECT_TRUE(stored.contains("from_b"));
}

TEST_F(SettingsManagerTest, AddAndAddSecrets) {
  auto settings = Build(Dict{{"k", "construction"}});
  // The text is parsed as JSON, and the last argument sets the marker prefix, so "My_start" is
  // dropped here.
  settings->Add(Value(R"({"a":1,"My_start":0})"), true, "My");
  // With false, keys already stored are kept: "a" stays 1, while "b" is new and becomes 2.
  settings->Add(Value(R"({"a":2,"b":2})"), false, "Qim");
  EXPECT_EQ(settings->Get(Value("a")).as_double(), 1.0);
  EXPECT_EQ(settings->Get(Value("b")).as_double(), 2.0);
  EXPECT_FALSE(settings->Settings().contains("My_start"));
  // Both values change at once for an existing manager: secrets outrank the stored "a" and the
  // construction "k".
  settings->AddSecrets(Value(R"({"a":3,"k":"secret"})"), true, "Qim");
  EXPECT_EQ(settings->Get(Value("a")).as_double(), 3.0);
  EXPECT_EQ(settings->Get(Value("k")).as_string(), "secret");
}

// The loading other stores reuse: keys in the store's order, the call's
// inputs searched first, documents handed over in load order.
TEST_F(SettingsManagerTest, FourKeyLoadingForAnotherStore) {
  EXPECT_EQ(FourKeys("http_servers"),
            (std::vector<std::string>{"default_http_servers_files", "default_http_servers",
                                      "http_servers_files", "http_servers"}));
  std::string file = tree.Write("conf/apps.json", R"({"site":{"from":"file"}})");
  tree.Write(
      "cwd/Qim.go.settings.json",
      R"({"applications":{"site":{"from":"settings"}},"applications_files":)" + Quoted(file) + "}");
  auto settings = Build();
  auto files = std::make_shared<drivers::URLPathDriver>(models::QimModel{}, "");
  std::vector<std::string> order;
  // Records where each document came from instead of merging it, so the vector shows the order of
  // delivery.
  auto merge = [&](const Value& document) {
    order.push_back(document.as_dict().get("site").as_dict().get("from").as_string());
  };
  LoadFourKeys(
      *settings, *files,
      {"default_applications_files", "applications_files", "default_applications", "applications"},
      merge);
  EXPECT_EQ(order, (std::vector<std::string>{"file", "settings"}));

  order.clear();
  // The call's "applications" takes the place of the one in settings rather than adding to it, so
  // "settings" is absent from the order below. "applications_files" is not given here and still
  // comes from settings.
  Value own = Dict{{"applications", R"({"site":{"from":"own"}})"}};
  std::vector<std::string> read;
  LoadFourKeys(*settings, *files, FourKeys("applications"), merge, own,
               [&](const std::string& path) { read.push_back(path); });
  EXPECT_EQ(order, (std::vector<std::string>{"file", "own"}));
  // Only the file is reported, not the inline document, and its path arrives in canonical form, so
  // the expected path is made canonical too.
  EXPECT_EQ(read, (std::vector<std::string>{std::filesystem::canonical(file).string()}));
}

}  // namespace
}  // namespace qim::managers
