// Tables between a "[|" line and a "|]" line.
#pragma once

#include <string>
#include <string_view>

#include "Modules/Pergal/Pergal.hpp"

namespace qim::pergal {

// Rows of "|"-separated cells; "|^" header, "|_" footer and "|=" header and
// mirrored footer rows; runs of "|" give column spans.
std::string ModuleTable(const Pergal& engine, const PatternMatch& matches, int language,
                        std::string_view path, PGLContext& context);

}  // namespace qim::pergal
