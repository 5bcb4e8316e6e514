// Links: the parenthesised and bracketed forms, telephone numbers, e-mail
// addresses and bare web addresses.
#pragma once

#include <string>
#include <string_view>

#include "Modules/Pergal/Pergal.hpp"

namespace qim::pergal {

// An anchor for one link match. The target is a new window when the address
// names a host ("://"); the link text is rendered with inline marks but
// without links, escapes or exclusions.
std::string ModuleLink(const Pergal& engine, const PatternMatch& matches, int language,
                       std::string_view path, PGLContext& context);

}  // namespace qim::pergal
