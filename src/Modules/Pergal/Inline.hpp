// Inline marks: escapes, bold, italic, underline, strike, inline code, form controls, colour
// samples and excluded text.
#pragma once

#include <string>
#include <string_view>

#include "Modules/Pergal/Pergal.hpp"

namespace qim::pergal {

std::string ModuleSpecialCharacters(const Pergal& engine, const PatternMatch& matches, int language,
                                    std::string_view path, PGLContext& context);
std::string ModuleBold(const Pergal& engine, const PatternMatch& matches, int language,
                       std::string_view path, PGLContext& context);
std::string ModuleItalic(const Pergal& engine, const PatternMatch& matches, int language,
                         std::string_view path, PGLContext& context);
std::string ModuleUnderline(const Pergal& engine, const PatternMatch& matches, int language,
                            std::string_view path, PGLContext& context);
std::string ModuleStrike(const Pergal& engine, const PatternMatch& matches, int language,
                         std::string_view path, PGLContext& context);
std::string ModuleCodeItem(const Pergal& engine, const PatternMatch& matches, int language,
                           std::string_view path, PGLContext& context);
std::string ModuleCheckbox(const Pergal& engine, const PatternMatch& matches, int language,
                           std::string_view path, PGLContext& context);
std::string ModuleRadio(const Pergal& engine, const PatternMatch& matches, int language,
                        std::string_view path, PGLContext& context);
std::string ModuleTick(const Pergal& engine, const PatternMatch& matches, int language,
                       std::string_view path, PGLContext& context);
std::string ModuleColorSample(const Pergal& engine, const PatternMatch& matches, int language,
                              std::string_view path, PGLContext& context);
std::string ModuleExclude(const Pergal& engine, const PatternMatch& matches, int language,
                          std::string_view path, PGLContext& context);

// Pattern method of "bold" and "italic": the first pattern's match with the
// character before the stars (group 1) left out of it, and the content as
// group 1.
PatternMatch BoldOrItalicModelMethod(std::string_view data, const PatternList& patterns);

}  // namespace qim::pergal
