#include "Modules/Pergal/Inline.hpp"

#include <cstdint>
#include <cstring>
#include <utility>

namespace qim::pergal {

namespace {

bool WantsHTML(int language) {
  return (language & PGL.HTML) != 0;
}

// The opening tag, the content rendered as running text, the closing tag.
void TextMark(std::string& out, const Pergal& engine, const PatternMatch& matches, int language,
              std::string_view path, PGLContext& context, std::string_view open,
              std::string_view close) {
  if (!WantsHTML(language)) return;
  out += open;
  engine.AnalyseInto(out, matches.Group(1), language, PGL.SUBITEM, path, context);
  out += close;
}

// The same for a mark fenced by two bytes on each side ("__", "~~", "``"):
// the content (the pattern's group 1) is the match without its fences, so it
// is read from the match alone and the match needs no group pass.
void FencedTextMark(std::string& out, const Pergal& engine, const PatternMatch& matches,
                    int language, std::string_view path, PGLContext& context, std::string_view open,
                    std::string_view close) {
  if (!WantsHTML(language)) return;
  std::string_view whole = matches.Group(0);
  const std::string_view inside =
      whole.size() >= 4 ? whole.substr(2, whole.size() - 4) : std::string_view();
  out += open;
  engine.AnalyseInto(out, inside, language, PGL.SUBITEM, path, context);
  out += close;
}

struct ControlNames {
  std::string_view type;        // the key the control is written for
  std::string_view class_type;  // its class after "pgl-icon"
  std::string_view input_type;  // the input element's type
  std::string_view icon_name;   // the icon a page script draws
  char disabled;                // the mark's middle byte of group 1, lower case
  char checked;                 // the same for group 2
};

constexpr ControlNames kControls[] = {
    {"checkbox", "checkbox", "checkbox", "checkbox", '-', 'x'},
    {"radio", "radio-button", "radio", "radio_button", '-', 'x'},
    {"tick", "tick", "checkbox", "tick", 'w', 'v'},
};

}  // namespace

// The colour of a colour sample, read out of the whole match: "[[#rgb]]"
// gives "#rgb" (group 2); "[[color name]]" the name after the blanks (group
// 3), which is the last blank itself when only blanks follow "color".
std::string_view ReadColorSampleMatch(std::string_view whole) {
  if (whole.size() < 4) return {};
  const std::string_view inside = whole.substr(2, whole.size() - 4);
  if (!inside.empty() && inside.front() == '#') return inside;
  if (inside.size() < 6) return {};
  const std::string_view after = inside.substr(5);  // after "color"
  const size_t name = after.find_first_not_of(" \t");
  return name == std::string_view::npos ? after.substr(after.size() - 1) : after.substr(name);
}

void ModuleSpecialCharacters(std::string& out, const Pergal&, const PatternMatch& matches,
                             int language, std::string_view, PGLContext&) {
  if (!WantsHTML(language)) return;
  out += matches.Group(1);
}

void ModuleBold(std::string& out, const Pergal& engine, const PatternMatch& matches, int language,
                std::string_view path, PGLContext& context) {
  TextMark(out, engine, matches, language, path, context, "<b>", "</b>");
}

void ModuleItalic(std::string& out, const Pergal& engine, const PatternMatch& matches, int language,
                  std::string_view path, PGLContext& context) {
  TextMark(out, engine, matches, language, path, context, "<i>", "</i>");
}

void ModuleUnderline(std::string& out, const Pergal& engine, const PatternMatch& matches,
                     int language, std::string_view path, PGLContext& context) {
  FencedTextMark(out, engine, matches, language, path, context, "<u>", "</u>");
}

void ModuleStrike(std::string& out, const Pergal& engine, const PatternMatch& matches, int language,
                  std::string_view path, PGLContext& context) {
  FencedTextMark(out, engine, matches, language, path, context, "<del>", "</del>");
}

void ModuleCodeItem(std::string& out, const Pergal& engine, const PatternMatch& matches,
                    int language, std::string_view path, PGLContext& context) {
  FencedTextMark(out, engine, matches, language, path, context, "<code>", "</code>");
}

std::string check_html_module(std::string_view _type, const PatternMatch& matches) {
  std::string html;
  check_html_module(html, _type, matches);
  return html;
}

void check_html_module(std::string& out, std::string_view _type, const PatternMatch& matches) {
  const ControlNames* names = &kControls[0];
  for (const auto& control : kControls) {
    if (control.type == _type) names = &control;
  }
  out += "<label class=\"pgl-icon ";
  out += names->class_type;
  out += "\"><input type=\"";
  out += names->input_type;
  out += "\" readonly onclick=\"return false;\"";
  // The mark is three bytes; the middle one, in either case, is the one of
  // group 1 (disabled), of group 2 (checked) or of group 3. It is read out of
  // the whole match, which needs no group pass.
  const std::string_view whole = matches.Group(0);
  const char state = whole.size() == 3 ? static_cast<char>(whole[1] | 0x20) : ' ';
  if (state == names->disabled) {
    out += " disabled";
  } else if (state == names->checked) {
    out += " checked";
  }
  out += " /><span data-icon=\"";
  out += names->icon_name;
  out += "\"></span></label>";
}

void ModuleCheckbox(std::string& out, const Pergal&, const PatternMatch& matches, int language,
                    std::string_view, PGLContext&) {
  if (!WantsHTML(language)) return;
  check_html_module(out, "checkbox", matches);
}

void ModuleRadio(std::string& out, const Pergal&, const PatternMatch& matches, int language,
                 std::string_view, PGLContext&) {
  if (!WantsHTML(language)) return;
  check_html_module(out, "radio", matches);
}

void ModuleTick(std::string& out, const Pergal&, const PatternMatch& matches, int language,
                std::string_view, PGLContext&) {
  if (!WantsHTML(language)) return;
  check_html_module(out, "tick", matches);
}

void ModuleColorSample(std::string& out, const Pergal&, const PatternMatch& matches, int language,
                       std::string_view, PGLContext&) {
  if (!WantsHTML(language)) return;
  const std::string color(ReadColorSampleMatch(matches.Group(0)));
  out += "<span class=\"pgl-color-sample\" style=\"background-color:";
  out += color;
  out += "\" title=\"";
  out += color;
  out += "\"><span data-sample=\"";
  out += color;
  out += "\"></span><span class=\"color\">";
  out += color;
  out += "</span></span>";
}

void ModuleExclude(std::string& out, const Pergal&, const PatternMatch& matches, int language,
                   std::string_view, PGLContext&) {
  if (!WantsHTML(language)) return;
  out += "<span class=\"pgl-excluded\">";
  out += matches.Group(1);
  out += "</span>";
}

PatternMatch BoldOrItalicModelMethod(std::string_view data, const PatternList& patterns) {
  PatternMatch match = Patterns().Match(data, *patterns.at(0));
  if (!match.Ok) return match;
  // The character before the stars belongs to the surrounding text.
  if (!match.Group(1).empty()) {
    match.Groups[0].remove_prefix(1);
    match.Span[0] += 1;
  }
  const std::string_view content = match.Group(2);
  match.Groups.resize(2);
  match.Groups[1] = content;
  return match;
}

namespace {

constexpr size_t kNone = std::string_view::npos;

// The end of the run of stars at t[p] (p itself when there is none), read
// eight bytes at a time: hostile texts hold runs of megabytes, read again at
// every level of nested marks.
size_t StarRunEnd(std::string_view t, size_t p) {
  constexpr uint64_t kStars = 0x2a2a2a2a2a2a2a2aULL;
  const size_t n = t.size();
  while (p + 8 <= n) {
    uint64_t word = 0;
    std::memcpy(&word, t.data() + p, 8);
    if (word != kStars) break;
    p += 8;
  }
  while (p < n && t[p] == '*') ++p;
  return p;
}

// The end of the italic match whose opening star stands at o, or kNone.
//
// After the opening star the content is a run of units, each a text without
// stars or a pair of stars, so every run of stars inside it is of even
// length; one or three stars close it. Read as the pattern reads (the loop
// takes as many units as it can): the first run of stars of odd length ends
// the match (its last star is the closing one), unless it is a single star
// right after the opening one, which leaves no room for content. Without an
// odd run, the loop reaches the end of the text and gives back its last pair
// of stars: the match ends one star into the last run, provided a unit stays
// before that pair.
size_t ItalicEnd(std::string_view t, size_t o) {
  const size_t n = t.size();
  size_t p = o + 1;
  if (p < n && t[p] == '*' && (p + 1 >= n || t[p + 1] != '*')) return kNone;
  size_t last_even_end = kNone;
  while (p < n) {
    if (t[p] != '*') {
      p = t.find('*', p);
      if (p == kNone) break;
      continue;
    }
    size_t q = p;
    q = StarRunEnd(t, q);
    if ((q - p) % 2 == 1) return q;
    last_even_end = q;
    p = q;
  }
  if (last_even_end != kNone && last_even_end - 2 > o + 1) return last_even_end - 1;
  return kNone;
}

// Whether an italic match opens with the star at o, decided as soon as it
// can be: by the first run of stars of odd length (it closes the match), or
// by the first run of even length that ends more than three bytes after o
// (the match ends in that run or a later one). ItalicEnd finds where.
bool ItalicOpens(std::string_view t, size_t o) {
  const size_t n = t.size();
  size_t p = o + 1;
  if (p < n && t[p] == '*' && (p + 1 >= n || t[p + 1] != '*')) return false;
  while (p < n) {
    if (t[p] != '*') {
      p = t.find('*', p);
      if (p == kNone) return false;
      continue;
    }
    size_t q = p;
    q = StarRunEnd(t, q);
    if ((q - p) % 2 == 1 || q > o + 3) return true;
    p = q;
  }
  return false;
}

// The end of the bold match whose two opening stars stand at o, or kNone.
//
// After the opening pair the content is a run of units, each a text without
// stars or a single star with the character after it; the first run of two
// or more stars ends the loop, and two or three of its stars close the match
// (one optional star of content, then the closing pair). At least one unit
// must come before that run; a text that ends first has no match here.
size_t BoldEnd(std::string_view t, size_t o) {
  const size_t n = t.size();
  size_t p = o + 2;
  bool units = false;
  while (p < n) {
    if (t[p] != '*') {
      units = true;
      p = t.find('*', p);
      if (p == kNone) return kNone;
      continue;
    }
    if (p + 1 < n && t[p + 1] == '*') {
      if (!units) return kNone;
      return p + 2 + (p + 2 < n && t[p + 2] == '*' ? 1 : 0);
    }
    // A single star: a unit with the character after it, if there is one.
    if (p + 1 >= n) return kNone;
    units = true;
    p += 2;
  }
  return kNone;
}

// The leftmost match of a star mark with `stars` stars on each side: its
// opening stars stand at the start of the text or after a character other
// than a backslash (the pattern's first group, left out of the match).
template <size_t (*End)(std::string_view, size_t)>
PatternMatch StarMark(std::string_view data, size_t stars) {
  PatternMatch match;
  size_t o = data.find('*');
  while (o != kNone) {
    // The run of stars [o, run_end).
    size_t run_end = o;
    run_end = StarRunEnd(data, run_end);
    size_t first = o;
    // A bold mark opened more than three stars before the end of its run
    // finds two stars right after its opening pair: only the last three
    // openings of a run can hold content.
    if (stars == 2 && run_end - o > 3) first = run_end - 3;
    for (size_t at = first; at + stars <= run_end; ++at) {
      if (at > 0 && data[at - 1] == '\\') continue;
      const size_t end = End(data, at);
      if (end == kNone) continue;
      match.String = data;
      match.Groups = {data.substr(at, end - at), data.substr(at + stars, end - at - 2 * stars)};
      match.Span = {static_cast<int64_t>(at), static_cast<int64_t>(end)};
      match.Ok = true;
      return match;
    }
    o = data.find('*', run_end);
  }
  return match;
}

}  // namespace

PatternMatch BoldRecogniser(std::string_view data, const PatternList&) {
  return StarMark<BoldEnd>(data, 2);
}

namespace {

// Where the leftmost italic match opens (its first star), or kNone.
size_t ItalicStart(std::string_view data) {
  for (size_t o = data.find('*'); o != kNone; o = data.find('*', o + 1)) {
    if (o > 0 && data[o - 1] == '\\') continue;
    if (ItalicOpens(data, o)) return o;
  }
  return kNone;
}

}  // namespace

PatternMatch ItalicRecogniser(std::string_view data, const PatternList&) {
  PatternMatch match;
  const size_t o = ItalicStart(data);
  if (o == kNone) return match;
  const size_t end = ItalicEnd(data, o);
  if (end == kNone) return StarMark<ItalicEnd>(data, 1);
  match.String = data;
  match.Groups = {data.substr(o, end - o), data.substr(o + 1, end - o - 2)};
  match.Span = {static_cast<int64_t>(o), static_cast<int64_t>(end)};
  match.Ok = true;
  return match;
}

int64_t ItalicStartMethod(std::string_view data, const PatternList&) {
  const size_t o = ItalicStart(data);
  return o == kNone ? -1 : static_cast<int64_t>(o);
}

}  // namespace qim::pergal
