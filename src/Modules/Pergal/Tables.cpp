#include "Modules/Pergal/Tables.hpp"

#include <deque>

namespace qim::pergal {

namespace {

bool Quoted(std::string_view text) {
  return text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
         text.front() == text.back();
}

}  // namespace

std::string ModuleTable(const Pergal& engine, const PatternMatch& matches, int language,
                        std::string_view path, PGLContext& context) {
  if ((language & PGL.HTML) == 0) return {};
  const PatternsModel& P = Patterns();
  const std::string_view attributes = Trim(matches.Group(1));
  std::string_view data = Trim(matches.Group(2));

  std::string thead;
  std::string tbody;
  std::deque<std::string> tfoot;  // "=" rows go in front of the footer

  for (;;) {
    // Only the whole row is read: no groups, no submatch pass.
    PatternMatch row = P.Match(data, P.RE_TABLE_LINE, 1);
    if (!row.Ok || row.End() <= row.Start()) break;
    std::string line = row.Groups[0];
    data.remove_prefix(static_cast<size_t>(row.End()));

    char mark = 0;
    if (line.size() > 1 && TABLE_MARKS.find(line[1]) != std::string_view::npos) {
      mark = line[1];
      line.erase(1, 1);
    }
    const char letter = mark == 0 ? 'd' : 'h';

    std::string html = "<tr>";
    std::string_view cells = line;
    for (;;) {
      // The bars (group 1) and the text (group 2) only.
      PatternMatch cell = P.Match(cells, P.RE_TABLE_ITEM, 3);
      if (!cell.Ok || cell.End() <= cell.Start()) break;
      const size_t span = cell.Group(1).size();
      std::string_view text = Trim(cell.Group(2));
      if (Quoted(text)) text = text.substr(1, text.size() - 2);
      html += "<t";
      html += letter;
      if (span >= 2) html += " colspan=\"" + std::to_string(span) + "\"";
      html += ">";
      html += engine.Analyse(text, PGL.HTML, PGL.SUBITEM, path, context);
      html += "</t";
      html += letter;
      html += ">";
      cells.remove_prefix(static_cast<size_t>(cell.End()));
    }
    html += "</tr>";

    switch (mark) {
      case '^':
        thead += html;
        break;
      case '_':
        tfoot.push_back(std::move(html));
        break;
      case '=':
        thead += html;
        tfoot.push_front(std::move(html));
        break;
      default:
        tbody += html;
    }
  }

  std::string out = "<div class=\"pgl-table\"><table ";
  out += attributes;
  out += "><thead>" + thead + "</thead><tbody>" + tbody + "</tbody><tfoot>";
  for (const auto& row : tfoot) out += row;
  out += "</tfoot></table></div>";
  return out;
}

}  // namespace qim::pergal
