// Nested lists of marked lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Modules/Pergal/Pergal.hpp"

namespace qim::pergal {

// One open nesting level of a list.
struct PGLListLevel {
  int64_t separator = 0;  // the level's depth value
  char _type = 'u';       // 'u' unordered, 'o' ordered (the tag is _type + "l")
  std::string subtype;    // the level's recorded mark
};

PGLListLevel NewPGLListLevel(int64_t separator, char _type, std::string subtype);

// Marks "-", "*", "+" (unordered) and "#", "1.", "a." (ordered); repeated
// symbols or indentation give the nesting depth.
void ModuleList(std::string& out, const Pergal& engine, const PatternMatch& matches, int language,
                std::string_view path, PGLContext& context);

// Hand-written recogniser of the list pattern
// "(?mi)^([\-\*#\+]+|([0-9]+|[a-z]+)\.)[^\r\n]*(\n|\r\n|\r)([\t ]*(([\-\*#\+]+|
// ([0-9]+|[a-z]+)\.)[^\r\n]*)(\n|\r\n|\r)?)*": its leftmost match with group 0
// alone (all the module reads), as Match(data, pattern, 1) gives it. The
// match starts at the first line start (the text's start, or after a "\n")
// whose line opens with a mark (a run of "-*#+", or digits or ASCII letters
// with a dot) and ends with a line break; it takes that line and its break,
// then every following line that opens with a mark after blanks, each with
// its break (one of "\n", "\r\n", "\r") when it has one.
PatternMatch ListRecogniser(std::string_view data, const PatternList& patterns);
// Start method of "list": where ListRecogniser's match starts.
int64_t ListStartMethod(std::string_view data, const PatternList& patterns);

// The groups of one list line as Patterns().RE_LIST_LINE captures them: the
// indentation, the mark (symbols, or a number or letters with their dot), the
// symbols alone, the number or letters alone, and the text after the mark. A
// group that takes no part is empty.
struct ListLineGroups {
  std::string_view indentation;
  std::string_view mark;
  std::string_view symbols;
  std::string_view key;
  std::string_view text;
};

// Hand-written recogniser of RE_LIST_LINE
// ("(?mi)^([ \t]*)(([\-\*#\+]+)|([0-9]+|[a-z]+)\.)?(.*)$") over a line: the
// pattern always matches the whole of a text without line breaks, with these
// groups. False, and groups untouched, when line holds a line break (the
// pattern is then the one to ask).
bool ReadListLine(std::string_view line, ListLineGroups& groups);

// The start attribute of an ordered list whose first mark is a number and a
// dot; empty otherwise.
std::string list_start(bool unordered, std::string_view _type);
// The collapsing attributes of a list opened at depth index l under level.
std::string_view list_deployed(const PGLListLevel& level, std::string_view last_mark, int64_t l);

}  // namespace qim::pergal
