// Presentation links.
#pragma once

#include <string>
#include <string_view>

#include "Modules/Pergal/Pergal.hpp"

namespace qim::pergal {

std::string ModulePresentationLinks(const Pergal& engine, const PatternMatch& matches, int language,
                                    std::string_view path, PGLContext& context);

}  // namespace qim::pergal
