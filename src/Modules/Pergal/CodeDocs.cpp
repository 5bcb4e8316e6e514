#include "Modules/Pergal/CodeDocs.hpp"

#include <cstddef>

namespace qim::pergal {

namespace {

constexpr std::string_view kHeaderRow =
    "<tr><th data-i18n=\"name\" title=\"Name\">Name</th>"
    "<th data-i18n=\"required\" title=\"Required\">Required</th>"
    "<th data-i18n=\"nullable\" title=\"Nullable\">Nullable</th>"
    "<th data-i18n=\"typed\" title=\"Typed\">Typed</th>"
    "<th data-i18n=\"default_value\" title=\"Default value\">Default value</th></tr>";

void AppendMark(std::string& out, size_t number) {
  out += PGL.item_mark.from;
  out += std::to_string(number);
  out += PGL.item_mark.to;
}

std::string_view TrueOrFalse(bool value) {
  return value ? "True" : "False";
}

void AppendReferenceSpan(std::string& html, std::string_view kind) {
  html +=
      "<span class=\"reference\" data-i18n=\"reference\" data-i18n-without=\"true\" "
      "title=\"Reference\">";
  html += kind;
  html += "</span>";
}

}  // namespace

std::string doc_type_format(std::string_view typed) {
  std::string formatted;
  formatted.reserve(typed.size() + 8);
  for (char c : typed) {
    if (c == ' ') continue;
    formatted.push_back(c);
    if (c == ',') formatted.push_back(' ');
  }
  return FilterHTMLSpecialCharacters(formatted);
}

std::string IsReference(std::string_view scope) {
  if (scope.find('&') != std::string_view::npos) return "reference";
  if (scope.find('*') != std::string_view::npos) return "pointer";
  return {};
}

bool FindSubArgument(std::string_view text, size_t& start, size_t& end) {
  constexpr size_t kNone = std::string_view::npos;
  // Once an opening of one kind finds no closing, no later one of that kind
  // can.
  bool angles = true, quotes = true, apostrophes = true;
  for (size_t at = text.find_first_of("<\"'"); at != kNone;
       at = text.find_first_of("<\"'", at + 1)) {
    const char c = text[at];
    if (c == '<') {
      if (!angles) continue;
      const size_t next = text.find_first_of("<>", at + 1);
      if (next == kNone) {
        angles = false;
      } else if (text[next] == '>' && next > at + 1) {
        start = at;
        end = next + 1;
        return true;
      }
      continue;
    }
    bool& open = c == '"' ? quotes : apostrophes;
    if (!open) continue;
    const size_t close = text.find(c, at + 1);
    if (close == kNone) {
      open = false;
      continue;
    }
    start = at;
    end = close + 1;
    return true;
  }
  return false;
}

// Searching again from the beginning after every replacement would cost
// time quadratic in the text. The replacements only ever make one new match
// possible before the point where the last one happened: an angle bracket
// opened earlier (the last "<" or ">" written so far, when it is a "<") that
// the next ">" now closes; quoted texts cannot pair up across a mark, since a
// mark holds no quote. So the text is consumed left to right: that pending
// "<" is closed first when it can be, otherwise the leftmost match in the
// unread rest is replaced.
std::string ProtectSubArguments(std::string_view text, std::vector<std::string>& fragments) {
  std::string out;
  out.reserve(text.size());
  std::vector<size_t> angles;  // positions in out of every "<" and ">" written
  auto write = [&](std::string_view piece) {
    for (char c : piece) {
      if (c == '<' || c == '>') angles.push_back(out.size());
      out.push_back(c);
    }
  };
  auto replace_from = [&](size_t start, std::string_view tail) {
    std::string fragment = out.substr(start);
    fragment += tail;
    out.resize(start);
    while (!angles.empty() && angles.back() >= start) angles.pop_back();
    AppendMark(out, fragments.size());
    fragments.push_back(std::move(fragment));
  };

  std::string_view rest = text;
  size_t next_angle = rest.find_first_of("<>");  // in rest; npos when none
  for (;;) {
    // A "<" left open before the rest, closed by the first ">" of the rest.
    if (!angles.empty() && out[angles.back()] == '<' && next_angle != std::string_view::npos &&
        rest[next_angle] == '>') {
      replace_from(angles.back(), rest.substr(0, next_angle + 1));
      rest.remove_prefix(next_angle + 1);
      next_angle = rest.find_first_of("<>");
      continue;
    }
    size_t start = 0;
    size_t end = 0;
    if (!FindSubArgument(rest, start, end)) break;
    write(rest.substr(0, start));
    const size_t mark_at = out.size();
    out += rest.substr(start, end - start);
    replace_from(mark_at, {});
    rest.remove_prefix(end);
    // The match holds no "<" or ">" past the one found last (or none at all),
    // so the next one is found again only when the match went past it.
    if (next_angle == std::string_view::npos) continue;
    next_angle = next_angle >= end ? next_angle - end : rest.find_first_of("<>");
  }
  write(rest);
  return out;
}

namespace {

// The HTML of ModuleCodeDoc, appended by its module method.
std::string CodeDocHTML(const Pergal&, const PatternMatch& matches, int language, std::string_view,
                        PGLContext&) {
  if ((language & PGL.HTML) == 0) return {};
  const PatternsModel& P = Patterns();
  const PatternMatch signature = P.Match(Trim(matches.Group(1)), P.RE_CODE_DOC);
  // Without an owner and a name there is nothing to describe.
  if (!signature.Ok) return std::string(matches.Group(0));

  std::string_view return_group = signature.Group(2);
  const std::string return_type = doc_type_format(return_group.empty() ? "void" : return_group);
  const std::string_view marks = signature.Group(3).empty() ? "public" : signature.Group(3);
  const std::string reference = IsReference(marks);
  const bool constant = marks.find('=') != std::string::npos;
  std::string_view access = "global";
  if (marks.find('?') != std::string::npos) {
    access = "protected";
  } else if (marks.find('!') != std::string::npos) {
    access = "private";
  }
  const std::string_view scope = signature.Group(6) == ":" ? "static" : "object";
  std::string full(signature.Group(5));
  if (!full.empty()) full += '.';
  full += Trim(signature.Group(7));

  std::string_view arguments_text = signature.Group(9);
  std::string items;
  std::string rows;
  size_t count = 0;
  if (!arguments_text.empty()) {
    std::vector<std::string> fragments;
    const std::string protected_text = ProtectSubArguments(arguments_text, fragments);
    std::string_view rest = protected_text;
    for (bool last = false; !last;) {
      const size_t comma = rest.find(',');
      last = comma == std::string_view::npos;
      const std::string_view piece = last ? rest : rest.substr(0, comma);
      if (!last) rest.remove_prefix(comma + 1);

      const PatternMatch argument = P.Match(Trim(piece), P.RE_CODE_DOC_ARGUMENTS);
      if (!argument.Ok) continue;
      std::string_view argument_marks = argument.Group(1);
      const std::string typed = doc_type_format(RestoreMarks(argument.Group(2), fragments));
      const std::string name = RestoreMarks(Trim(argument.Group(3)), fragments);
      const std::string default_value =
          FilterHTMLSpecialCharacters(RestoreMarks(Trim(argument.Group(5)), fragments));
      const bool required = argument_marks.find('!') != std::string::npos;
      const bool nullish = argument_marks.find('?') != std::string::npos;
      const std::string argument_reference = IsReference(argument_marks);

      items += "<span class=\"argument\">";
      if (required) {
        items +=
            "<span class=\"required\" data-i18n=\"required\" title=\"Required\">Required</span>";
      }
      if (nullish) {
        items += "<span class=\"nullish\" data-i18n=\"nullish\" title=\"Nullish\">Nullish</span>";
      }
      if (!argument_reference.empty()) AppendReferenceSpan(items, argument_reference);
      items +=
          "<span class=\"typed\" data-i18n=\"typed\" data-i18n-without=\"true\" title=\"Typed\">";
      items += typed;
      items +=
          "</span><span class=\"name\" data-i18n=\"name\" data-i18n-without=\"true\" "
          "title=\"Name\">";
      items += name;
      items += "</span>";
      if (!default_value.empty()) {
        items +=
            "<span class=\"default_value\" data-i18n=\"default_value\" title=\"Default value\">";
        items += default_value;
        items += "</span>";
      }
      items += "</span>";

      rows += "<tr><td data-i18n=\"name\" data-i18n-without=\"true\" title=\"Name\">";
      rows += name;
      rows += "</td><td data-i18n=\"required\" data-i18n-without=\"true\" title=\"Required\">";
      rows += TrueOrFalse(required);
      rows += "</td><td data-i18n=\"nullish\" data-i18n-without=\"true\" title=\"Nullish\">";
      rows += TrueOrFalse(nullish);
      rows += "</td><td data-i18n=\"typed\" data-i18n-without=\"true\" title=\"Typed\">";
      rows += typed;
      rows +=
          "</td><td data-i18n=\"default_value\" data-i18n-without=\"true\" title=\"Default "
          "value\">";
      rows += default_value;
      rows += "</td></tr>";
      ++count;
    }
  }

  std::string html = "<fieldset class=\"pgl-code-doc\" data-arguments-l=\"";
  html += std::to_string(count);
  html += "\"><legend>";
  html += full;
  html += "</legend><div class=\"description\">";
  if (!reference.empty()) AppendReferenceSpan(html, reference);
  html +=
      "<span class=\"return-type\" data-i18n=\"return\" data-i18n-without=\"true\" "
      "title=\"Return\">";
  html += return_type;
  html += "</span>";
  if (constant) {
    html +=
        "<span class=\"constant\" data-i18n=\"constant\" data-i18n-without=\"true\" "
        "title=\"Constant\">constant</span>";
  }
  html +=
      "<span class=\"environment\" data-i18n=\"environment\" data-i18n-without=\"true\" "
      "title=\"Environment\">";
  html += scope;
  html +=
      "</span><span class=\"access\" data-i18n=\"access\" data-i18n-without=\"true\" "
      "title=\"Access\">";
  html += access;
  html +=
      "</span><span class=\"full-method\" data-i18n=\"method\" data-i18n-without=\"true\" "
      "title=\"Method\">";
  html += full;
  html += "</span>";
  if (!arguments_text.empty()) {
    html +=
        "<span class=\"arguments\" data-i18n=\"arguments\" data-i18n-without=\"true\" "
        "title=\"Arguments\">";
    html += items;
    html += "</span>";
  }
  if (!signature.Group(11).empty()) {
    html +=
        "<span class=\"default-value\" data-i18n=\"default_value\" data-i18n-without=\"true\" "
        "title=\"Default value\">";
    html += signature.Group(11);
    html += "</span>";
  }
  html += "</div><div class=\"pgl-table definition\"><table><thead>";
  html += kHeaderRow;
  html += "</thead><tbody>";
  html += rows;
  html += "</tbody><tfoot>";
  html += kHeaderRow;
  html += "</tfoot></table></div></fieldset>";
  return html;
}

}  // namespace

void ModuleCodeDoc(std::string& out, const Pergal& engine, const PatternMatch& matches,
                   int language, std::string_view path, PGLContext& context) {
  out += CodeDocHTML(engine, matches, language, path, context);
}

}  // namespace qim::pergal
