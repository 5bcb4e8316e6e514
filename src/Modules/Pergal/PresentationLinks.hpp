// Presentation links: a block that presents people or projects.
//
//   [["""
//   Ada Lovelace
//     *https://pics.example.org/ada.png
//     https://ada.example.org/
//     mailto:ada@example.org
//   """]]
//
// A line at the left margin starts an entry (its title); an indented line adds
// to the latest entry an avatar (after a "*") or a link. The output is a row of
// avatars, each linked to the entry's first link and followed by one favicon
// link per link, and a list of names with their links.
//
// The default domain and its alternative suffixes come from the engine's
// settings (PGLSettings.hpp): an avatar on the default domain also gets one
// source per alternative suffix, and a link on it a second favicon from the
// first alternative. A link without "scheme://host" has no favicon link.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Modules/Pergal/Pergal.hpp"

namespace qim::pergal {

// One entry of a presentation block.
struct ModulePresentationLinkItem {
  std::string title;
  std::vector<std::string> avatars;
  std::vector<std::string> links;
};

void ModulePresentationLinks(std::string& out, const Pergal& engine, const PatternMatch& matches,
                             int language, std::string_view path, PGLContext& context);

}  // namespace qim::pergal
