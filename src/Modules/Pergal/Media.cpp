/*
 * Turns one match of a media mark into HTML. The lower-cased first group picks the kind of
 * element, SplitLinks cuts the filled link group into separate addresses, and the trimmed title
 * group serves images only. Videos and sounds compare their first link with the host lists in
 * engine.settings and get either a player element or a labelled span for the service. ModuleMedia
 * appends the result to the output, which stays as it was when HTML is not asked for.
 */
#include <algorithm>
#include <cctype>

#include "Modules/Pergal/Includes.hpp"
#include "Utils/Utils.hpp"

namespace qim::pergal {

namespace {

// The non-empty pieces of text between runs of spaces and tabs.
std::vector<std::string> SplitLinks(std::string_view text) {
  const PatternsModel& P = Patterns();
  std::vector<std::string> links;
  for (;;) {
    // Each search runs on what is left of text, so a gap at position 0 yields no piece: " a.png
    // b.png" drops the first space, adds "a.png" and leaves "b.png" for the line after the loop.
    PatternMatch gap = P.Match(text, P.RE_WHITE_SPACES);
    if (!gap.Ok || gap.End() <= gap.Start()) break;
    if (gap.Start() > 0) links.emplace_back(text.substr(0, static_cast<size_t>(gap.Start())));
    text.remove_prefix(static_cast<size_t>(gap.End()));
  }
  if (!text.empty()) links.emplace_back(text);
  return links;
}

// An empty name would be found in every link, so it is skipped. The comparison is case-sensitive.
bool HoldsAny(std::string_view link, const std::vector<std::string>& hosts) {
  return std::any_of(hosts.begin(), hosts.end(), [&](const std::string& host) {
    return !host.empty() && link.find(host) != std::string_view::npos;
  });
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for most negative values, so bytes above 127 go through unsigned
  // char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string MediaOpening(std::string_view kind, std::string_view service) {
  std::string html = "<span class=\"pgl-media pgl-";
  html += kind;
  html += "\" data-type=\"";
  html += service;
  html += "\" data-status=\"unprocessed\"><noscript></noscript>";
  return html;
}

}  // namespace

std::string BuildHTMLImage(const std::vector<std::string>& links, std::string_view type,
                           std::string_view title) {
  std::string attributes;
  if (!title.empty()) {
    attributes = " title=\"";
    attributes += title;
    attributes += "\" alt=\"";
    attributes += title;
    attributes += "\"";
  }
  List sources;
  sources.reserve(links.size());
  for (const auto& link : links) sources.emplace_back(link);

  std::string html = "<span class=\"pgl-media emd-image\" data-type=\"";
  html += type;
  html += "\" data-status=\"unprocessed\"><noscript>";
  for (const auto& link : links) {
    html += "<img src=\"";
    html += link;
    html += "\"";
    html += attributes;
    html += " />";
  }
  html += "</noscript><img src=\"/images/Pergal.png\"";
  html += attributes;
  html += " data-sources=\"";
  // Base64 keeps the quotes of the JSON list from ending the attribute.
  html += utils::Base64Encode(utils::JSONEncode(Value(std::move(sources))));
  html += "\" data-i=\"0\" /><span class=\"image\"></span>";
  if (!title.empty()) {
    html += "<span class=\"text\">";
    html += title;
    html += "</span>";
  }
  html += "</span>";
  return html;
}

namespace {

// The HTML of ModuleMedia, appended by its module method.
std::string MediaHTML(const Pergal& engine, const PatternMatch& matches, int language,
                      std::string_view, PGLContext&) {
  if ((language & PGL.HTML) == 0) return {};
  const std::string type = Lower(matches.Group(1));
  const std::vector<std::string> links = SplitLinks(matches.GetByGroup({3, 5, 7}));
  // Trim returns a view into the temporary string, so the title must be copied before this
  // statement ends.
  const std::string title(Trim(matches.GetByGroup({10, 12, 14})));

  if (type == "image" || type == "picture" || type == "icon") {
    return BuildHTMLImage(links, type, title);
  }
  const std::string first = links.empty() ? std::string() : links.front();
  const PGLSettings& settings = engine.settings;

  if (type == "video") {
    std::string service = "video";
    // The YouTube names are tested first, so they win when a link holds names from both lists.
    if (HoldsAny(first, settings.youtube_hosts)) {
      service = "youtube";
    } else if (HoldsAny(first, settings.vimeo_hosts)) {
      service = "vimeo";
    }
    std::string html = MediaOpening("video", service);
    if (service == "youtube") return html + "<b>YOUTUBE</b></span>";
    if (service == "vimeo") return html + "<b>VIMEO</b></span>";
    html += "<video src=\"";
    html += first;
    html += "\"";
    // A second link becomes the poster image; further links are not used.
    if (links.size() > 1) {
      html += " poster=\"";
      html += links[1];
      html += "\"";
    }
    html += "></video></span>";
    return html;
  }

  // "audio" and "sound".
  const bool soundcloud = HoldsAny(first, settings.soundcloud_hosts);
  // data-type keeps the matched word, such as "sound", while the class stays pgl-audio.
  std::string html = MediaOpening("audio", soundcloud ? "soundcloud" : type);
  if (soundcloud) return html + "<b>SOUNDCLOUD</b></span>";
  html += "<audio src=\"";
  html += first;
  html += "\" controls></audio></span>";
  return html;
}

}  // namespace

void ModuleMedia(std::string& out, const Pergal& engine, const PatternMatch& matches, int language,
                 std::string_view path, PGLContext& context) {
  out += MediaHTML(engine, matches, language, path, context);
}

}  // namespace qim::pergal
