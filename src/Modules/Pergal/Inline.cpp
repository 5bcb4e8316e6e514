#include "Modules/Pergal/Inline.hpp"

#include <utility>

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

PatternMatch BoldOrItalicModelMethod(std::string_view data, const PatternList& patterns) {
  PatternMatch match = Patterns().Match(data, *patterns.at(0));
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

}  // namespace qim::pergal
