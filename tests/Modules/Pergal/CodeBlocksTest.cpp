#include "Modules/Pergal/CodeBlocks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MarkupRender.hpp"

namespace qim::pergal {
namespace {

using testing::Blocks;
using testing::RenderCase;

std::string Item(const std::string& key, const std::string& value) {
  return "<li data-i18n=\"" + key + "\" data-i18n-without=\"true\" title=\"" + key +
         "\"><span data-icon=\"" + key + "\"></span><span data-i18n=\"" + key + "\">" + key +
         "</span><span class=\"value\">" + value + "</span></li>";
}

// The panel of one code block; code is written here already escaped.
std::string Panel(const std::string& type, size_t characters, size_t lines,
                  const std::string& code) {
  std::string numbers;
  for (size_t i = 0; i < lines; ++i) numbers += "<li></li>";
  return "<div class=\"pgl-code-block\" data-type=\"" + type +
         "\" data-processed=\"false\"><ul class=\"data\"><li><span data-icon=\"" + type +
         "\"></span></li>" + Item("type", type) + Item("characters", std::to_string(characters)) +
         Item("lines", std::to_string(lines)) + "</ul><div class=\"code\"><ol class=\"lines\">" +
         numbers + "</ol><pre class=\"content\">" + code + "</pre></div></div>";
}

TEST(PergalCodeBlocks, PanelOfOneBlock) {
  EXPECT_EQ(
      Blocks("```JavaScript\nlet a;\nlet b;\n```"),
      "<div class=\"pgl-code-block\" data-type=\"javascript\" data-processed=\"false\">"
      "<ul class=\"data\"><li><span data-icon=\"javascript\"></span></li>"
      "<li data-i18n=\"type\" data-i18n-without=\"true\" title=\"type\"><span data-icon=\"type\">"
      "</span><span data-i18n=\"type\">type</span><span class=\"value\">javascript</span></li>"
      "<li data-i18n=\"characters\" data-i18n-without=\"true\" title=\"characters\">"
      "<span data-icon=\"characters\"></span><span data-i18n=\"characters\">characters</span>"
      "<span class=\"value\">15</span></li>"
      "<li data-i18n=\"lines\" data-i18n-without=\"true\" title=\"lines\"><span "
      "data-icon=\"lines\"></span><span data-i18n=\"lines\">lines</span><span "
      "class=\"value\">2</span></li></ul>"
      "<div class=\"code\"><ol class=\"lines\"><li></li><li></li></ol>"
      "<pre class=\"content\">\nlet a;\nlet b;\n</pre></div></div>");
}

TEST(PergalCodeBlocks, FencesHeadsAndCounts) {
  const std::vector<RenderCase> cases = {
      // The six fence forms give the same panel.
      {"\"\"\"js\nx = 1\n\"\"\"", Panel("js", 7, 1, "\nx = 1\n")},
      {"\" \" \"js\nx = 1\n\" \" \"", Panel("js", 7, 1, "\nx = 1\n")},
      {"'''js\nx = 1\n'''", Panel("js", 7, 1, "\nx = 1\n")},
      {"' ' 'js\nx = 1\n' ' '", Panel("js", 7, 1, "\nx = 1\n")},
      {"```js\nx = 1\n```", Panel("js", 7, 1, "\nx = 1\n")},
      {"` ` `js\nx = 1\n` ` `", Panel("js", 7, 1, "\nx = 1\n")},
      // The head is not trimmed.
      {"``` Python\nx\n```", Panel(" python", 3, 1, "\nx\n")},
      {"```\ncode\n```", Panel("unamed", 6, 1, "\ncode\n")},
      // A closing fence right after the last code shows one line more than
      // it counts.
      {"```js\na\nb```", Panel("js", 4, 1, "\na\nb")},
      {"```js\n```", Panel("js", 1, 0, "\n")},
      {"```js\r\na\r\nb\r\n```", Panel("js", 8, 2, "\r\na\r\nb\r\n")},
      {"```js\n\n\n```", Panel("js", 3, 2, "\n\n\n")},
      // Sizes count bytes.
      {"```txt\n\xc3\xa9\n```", Panel("txt", 4, 1, "\n\xc3\xa9\n")},
      // Fewer than three fence characters inside the code do not close it.
      {"'''md\na '' b ' c\n'''", Panel("md", 12, 1, "\na '' b ' c\n")},
      {"' ' 'md\n' ' x\n' ' '", Panel("md", 7, 1, "\n' ' x\n")},
      // A fence closed on its own opening line: everything is head, there
      // is no code and no line.
      {"```js let a = 1;```", Panel("js let a = 1;", 0, 0, "")},
      // A fence that holds nothing at all.
      {"``````", "UNKNOWN_BLOCK"},
  };
  for (const auto& c : cases) EXPECT_EQ(Blocks(c.input), c.html) << c;
}

TEST(PergalCodeBlocks, CodeIsEscapedAndNeverRendered) {
  EXPECT_EQ(Blocks("'''html\n<a href=\"x\">&amp;</a> **b** [x] __u__ https://x.org\n'''"),
            Panel("html", 53, 1,
                  "\n&lt;a href=\"x\"&gt;&amp;amp;&lt;/a&gt; **b** [x] __u__ https://x.org\n"));
  // Block marks inside code stay code as well.
  EXPECT_EQ(Blocks("'''md\n# Title\n\n- item\n[[@A.b(int c)]]\n'''"),
            Panel("md", 33, 4, "\n# Title\n\n- item\n[[@A.b(int c)]]\n"));
  // The fence must begin a line; text around a block is left to the other
  // modules.
  EXPECT_EQ(Blocks("intro\n\n'''js\nx\n'''\n\nend"),
            "<p>intro</p>\n" + Panel("js", 3, 1, "\nx\n") + "\n\n<p>end</p>");
}

TEST(PergalCodeBlocks, SampleBlocks) {
  const std::string js = Panel("js", 3, 1, "\nx\n");
  const std::string py = Panel("py", 3, 1, "\ny\n");
  const std::string sh = Panel("unamed", 3, 1, "\nz\n");
  auto language = [](const std::string& type) {
    return "<li data-language=\"" + type + "\" data-i18n=\"" + type + "\" title=\"" + type +
           "\" data-selected=\"true\">" + type + "</li>";
  };
  const std::vector<RenderCase> cases = {
      {"<code-sample-block class=\" first  second\t\" id=\"s\">\n'''js\nx\n'''\n"
       "</code-sample-block>",
       "<div class=\"first second\" class=\" first  second\t\" id=\"s\" data-processed=\"false\">"
       "<nav class=\"languages\"><ul><li data-language=\"js\" data-i18n=\"js\" title=\"js\" "
       "data-selected=\"true\">js</li></ul></nav><div class=\"content\">" +
           js + "</div></div>"},
      {"<code-sample-block>\n'''js\nx\n'''\ntext between\n\"\"\"py\ny\n\"\"\"\n```\nz\n```\n"
       "</code-sample-block>",
       "<div class=\"pgl-code-sample-block\" data-processed=\"false\"><nav class=\"languages\">"
       "<ul>" +
           language("js") + language("py") + language("unamed") +
           "</ul></nav><div class=\"content\">" + js + py + sh + "</div></div>"},
      {"<CODE-SAMPLE-BLOCK data-x=\"1\">no code here</Code-Sample-Block>",
       "<div class=\"pgl-code-sample-block\" data-x=\"1\" data-processed=\"false\"><nav "
       "class=\"languages\"><ul></ul></nav><div class=\"content\"></div></div>"},
      {"<code-sample-block>\n''''''\n</code-sample-block>",
       "<div class=\"pgl-code-sample-block\" data-processed=\"false\"><nav class=\"languages\">"
       "<ul>" +
           language("") + "</ul></nav><div class=\"content\">UNKNOWN_BLOCK</div></div>"},
      // An empty class attribute counts as none.
      {"<code-sample-block class=\" \"></code-sample-block>",
       "<div class=\"pgl-code-sample-block\" class=\" \" data-processed=\"false\"><nav "
       "class=\"languages\"><ul></ul></nav><div class=\"content\"></div></div>"},
      // The first closing tag ends the element: sample blocks do not nest.
      {"<code-sample-block>\n<code-sample-block>\n</code-sample-block>\n\n</code-sample-block>",
       "<div class=\"pgl-code-sample-block\" data-processed=\"false\"><nav class=\"languages\">"
       "<ul></ul></nav><div class=\"content\"></div></div>\n\n<p></code-sample-block></p>"},
      // Without its closing tag the opening tag is ordinary text.
      {"<code-sample-block>\n\n'''js\nx\n'''", "<p><code-sample-block></p>\n" + js},
  };
  for (const auto& c : cases) EXPECT_EQ(Blocks(c.input), c.html) << c;
}

TEST(PergalCodeBlocks, NothingWithoutTheHTMLLanguage) {
  EXPECT_EQ(Blocks("'''js\nx\n'''\n\n<code-sample-block>'''js\nx\n'''</code-sample-block>", 0),
            "\n\n");
  EXPECT_EQ(code_block_data("lines", "2", 0), "");
}

TEST(PergalCodeBlocks, CodeBlockDataReadsTheFormThatMatched) {
  const PGLModule* module = testing::Engine().Module("code_block");
  ASSERT_NE(module, nullptr);
  auto data = [&](const std::string& text) {
    return GetCodeBlockData(Patterns().Match(text, *module->patterns.front()));
  };
  EXPECT_EQ(data("' ' 'SQL\nselect\n' ' '"),
            (std::pair<std::string, std::string_view>{"sql", "\nselect\n"}));
  EXPECT_EQ(data("` ` `\nx\n` ` `"), (std::pair<std::string, std::string_view>{"unamed", "\nx\n"}));
  EXPECT_EQ(data("``````"), (std::pair<std::string, std::string_view>{"", ""}));
}

TEST(PergalCodeBlocks, HostileFencesFinish) {
  constexpr size_t kSize = (1 << 20) + 3;
  // A fence that never closes leaves its lines to the paragraph.
  std::string text = "'''js\n";
  while (text.size() < kSize) text += "a ''\n";
  EXPECT_EQ(Blocks(text), "<p>" + text.substr(0, text.size() - 1) + "</p>");
  // A mebibyte of code in one block, and a mebibyte of tiny blocks.
  const std::string code(kSize, '<');
  std::string escaped;
  for (size_t i = 0; i < kSize; ++i) escaped += "&lt;";
  EXPECT_EQ(Blocks("```c\n" + code + "\n```"), Panel("c", kSize + 2, 1, "\n" + escaped + "\n"));
  text.clear();
  while (text.size() < kSize) text += "```\nx\n```\n";
  const std::string html = Blocks(text);
  const std::string panel = Panel("unamed", 3, 1, "\nx\n");
  EXPECT_EQ(html.size(), (text.size() / 10) * (panel.size() + 1));
  // Opening sample tags without a closing one.
  text.clear();
  while (text.size() < kSize) text += "<code-sample-block>";
  EXPECT_EQ(Blocks(text), "<p>" + text + "</p>");
}

}  // namespace
}  // namespace qim::pergal
