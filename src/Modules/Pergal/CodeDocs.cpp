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

bool IsSignatureMark(char c) {
  return c == '!' || c == '?' || c == '=' || c == '&' || c == '*';
}

// Bytes that end the owner ("[^\(\[\]\?\!]+").
bool EndsOwner(char c) {
  return c == '(' || c == '[' || c == ']' || c == '?' || c == '!';
}

// Bytes that end the name ("[^\(\.\:\[\]\=]+").
bool EndsName(char c) {
  return c == '(' || c == '.' || c == ':' || c == '[' || c == ']' || c == '=';
}

// The signature from its marks on, at text[at]: the marks (at most three,
// the most first), then the longest owner whose separator a name follows.
// The parentheses or "=" after the name are optional, so a name decides the
// match.
bool ReadSignatureAfterReturn(std::string_view text, size_t at, CodeDocSignature& signature) {
  const size_t n = text.size();
  size_t most = 0;
  while (most < 3 && at + most < n && IsSignatureMark(text[at + most])) ++most;
  for (size_t marks = most + 1; marks-- > 0;) {
    const size_t owner = at + marks;
    size_t run = owner;
    while (run < n && !EndsOwner(text[run])) ++run;
    // The separator at k ends an owner of at least one byte; a name of at
    // least one byte follows it.
    for (size_t k = run; k-- > owner + 1;) {
      if (text[k] != '.' && text[k] != ':') continue;
      if (k + 1 >= n || EndsName(text[k + 1])) continue;
      size_t name_end = k + 1;
      while (name_end < n && !EndsName(text[name_end])) ++name_end;
      signature.marks = text.substr(at, marks);
      signature.owner = text.substr(owner, k - owner);
      signature.separator = text.substr(k, 1);
      signature.name = text.substr(k + 1, name_end - k - 1);
      signature.arguments = {};
      signature.value = {};
      if (name_end < n && text[name_end] == '(') {
        // The parenthesised arguments run to the last ")" of the text.
        const size_t close = text.rfind(')');
        if (close != std::string_view::npos && close > name_end) {
          signature.arguments = text.substr(name_end + 1, close - name_end - 1);
        }
      } else if (name_end < n && text[name_end] == '=') {
        size_t value = name_end + 1;
        while (value < n && (text[value] == ' ' || text[value] == '\t')) ++value;
        signature.value = text.substr(value);
      }
      return true;
    }
  }
  return false;
}

}  // namespace

bool ReadCodeDocSignature(std::string_view text, CodeDocSignature& signature) {
  signature = CodeDocSignature{};
  const size_t n = text.size();
  // "[type]" and blanks first, with the most blanks first; a signature that
  // opens with "[" has to have them.
  if (n > 0 && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close < 2) return false;
    size_t blanks = close + 1;
    while (blanks < n && (text[blanks] == ' ' || text[blanks] == '\t')) ++blanks;
    for (size_t at = blanks; at > close + 1; --at) {
      if (ReadSignatureAfterReturn(text, at, signature)) {
        signature.return_type = text.substr(1, close - 1);
        return true;
      }
    }
    return false;
  }
  return ReadSignatureAfterReturn(text, 0, signature);
}

bool ReadCodeDocArgument(std::string_view text, CodeDocArgument& argument) {
  argument = CodeDocArgument{};
  const size_t n = text.size();
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  const auto mark = [](char c) { return c == '!' || c == '?' || c == '&' || c == '*'; };
  // Every part of a match before its "=" lies in one run of bytes other than
  // "=", and a match starts at the start of such a run or not in it at all:
  // the first run that holds a blank with a byte before it and a byte of the
  // name after it.
  for (size_t start = 0; start < n;) {
    if (text[start] == '=') {
      ++start;
      continue;
    }
    size_t end = start;
    while (end < n && text[end] != '=') ++end;
    // The type takes the most it can: the blank is the last one that leaves
    // a byte to the name, and the marks (at most two, the most first) leave
    // a byte of the type before it.
    size_t at = end - 1;
    while (at > start + 1 && !blank(text[at - 1])) --at;
    if (at > start + 1) {
      const size_t blank_at = at - 1;
      size_t marks = 0;
      while (marks < 2 && start + marks + 1 < blank_at && mark(text[start + marks])) ++marks;
      argument.marks = text.substr(start, marks);
      argument.typed = text.substr(start + marks, blank_at - start - marks);
      argument.name = text.substr(blank_at + 1, end - blank_at - 1);
      if (end + 1 < n && text[end + 1] != '\n') {
        const size_t line_end = text.find('\n', end + 1);
        argument.default_value =
            text.substr(end + 1, (line_end == std::string_view::npos ? n : line_end) - end - 1);
      }
      return true;
    }
    start = end;
  }
  return false;
}

namespace {

// The HTML of ModuleCodeDoc, appended by its module method.
std::string CodeDocHTML(const Pergal&, const PatternMatch& matches, int language, std::string_view,
                        PGLContext&) {
  if ((language & PGL.HTML) == 0) return {};
  CodeDocSignature signature;
  // Without an owner and a name there is nothing to describe.
  // The match is "[[@", the signature (the pattern's group 1) and "]]": the
  // signature is read out of the whole match, which needs no group pass.
  const std::string_view whole = matches.Group(0);
  const std::string_view inside =
      whole.size() >= 5 ? whole.substr(3, whole.size() - 5) : std::string_view();
  if (!ReadCodeDocSignature(Trim(inside), signature)) {
    return std::string(matches.Group(0));
  }

  std::string_view return_group = signature.return_type;
  const std::string return_type = doc_type_format(return_group.empty() ? "void" : return_group);
  const std::string_view marks = signature.marks.empty() ? "public" : signature.marks;
  const std::string reference = IsReference(marks);
  const bool constant = marks.find('=') != std::string::npos;
  std::string_view access = "global";
  if (marks.find('?') != std::string::npos) {
    access = "protected";
  } else if (marks.find('!') != std::string::npos) {
    access = "private";
  }
  const std::string_view scope = signature.separator == ":" ? "static" : "object";
  std::string full(signature.owner);
  if (!full.empty()) full += '.';
  full += Trim(signature.name);

  std::string_view arguments_text = signature.arguments;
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

      CodeDocArgument argument;
      if (!ReadCodeDocArgument(Trim(piece), argument)) continue;
      std::string_view argument_marks = argument.marks;
      const std::string typed = doc_type_format(RestoreMarks(argument.typed, fragments));
      const std::string name = RestoreMarks(Trim(argument.name), fragments);
      const std::string default_value =
          FilterHTMLSpecialCharacters(RestoreMarks(Trim(argument.default_value), fragments));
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
  if (!signature.value.empty()) {
    html +=
        "<span class=\"default-value\" data-i18n=\"default_value\" data-i18n-without=\"true\" "
        "title=\"Default value\">";
    html += signature.value;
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
