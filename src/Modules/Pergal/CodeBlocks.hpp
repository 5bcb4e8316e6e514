// Fenced code blocks and code sample blocks.
#pragma once

#include <string>
#include <string_view>

#include "Modules/Pergal/Pergal.hpp"

namespace qim::pergal {

std::string ModuleCodeBlock(const Pergal& engine, const PatternMatch& matches, int language,
                            std::string_view path, PGLContext& context);
std::string ModuleCodeSampleBlock(const Pergal& engine, const PatternMatch& matches, int language,
                                  std::string_view path, PGLContext& context);

// Pattern method of "code_sample_block" (the tag-pair method): from an opening
// tag (first pattern) to the first closing tag after it (second pattern).
// Group 1 is the opening tag's attribute text, group 2 the inner text.
PatternMatch CodeSampleBlockPatternMethod(std::string_view data, const PatternList& patterns);

}  // namespace qim::pergal
