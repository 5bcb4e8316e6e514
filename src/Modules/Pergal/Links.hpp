// Links: the parenthesised and bracketed forms, telephone numbers, e-mail
// addresses and bare web addresses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "Modules/Pergal/Pergal.hpp"

namespace qim::pergal {

// An anchor for one link match. The target is a new window when the address
// names a host ("://"); the link text is rendered with inline marks but
// without links, escapes or exclusions.
void ModuleLink(std::string& out, const Pergal& engine, const PatternMatch& matches, int language,
                std::string_view path, PGLContext& context);

// The groups of a link match that the link module reads, read out of group 0
// as the pattern's groups hold them (an empty group counts as absent, as for
// GetByGroup): the address (group 4, 11 or 14), the text (group 2 or 13) and
// the title (group 6, 8 or 10), each empty when none of its groups holds
// anything. The module reads them so, which needs no group pass.
struct LinkGroups {
  std::string_view address;
  std::string_view text;
  std::string_view title;
};
LinkGroups ReadLinkMatch(std::string_view whole);

// Hand-written recognisers of the address patterns the link module asks
// about an address: RE_PHONE_NUMBER ("^\+?[0-9 ]{5,22}$"), RE_EMAIL_ADDRESS
// ("^[a-z\.0-9_\-]+@[a-z\.0-9_\-]+\.[a-z0-9]+$") and RE_PROTOCOL
// ("(?i)^([a-z0-9_\-]+)\:", its group 1, empty without a match). Each
// returns what the pattern returns; the tests compare them.
bool IsPhoneNumber(std::string_view text);
bool IsEmailAddress(std::string_view text);
std::string_view LinkProtocol(std::string_view text);

// The candidates (Pergal.hpp) of the link pattern: every "[" and "(", the
// first byte of the 3 to 8 letters and digits before a "://" (as far back as
// they go), and the first byte of the run of address bytes before an "@".
// No match starts anywhere else: before a "://" only the bare web address
// can start, and where it does, it does at the first of those bytes too
// (what follows is the same); likewise for the e-mail address. A candidate
// before from is left out, so from must be a position before which no match
// starts.
size_t LinkCandidates(std::string_view text, size_t from);

}  // namespace qim::pergal
