// One application: its page attributes, its route table and its root
// directories.
//
// The entry's loosely named keys ("name" or "application_name", "url" or
// "application_link", ...) become a fixed set of attributes, the names a page
// template uses: {project}, {web}, {logo}, {class}, {authors}, {scripts},
// {menu_html}, {licenses_html}, ... The menu and the licence badges are
// rendered once, here.
//
//   ApplicationModel app = NewApplicationModel(qim, routes, entry);
//   Dict page = app.GetAttributes();  // a copy for one request
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Interfaces/Interfaces.hpp"
#include "Models/QimModel.hpp"
#include "Utils/Value.hpp"

namespace qim::models {

struct ApplicationModel {
  QimModel qim;
  Dict Attributes;
  std::shared_ptr<interfaces::RoutesInterface> Routes;
  // Searched before the file access driver's own roots.
  std::vector<std::string> Paths;

  // A new dictionary with the same entries (values shared, not copied).
  Dict GetAttributes() const;
  // The classes joined with single spaces, "qim" appended unless an item is
  // exactly "qim".
  static std::string SetClasses(const std::vector<std::string>& classes);
};

ApplicationModel NewApplicationModel(QimModel qim,
                                     std::shared_ptr<interfaces::RoutesInterface> routes,
                                     const Value& inputs);

}  // namespace qim::models
