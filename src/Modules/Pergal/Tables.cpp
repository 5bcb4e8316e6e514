#include "Modules/Pergal/Tables.hpp"

#include <algorithm>
#include <vector>

namespace qim::pergal {

namespace {

bool Quoted(std::string_view text) {
  return text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
         text.front() == text.back();
}

// The quoted alternative of the row and cell patterns,
// "\"([^\"\\\\]+|\\\\(.|[\r\n])|[\r\n]+)*\"" and its apostrophe twin, at
// text[at] (the opening quote): the end of the quoted text, or npos when it
// does not close. Inside, any byte but the quote and a backslash stands for
// itself, and a backslash only starts a pair of backslashes that escapes the
// byte after it.
size_t QuotedEnd(std::string_view text, size_t at) {
  const char quote = text[at];
  size_t i = at + 1;
  while (i < text.size()) {
    const char c = text[i];
    if (c == quote) return i + 1;
    if (c != '\\') {
      ++i;
    } else if (i + 2 < text.size() && text[i + 1] == '\\') {
      i += 3;
    } else {
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// The end of the repeated cell text that starts at text[at]: runs of bytes
// other than the stops (stop and other_stop) and the quotes, and closed
// quoted texts.
size_t CellTextEnd(std::string_view text, size_t at, char stop, char other_stop) {
  size_t i = at;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      const size_t end = QuotedEnd(text, i);
      if (end == std::string_view::npos) break;
      i = end;
    } else if (c == stop || c == other_stop) {
      break;
    } else {
      ++i;
    }
  }
  return i;
}

}  // namespace

bool FindTableLine(std::string_view text, size_t& start, size_t& end) {
  for (size_t at = text.find('|'); at != std::string_view::npos; at = text.find('|', at + 1)) {
    if (at != 0 && text[at - 1] != '\n') continue;
    size_t i = CellTextEnd(text, at + 1, '\r', '\n');
    while (i < text.size() && (text[i] == '\r' || text[i] == '\n')) ++i;
    start = at;
    end = i;
    return true;
  }
  return false;
}

bool FindTableItem(std::string_view text, size_t& start, size_t& bars, size_t& end) {
  const size_t at = text.find('|');
  if (at == std::string_view::npos) return false;
  size_t i = at;
  while (i < text.size() && text[i] == '|') ++i;
  start = at;
  bars = i;
  end = CellTextEnd(text, i, '|', '|');
  return true;
}

void ModuleTable(std::string& out, const Pergal& engine, const PatternMatch& matches, int language,
                 std::string_view path, PGLContext& context) {
  if ((language & PGL.HTML) == 0) return;
  // The match is "[|", the attributes up to the line's end (group 1), line
  // breaks, the rows (group 2) and "|]" at the start of a line; the pattern's
  // groups lie exactly there, so they are read from the match alone.
  const std::string_view whole = matches.Group(0);
  if (whole.size() < 4) return;
  const size_t line_end = std::min(FindLineBreak(whole, 2), whole.size() - 2);
  const std::string_view attributes = Trim(whole.substr(2, line_end - 2));
  const size_t rows = std::min(whole.find_first_not_of("\r\n", line_end), whole.size() - 2);
  std::string_view data = Trim(whole.substr(rows, whole.size() - 2 - rows));

  std::string thead;
  thead.reserve(256);
  std::string tbody;
  tbody.reserve(2 * data.size());
  std::vector<std::string> tfoot;  // "=" rows go in front of the footer
  std::string line;

  for (;;) {
    size_t row_start = 0;
    size_t row_end = 0;
    if (!FindTableLine(data, row_start, row_end) || row_end <= row_start) break;
    line.assign(data.substr(row_start, row_end - row_start));
    data.remove_prefix(row_end);

    char mark = 0;
    if (line.size() > 1 && TABLE_MARKS.find(line[1]) != std::string_view::npos) {
      mark = line[1];
      line.erase(1, 1);
    }
    const char letter = mark == 0 ? 'd' : 'h';

    // The row is written where it goes: the head, the body or a footer row
    // of its own ("=" rows are copied in front of the footer once written).
    std::string* row = &tbody;
    if (mark == '^' || mark == '=') {
      row = &thead;
    } else if (mark == '_') {
      row = &tfoot.emplace_back();
    }
    const size_t row_start_at = row->size();
    std::string& html = *row;
    html += "<tr>";
    std::string_view cells = line;
    for (;;) {
      size_t cell_start = 0;
      size_t bars = 0;
      size_t cell_end = 0;
      if (!FindTableItem(cells, cell_start, bars, cell_end) || cell_end <= cell_start) break;
      const size_t span = bars - cell_start;
      std::string_view text = Trim(cells.substr(bars, cell_end - bars));
      if (Quoted(text)) text = text.substr(1, text.size() - 2);
      html += "<t";
      html += letter;
      if (span >= 2) {
        html += " colspan=\"";
        html += std::to_string(span);
        html += '"';
      }
      html += ">";
      engine.AnalyseInto(html, text, PGL.HTML, PGL.SUBITEM, path, context);
      html += "</t";
      html += letter;
      html += ">";
      cells.remove_prefix(cell_end);
    }
    html += "</tr>";

    if (mark == '=') tfoot.insert(tfoot.begin(), thead.substr(row_start_at));
  }

  out += "<div class=\"pgl-table\"><table ";
  out += attributes;
  out += "><thead>";
  out += thead;
  out += "</thead><tbody>";
  out += tbody;
  out += "</tbody><tfoot>";
  for (const auto& row : tfoot) out += row;
  out += "</tfoot></table></div>";
}

}  // namespace qim::pergal
