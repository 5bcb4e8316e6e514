#include "Modules/Pergal/Inline.hpp"

#include <memory>
#include <utility>
#include <vector>

namespace qim::pergal {

namespace {

bool WantsHTML(int language) {
  return (language & PGL.HTML) != 0;
}

// The opening tag, the content rendered as running text, the closing tag.
std::string TextMark(const Pergal& engine, const PatternMatch& matches, int language,
                     std::string_view path, PGLContext& context, std::string_view open,
                     std::string_view close) {
  if (!WantsHTML(language)) return {};
  std::string html(open);
  html += engine.Analyse(matches.Group(1), language, PGL.SUBITEM, path, context);
  html += close;
  return html;
}

struct ControlNames {
  std::string_view type;        // the key the control is written for
  std::string_view class_type;  // its class after "pgl-icon"
  std::string_view input_type;  // the input element's type
  std::string_view icon_name;   // the icon a page script draws
};

constexpr ControlNames kControls[] = {
    {"checkbox", "checkbox", "checkbox", "checkbox"},
    {"radio", "radio-button", "radio", "radio_button"},
    {"tick", "tick", "checkbox", "tick"},
};

}  // namespace

std::string ModuleSpecialCharacters(const Pergal&, const PatternMatch& matches, int language,
                                    std::string_view, PGLContext&) {
  if (!WantsHTML(language)) return {};
  return matches.Group(1);
}

std::string ModuleBold(const Pergal& engine, const PatternMatch& matches, int language,
                       std::string_view path, PGLContext& context) {
  return TextMark(engine, matches, language, path, context, "<b>", "</b>");
}

std::string ModuleItalic(const Pergal& engine, const PatternMatch& matches, int language,
                         std::string_view path, PGLContext& context) {
  return TextMark(engine, matches, language, path, context, "<i>", "</i>");
}

std::string ModuleUnderline(const Pergal& engine, const PatternMatch& matches, int language,
                            std::string_view path, PGLContext& context) {
  return TextMark(engine, matches, language, path, context, "<u>", "</u>");
}

std::string ModuleStrike(const Pergal& engine, const PatternMatch& matches, int language,
                         std::string_view path, PGLContext& context) {
  return TextMark(engine, matches, language, path, context, "<del>", "</del>");
}

std::string ModuleCodeItem(const Pergal& engine, const PatternMatch& matches, int language,
                           std::string_view path, PGLContext& context) {
  return TextMark(engine, matches, language, path, context, "<code>", "</code>");
}

std::string check_html_module(std::string_view _type, const PatternMatch& matches) {
  const ControlNames* names = &kControls[0];
  for (const auto& control : kControls) {
    if (control.type == _type) names = &control;
  }
  std::string html = "<label class=\"pgl-icon ";
  html += names->class_type;
  html += "\"><input type=\"";
  html += names->input_type;
  html += "\" readonly onclick=\"return false;\"";
  if (!matches.Group(1).empty()) {
    html += " disabled";
  } else if (!matches.Group(2).empty()) {
    html += " checked";
  }
  html += " /><span data-icon=\"";
  html += names->icon_name;
  html += "\"></span></label>";
  return html;
}

std::string ModuleCheckbox(const Pergal&, const PatternMatch& matches, int language,
                           std::string_view, PGLContext&) {
  if (!WantsHTML(language)) return {};
  return check_html_module("checkbox", matches);
}

std::string ModuleRadio(const Pergal&, const PatternMatch& matches, int language, std::string_view,
                        PGLContext&) {
  if (!WantsHTML(language)) return {};
  return check_html_module("radio", matches);
}

std::string ModuleTick(const Pergal&, const PatternMatch& matches, int language, std::string_view,
                       PGLContext&) {
  if (!WantsHTML(language)) return {};
  return check_html_module("tick", matches);
}

std::string ModuleColorSample(const Pergal&, const PatternMatch& matches, int language,
                              std::string_view, PGLContext&) {
  if (!WantsHTML(language)) return {};
  const std::string color = matches.GetByGroup({2, 3});
  std::string html = "<span class=\"pgl-color-sample\" style=\"background-color:";
  html += color;
  html += "\" title=\"";
  html += color;
  html += "\"><span data-sample=\"";
  html += color;
  html += "\"></span><span class=\"color\">";
  html += color;
  html += "</span></span>";
  return html;
}

std::string ModuleExclude(const Pergal&, const PatternMatch& matches, int language,
                          std::string_view, PGLContext&) {
  if (!WantsHTML(language)) return {};
  std::string html = "<span class=\"pgl-excluded\">";
  html += matches.Group(1);
  html += "</span>";
  return html;
}

namespace {

// The bold and italic patterns as registered, each with the same pattern made
// lazy (every repetition as short as possible). Both match from exactly the
// same positions, so the lazy one finds where a mark starts without running
// to the end of a long one, and group 1 (the character before the stars) is
// the same in both.
struct StarMark {
  std::string_view pattern;
  std::string_view lazy_pattern;
  size_t stars;  // on each side of the content
  std::unique_ptr<const RE2> lazy;
};

std::vector<StarMark>& StarMarks() {
  static std::vector<StarMark> marks = [] {
    std::vector<StarMark> list;
    list.push_back({R"RE((^|[^\\])\*{2}((?:[^\*]+|[\n\r]+|\*[^\*])+\*?)\*{2})RE",
                    R"RE((^|[^\\])\*{2}((?:[^\*]+|[\n\r]+|\*[^\*])+?\*??)\*{2})RE", 2, nullptr});
    list.push_back({R"RE((^|[^\\])\*((?:[^\*]+|[\r\n]+|\*{2})+(?:\*{2})?)\*)RE",
                    R"RE((^|[^\\])\*((?:[^\*]+|[\r\n]+|\*{2})+?(?:\*{2})??)\*)RE", 1, nullptr});
    for (auto& mark : list) mark.lazy = CompilePattern(mark.lazy_pattern);
    return list;
  }();
  return marks;
}

const StarMark* FindStarMark(const PatternList& patterns) {
  if (patterns.empty()) return nullptr;
  for (const auto& mark : StarMarks()) {
    if (patterns.front()->pattern() == mark.pattern) return &mark;
  }
  return nullptr;
}

re2::StringPiece Piece(std::string_view text) {
  return {text.data(), text.size()};
}

// Whether the match of mark that starts at start holds the character before
// the stars (group 1). Away from the start of data it always does; at the
// start it does unless the stars open data.
bool HasCharacterBefore(std::string_view data, size_t start, const StarMark& mark) {
  if (start > 0 || data.empty() || data.front() != '*') return true;
  re2::StringPiece groups[2];
  if (!mark.lazy->Match(Piece(data), 0, data.size(), RE2::ANCHOR_START, groups, 2)) return true;
  return groups[1].data() != nullptr && !groups[1].empty();
}

}  // namespace

PatternMatch BoldOrItalicModelMethod(std::string_view data, const PatternList& patterns) {
  const StarMark* mark = FindStarMark(patterns);
  PatternMatch match;
  if (mark == nullptr) {
    match = Patterns().Match(data, *patterns.at(0));
    if (!match.Ok) return match;
    // The character before the stars belongs to the surrounding text.
    if (!match.Group(1).empty()) {
      match.Groups[0].erase(0, 1);
      match.Span[0] += 1;
    }
    std::string content = match.Group(2);
    match.Groups.resize(2);
    match.Groups[1] = std::move(content);
    return match;
  }
  // The whole match alone needs no submatch pass; the content is what lies
  // between the stars, so it follows from the bounds.
  re2::StringPiece whole;
  if (!patterns.front()->Match(Piece(data), 0, data.size(), RE2::UNANCHORED, &whole, 1)) {
    return match;
  }
  size_t start = static_cast<size_t>(whole.data() - data.data());
  const size_t end = start + whole.size();
  if (HasCharacterBefore(data, start, *mark)) ++start;
  const size_t stars = mark->stars;
  if (end < start + 2 * stars) return match;
  match.String = data;
  match.Groups = {std::string(data.substr(start, end - start)),
                  std::string(data.substr(start + stars, end - start - 2 * stars))};
  match.Span = {static_cast<int64_t>(start), static_cast<int64_t>(end)};
  match.Ok = true;
  return match;
}

int64_t BoldOrItalicStartMethod(std::string_view data, const PatternList& patterns) {
  const StarMark* mark = FindStarMark(patterns);
  if (mark == nullptr) {
    const PatternMatch match = BoldOrItalicModelMethod(data, patterns);
    return match.Ok ? match.Start() : -1;
  }
  re2::StringPiece whole;
  if (!mark->lazy->Match(Piece(data), 0, data.size(), RE2::UNANCHORED, &whole, 1)) return -1;
  const auto start = static_cast<size_t>(whole.data() - data.data());
  return static_cast<int64_t>(HasCharacterBefore(data, start, *mark) ? start + 1 : start);
}

}  // namespace qim::pergal
