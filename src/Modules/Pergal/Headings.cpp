#include "Modules/Pergal/Headings.hpp"

#include <cctype>

namespace qim::pergal {

std::string ModuleTitle(const Pergal& engine, const PatternMatch& matches, int language,
                        std::string_view path, PGLContext& context) {
  if ((language & PGL.HTML) == 0) return {};
  const std::string& hashes = matches.Group(1);
  const std::string level =
      std::to_string(hashes.empty() ? matches.Group(3).size() : hashes.size());
  // Not trimmed: in the "=" form the blanks before the closing run stay.
  const std::string& content = matches.Group(2).empty() ? matches.Group(4) : matches.Group(2);
  const std::string id = engine.Id(content, context);
  std::string html = "<h" + level + " class=\"pgl-title\" id=\"" + id + "\" title=\"";
  html += content;
  html += "\" data-test=\"jojo\"><span>";
  html += engine.Analyse(content, language, PGL.SUBITEM, path, context);
  html += "</span></h" + level + ">";
  return html;
}

std::string ModuleParagraph(const Pergal& engine, const PatternMatch& matches, int language,
                            std::string_view path, PGLContext& context) {
  if ((language & PGL.HTML) == 0) return {};
  std::string html = "<p>";
  html += engine.Analyse(Trim(matches.Group(0)), language, PGL.SUBITEM, path, context);
  html += "</p>";
  return html;
}

namespace {

constexpr size_t kNone = std::string_view::npos;

bool IsBreak(char c) {
  return c == '\n' || c == '\r';
}

// The first line start in data that holds a byte other than a line break.
size_t ParagraphStart(std::string_view data) {
  size_t at = 0;
  while (at < data.size() && IsBreak(data[at])) {
    // A "\r" alone ends no line for "^": the next start follows a "\n".
    at = data.find('\n', at);
    if (at == kNone) return kNone;
    ++at;
  }
  return at < data.size() ? at : kNone;
}

}  // namespace

PatternMatch ParagraphRecogniser(std::string_view data, const PatternList&) {
  PatternMatch match;
  const size_t start = ParagraphStart(data);
  if (start == kNone) return match;
  const size_t n = data.size();
  size_t end = start;
  while (end < n && !IsBreak(data[end])) {
    while (end < n && !IsBreak(data[end])) ++end;
    if (end < n) end += (data[end] == '\r' && end + 1 < n && data[end + 1] == '\n') ? 2 : 1;
  }
  match.String = data;
  match.Groups = {std::string(data.substr(start, end - start))};
  match.Span = {static_cast<int64_t>(start), static_cast<int64_t>(end)};
  match.Ok = true;
  return match;
}

int64_t ParagraphStartMethod(std::string_view data, const PatternList&) {
  const size_t start = ParagraphStart(data);
  return start == kNone ? -1 : static_cast<int64_t>(start);
}

std::string ModuleQuote(const Pergal& engine, const PatternMatch& matches, int language,
                        std::string_view path, PGLContext& context) {
  if ((language & PGL.HTML) == 0) return {};
  std::string type = matches.Group(2);
  const std::string& type_text = matches.Group(4);
  if (auto it = PGL.quote_special.find(type); it != PGL.quote_special.end()) type = it->second;

  std::string html = "<blockquote class=\"pgl-quote\"";
  if (type.empty()) {
    html += ">";
  } else {
    html += " data-quote-type=\"" + type + "\"><div class=\"quote-type\">";
    if (type.front() == '@') {
      std::string user = type.substr(1);
      for (char& c : user) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      html += "<span data-avatar=\"" + user + "\"></span><span class=\"user\">" + user + "</span>";
    } else {
      html += "<span data-icon=\"" + type + "\"></span>";
      if (!type_text.empty()) html += "<span class=\"quote-type-name\">" + type_text + "</span>";
    }
    html += "</div>";
  }
  html += "<div class=\"text\">";
  html += engine.Analyse(matches.Group(5), language, PGL.SUBITEM, path, context);
  html += "</div></blockquote>";
  return html;
}

}  // namespace qim::pergal
