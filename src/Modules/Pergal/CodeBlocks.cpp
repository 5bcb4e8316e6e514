/*
 * Turns matched fences and sample elements into HTML panels appended to the caller's string.
 * GetCodeBlockData splits a fence match into type and body, and ModuleCodeBlock renders that pair
 * as one panel. The sample block renderer runs the code_block module's first pattern over its
 * inner text and calls ModuleCodeBlock for each match. CodeSampleBlockPatternMethod fills the
 * groups that renderer reads, so the meaning of groups 1 and 2 has to stay the same in both.
 */
#include "Modules/Pergal/CodeBlocks.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <vector>

namespace qim::pergal {

namespace {

bool WantsHTML(int language) {
  // language is a set of bits, so HTML may be asked for together with others; without its bit the
  // renderers append nothing.
  return (language & PGL.HTML) != 0;
}

// The number of line breaks in text; "\r\n" counts once.
size_t CountLineBreaks(std::string_view text) {
  size_t breaks = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++breaks;
    } else if (text[i] == '\r') {
      ++breaks;
      // Steps over the "\n" of a pair so that it is not counted again; a lone "\r" still counts,
      // so "a\r\nb\rc" has two breaks.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
  }
  return breaks;
}

}  // namespace

std::pair<std::string, std::string_view> GetCodeBlockData(const PatternMatch& matches) {
  // The fence: three bytes together, or five with single spaces between.
  const std::string_view whole = matches.Group(0);
  // A space as the second byte can only come from the spaced form of the fence, which is five
  // bytes long.
  const size_t fence = whole.size() > 1 && whole[1] == ' ' ? 5 : 3;
  // Both fences must fit, or the subtraction for close and the substr lengths after it would wrap
  // around.
  if (whole.size() < 2 * fence) return {};
  const size_t close = whole.size() - fence;
  // The head takes the rest of the opening line, as far as the closing fence
  // when the block is closed on that line: the body that follows a line
  // break is always one the fence's body accepts.
  const size_t head_end = std::min(FindLineBreak(whole, fence), close);
  const std::string_view head = whole.substr(fence, head_end - fence);
  // The body keeps the line break that ends the head: a fence with head "Go" and one code line "x"
  // gives {"go", "\nx\n"}.
  const std::string_view body = whole.substr(head_end, close - head_end);
  if (head.empty() && body.empty()) return {};
  if (head.empty()) return {"unamed", body};
  std::string type(head);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 127 can be.
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return {std::move(type), body};
}

void AppendCodeBlockData(std::string& out, std::string_view key, std::string_view value,
                         int language) {
  if (!WantsHTML(language)) return;
  out += "<li data-i18n=\"";
  out += key;
  out += "\" data-i18n-without=\"true\" title=\"";
  out += key;
  out += "\"><span data-icon=\"";
  out += key;
  out += "\"></span><span data-i18n=\"";
  out += key;
  out += "\">";
  out += key;
  out += "</span><span class=\"value\">";
  out += value;
  out += "</span></li>";
}

std::string code_block_data(std::string_view key, std::string_view value, int language) {
  std::string html;
  AppendCodeBlockData(html, key, value, language);
  return html;
}

void ModuleCodeBlock(std::string& out, const Pergal&, const PatternMatch& matches, int language,
                     std::string_view, PGLContext&) {
  if (!WantsHTML(language)) return;
  const auto [type, content] = GetCodeBlockData(matches);
  // An empty type means an empty fence, since a block with a body but no head is named "unamed".
  if (type.empty()) {
    out += "UNKNOWN_BLOCK";
    return;
  }

  // The break that ends the head line and the one before the closing fence
  // are not lines of code. A fence closed on its own opening line has no
  // body at all and counts no line.
  const size_t breaks = CountLineBreaks(content);
  // For "\na\nb\n" there are three breaks and two lines; the check for zero keeps the unsigned
  // subtraction from wrapping.
  const size_t lines = breaks > 0 ? breaks - 1 : 0;

  out += "<div class=\"pgl-code-block\" data-type=\"";
  out += type;
  out += "\" data-processed=\"false\"><ul class=\"data\"><li><span data-icon=\"";
  out += type;
  out += "\"></span></li>";
  AppendCodeBlockData(out, "type", type, language);
  // This counts bytes, not characters, and includes the breaks at both ends: "\na\nb\n" gives 5.
  AppendCodeBlockData(out, "characters", std::to_string(content.size()), language);
  AppendCodeBlockData(out, "lines", std::to_string(lines), language);
  out += "</ul><div class=\"code\"><ol class=\"lines\">";
  // Nine is the length of "<li></li>"; the eighth on top of the content leaves room for escapes.
  // It is only an estimate, and the string still grows when it falls short.
  out.reserve(out.size() + lines * 9 + content.size() + content.size() / 8 + 32);
  for (size_t i = 0; i < lines; ++i) out += "<li></li>";
  out += "</ol><pre class=\"content\">";
  AppendFilteredHTML(out, content);
  out += "</pre></div></div>";
}

