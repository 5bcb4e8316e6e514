// Fenced code blocks and code sample blocks.
//
// A fence is three double quotes, apostrophes or backticks, written together
// or separated by single spaces; the rest of the opening line is the block's
// type, and everything up to the same fence is its code. The code is written
// HTML-escaped and never scanned for marks.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "Modules/Pergal/Pergal.hpp"

namespace qim::pergal {

// One code panel: a header list (type, size in bytes, number of lines), an
// empty numbered list for line numbers and the escaped code.
void ModuleCodeBlock(std::string& out, const Pergal& engine, const PatternMatch& matches,
                     int language, std::string_view path, PGLContext& context);
// The fenced blocks inside a <code-sample-block> element as one panel with a
// list of their languages.
void ModuleCodeSampleBlock(std::string& out, const Pergal& engine, const PatternMatch& matches,
                           int language, std::string_view path, PGLContext& context);

// Pattern method of "code_sample_block" (the tag-pair method): from an opening
// tag (first pattern) to the first closing tag after it (second pattern).
// Group 1 is the opening tag's attribute text, group 2 the inner text.
PatternMatch CodeSampleBlockPatternMethod(std::string_view data, const PatternList& patterns);

// (type, content) of a fence match: the lower-cased head, or "unamed" for a
// block without one, and the body with its line breaks (a view into the
// match's text). Both are empty when
// the fence holds nothing at all. Read out of group 0 (the fence form's head
// and body groups hold the same), so a match needs no group pass.
std::pair<std::string, std::string_view> GetCodeBlockData(const PatternMatch& matches);

// One item of a code panel's header list; empty without HTML in language.
std::string code_block_data(std::string_view key, std::string_view value, int language);
// The same, appended to out.
void AppendCodeBlockData(std::string& out, std::string_view key, std::string_view value,
                         int language);

}  // namespace qim::pergal
