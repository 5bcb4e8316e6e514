#include "Models/RoutesModel.hpp"

#include <utility>

namespace qim::models {

namespace {

// Every piece between commas, empty pieces included.
std::vector<std::string> SplitCommas(std::string_view text) {
  std::vector<std::string> pieces;
  size_t from = 0;
  while (true) {
    size_t comma = text.find(',', from);
    if (comma == std::string_view::npos) {
      pieces.emplace_back(text.substr(from));
      return pieces;
    }
    pieces.emplace_back(text.substr(from, comma - from));
    from = comma + 1;
  }
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

const std::string& Group(const utils::PatternMatch& match, size_t i) {
  return i < match.Groups.size() ? match.Groups[i] : utils::EmptyString();
}

}  // namespace

bool RoutesModel::IsSame(const RoutesModel& route) const {
  if (Method != route.Method) return false;
  if (!URL || !route.URL) return !URL && !route.URL;
  return URL->pattern() == route.URL->pattern();
}

Dict RoutesModel::GetVariables(const utils::PatternMatch& matches) const {
  Dict variables;
  for (size_t i = 0; i < Variables.size(); ++i) {
    // A match without this group (not a match of URL at all) leaves the
    // variable out rather than inventing an empty value.
    if (i + 1 >= matches.Groups.size()) break;
    variables.set(Variables[i], Value(matches.Groups[i + 1]));
  }
  return variables;
}

namespace {

char FoldCase(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether text starts with literal, ASCII letters compared without case.
// literal is ASCII: no byte above it folds to an ASCII letter.
bool StartsWithFolded(std::string_view text, std::string_view literal) {
  if (text.size() < literal.size()) return false;
  for (size_t i = 0; i < literal.size(); ++i) {
    if (FoldCase(text[i]) != FoldCase(literal[i])) return false;
  }
  return true;
}

bool IsASCII(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

bool RoutesModel::MatchURL(std::string_view url, std::vector<std::string_view>& texts) const {
  texts.clear();
  if (!URL) return false;
  if (is_literal_) {
    // "^literal$", or "^literal(.*)$" for a path route: the rest of the URL
    // is the path, which "." takes only when it holds no line break.
    if (!StartsWithFolded(url, literal_)) return false;
    const std::string_view rest = url.substr(literal_.size());
    if (!literal_path_) return rest.empty();
    if (rest.find('\n') != std::string_view::npos) return false;
    texts.push_back(rest);
    return true;
  }
  if (!URL->ok()) return false;
  constexpr int kInline = 8;
  const int groups = URL->NumberOfCapturingGroups();
  re2::StringPiece inline_pieces[kInline];
  std::vector<re2::StringPiece> more;
  re2::StringPiece* pieces = inline_pieces;
  if (groups + 1 > kInline) {
    more.resize(static_cast<size_t>(groups) + 1);
    pieces = more.data();
  }
  if (!URL->Match(re2::StringPiece(url.data(), url.size()), 0, url.size(), RE2::UNANCHORED, pieces,
                  groups + 1)) {
    return false;
  }
  for (size_t i = 0; i < Variables.size() && static_cast<int>(i) < groups; ++i) {
    const re2::StringPiece& piece = pieces[i + 1];
    texts.emplace_back(piece.data() ? piece.data() : url.data(), piece.size());
  }
  return true;
}

RoutesModel NewRoutesModel(std::string_view pattern, const Dict& options) {
  RoutesModel route;
  const utils::PatternsModel& patterns = utils::Patterns();
  utils::PatternMatch parts = patterns.Match(pattern, patterns.RE_ROUTE);
  if (!parts.Ok) return route;

  // Variables become single-segment captures; every character with a meaning
  // in patterns is escaped, so the result always compiles.
  std::string url = "(?i)^";
  url += patterns.Replace(Group(parts, 2), patterns.RE_ROUTES_FORMAT,
                          [&route](const utils::PatternMatch& m) -> std::string {
                            const std::string& name = Group(m, 1);
                            if (!name.empty()) {
                              route.Variables.push_back(name);
                              return "([^\\/]+)";
                            }
                            return "\\" + Group(m, 2);
                          });
  route.View = Group(parts, 5);
  route.Path = Group(parts, 6);
  if (!route.Path.empty()) {
    route.Variables.emplace_back("path");
    url += "(.*)$";
  } else {
    url += "$";
  }
  route.Method = Lower(Group(parts, 1));
  route.URL = std::make_shared<const RE2>(url, utils::PatternOptions());
  // Without variables the pattern is its text with every special character
  // escaped; in ASCII, case folding is plain letter case too.
  const size_t own_variables = route.Variables.size() - (route.Path.empty() ? 0 : 1);
  if (own_variables == 0 && route.URL->ok() && IsASCII(Group(parts, 2))) {
    route.literal_ = Group(parts, 2);
    route.is_literal_ = true;
    route.literal_path_ = !route.Path.empty();
  }

  if (const std::string& permissions = Group(parts, 7); !permissions.empty()) {
    route.Permissions = SplitCommas(permissions);
  }
  if (const std::string& groups = Group(parts, 8); !groups.empty()) {
    Dict headers;
    for (const std::string& name : SplitCommas(groups)) {
      const Value* group = options.find(name);
      if (!group) continue;
      for (const auto& [header, value] : group->as_dict()) headers.add(header, value);
    }
    route.Options = Value(std::move(headers));
  }

  if (!route.Path.empty()) {
    route.Type = RouteTypePath;
  } else if (!route.View.empty()) {
    route.Type = RouteTypeView;
  } else if (!Group(parts, 3).empty()) {
    route.Type = RouteTypeController;
  } else {
    route.Type = RouteTypeUnknown;
  }
  route.Ok = true;
  return route;
}

}  // namespace qim::models
