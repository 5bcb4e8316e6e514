// Included files and media marks.
#pragma once

#include <string>
#include <string_view>

#include "Modules/Pergal/Pergal.hpp"

namespace qim::pergal {

std::string ModuleInclude(const Pergal& engine, const PatternMatch& matches, int language,
                          std::string_view path, PGLContext& context);
std::string ModuleMedia(const Pergal& engine, const PatternMatch& matches, int language,
                        std::string_view path, PGLContext& context);

}  // namespace qim::pergal