PatternMatch CodeSampleBlockPatternMethod(std::string_view data, const PatternList& patterns) {
  const PatternsModel& P = Patterns();
  PatternMatch open = P.Match(data, *patterns.at(0));
  if (!open.Ok) return open;
  const auto open_start = static_cast<size_t>(open.Span[0]);
  const auto open_end = static_cast<size_t>(open.Span[1]);
  // The first closing tag after the opening one ends the element, so sample
  // blocks do not nest.
  PatternMatch close = P.Match(data.substr(open_end), *patterns.at(1));
  if (!close.Ok) return close;
  // The closing tag was searched for in the text after the opening one, so its span is shifted
  // back to offsets in data: with open_end 20, a span of {5, 10} becomes 25 and 30.
  const size_t close_start = open_end + static_cast<size_t>(close.Span[0]);
  const size_t close_end = open_end + static_cast<size_t>(close.Span[1]);
  PatternMatch match;
  match.String = data;
  // Group 0 is the whole element with both tags; Span covers the same bytes.
  match.Groups = {data.substr(open_start, close_end - open_start), open.Group(1),
                  data.substr(open_end, close_start - open_end)};
  match.Span = {static_cast<int64_t>(open_start), static_cast<int64_t>(close_end)};
  match.Ok = true;
  return match;
}

namespace {

// The HTML of ModuleCodeSampleBlock, appended by its module method.
std::string CodeSampleBlockHTML(const Pergal& engine, const PatternMatch& matches, int language,
                                std::string_view path, PGLContext& context) {
  if (!WantsHTML(language)) return {};
  const PatternsModel& P = Patterns();
  std::string_view attributes = matches.Group(1);
  std::string_view inner = matches.Group(2);

  std::vector<std::string_view> classes;
  const PatternMatch class_attribute = P.Match(attributes, P.RE_CLASS_ATTRIBUTE);
  std::string class_value;
  if (class_attribute.Ok) {
    class_value = std::string(Trim(class_attribute.Group(3)));
    // The entries of classes are views into class_value, so that string must stay alive and
    // unchanged until the opening div is written.
    std::string_view rest = class_value;
    while (!rest.empty()) {
      const size_t start = rest.find_first_not_of(" \t");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const size_t end = rest.find_first_of(" \t");
      classes.push_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end);
    }
  }

  std::string languages;
  std::string panels;
  const PGLModule* code_block = engine.Module("code_block");
  // The fence pattern comes from the registered module, so samples recognise the same fences as
  // its first pattern does; without that module both lists stay empty.
  if (code_block != nullptr && !code_block->patterns.empty()) {
    const RE2& fence = *code_block->patterns.front();
    for (;;) {
      const PatternMatch block = P.Match(inner, fence);
      // A match that ends at 0 would remove nothing from inner, and the loop would never finish.
      if (!block.Ok || block.End() <= 0) break;
      const std::string type = GetCodeBlockData(block).first;
      languages += "<li data-language=\"" + type + "\" data-i18n=\"" + type + "\" title=\"" + type +
                   "\" data-selected=\"true\">" + type + "</li>";
      ModuleCodeBlock(panels, engine, block, language, path, context);
      // Drops everything up to the end of this fence, so text between blocks is not rendered and
      // languages and panels stay in the same order.
      inner.remove_prefix(static_cast<size_t>(block.End()));
    }
  }

  std::string html = "<div class=\"";
  if (classes.empty()) {
    html += "pgl-code-sample-block";
  } else {
    for (size_t i = 0; i < classes.size(); ++i) {
      if (i > 0) html += ' ';
      html += classes[i];
    }
  }
  html += '"';
  html += attributes;
  html += " data-processed=\"false\"><nav class=\"languages\"><ul>";
  html += languages;
  html += "</ul></nav><div class=\"content\">";
  html += panels;
  html += "</div></div>";
  return html;
}

}  // namespace

void ModuleCodeSampleBlock(std::string& out, const Pergal& engine, const PatternMatch& matches,
                           int language, std::string_view path, PGLContext& context) {
  out += CodeSampleBlockHTML(engine, matches, language, path, context);
}

}  // namespace qim::pergal
