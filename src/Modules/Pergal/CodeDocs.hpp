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

}  // namespace qim::pergal
