// Inline marks: escapes, bold, italic, underline, strike, inline code, form
// controls, colour samples and excluded text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Modules/Pergal/Pergal.hpp"

namespace qim::pergal {

// A backslash escape: the escaped character itself.
void ModuleSpecialCharacters(std::string& out, const Pergal& engine, const PatternMatch& matches,
                             int language, std::string_view path, PGLContext& context);
// Text marks: the tag pair around their content, analysed as running text.
void ModuleBold(std::string& out, const Pergal& engine, const PatternMatch& matches, int language,
                std::string_view path, PGLContext& context);
void ModuleItalic(std::string& out, const Pergal& engine, const PatternMatch& matches, int language,
                  std::string_view path, PGLContext& context);
void ModuleUnderline(std::string& out, const Pergal& engine, const PatternMatch& matches,
                     int language, std::string_view path, PGLContext& context);
void ModuleStrike(std::string& out, const Pergal& engine, const PatternMatch& matches, int language,
                  std::string_view path, PGLContext& context);
void ModuleCodeItem(std::string& out, const Pergal& engine, const PatternMatch& matches,
                    int language, std::string_view path, PGLContext& context);
// Read-only form controls: [x], (x) and {v} with their variants.
void ModuleCheckbox(std::string& out, const Pergal& engine, const PatternMatch& matches,
                    int language, std::string_view path, PGLContext& context);
void ModuleRadio(std::string& out, const Pergal& engine, const PatternMatch& matches, int language,
                 std::string_view path, PGLContext& context);
void ModuleTick(std::string& out, const Pergal& engine, const PatternMatch& matches, int language,
                std::string_view path, PGLContext& context);
// [[#rrggbb]] or [[color name]]: a swatch with the colour's name.
void ModuleColorSample(std::string& out, const Pergal& engine, const PatternMatch& matches,
                       int language, std::string_view path, PGLContext& context);
// The colour of a colour sample match, read out of group 0 as the pattern's
// groups hold it: group 2 ("#rgb") when it took part, else group 3 (the
// name). The colour module reads it so, which needs no group pass.
std::string_view ReadColorSampleMatch(std::string_view whole);
// [[!text]]: the text as it stands, not analysed and not escaped.
void ModuleExclude(std::string& out, const Pergal& engine, const PatternMatch& matches,
                   int language, std::string_view path, PGLContext& context);

// Pattern method of "bold" and "italic": the first pattern's match with the
// character before the stars (group 1) left out of it, and the content as
// group 1.
PatternMatch BoldOrItalicModelMethod(std::string_view data, const PatternList& patterns);
// Hand-written recognisers of the two registered patterns, bold's
// "(^|[^\\])\*{2}((?:[^\*]+|[\n\r]+|\*[^\*])+\*?)\*{2}" and italic's
// "(^|[^\\])\*((?:[^\*]+|[\r\n]+|\*{2})+(?:\*{2})?)\*": each returns exactly
// what BoldOrItalicModelMethod returns with its pattern, found by a scan for
// stars in one pass instead of two searches of the pattern's automaton.
PatternMatch BoldRecogniser(std::string_view data, const PatternList& patterns);
PatternMatch ItalicRecogniser(std::string_view data, const PatternList& patterns);
// Start method of "italic": where ItalicRecogniser's match starts, found
// without reading to its end (a long italic mark that other marks keep
// overtaking is not read to its end again and again).
int64_t ItalicStartMethod(std::string_view data, const PatternList& patterns);

// The HTML of a read-only form control of the kind _type ("checkbox",
// "radio" or "tick"): group 1 of matches disables it, group 2 checks it
// (read out of the middle byte of group 0).
std::string check_html_module(std::string_view _type, const PatternMatch& matches);
// The same appended to out.
void check_html_module(std::string& out, std::string_view _type, const PatternMatch& matches);

}  // namespace qim::pergal
