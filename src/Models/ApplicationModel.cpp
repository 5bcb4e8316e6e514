/*
 * Turns one loosely keyed input value into a filled ApplicationModel. Tables of accepted keys
 * drive NewApplicationModel, which looks each one up through utils::GetValue and writes the
 * results into a single dictionary. Some steps depend on earlier ones: the logo texts must be set
 * before their encoded forms are made from them, and the licences and menu must be rendered before
 * their lists are moved away. The routes and the QimModel are moved in last, once nothing here
 * reads them any more.
 */
#include "Models/ApplicationModel.hpp"

#include <utility>

#include "Utils/Utils.hpp"

namespace qim::models {

namespace {

// These tables are built during static initialisation, so NewApplicationModel must not be called
// from another source file's static initialiser.
const Value kLicenseKeys =
    Value::list({"application_licenses", "application_license", "licenses", "license"});
const Value kMenuKeys = Value::list({"application_menu", "menu"});
const Value kPathKeys = Value::list({"path", "paths"});

// Text attributes, each with its keys in priority order.
struct TextAttribute {
  const char* name;
  Value keys;
};
// The light and dark logos end with the plain logo's keys, so an input holding only "logo" fills
// all three attributes with the same text.
const TextAttribute kTextAttributes[] = {
    {"project", Value::list({"application_name", "name", "project"})},
    {"web",
     Value::list({"application_link", "application_url", "application_web", "link", "url", "web"})},
    {"git", Value::list({"application_git", "git"})},
    {"logo", Value::list({"application_logo", "logo"})},
    {"logo_light",
     Value::list({"application_logo_light", "logo_light", "application_logo", "logo"})},
    {"logo_dark", Value::list({"application_logo_dark", "logo_dark", "application_logo", "logo"})},
    {"snake", Value::list({"application_snake", "snake"})},
};

// Attributes given as a text or a (nested) list of texts.
const Value kClassKeys = Value::list({"application_class", "class"});
const Value kAuthorKeys =
    Value::list({"application_authors", "application_author", "authors", "author"});
struct ListAttribute {
  const char* name;
  Value keys;
};
const ListAttribute kEncodedLists[] = {
    {"scripts", Value::list({"application_scripts", "application_script", "scripts", "script"})},
    {"styles", Value::list({"application_styles", "application_style", "styles", "style"})},
    {"dictionaries", Value::list({"application_dictionaries", "application_dictionary",
                                  "dictionaries", "dictionary"})},
};

List Texts(const std::vector<std::string>& texts) {
  List list;
  list.reserve(texts.size());
  for (const std::string& text : texts) list.emplace_back(text);
  return list;
}

// "A", "A & B", "A, B & C".
std::string JoinAuthors(const std::vector<std::string>& authors) {
  if (authors.empty()) return "";
  std::string out = authors.front();
  for (size_t i = 1; i < authors.size(); ++i) {
    // The last author gets the ampersand: with three authors, i = 1 adds ", " (2 is not 3) and i =
    // 2 adds " & ".
    out += i + 1 == authors.size() ? " & " : ", ";
    out += authors[i];
  }
  return out;
}

}  // namespace

Dict ApplicationModel::GetAttributes() const {
  return Attributes;
}

std::string ApplicationModel::SetClasses(const std::vector<std::string>& classes) {
  std::string out;
  bool has_qim = false;
  for (const std::string& name : classes) {
    if (!out.empty()) out += ' ';
    out += name;
    // The whole item is compared, so "qim-dark" does not count: {"page", "qim-dark"} gives "page
    // qim-dark qim", and an empty list gives just "qim".
    has_qim = has_qim || name == "qim";
  }
  if (!has_qim) out += out.empty() ? "qim" : " qim";
  return out;
}

ApplicationModel NewApplicationModel(QimModel qim,
                                     std::shared_ptr<interfaces::RoutesInterface> routes,
                                     const Value& inputs) {
  ApplicationModel app;
  Dict& attributes = app.Attributes;

  List licenses;
  // Kept in a named variable so that the list stays alive for the whole loop, even if as_list
  // refers into it.
  const Value listed = utils::GetValue(Want::List, kLicenseKeys, inputs);
  for (const Value& item : listed.as_list()) {
    // An item that is not a list becomes an empty list instead of being dropped, which keeps the
    // count and positions of the input: ["x", ["y"]] becomes [[], ["y"]].
    licenses.push_back(item.is_list() ? item : Value(List{}));
  }
  List menu = utils::GetValue(Want::List, kMenuKeys, inputs).as_list();

  for (const TextAttribute& attribute : kTextAttributes) {
    attributes.set(attribute.name, utils::GetValue(Want::Text, attribute.keys, inputs));
  }
  // Reads back the attributes set by the loop above: the suffix "_dark" takes "logo_dark" and
  // writes "logo_dark_sources".
  for (const char* suffix : {"", "_light", "_dark"}) {
    const std::string logo = std::string("logo") + suffix;
    attributes.set(logo + "_sources",
                   Value(utils::VariablesEncode(Value::list({attributes.get(logo)}))));
  }
  // GetValue takes the default by pointer, so it needs a named value that outlives the call.
  const Value utf8("utf-8");
  attributes.set("charset", utils::GetValue(Want::Text, "charset", inputs, &utf8));

  attributes.set("class", Value(ApplicationModel::SetClasses(utils::GetStringsFilled(
                              utils::GetValue(Want::Any, kClassKeys, inputs)))));
  attributes.set(
      "authors",
      Value(JoinAuthors(utils::GetStringsFilled(utils::GetValue(Want::Any, kAuthorKeys, inputs)))));
  for (const ListAttribute& attribute : kEncodedLists) {
    // The attribute ends up as one JSON text, not as a list.
    attributes.set(attribute.name, Value(utils::JSONEncode(Value(Texts(utils::GetStringsFilled(
                                       utils::GetValue(Want::Any, attribute.keys, inputs)))))));
  }

  std::string licenses_html, menu_html;
  // Without components both texts stay empty, but their attributes are still set below.
  if (qim.Components) {
    licenses_html = qim.Components->Set(List{Value(qim.Components->LicensesBuild(licenses))});
    menu_html = qim.Components->Set(List{qim.Components->CreateMainMenu(menu)});
  }
  // Moving empties the local lists, so this must stay after the rendering that reads them.
  attributes.set("licenses", Value(std::move(licenses)));
  attributes.set("licenses_html", Value(std::move(licenses_html)));
  attributes.set("menu", Value(std::move(menu)));
  attributes.set("menu_html", Value(std::move(menu_html)));

  app.Paths = utils::GetStrings(utils::GetValue(Want::Any, kPathKeys, inputs));
  app.Routes = std::move(routes);
  app.qim = std::move(qim);
  return app;
}

}  // namespace qim::models
