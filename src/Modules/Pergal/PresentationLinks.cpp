/*
 * Turns the text of a presentation block into HTML. ParseEntries cuts the match's first group into
 * lines and builds entries that own copies of their text. PresentationLinksHTML then walks the
 * entries once, filling an avatar string and a name string side by side, and joins them at the end
 * so both lists keep the same order. Favicon adds its link per address, and both it and the parser
 * take the default suffix from the engine's settings.
 */
#include "Modules/Pergal/PresentationLinks.hpp"

#include "Modules/Pergal/Includes.hpp"

namespace qim::pergal {

namespace {

// text with the first occurrence of from replaced by to.
std::string ReplaceFirst(std::string_view text, std::string_view from, std::string_view to) {
  // An empty search text would be found at position 0 and put the replacement in front, so it
  // returns the copy unchanged.
  std::string out(text);
  if (from.empty()) return out;
  size_t at = out.find(from);
  if (at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

std::vector<ModulePresentationLinkItem> ParseEntries(std::string_view body,
                                                     const PGLSettings& settings) {
  const PatternsModel& P = Patterns();
  const std::string suffix = settings.DefaultDomainSuffix();
  std::vector<ModulePresentationLinkItem> entries;

  auto take = [&](std::string_view line) {
    std::string_view trimmed = Trim(line);
    if (trimmed.empty()) return;
    // Tested on the untrimmed line, because the leading white space is what tells a title from an
    // item.
    PatternMatch indent = P.Match(line, P.RE_STARTED_WHITE_SPACES);
    if (!indent.Ok || indent.End() == 0) {
      entries.push_back({std::string(trimmed), {}, {}});
      return;
    }
    // Indented lines before the first title have no entry to join and are dropped; back() also
    // needs a non-empty vector.
    if (entries.empty()) return;
    ModulePresentationLinkItem& entry = entries.back();
    if (trimmed.front() != '*') {
      entry.links.emplace_back(trimmed);
      return;
    }
    std::string avatar(trimmed.substr(1));
    const bool on_default = !suffix.empty() && avatar.find(suffix) != std::string::npos;
    entry.avatars.push_back(avatar);
    // Each alternative is made from the original avatar, which stays first: with two alternative
    // suffixes the entry gains three sources.
    if (on_default) {
      for (const auto& alternative : settings.alternative_suffixes) {
        entry.avatars.push_back(ReplaceFirst(avatar, suffix, alternative));
      }
    }
  };

  for (;;) {
    PatternMatch gap = P.Match(body, P.RE_NEW_LINES);
    // An empty match at the front would remove nothing from the body and the loop would never end,
    // so it stops the loop too.
    if (!gap.Ok || gap.End() <= gap.Start()) break;
    take(body.substr(0, static_cast<size_t>(gap.Start())));
    body.remove_prefix(static_cast<size_t>(gap.End()));
  }
  // The text after the last line break, or the whole body when it has none; take ignores it if
  // blank.
  take(body);
  return entries;
}

// The favicon link of one address, or nothing when it has no scheme and host.
std::string Favicon(std::string_view link, const PGLSettings& settings) {
  const PatternsModel& P = Patterns();
  PatternMatch origin = P.Match(link, P.RE_DOMAIN);
  if (!origin.Ok) return {};
  std::string html = "<a href=\"";
  html += link;
  html += "\" target=\"_blank\" class=\"pgl-favicon\" style=\"background-image:url('";
  html += origin.Group(0);
  html += "/favicon.ico')";
  const std::string suffix = settings.DefaultDomainSuffix();
  // The check for alternatives must come before front() below, which is undefined on an empty
  // vector.
  if (!suffix.empty() && !settings.alternative_suffixes.empty() &&
      link.find(suffix) != std::string_view::npos) {
    // The suffix ends with the slash that follows the host name, so it is
    // replaced in the origin followed by that slash.
    html += ",url('";
    html += ReplaceFirst(std::string(origin.Group(0)) + "/", suffix,
                         settings.alternative_suffixes.front());
    html += "favicon.ico')";
  }
  html += ";\"></a>";
  return html;
}

}  // namespace

namespace {

// The HTML of ModulePresentationLinks, appended by its module method.
std::string PresentationLinksHTML(const Pergal& engine, const PatternMatch& matches, int language,
                                  std::string_view, PGLContext&) {
  // language is a set of bits; without the HTML bit the result is empty and the caller's output
  // stays as it was.
  if ((language & PGL.HTML) == 0) return {};
  const PGLSettings& settings = engine.settings;
  const auto entries = ParseEntries(matches.Group(1), settings);

  std::string avatars;
  std::string names;
  for (size_t i = 0; i < entries.size(); ++i) {
    const ModulePresentationLinkItem& entry = entries[i];
    avatars += "<li title=\"";
    avatars += entry.title;
    avatars += "\" data-i=\"";
    avatars += std::to_string(i);
    avatars += "\" data-links=\"";
    avatars += std::to_string(entry.links.size());
    avatars += "\">";
    const std::string image = BuildHTMLImage(entry.avatars, "image", "");
    // An entry without links shows its bare image, since front() needs at least one link.
    if (entry.links.empty()) {
      avatars += image;
    } else {
      avatars += "<a href=\"";
      avatars += entry.links.front();
      avatars += "\" target=\"_blank\">";
      avatars += image;
      avatars += "</a>";
    }
    for (const auto& link : entry.links) avatars += Favicon(link, settings);
    avatars += "</li>";

    names += "<li class=\"name\"><span>";
    names += entry.title;
    names += "</span><ul class=\"links\">";
    for (const auto& link : entry.links) {
      names += "<li class=\"link\"><a href=\"";
      names += link;
      names += "\" target=\"_blank\" title=\"";
      names += link;
      names += "\">";
      names += link;
      names += "</a></li>";
    }
    names += "</ul></li>";
  }

  std::string html = "<div class=\"pgl-presentation-links\"><ul class=\"pgl-avatars\">";
  html += avatars;
  html += "</ul><ul class=\"pgl-list\">";
  html += names;
  html += "</ul></div>";
  return html;
}

}  // namespace

void ModulePresentationLinks(std::string& out, const Pergal& engine, const PatternMatch& matches,
                             int language, std::string_view path, PGLContext& context) {
  out += PresentationLinksHTML(engine, matches, language, path, context);
}

}  // namespace qim::pergal
