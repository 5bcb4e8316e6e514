// Block-level running text: headings ("title"), paragraphs and quotes.
#pragma once

#include <string>
#include <string_view>

#include "Modules/Pergal/Pergal.hpp"

namespace qim::pergal {

// A heading: "#" to "######" or "=" runs, followed by a blank line.
std::string ModuleTitle(const Pergal& engine, const PatternMatch& matches, int language,
                        std::string_view path, PGLContext& context);
// A run of non-empty lines.
std::string ModuleParagraph(const Pergal& engine, const PatternMatch& matches, int language,
                            std::string_view path, PGLContext& context);
// A ">" quotation with an optional "[!type text]" marker.
std::string ModuleQuote(const Pergal& engine, const PatternMatch& matches, int language,
                        std::string_view path, PGLContext& context);

}  // namespace qim::pergal
