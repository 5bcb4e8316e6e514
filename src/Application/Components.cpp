/*
 * Renders component trees depth first into one growing string. Set hands each item to set, which
 * either runs the builder registered under the tag or writes the element itself and passes its
 * children to set_children, which comes back to set. A builder normally returns another item
 * rather than HTML, and that item goes through set again, so builders can use each other: a
 * licence badge holds an "image" item that Image expands in turn.
 */
#include "Application/Components.hpp"

#include <algorithm>
#include <utility>

#include "Application/Attributes.hpp"
#include "Utils/Utils.hpp"

namespace qim::application {

namespace {

// True for an empty list as well. set_children relies on that: an empty child list renders
// nothing, whereas handing it to set would write an element with an empty tag.
bool AllLists(const List& list) {
  return std::all_of(list.begin(), list.end(), [](const Value& v) { return v.is_list(); });
}

bool AllTexts(const List& list) {
  return std::all_of(list.begin(), list.end(), [](const Value& v) { return v.is_string(); });
}

// Whether a dictionary, or any dictionary of a (nested) list, holds key: what
// GetDictionary of the value would hold, without building it.
bool HoldsKey(const Value& value, std::string_view key) {
  if (value.is_dict()) return value.as_dict().contains(key);
  if (value.is_list()) {
    const List& list = value.as_list();
    return std::any_of(list.begin(), list.end(),
                       [key](const Value& item) { return HoldsKey(item, key); });
  }
  return false;
}

std::string TextAt(const List& list, size_t i, std::string_view fallback) {
  if (i < list.size() && list[i].is_string()) return list[i].as_string();
  return std::string(fallback);
}

}  // namespace

Components::Components(models::QimModel qim) : qim(std::move(qim)), autoclosed{"img", "hr", "br"} {
  // The parameter has been moved from, so the member is read through this->. The attribute builder
  // is picked up once, here, so it must be in the framework object beforehand to be shared.
  attributes = this->qim.Attributes;
  if (!attributes) attributes = NewAttributes(this->qim);
  Licenses = components_box::NewLicensesComponent(this->qim);
  items.emplace("image", [](const Components& self, const List& arguments) {
    return self.Image(arguments.empty() ? Value() : arguments.front());
  });
  items.emplace("licenses", [](const Components& self, const List& arguments) {
    return Value(self.LicensesBuild(arguments));
  });
  items.emplace("main_menu", [](const Components& self, const List& arguments) {
    return self.CreateMainMenu(arguments);
  });
}

ComponentItem Components::GetItem(const Value& item) {
  ComponentItem parts;
  if (!item.is_list()) return parts;
  const List& list = item.as_list();
  if (!list.empty() && list[0].is_string()) parts.tag = list[0].as_string();
  if (list.size() > 1) parts.attributes = list[1];
  if (list.size() > 2) parts.children = list[2];
  return parts;
}

std::string Components::Set(const List& components) const {
  std::string html;
  for (const Value& item : components) set(item, html);
  return html;
}

void Components::set(const Value& item, std::string& html) const {
  const ComponentItem parts = GetItem(item);
  const auto builder = items.find(parts.tag);
  // The "built" key is what lets a builder return an item with its own tag: without the key, set
  // would find the same builder again and recurse without end.
  if (builder != items.end() && !HoldsKey(parts.attributes, "built")) {
    // A value that is not a list becomes the single argument, and this includes null:
    // ["main_menu"] without attributes calls CreateMainMenu with one null entry and so gives a
    // menu with one empty entry, not an empty menu.
    const Value result = parts.attributes.is_list()
                             ? builder->second(*this, parts.attributes.as_list())
                             : builder->second(*this, List{parts.attributes});
    if (result.is_list()) {
      set(result, html);
    } else if (result.is_string()) {
      html += result.as_string();
    }
    return;
  }
  html += '<';
  html += parts.tag;
  html += attributes->Create(parts.attributes, Value(), Value("build"));
  if (std::find(autoclosed.begin(), autoclosed.end(), parts.tag) != autoclosed.end()) {
    html += " />";
    return;
  }
  html += '>';
  set_children(parts.children, html);
  html += "</";
  html += parts.tag;
  html += '>';
}

void Components::set_children(const Value& children, std::string& html) const {
  if (children.is_null()) return;
  if (!children.is_list()) {
    html += utils::ToString(children);
    return;
  }
  const List& list = children.as_list();
  // The first level of the list decides how it is read. ["b", null, "x"] starts with a text, so it
  // is one item and gives <b>x</b>; [["b"], ["i"]] holds only lists and gives two elements.
  if (AllLists(list)) {
    for (const Value& child : list) set(child, html);
  } else {
    set(children, html);
  }
}

Value Components::Image(const Value& inputs) const {
  Dict description;
  if (inputs.is_list() && AllTexts(inputs.as_list())) {
    description.set("sources", inputs);
  } else {
    description = utils::GetDictionary(inputs, true);
  }
  const Value description_value(description);
  List sources;
  for (std::string& source : utils::GetStrings(
           utils::GetValue(Want::Any, Value::list({"images", "sources", "image", "source", "src"}),
                           description_value))) {
    sources.emplace_back(std::move(source));
  }
  // Absent classes add nothing, so the class is then just "image". With {"src": "a.png", "class":
  // "big image"} the result is "image big", since JoinClasses keeps the first "image", and the
  // sources are ["a.png"].
  const Value classes =
      utils::GetValue(Want::Any, Value::list({"class", "classes"}), description_value);
  // The source and class keys have been read by now, and the status keys are set below. Removing
  // them all leaves just the remaining attributes, such as alt, to be merged, so an input cannot
  // bring its own value for data_status under that key.
  for (const char* key : {"class", "classes", "status", "data_status", "data_i", "data_sources",
                          "images", "sources", "image", "source", "src"}) {
    description.erase(key);
  }
  Dict merged{{"class", JoinClasses({"image", classes})},
              {"data_status", "unloaded"},
              {"data_sources", Value(std::move(sources))},
              {"data_i", int64_t{0}}};
  utils::AppendInDictionary(merged, description, false);
  return Value::list(
      {"span", std::move(merged), Value::list({Value::list({"img"}), Value::list({"span"})})});
}

// The fallback is given twice: to the lookup, for a missing translation, and to utils::Get, for a
// result that does not give a text. Without a translations manager the first text in texts wins,
// so callers must put the preferred one first.
std::string Components::translate(const Value& texts, const std::string& fallback) const {
  const Value fallback_value(fallback);
  if (qim.I18N) {
    return utils::Get(Want::Text, qim.I18N->Get(texts, Value(), &fallback_value), &fallback_value)
        .as_string();
  }
  const std::vector<std::string> strings = utils::GetStrings(texts);
  return strings.empty() ? fallback : strings.front();
}

Value Components::CreateMainMenu(const List& entries) const {
  List menu;
  menu.reserve(entries.size());
  for (const Value& entry : entries) {
    Dict link;
    std::string name;
    std::string label;
    if (entry.is_list()) {
      const List& fields = entry.as_list();
      const std::string target = TextAt(fields, 1, "_self");
      name = TextAt(fields, 2, "");
      const std::string key = TextAt(fields, 3, "");
      label = translate(Value::list({key, name}), name);
      // An entry without a text link is written without href.
      if (!fields.empty() && fields[0].is_string()) link.set("href", fields[0]);
      link.set("target", target);
      if (!name.empty()) {
        link.set("data_i18n", name);
        link.set("data_i18n_without", true);
      }
      // A name whose translation is empty still gets an empty title; the title is left out when
      // both texts are empty.
      if (!label.empty() || !name.empty()) link.set("title", label);
    } else if (!entry.is_null()) {
      // Nothing but the link is known here, so the a element has no target, and both spans are
      // still written, with empty texts.
      link.set("href", entry);
    }
    menu.push_back(Value::list({
        "li",
        Value(),
        Value::list({Value::list({
            "a",
            std::move(link),
            Value::list({
                Value::list({"span", Dict{{"data_icon", name}}, ""}),
                Value::list({"span", Dict{{"data_i18n", name}}, label}),
            }),
        })}),
    }));
  }
  return Value::list({"nav", Dict{{"class", "main-menu"}},
                      Value::list({Value::list({"ul", Value(), Value(std::move(menu))})})});
}

List Components::LicensesBuild(const List& licenses) const {
  return Licenses->Build(licenses);
}

std::shared_ptr<Components> NewComponents(models::QimModel qim) {
  return std::make_shared<Components>(std::move(qim));
}

}  // namespace qim::application
