#include "Modules/Pergal/Headings.hpp"

#include <algorithm>
#include <cctype>

namespace qim::pergal {

namespace {

// The run of c at the start of text, at most limit bytes.
size_t Run(std::string_view text, char c, size_t limit) {
  size_t n = 0;
  while (n < text.size() && n < limit && text[n] == c) ++n;
  return n;
}

size_t Blanks(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && (text[n] == ' ' || text[n] == '\t')) ++n;
  return n;
}

}  // namespace

// The groups of a heading match read out of the whole match (its first
// line), as the pattern's groups hold them: returns the number of marks
// (group 1's or group 3's length) and sets content (group 2 or 4). Not
// trimmed: in the "=" form the blanks before the closing run stay. The
// marks and blanks give back their last byte when nothing else is left for
// the content.
size_t ReadTitleMatch(std::string_view whole, std::string_view& content) {
  const std::string_view line = whole.substr(0, FindLineBreak(whole));
  if (line.empty()) return 0;
  const char mark = line.front();
  size_t marks = Run(line, mark, 6);
  const size_t blanks = Blanks(line.substr(marks));
  size_t start = marks + blanks;
  size_t end = line.size();
  if (mark == '=') end = line.find('=', start);
  if (end == std::string_view::npos || end <= start) {
    if (blanks > 0) {
      --start;
    } else if (marks > 1) {
      --marks;
      --start;
    }
    if (mark == '=') end = start + 1;
  }
  content = line.substr(start, std::max(end, start) - start);
  return marks;
}

void ModuleTitle(std::string& out, const Pergal& engine, const PatternMatch& matches, int language,
                 std::string_view path, PGLContext& context) {
  if ((language & PGL.HTML) == 0) return;
  std::string_view content;
  const size_t marks = ReadTitleMatch(matches.Group(0), content);
  // At most six marks: the level is one digit.
  const char level = static_cast<char>('0' + marks);
  const std::string id = engine.Id(content, context);
  out += "<h";
  out += level;
  out += " class=\"pgl-title\" id=\"";
  out += id;
  out += "\" title=\"";
  out += content;
  out += "\" data-test=\"jojo\"><span>";
  engine.AnalyseInto(out, content, language, PGL.SUBITEM, path, context);
  out += "</span></h";
  out += level;
  out += ">";
}

void ModuleParagraph(std::string& out, const Pergal& engine, const PatternMatch& matches,
                     int language, std::string_view path, PGLContext& context) {
  if ((language & PGL.HTML) == 0) return;
  out += "<p>";
  engine.AnalyseInto(out, Trim(matches.Group(0)), language, PGL.SUBITEM, path, context);
  out += "</p>";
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
  match.Groups = {data.substr(start, end - start)};
  match.Span = {static_cast<int64_t>(start), static_cast<int64_t>(end)};
  match.Ok = true;
  return match;
}

int64_t ParagraphStartMethod(std::string_view data, const PatternList&) {
  const size_t start = ParagraphStart(data);
  return start == kNone ? -1 : static_cast<int64_t>(start);
}

namespace {

// Whether line (without its break) is a heading line of the pattern.
bool IsTitleLine(std::string_view line) {
  if (line.size() < 2) return false;
  if (line.front() == '#') return true;
  if (line.front() != '=') return false;
  const size_t open = line.find_first_not_of('=');
  if (open == kNone || open > 6) return false;
  const size_t close = line.find('=', open);
  if (close == kNone || close == open) return false;
  // The closing run reaches the line's end.
  for (size_t at = close; at < line.size(); ++at) {
    if (line[at] != '=') return false;
  }
  return line.size() - close <= 6;
}

}  // namespace

PatternMatch TitleRecogniser(std::string_view data, const PatternList&) {
  PatternMatch match;
  const size_t n = data.size();
  for (size_t at = 0; at < n;) {
    if (data[at] == '#' || data[at] == '=') {
      const size_t line_end = FindLineBreak(data, at);
      // Without a break after it no line start follows either.
      if (line_end == kNone) return match;
      size_t end = line_end;
      while (end < n && IsBreak(data[end])) ++end;
      if (end - line_end >= 2 && IsTitleLine(data.substr(at, line_end - at))) {
        match.String = data;
        match.Groups = {data.substr(at, end - at)};
        match.Span = {static_cast<int64_t>(at), static_cast<int64_t>(end)};
        match.Ok = true;
        return match;
      }
    }
    // "^" holds after a "\n" alone.
    at = data.find('\n', at);
    if (at == kNone) break;
    ++at;
  }
  return match;
}

QuoteGroups ReadQuoteMatch(std::string_view whole) {
  QuoteGroups groups;
  const auto blanks = [&](size_t at) {
    while (at < whole.size() && (whole[at] == ' ' || whole[at] == '\t')) ++at;
    return at;
  };
  size_t body = blanks(std::min<size_t>(1, whole.size()));
  // The marker "[!type text]", taken whenever it can be.
  if (whole.substr(body, 2) == "[!") {
    const size_t type = blanks(body + 2);
    size_t type_end = type;
    while (type_end < whole.size() && whole[type_end] != ']' && whole[type_end] != ' ' &&
           whole[type_end] != '\t') {
      ++type_end;
    }
    if (type_end > type && type_end < whole.size()) {
      if (whole[type_end] == ']') {
        groups.type = whole.substr(type, type_end - type);
        body = type_end + 1;
      } else {
        // Blanks, then a text that runs to the closing bracket; with nothing
        // between the blanks and the bracket, the last blank is the text.
        size_t text = blanks(type_end);
        const size_t close = whole.find(']', text);
        if (close != std::string_view::npos && close == text && text - type_end >= 2) --text;
        if (close != std::string_view::npos && close > text) {
          groups.type = whole.substr(type, type_end - type);
          groups.text = whole.substr(text, close - text);
          body = close + 1;
        }
      }
    }
  }
  groups.body = whole.substr(std::min(body, whole.size()));
  return groups;
}

void ModuleQuote(std::string& out, const Pergal& engine, const PatternMatch& matches, int language,
                 std::string_view path, PGLContext& context) {
  if ((language & PGL.HTML) == 0) return;
  const QuoteGroups groups = ReadQuoteMatch(matches.Group(0));
  std::string_view type = groups.type;
  const std::string_view type_text = groups.text;
  if (auto it = PGL.quote_special.find(type); it != PGL.quote_special.end()) type = it->second;

  out += "<blockquote class=\"pgl-quote\"";
  if (type.empty()) {
    out += ">";
  } else {
    out += " data-quote-type=\"";
    out += type;
    out += "\"><div class=\"quote-type\">";
    if (type.front() == '@') {
      std::string user(type.substr(1));
      for (char& c : user) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out += "<span data-avatar=\"";
      out += user;
      out += "\"></span><span class=\"user\">";
      out += user;
      out += "</span>";
    } else {
      out += "<span data-icon=\"";
      out += type;
      out += "\"></span>";
      if (!type_text.empty()) {
        out += "<span class=\"quote-type-name\">";
        out += type_text;
        out += "</span>";
      }
    }
    out += "</div>";
  }
  out += "<div class=\"text\">";
  engine.AnalyseInto(out, groups.body, language, PGL.SUBITEM, path, context);
  out += "</div></blockquote>";
}

}  // namespace qim::pergal
