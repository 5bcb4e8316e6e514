#include "Modules/Pergal/Lists.hpp"

#include <vector>

namespace qim::pergal {

PGLListLevel NewPGLListLevel(int64_t separator, char _type, std::string subtype) {
  return PGLListLevel{separator, _type, std::move(subtype)};
}

std::string list_start(bool unordered, std::string_view _type) {
  if (unordered || _type.empty()) return {};
  std::string_view number = _type.substr(0, _type.size() - 1);
  if (!RE2::PartialMatch(re2::StringPiece(number.data(), number.size()), Patterns().RE_INTEGER)) {
    return {};
  }
  return " start=\"" + std::string(number) + "\"";
}

std::string_view list_deployed(const PGLListLevel& level, std::string_view last_mark, int64_t l) {
  const bool collapsible =
      l != 0 && std::string_view("+-").find(level.subtype) != std::string_view::npos;
  if (!collapsible) return " data-deployed=\"null\"";
  const std::string_view state = !last_mark.empty() ? last_mark : std::string_view(level.subtype);
  return state == "-" ? " data-deployed=\"false\" data-list-unprocessed=\"true\""
                      : " data-deployed=\"true\" data-list-unprocessed=\"true\"";
}

bool ReadListLine(std::string_view line, ListLineGroups& groups) {
  if (FindLineBreak(line) != std::string_view::npos) return false;
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  groups = ListLineGroups{};
  groups.indentation = line.substr(0, i);
  const auto run = [&](size_t from, auto&& in) {
    size_t end = from;
    while (end < line.size() && in(static_cast<unsigned char>(line[end]))) ++end;
    return end;
  };
  const size_t symbols =
      run(i, [](unsigned char c) { return c == '-' || c == '*' || c == '+' || c == '#'; });
  size_t end = i;
  if (symbols > i) {
    groups.symbols = line.substr(i, symbols - i);
    end = symbols;
  } else {
    size_t key = run(i, [](unsigned char c) { return c >= '0' && c <= '9'; });
    if (key == i) {
      key = run(i, [](unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; });
    }
    if (key > i && key < line.size() && line[key] == '.') {
      groups.key = line.substr(i, key - i);
      end = key + 1;
    }
  }
  groups.mark = line.substr(i, end - i);
  groups.text = line.substr(end);
  return true;
}

namespace {

constexpr size_t kNone = std::string_view::npos;

bool IsBreak(char c) {
  return c == '\n' || c == '\r';
}

// The length of the list mark at the start of text, or 0 when it opens with
// none: a run of "-*#+", or digits or ASCII letters followed by a dot.
size_t MarkLength(std::string_view text) {
  size_t n = 0;
  while (n < text.size() &&
         (text[n] == '-' || text[n] == '*' || text[n] == '+' || text[n] == '#')) {
    ++n;
  }
  if (n > 0) return n;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto letter = [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; };
  const bool digits = !text.empty() && digit(text[0]);
  while (n < text.size() && (digits ? digit(text[n]) : letter(text[n]))) ++n;
  return n > 0 && n < text.size() && text[n] == '.' ? n + 1 : 0;
}

// The end of the line at at with its line break, if any.
size_t LineEnd(std::string_view data, size_t at) {
  const size_t n = data.size();
  while (at < n && !IsBreak(data[at])) ++at;
  if (at < n) at += (data[at] == '\r' && at + 1 < n && data[at + 1] == '\n') ? 2 : 1;
  return at;
}

// The first line start whose line opens with a mark and ends with a break.
size_t ListStart(std::string_view data) {
  for (size_t at = 0; at < data.size();) {
    if (MarkLength(data.substr(at)) > 0) {
      const size_t eol = FindLineBreak(data, at);
      if (eol == kNone) return kNone;
      return at;
    }
    at = data.find('\n', at);
    if (at == kNone) break;
    ++at;
  }
  return kNone;
}

}  // namespace

PatternMatch ListRecogniser(std::string_view data, const PatternList&) {
  PatternMatch match;
  const size_t start = ListStart(data);
  if (start == kNone) return match;
  size_t end = LineEnd(data, start);
  // Each following line opens with a mark after blanks; the loop stops
  // after a line that ends the text without a break.
  while (end < data.size() && IsBreak(data[end - 1])) {
    size_t at = end;
    while (at < data.size() && (data[at] == ' ' || data[at] == '\t')) ++at;
    if (MarkLength(data.substr(at)) == 0) break;
    end = LineEnd(data, at);
  }
  match.String = data;
  match.Groups = {data.substr(start, end - start)};
  match.Span = {static_cast<int64_t>(start), static_cast<int64_t>(end)};
  match.Ok = true;
  return match;
}

int64_t ListStartMethod(std::string_view data, const PatternList&) {
  const size_t start = ListStart(data);
  return start == kNone ? -1 : static_cast<int64_t>(start);
}

namespace {

// One item line, read with the list-line pattern.
struct ListItem {
  std::string mark;
  bool ordered = false;
  int64_t separator = 0;
  std::string latin;  // the type attribute letter, or empty
};

ListItem ReadItem(const ListLineGroups& line) {
  ListItem item;
  item.mark = line.mark;
  item.ordered = item.mark.empty() || LIST_MARKS.find(item.mark.back()) == std::string_view::npos;
  const std::string_view symbols = line.symbols;
  item.separator = symbols.size() >= 2 ? static_cast<int64_t>(symbols.size())
                                       : static_cast<int64_t>(line.indentation.size());
  const std::string_view key = line.key;
  if (item.ordered && !key.empty() &&
      LIST_LATIN_MARKS.find(key.front()) != std::string_view::npos) {
    item.latin = std::string(key.substr(0, 1));
  }
  return item;
}

void AppendListTag(std::string& html, const ListItem& item, char kind, std::string_view deployed) {
  html += '<';
  html += kind;
  html += "l class=\"pgl-list\"";
  html += list_start(!item.ordered, item.mark);
  html += deployed;
  if (!item.latin.empty()) {
    html += " type=\"";
    html += item.latin;
    html += '"';
  }
  html += '>';
}

// text analysed as running text and appended to out without the blanks
// Trim takes off either end of the analysis.
void AppendTrimmedAnalysis(std::string& out, const Pergal& engine, std::string_view text,
                           int language, std::string_view path, PGLContext& context) {
  const size_t start = out.size();
  engine.AnalyseInto(out, text, language, PGL.SUBITEM, path, context);
  const std::string_view trimmed = Trim(std::string_view(out).substr(start));
  const size_t lead = static_cast<size_t>(trimmed.data() - (out.data() + start));
  out.resize(start + lead + trimmed.size());
  if (lead > 0) out.erase(start, lead);
}

void CloseLevel(std::string& html, const PGLListLevel& level) {
  html += "</li></";
  html += level._type;
  html += "l>";
}

}  // namespace

void ModuleList(std::string& out, const Pergal& engine, const PatternMatch& matches, int language,
                std::string_view path, PGLContext& context) {
  if ((language & PGL.HTML) == 0) return;
  std::vector<PGLListLevel> levels;
  levels.reserve(8);
  levels.push_back(NewPGLListLevel(0, 'u', ""));
  std::string& html = out;
  std::string last_mark;
  bool first = true;

  std::string_view data = matches.Group(0);
  while (!data.empty()) {
    const size_t end = FindLineBreak(data);
    std::string_view text = data.substr(0, end);
    if (end == std::string_view::npos) {
      data = {};
    } else {
      const size_t skip =
          (data[end] == '\r' && end + 1 < data.size() && data[end + 1] == '\n') ? 2 : 1;
      data.remove_prefix(end + skip);
    }
    if (text.empty()) continue;

    // The text holds no line break, so the recogniser always answers.
    ListLineGroups line;
    if (!ReadListLine(text, line)) continue;
    const ListItem item = ReadItem(line);
    const char kind = item.ordered ? 'o' : 'u';
    // The item's text is analysed straight into out after the tags that
    // come before it, then trimmed there.
    const auto content = [&] {
      AppendTrimmedAnalysis(out, engine, line.text, language, path, context);
    };

    PGLListLevel& current = levels.back();
    if (item.separator == current.separator) {
      current.subtype = item.mark;
      if (first) {
        current._type = kind;
        AppendListTag(html, item, kind, list_deployed(current, last_mark, 0));
      } else {
        html += "</li>";
      }
      html += "<li>";
      content();
    } else if (item.separator > current.separator) {
      if (first) {
        // A first item deeper than the outermost level: the outermost list is
        // opened too, with an item that holds the nested list, so that every
        // closing tag has its opening one.
        AppendListTag(html, ListItem{}, 'u', list_deployed(levels.front(), "", 0));
        html += "<li>";
      }
      const std::string_view deployed =
          list_deployed(current, last_mark, static_cast<int64_t>(levels.size()));
      levels.push_back(NewPGLListLevel(item.separator, kind, item.mark));
      AppendListTag(html, item, kind, deployed);
      html += "<li>";
      content();
    } else {
      while (levels.size() > 1 && levels.back().separator > item.separator) {
        CloseLevel(html, levels.back());
        levels.pop_back();
      }
      html += "</li><li>";
      content();
    }
    first = false;
    last_mark = item.mark;
  }

  if (first) return;
  while (!levels.empty()) {
    CloseLevel(html, levels.back());
    levels.pop_back();
  }
}

}  // namespace qim::pergal
