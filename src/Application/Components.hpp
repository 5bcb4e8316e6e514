// The component renderer: turns component trees into HTML text.
//
// A component item is a list [tag, attributes, children]:
//   - tag: the element name, or the name of a registered builder ("image",
//     "licenses", "main_menu"); a tag that is not a text is empty;
//   - attributes: for an element, an attribute input of the attribute
//     builder (a dictionary or a list of them); for a builder, its arguments
//     (a list of arguments, or any other value as the single argument);
//   - children: null or absent (no content), an item list (a list that is
//     empty or holds only lists: rendered item by item), another list (one
//     component item), or any other value (written with ToString, unescaped,
//     so a text child may carry markup).
//
//   auto components = qim::application::NewComponents(qim);
//   components->Set({Value::list({"p", Dict{{"class", "note"}}, "x<br />y"}),
//                    Value::list({"br"})});
//   // <p class="note">x<br />y</p><br />
//
// Elements named "img", "hr" or "br" (exactly, case included) are written
// self-closing and their children are dropped. The key "build" is never
// written as an attribute. An item whose attributes hold the key "built" is
// written as an element even when its tag names a builder.
//
// Builders:
//   "image"     Image(first argument); with no argument at all (attributes
//               given as an empty list) the image span of an empty
//               description.
//   "licenses"  LicensesBuild(arguments): the arguments are licence
//               specifications, so ["licenses", [["gplv3"], ["copyright",
//               2024, "Ann"]]] renders those badges.
//   "main_menu" CreateMainMenu(arguments).
//
// Nothing is escaped apart from what the attribute builder encodes; the trees
// come from the system's own configuration. The renderer keeps no state after
// construction and is shared by every request thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ComponentsBox/LicensesComponent.hpp"
#include "Interfaces/Interfaces.hpp"
#include "Models/QimModel.hpp"
#include "Utils/Value.hpp"

namespace qim::application {

// A component item split into its parts.
struct ComponentItem {
  std::string tag;
  Value attributes;
  Value children;
};

class Components : public interfaces::ComponentsInterface {
 public:
  // A builder: its arguments in, a component item (or a text) out.
  using Builder = std::function<Value(const Components&, const List& arguments)>;

  explicit Components(models::QimModel qim);

  // The main menu as one component item:
  //   ["nav", {"class": "main-menu"}, [["ul", null, [entry items...]]]].
  // An entry is a list [link, target = "_self", name = "", translation key =
  // ""] (non-text values count as absent), or any other non-null value used
  // as the link, or null (an empty entry). Each entry becomes
  //   ["li", null, [["a", {href, target, data_i18n, data_i18n_without, title},
  //     [["span", {"data_icon": name}, ""], ["span", {"data_i18n": name}, label]]]]]
  // where the label is the translation of (translation key, name). A list
  // entry whose link is missing or not a text gets no href: its a element is
  // a placeholder that leads nowhere.
  Value CreateMainMenu(const List& items) const override;
  // An image for the page script to load: ["span", {class "image ...",
  // data_status "unloaded", data_sources [urls], data_i 0, other attributes},
  // [["img"], ["span"]]]. inputs is a dictionary (or list of dictionaries)
  // whose "images", "sources", "image", "source" or "src" (first present) hold
  // the addresses and whose "class" or "classes" hold extra classes; a list of
  // texts stands for the addresses alone.
  Value Image(const Value& inputs) const override;
  // The licence badges of the given specifications, as one component item.
  List LicensesBuild(const List& licenses) const override;
  // The HTML of the items, concatenated in order, with no white space added.
  std::string Set(const List& items) const override;

  // Splits an item: the tag (empty when the first value is not a text), then
  // the attributes and the children (null when absent). Values past the
  // third are ignored; anything but a list gives an empty tag.
  static ComponentItem GetItem(const Value& item);

 private:
  void set(const Value& item, std::string& html) const;
  void set_children(const Value& children, std::string& html) const;
  std::string translate(const Value& texts, const std::string& fallback) const;

  models::QimModel qim;
  // The elements written as self-closing tags.
  std::vector<std::string> autoclosed;
  // Builder name to builder.
  std::map<std::string, Builder, std::less<>> items;
  // The framework object's attribute builder (a private one when the object
  // has none yet).
  std::shared_ptr<interfaces::AttributesInterface> attributes;

 public:
  // The licence badge builder.
  std::shared_ptr<components_box::LicensesComponent> Licenses;
};

std::shared_ptr<Components> NewComponents(models::QimModel qim);

}  // namespace qim::application
