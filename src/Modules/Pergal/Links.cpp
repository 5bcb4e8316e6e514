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

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// The content of a quoted title that opens text (its first byte is the
// quote): units of bytes other than the quote and the backslash, or two
// backslashes and one byte other than a line feed. Sets end to the closing
// quote; false when no quote closes it that way.
bool QuotedTitle(std::string_view text, size_t& end) {
  const char quote = text.front();
  for (size_t at = 1; at < text.size();) {
    const char c = text[at];
    if (c == quote) {
      end = at;
      return true;
    }
    if (c == '\\') {
      if (at + 2 >= text.size() || text[at + 1] != '\\' || text[at + 2] == '\n') return false;
      at += 3;
    } else {
      ++at;
    }
  }
  return false;
}

// The parenthesised form "[text](address title)", the bracket part
// optional: the address runs to the first blank, at least one blank
// follows, then the title as the first of its forms that ends right before
// the blanks and the closing parenthesis.
void ReadParenthesised(std::string_view whole, LinkGroups& groups) {
  size_t at = 0;
  if (whole.front() == '[') {
    at = whole.find(']');
    groups.text = whole.substr(1, at - 1);
    ++at;
  }
  ++at;  // the opening parenthesis
  const size_t close = whole.size() - 1;
  size_t address_end = at;
  while (address_end < close && whole[address_end] != '(' && whole[address_end] != ')' &&
         !IsBlank(whole[address_end])) {
    ++address_end;
  }
  groups.address = whole.substr(at, address_end - at);
  size_t title = address_end;
  while (title < close && IsBlank(whole[title])) ++title;
  const std::string_view inner = whole.substr(title, close - title);
  if (inner.empty()) return;
  if (inner.front() == '"' || inner.front() == '\'') {
    size_t end = 0;
    if (QuotedTitle(inner, end) &&
        inner.find_first_not_of(" \t", end + 1) == std::string_view::npos) {
      groups.title = inner.substr(1, end - 1);
      return;
    }
  }
  // Unquoted: everything up to the closing parenthesis.
  if (inner.find_first_of("()") == std::string_view::npos) groups.title = inner;
}

// The bracketed form "[address text]": a telephone number ("+" and 5 to 22
// digits and spaces, giving back bytes until blanks or the end follow) or a
// run without spaces, then blanks and the text.
void ReadBracketed(std::string_view whole, LinkGroups& groups) {
  const std::string_view inside = whole.substr(1, whole.size() - 2);
  const size_t plus = !inside.empty() && inside.front() == '+' ? 1 : 0;
  size_t run = plus;
  while (run < inside.size() && run - plus < 22 &&
         ((inside[run] >= '0' && inside[run] <= '9') || inside[run] == ' ')) {
    ++run;
  }
  size_t address_end = std::string_view::npos;
  for (size_t end = run; end >= plus + 5; --end) {
    if (end == inside.size() || IsBlank(inside[end])) {
      address_end = end;
      break;
    }
  }
  if (address_end == std::string_view::npos) {
    address_end = 0;
    while (address_end < inside.size() && inside[address_end] != ' ') ++address_end;
  }
  groups.address = inside.substr(0, address_end);
  const size_t text = inside.find_first_not_of(" \t", address_end);
  if (text != std::string_view::npos) groups.text = inside.substr(text);
}

}  // namespace

bool IsPhoneNumber(std::string_view text) {
  const size_t plus = !text.empty() && text.front() == '+' ? 1 : 0;
  const size_t digits = text.size() - plus;
  if (digits < 5 || digits > 22) return false;
  for (size_t at = plus; at < text.size(); ++at) {
    if ((text[at] < '0' || text[at] > '9') && text[at] != ' ') return false;
  }
  return true;
}

bool IsEmailAddress(std::string_view text) {
  const auto lower_alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  const auto address_byte = [&](char c) {
    return lower_alnum(c) || c == '.' || c == '_' || c == '-';
  };
  const size_t at = text.find('@');
  if (at == 0 || at == std::string_view::npos) return false;
  const std::string_view local = text.substr(0, at);
  const std::string_view domain = text.substr(at + 1);
  for (char c : local) {
    if (!address_byte(c)) return false;
  }
  for (char c : domain) {
    if (!address_byte(c)) return false;
  }
  // The top-level part follows the last dot; something comes before it.
  const size_t dot = domain.rfind('.');
  if (dot == 0 || dot == std::string_view::npos || dot + 1 == domain.size()) return false;
  for (char c : domain.substr(dot + 1)) {
    if (!lower_alnum(c)) return false;
  }
  return true;
}

std::string_view LinkProtocol(std::string_view text) {
  size_t end = 0;
  while (end < text.size() && (IsAsciiAlnum(text[end]) || text[end] == '_' || text[end] == '-')) {
    ++end;
  }
  return end > 0 && end < text.size() && text[end] == ':' ? text.substr(0, end)
                                                          : std::string_view();
}

LinkGroups ReadLinkMatch(std::string_view whole) {
  LinkGroups groups;
  if (whole.size() < 2) return groups;
  if (whole.back() == ')') {
    ReadParenthesised(whole, groups);
  } else if (whole.front() == '[' && whole.back() == ']') {
    ReadBracketed(whole, groups);
  } else {
    groups.address = whole;
  }
  return groups;
}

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

void ModuleLink(std::string& out, const Pergal& engine, const PatternMatch& matches, int language,
                std::string_view path, PGLContext& context) {
  if ((language & PGL.HTML) == 0) return;
  // Groups: 2 text and 4 address of the parenthesised form, 6, 8 and 10 its
  // title (double quotes, apostrophes, unquoted); 11 address and 13 text of
  // the bracketed form; 14 a bare address; read out of the whole match.
  const LinkGroups groups = ReadLinkMatch(matches.Group(0));
  // Views into the match, but for an address that is rewritten.
  const std::string_view raw_url = Trim(groups.address);
  const std::string_view text = Trim(groups.text.empty() ? raw_url : groups.text);
  const std::string_view protocol = LinkProtocol(raw_url);

  std::string rewritten;
  std::string_view url = raw_url;
  if (IsPhoneNumber(raw_url)) {
    rewritten = "tel:";
    for (char c : raw_url) {
      if (c != ' ') rewritten.push_back(c);
    }
    url = rewritten;
  } else if (IsEmailAddress(raw_url)) {
    rewritten = "mailto:";
    rewritten += raw_url;
    url = rewritten;
  }
  const bool blank = url.find("://") != std::string_view::npos;
  const std::string_view title = Trim(groups.title.empty() ? text : groups.title);

  std::string scheme = "http";
  if (!protocol.empty()) {
    scheme = protocol;
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }

  out += "<a href=\"";
  out += url;
  out += "\" target=\"_";
  out += blank ? "blank" : "self";
  out += "\" title=\"";
  out += title;
  out += "\" data-protocol=\"";
  out += scheme;
  out += "\">";
  engine.AnalyseInto(out, text, language, PGL.SUBITEM | PGL.LINKED, path, context);
  out += "</a>";
}

}  // namespace qim::pergal
