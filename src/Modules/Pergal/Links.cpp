#include "Modules/Pergal/Links.hpp"

#include <cctype>

namespace qim::pergal {

namespace {

bool IsAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

bool IsAddressByte(char c) {
  return IsAsciiAlnum(c) || c == '.' || c == '_' || c == '-';
}

}  // namespace

size_t LinkCandidates(std::string_view text, size_t from) {
  for (size_t at = from; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '[' || c == '(') return at;
    if (c == ':') {
      if (text.substr(at + 1, 2) != "//") continue;
      size_t first = at;
      while (first > 0 && at - first < 8 && IsAsciiAlnum(text[first - 1])) --first;
      if (at - first >= 3 && first >= from) return first;
    } else if (c == '@') {
      size_t first = at;
      while (first > 0 && IsAddressByte(text[first - 1])) --first;
      if (first < at && first >= from) return first;
    }
  }
  return std::string_view::npos;
}

std::string ModuleLink(const Pergal& engine, const PatternMatch& matches, int language,
                       std::string_view path, PGLContext& context) {
  if ((language & PGL.HTML) == 0) return {};
  const PatternsModel& P = Patterns();

  // Groups: 2 text and 4 address of the parenthesised form, 6, 8 and 10 its
  // title (double quotes, apostrophes, unquoted); 11 address and 13 text of
  // the bracketed form; 14 a bare address.
  const std::string raw_url(Trim(matches.GetByGroup({4, 11, 14})));
  const std::string text(Trim(matches.GetByGroup({2, 13}, raw_url)));
  const PatternMatch protocol = P.Match(raw_url, P.RE_PROTOCOL);

  std::string url;
  if (P.Match(raw_url, P.RE_PHONE_NUMBER).Ok) {
    url = "tel:";
    for (char c : raw_url) {
      if (c != ' ') url.push_back(c);
    }
  } else if (P.Match(raw_url, P.RE_EMAIL_ADDRESS).Ok) {
    url = "mailto:" + raw_url;
  } else {
    url = raw_url;
  }
  const bool blank = url.find("://") != std::string::npos;
  const std::string title(Trim(matches.GetByGroup({6, 8, 10}, text)));

  std::string scheme = "http";
  if (protocol.Ok) {
    scheme = protocol.Group(1);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }

  std::string html = "<a href=\"";
  html += url;
  html += "\" target=\"_";
  html += blank ? "blank" : "self";
  html += "\" title=\"";
  html += title;
  html += "\" data-protocol=\"";
  html += scheme;
  html += "\">";
  html += engine.Analyse(text, language, PGL.SUBITEM | PGL.LINKED, path, context);
  html += "</a>";
  return html;
}

}  // namespace qim::pergal
