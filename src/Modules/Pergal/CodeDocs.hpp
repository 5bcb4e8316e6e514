// Code documentation blocks: «[[@[type] Owner.name(arguments)]]» rendered as
// a fieldset that describes a method, function, property or constant.
//
// Signature marks before the owner: "?" protected, "!" private, "=" constant,
// "&" reference, "*" pointer. "." separates an object member, ":" a static
// one. Each argument is "[marks]type name[=default]" with the marks "!"
// required, "?" nullish, "&" reference and "*" pointer; commas inside angle
// brackets or quotes do not separate arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Modules/Pergal/Pergal.hpp"

namespace qim::pergal {

// The fieldset of one «[[@...]]» block. A signature without an owner and a
// name is written back as the block's text, unchanged.
void ModuleCodeDoc(std::string& out, const Pergal& engine, const PatternMatch& matches,
                   int language, std::string_view path, PGLContext& context);

// A type for display: spaces removed, ", " after every comma, HTML-escaped.
std::string doc_type_format(std::string_view typed);

// "reference" when scope holds "&", else "pointer" when it holds "*", else "".
std::string IsReference(std::string_view scope);

// Every angle-bracket group (innermost first) and quoted text of text replaced
// by a protective mark, as repeated MarkReplace calls with
// RE_CODE_DOC_SUBARGUMENTS would leave it, in time linear in the text.
std::string ProtectSubArguments(std::string_view text, std::vector<std::string>& fragments);

// Hand-written recogniser of RE_CODE_DOC_SUBARGUMENTS
// ("<([^<>]+)>|(\"[^\"]*\"|\'[^\']*\')"): where its leftmost match in text lies,
// [start, end); false when there is none. ProtectSubArguments searches with it.
bool FindSubArgument(std::string_view text, size_t& start, size_t& end);

// The groups of RE_CODE_DOC that ModuleCodeDoc reads, as the pattern's match
// at the start of a signature gives them (empty when a group takes no part).
struct CodeDocSignature {
  std::string_view return_type;  // group 2, inside the leading brackets
  std::string_view marks;        // group 3
  std::string_view owner;        // group 5
  std::string_view separator;    // group 6, "." or ":"
  std::string_view name;         // group 7
  std::string_view arguments;    // group 9, inside the parentheses
  std::string_view value;        // group 11, after "="
};

// Hand-written recogniser of RE_CODE_DOC: reads the signature's groups in
// time linear in text (the pattern's group pass runs the slow automaton over
// the whole block); false when the pattern does not match.
bool ReadCodeDocSignature(std::string_view text, CodeDocSignature& signature);

// The groups of RE_CODE_DOC_ARGUMENTS that ModuleCodeDoc reads, as the
// pattern's leftmost match in one argument gives them.
struct CodeDocArgument {
  std::string_view marks;          // group 1
  std::string_view typed;          // group 2
  std::string_view name;           // group 3
  std::string_view default_value;  // group 5, after "="
};

// Hand-written recogniser of RE_CODE_DOC_ARGUMENTS; false when the pattern
// finds no match in text.
bool ReadCodeDocArgument(std::string_view text, CodeDocArgument& argument);

}  // namespace qim::pergal
