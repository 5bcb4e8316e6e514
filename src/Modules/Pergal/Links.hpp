// Links: addresses, telephone numbers, e-mail addresses and bare URLs.
#pragma once

#include <string>
#include <string_view>

#include "Modules/Pergal/Pergal.hpp"

namespace qim::pergal {

std::string ModuleLink(const Pergal& engine, const PatternMatch& matches, int language,
                       std::string_view path, PGLContext& context);

}  // namespace qim::pergal
