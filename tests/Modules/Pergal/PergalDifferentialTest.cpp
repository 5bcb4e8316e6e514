// The engine against a plain reading of its own analysis loop.
//
// LiteralPergal has the same modules as the real engine but analyses text the
// obvious way: at every step each active module that has no cached match runs
// its pattern method eagerly over the remaining text (the written patterns,
// all groups, no start methods, no prefilters, no combined search); the
// earliest start wins, ties go to the module earlier in the key order; a
// cached match is used exactly as it was found. Nested analyses (module
// methods, blocks, includes) go through the same loop.
//
// Random documents made of the marks of every module are rendered by both and
// must come out byte for byte the same. The run is seeded and reproducible;
// QIM_DIFFERENTIAL_SEED and QIM_DIFFERENTIAL_COUNT give other and longer runs.
// A failure prints the document cut down to a small one that still differs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "../../Support/TempTree.hpp"
#include "Modules/Pergal/Pergal.hpp"

namespace qim::pergal {
namespace {

// ---- the reference loop ------------------------------------------------------------

// The pattern method every module is written with, searched eagerly.
PatternMatch PlainSearch(std::string_view data, const PatternList& patterns) {
  return Patterns().Match(data, *patterns.front());
}

// Bold and italic: the pattern's match without the character before the
// stars, the content as group 1.
PatternMatch BoldOrItalic(std::string_view data, const PatternList& patterns) {
  PatternMatch match = Patterns().Match(data, *patterns.front());
  if (!match.Ok) return match;
  if (!match.Group(1).empty()) {
    match.Groups[0].remove_prefix(1);
    match.Span[0] += 1;
  }
  const std::string_view content = match.Group(2);
  match.Groups.resize(2);
  match.Groups[1] = content;
  return match;
}

// Sample blocks: an opening tag, then the first closing tag after it.
PatternMatch TagPair(std::string_view data, const PatternList& patterns) {
  const PatternsModel& P = Patterns();
  PatternMatch open = P.Match(data, *patterns.at(0));
  if (!open.Ok) return open;
  const auto open_end = static_cast<size_t>(open.End());
  PatternMatch close = P.Match(data.substr(open_end), *patterns.at(1));
  if (!close.Ok) return close;
  const size_t start = static_cast<size_t>(open.Start());
  const size_t end = open_end + static_cast<size_t>(close.End());
  PatternMatch match;
  match.String = data;
  match.Groups = {data.substr(start, end - start), open.Group(1),
                  data.substr(open_end, static_cast<size_t>(close.Start()))};
  match.Span = {static_cast<int64_t>(start), static_cast<int64_t>(end)};
  match.Ok = true;
  return match;
}

PatternMethod ReferencePatternMethod(std::string_view key) {
  if (key == "bold" || key == "italic") return BoldOrItalic;
  if (key == "code_sample_block") return TagPair;
  return PlainSearch;
}

class LiteralPergal : public Pergal {
 public:
  LiteralPergal() {
    RegisterPergalModules(*this);
    for (const auto& key : keys) methods_.push_back(ReferencePatternMethod(key));
  }

  void AnalyseInto(std::string& response, std::string_view data, int language, int mode,
                   std::string_view path, PGLContext& context) const override {
    // The same guard against hostile nesting as the engine's.
    if (context.depth >= kMaxAnalyseDepth) {
      response.append(data);
      return;
    }
    ++context.depth;

    struct Item {
      const PGLModule* module;
      const PatternMethod* pattern_method;
      bool exists = true;
      int64_t from = -1;
      int64_t to = -1;
      PatternMatch matches;
    };
    std::vector<Item> items;
    for (size_t i = 0; i < keys.size(); ++i) {
      const PGLModule& module = modules.at(keys[i]);
      if (mode == PGL.RAW || (mode | module.mode) == module.mode) {
        items.push_back(Item{&module, &methods_[i]});
      }
    }

    std::string_view rest = data;
    for (;;) {
      int64_t best = static_cast<int64_t>(rest.size());
      Item* selected = nullptr;
      for (Item& item : items) {
        if (!item.exists) continue;
        if (item.from < 0) {
          item.matches = (*item.pattern_method)(rest, item.module->patterns);
          if (!item.matches.Ok) {
            item.exists = false;
            continue;
          }
          item.from = item.matches.Span[0];
          item.to = item.matches.Span[1];
        }
        if (item.from < best) {
          best = item.from;
          selected = &item;
        }
      }
      if (selected == nullptr) break;
      response.append(rest.substr(0, static_cast<size_t>(selected->from)));
      selected->module->method(response, *this, selected->matches, language, path, context);
      int64_t to = selected->to;
      if (to <= 0) {
        // The engine's guard for a match that consumes nothing.
        if (rest.empty()) break;
        response.push_back(rest.front());
        to = 1;
      }
      rest.remove_prefix(static_cast<size_t>(to));
      for (Item& item : items) {
        if (!item.matches.Ok) continue;
        item.from -= to;
        item.to -= to;
      }
    }
    response.append(rest);
    --context.depth;
  }

