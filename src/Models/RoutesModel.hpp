// One line of an application's route table.
//
// A route string names an optional method, a URL pattern and a target, then
// optionally permissions and option groups:
//
//   get:/docs/{page} /Public/docs          a path route: files under /Public/docs
//   /docs/{page} view_page                 a view route
//   post:/api/{id} Api:save                a controller route
//   get:/a.b /Public admin,editor cache    permissions and option groups
//
//   RoutesModel route = NewRoutesModel("get:/docs/{page} /Public", groups);
//   PatternMatch m = utils::Patterns().Match("/docs/a/b", *route.URL);
//   Dict variables = route.GetVariables(m);  // {"page": "a", "path": "/b"}
//
//   std::vector<std::string_view> texts;    // the same, without copies
//   route.MatchURL("/docs/a/b", texts);     // true; texts == {"a", "/b"}
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Utils/Patterns.hpp"
#include "Utils/Value.hpp"

namespace qim::models {

// What a route serves.
enum RouteType : int64_t {
  RouteTypeUnknown = 0,
  RouteTypePath = 1,        // a directory whose files are served
  RouteTypeView = 2,        // a view name
  RouteTypeController = 3,  // a controller and a method of it
};

struct RoutesModel {
  // The method prefix in lower case; empty when the string has none.
  std::string Method;
  // The case-insensitive, anchored expression a request URL must match; null
  // when the text is not a route string. Shared, so routes copy cheaply.
  std::shared_ptr<const RE2> URL;
  std::string View;
  // The directory of a path route, as written.
  std::string Path;
  bool Ok = false;
  // The position in the route table.
  int64_t I = 0;
  // The URL variable names in capture-group order; "path" last for a path
  // route.
  std::vector<std::string> Variables;
  // Kept with the route; not consulted when answering.
  std::vector<std::string> Permissions;
  int64_t Type = RouteTypeUnknown;
  // Extra response headers from the named option groups (a dictionary);
  // absent when the string names none. A value, so each answer shares it.
  std::optional<Value> Options;

  // Same method and same URL pattern text.
  bool IsSame(const RoutesModel& route) const;
  // Each variable name mapped to the text of its capture group in matches; a
  // later name overrides an earlier one of the same name.
  Dict GetVariables(const utils::PatternMatch& matches) const;
  // Whether url matches URL; texts then holds the text of each variable in
  // Variables' order, as views into url. The same answer as a search of URL:
  // a route without variables written in ASCII is compared as text, case
  // folded, without running the expression.
  bool MatchURL(std::string_view url, std::vector<std::string_view>& texts) const;

 private:
  friend RoutesModel NewRoutesModel(std::string_view pattern, const Dict& options);

  // Set by NewRoutesModel with URL when the route's pattern is plain text (no
  // variables, ASCII only): the text, and whether the rest of the URL is the
  // "path" variable.
  std::string literal_;
  bool is_literal_ = false;
  bool literal_path_ = false;
};

// Parses one route string. options maps a group name to a dictionary of
// response headers; the groups the string names are merged, the first listed
// group winning a header both set. Ok is false when pattern is not a route.
RoutesModel NewRoutesModel(std::string_view pattern, const Dict& options);

}  // namespace qim::models
