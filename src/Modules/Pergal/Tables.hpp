// Tables between a "[|" line and a "|]" line.
#pragma once

#include <string>
#include <string_view>

#include "Modules/Pergal/Pergal.hpp"

namespace qim::pergal {

// Rows of "|"-separated cells; "|^" header, "|_" footer and "|=" header and
// mirrored footer rows; runs of "|" give column spans.
void ModuleTable(std::string& out, const Pergal& engine, const PatternMatch& matches, int language,
                 std::string_view path, PGLContext& context);

// Hand-written recogniser of Patterns().RE_TABLE_LINE
// ("(?m)^\|([^\r\n\"\']+|\"...\"|\'...\')*[\r\n]*", quoted texts with
// doubled-backslash escapes): where its leftmost match in text lies,
// [start, end); false when there is none. ModuleTable reads rows with it.
bool FindTableLine(std::string_view text, size_t& start, size_t& end);
// Hand-written recogniser of Patterns().RE_TABLE_ITEM
// ("(\|+)(([^\|\'\"]+|\"...\"|\'...\')*)"): where its leftmost match in text
// lies, [start, end), group 1 being [start, bars) and group 2 [bars, end);
// false when there is none. ModuleTable reads cells with it.
bool FindTableItem(std::string_view text, size_t& start, size_t& bars, size_t& end);

}  // namespace qim::pergal