 private:
  std::vector<PatternMethod> methods_;
};

// ---- random documents -------------------------------------------------------------------

// What a line can open with: every block mark, some of them malformed.
const std::vector<std::string_view> kLineStarts = {
    "",
    "",
    "",
    "",
    "# ",
    "## ",
    "###### ",
    "####### ",
    "= ",
    "== ",
    "- ",
    "* ",
    "+ ",
    "-- ",
    "*- ",
    "  - ",
    "\t+ ",
    "1. ",
    "12. ",
    "a. ",
    "iv. ",
    "> ",
    ">",
    "> [!? ] ",
    "> [!note Hi there] ",
    "> [!@Bob] ",
    "[| class=\"t\"",
    "[|",
    "|",
    "| ",
    "|^ ",
    "|_ ",
    "|= ",
    "|]",
    "```js",
    "```",
    "``` pgl",
    "` ` `",
    "'''",
    "' ' 'py",
    "\"\"\"",
    "\" \" \"",
    "```pgl-options",
    "title = T",
    "[[include part.md]]",
    "[[include whole.w.md]]",
    "[[include raw.txt]]",
    "[[include missing.md]]",
    "[[include self.md]]",
    "[[@public Foo.bar(int a=1, ?string b)]]",
    "[[@!=Ns:value = 3]]",
    "[[@[int] ?A.b(<x, y> c, \"q,r\" d)]]",
    "[[\"\"\"",
    "\"\"\"]]",
    "[[\"\"\"Ann\n  http://a.b/c\n  *http://a.b/i.png\"\"\"]]",
    "<code-sample-block class=\"x y\">",
    "<code-sample-block>",
    "</code-sample-block>",
    "<!-- [[pgl]] -->",
    "\\*",
    "\\[",
    "\\\\",
    "**",
    "*",
    "((!image a.png b.png \"T\"))",
    "[[#fff]]",
    "[[!",
};

// What running text is made of: words, blanks and every inline mark, whole
// or in pieces.
const std::vector<std::string_view> kInline = {
    "word",
    "text",
    "a",
    "x",
    " ",
    " ",
    " ",
    "  ",
    "\t",
    "*",
    "*",
    "**",
    "***",
    "\\",
    "\\*",
    "\\\\",
    "\\(",
    "\\[",
    "\\{",
    "_",
    "__",
    "~",
    "~~",
    "`",
    "``",
    "[x]",
    "[X]",
    "[ ]",
    "[-]",
    "(x)",
    "( )",
    "(-)",
    "{v}",
    "{W}",
    "{x}",
    "[[#f0a]]",
    "[[#12]]",
    "[[color dark red]]",
    "[[!",
    "]]",
    "[[",
    "[",
    "]",
    "(",
    ")",
    "((",
    "))",
    "[a](b.html)",
    "[a *b*](b.html \"T\")",
    "(http://x.y 'q')",
    "(p.html )",
    "[+33 123 456 call]",
    "[https://a.b text]",
    "[mail me@x.org]",
    "http://x.y/z",
    "FTP://X.Y",
    "a@b.cc",
    "((!video https://youtu.be/a))",
    "((!video v.mp4 p.png))",
    "((!audio s.mp3 'x'))",
    "((!sound https://soundcloud.com/a))",
    "((!icon i.svg))",
    "((!picture \"a b.png\" \"T\"))",
    "\"",
    "'",
    "<",
    ">",
    "&",
    "=",
    "#",
    "|",
    "-",
    "+",
    "@",
    ".",
    ":",
    "\xc3\xa9",
    "\r",
};

const std::vector<std::string_view> kLineEnds = {"\n",   "\n", "\n",     "\n\n", "\n\n",
                                                 "\r\n", "\r", "\n\n\n", ""};

size_t Pick(std::mt19937& random, size_t n) {
  return static_cast<size_t>(random() % n);
}

std::string RunningText(std::mt19937& random, size_t tokens) {
  std::string text;
  for (size_t i = 0; i < tokens; ++i) text += kInline[Pick(random, kInline.size())];
  return text;
}

std::string BlockText(std::mt19937& random) {
  std::string text;
  const size_t lines = 1 + Pick(random, 12);
  for (size_t i = 0; i < lines; ++i) {
    if (Pick(random, 6) == 0) text += std::string(1 + Pick(random, 3), ' ');
    text += kLineStarts[Pick(random, kLineStarts.size())];
    text += RunningText(random, Pick(random, 9));
    text += kLineEnds[Pick(random, kLineEnds.size())];
  }
  return text;
}

// ---- comparing and cutting down ----------------------------------------------------------

// Cuts text down while still_fails holds: whole lines first, then ever
// smaller pieces down to single bytes.
std::string Minimise(std::string text, const std::function<bool(const std::string&)>& still_fails) {
  for (size_t piece = text.size() / 2; piece >= 1; piece /= 2) {
    bool cut = true;
    while (cut) {
      cut = false;
      for (size_t at = 0; at < text.size();) {
        std::string shorter = text.substr(0, at) + text.substr(std::min(text.size(), at + piece));
        if (still_fails(shorter)) {
          text = std::move(shorter);
          cut = true;
        } else {
          at += piece;
        }
      }
    }
  }
  return text;
}

std::string Visible(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
          static const char kHex[] = "0123456789abcdef";
          out += "\\x";
          out += kHex[static_cast<unsigned char>(c) >> 4];
          out += kHex[static_cast<unsigned char>(c) & 15];
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

uint32_t SeedFromEnvironment() {
  const char* seed = std::getenv("QIM_DIFFERENTIAL_SEED");
  return seed != nullptr ? static_cast<uint32_t>(std::strtoul(seed, nullptr, 10)) : 15u;
}

size_t CountFromEnvironment(size_t fallback) {
  const char* count = std::getenv("QIM_DIFFERENTIAL_COUNT");
  return count != nullptr ? std::strtoul(count, nullptr, 10) : fallback;
}

class PergalDifferential : public ::testing::Test {
 protected:
  PergalDifferential() {
    tree_.Write("part.md", "# Included\n\ntext *in* it [x]\n- a\n- b\n");
    tree_.Write("whole.w.md", "before\n\"\"\"pgl\n## Whole\n\n**w**\n\"\"\"\nafter");
    tree_.Write("raw.txt", "<b>raw</b> *not markup*");
    tree_.Write("self.md", "# Self\n\n[[include self.md]]\n");
    path_ = tree_.Path("page.md");
  }

  enum class Entry { kAnalyse, kProcess };

  std::string Render(const Pergal& engine, Entry entry, int mode, const std::string& text) const {
    PGLContext context;
    if (entry == Entry::kProcess) return engine.Process(text, PGL.HTML, path_, context).first;
    return engine.Analyse(text, PGL.HTML, mode, path_, context);
  }

  bool Differs(Entry entry, int mode, const std::string& text) const {
    return Render(*engine_, entry, mode, text) != Render(literal_, entry, mode, text);
  }

  // Every text rendered by both; the first difference is cut down and
  // reported, and ends the run.
  void Compare(Entry entry, int mode, const std::vector<std::string>& texts) {
    for (const auto& text : texts) {
      if (!Differs(entry, mode, text)) continue;
      const std::string small = Minimise(
          text, [&](const std::string& candidate) { return Differs(entry, mode, candidate); });
      ADD_FAILURE() << (entry == Entry::kProcess ? "Process" : "Analyse") << " in mode " << mode
                    << " differs from the plain loop on \"" << Visible(small)
                    << "\"\n  engine: " << Visible(Render(*engine_, entry, mode, small))
                    << "\n  plain:  " << Visible(Render(literal_, entry, mode, small))
                    << "\n  (cut down from \"" << Visible(text) << "\")";
      return;
    }
  }

  testing::TempTree tree_;
  std::string path_;
  std::shared_ptr<Pergal> engine_ = NewPergal();
  LiteralPergal literal_;
};

TEST_F(PergalDifferential, TheExampleOfACachedItalicMatch) {
  // Italic's first search over the paragraph finds «x* *», the escape before
  // it wins, and the italic match is then used as it was found.
  const std::string text = "\"\"\"pgl\na \\\\*x* *y*\n\"\"\"";
  const std::string expected = "<p>a \\*x<i> </i>y*</p>";
  EXPECT_NE(Render(literal_, Entry::kProcess, PGL.RAW, text).find(expected), std::string::npos);
  EXPECT_NE(Render(*engine_, Entry::kProcess, PGL.RAW, text).find(expected), std::string::npos);
}

TEST_F(PergalDifferential, BlocksOfEveryMark) {
  std::mt19937 random(SeedFromEnvironment());
  std::vector<std::string> texts;
  const size_t count = CountFromEnvironment(1500);
  for (size_t i = 0; i < count; ++i) texts.push_back(BlockText(random));
  Compare(Entry::kAnalyse, PGL.RAW, texts);
}

TEST_F(PergalDifferential, WholeDocuments) {
  std::mt19937 random(SeedFromEnvironment() + 1);
  std::vector<std::string> texts;
  const size_t count = CountFromEnvironment(1500) / 3;
  for (size_t i = 0; i < count; ++i) {
    std::string text = Pick(random, 2) == 0 ? "\"\"\"pgl\n" : "intro\n``` pgl \n";
    text += BlockText(random);
    if (Pick(random, 2) == 0) text += "\n```\nbetween\n<!-- [[pgl]] -->\n" + BlockText(random);
    texts.push_back(std::move(text));
  }
  Compare(Entry::kProcess, PGL.RAW, texts);
}

TEST(PergalExampleSite, EveryPageRendersAsThePlainLoopRendersIt) {
  // The example site's documents, with their includes beside them, as the
  // server renders them.
  const std::shared_ptr<Pergal> engine = NewPergal();
  const LiteralPergal literal;
  size_t pages = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(std::string(QIM_SOURCE_DIR) + "/example")) {
    if (!entry.is_regular_file() || entry.path().extension() != ".md") continue;
    ++pages;
    const std::string path = entry.path().string();
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    PGLContext context;
    PGLContext literal_context;
    const auto [html, options] = engine->Process(text, PGL.HTML, path, context);
    const auto [expected, expected_options] =
        literal.Process(text, PGL.HTML, path, literal_context);
    EXPECT_EQ(html, expected) << path;
    EXPECT_EQ(options, expected_options) << path;
  }
  EXPECT_GT(pages, 0u);
}

TEST_F(PergalDifferential, RunningTextAndLinkText) {
  std::mt19937 random(SeedFromEnvironment() + 2);
  for (int mode : {PGL.SUBITEM, PGL.SUBITEM | PGL.LINKED}) {
    std::vector<std::string> texts;
    const size_t count = CountFromEnvironment(1500);
    for (size_t i = 0; i < count; ++i) {
      std::string text = RunningText(random, 1 + Pick(random, 24));
      if (Pick(random, 4) == 0) text += "\n" + RunningText(random, Pick(random, 10));
      texts.push_back(std::move(text));
    }
    Compare(Entry::kAnalyse, mode, texts);
  }
}

}  // namespace
}  // namespace qim::pergal
