// Block-level running text: headings ("title"), paragraphs and quotes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Modules/Pergal/Pergal.hpp"

namespace qim::pergal {

// A heading: "#" to "######" or "=" runs, followed by a blank line.
void ModuleTitle(std::string& out, const Pergal& engine, const PatternMatch& matches, int language,
                 std::string_view path, PGLContext& context);
// The groups of a heading match, read out of group 0 (its first line) as the
// pattern's groups hold them: returns the number of marks (the length of
// group 1 or group 3) and sets content to group 2 or group 4. The title
// module reads them so, which needs no group pass.
size_t ReadTitleMatch(std::string_view whole, std::string_view& content);
// Hand-written recogniser of the heading pattern
// "(?m)^(?:(#{1,6})[\t ]*([^\r\n]+)|(={1,6})[\t ]*([^\r\n=]+)={1,6})(?:\n|\r\n|\r){2,}":
// its leftmost match with group 0 alone (all the module reads), as
// Match(data, pattern, 1) gives it. A heading is a line that opens with "#"
// and holds two bytes or more, or a line of one to six "=", bytes other than
// "=", and one to six "="; two line breaks or more follow it, and the match
// takes every break of the run.
PatternMatch TitleRecogniser(std::string_view data, const PatternList& patterns);
// A run of non-empty lines.
void ModuleParagraph(std::string& out, const Pergal& engine, const PatternMatch& matches,
                     int language, std::string_view path, PGLContext& context);
// Hand-written recogniser of the paragraph pattern
// "(?m)^(([^\r\n]+(\n|\r\n|\r)?)+)": its leftmost match with group 0 alone
// (all the module reads), as Match(data, pattern, 1) gives it. The match
// starts at the first line start (the text's start, or after a "\n") that
// holds a byte other than a line break, and takes every following non-empty
// line with the break after each (one of "\n", "\r\n", "\r").
PatternMatch ParagraphRecogniser(std::string_view data, const PatternList& patterns);
// Start method of "paragraph": where ParagraphRecogniser's match starts.
int64_t ParagraphStartMethod(std::string_view data, const PatternList& patterns);

// The groups of a quote match that the quote module reads, read out of group
// 0 as the pattern's groups hold them: the marker's type (group 2) and text
// (group 4), empty when absent, and the quoted text (group 5). The marker is
// taken whenever it can be; with only blanks before its closing bracket, the
// last blank is its text. The module reads them so, which needs no group
// pass.
struct QuoteGroups {
  std::string_view type;
  std::string_view text;
  std::string_view body;
};
QuoteGroups ReadQuoteMatch(std::string_view whole);
// A ">" quotation with an optional "[!type text]" marker.
void ModuleQuote(std::string& out, const Pergal& engine, const PatternMatch& matches, int language,
                 std::string_view path, PGLContext& context);

}  // namespace qim::pergal
