/*
 * Turns attribute dictionaries into start-tag text and merges class sets into one class value.
 * process reduces the filters once, process_fixed walks the dictionaries recursively, and a
 * callback receives each name that survives, so Create merely appends text. The order inside the
 * walk matters: a name is normalised, then filtered, then checked for a value, and last given its
 * prefix. JoinClasses stands apart from the walk and shares just the key helper with it.
 */
#include "Application/Attributes.hpp"

#include <algorithm>
#include <utility>

#include "Utils/Patterns.hpp"
#include "Utils/Utils.hpp"

namespace qim::application {

namespace {

bool Contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Runs of characters other than ASCII letters and digits become one hyphen;
// the result is lower-cased.
std::string NormaliseName(std::string_view key) {
  const auto& patterns = utils::Patterns();
  std::string name = patterns.Replace(key, patterns.RE_ATTRIBUTE_BAD_SET_CHARACTERS, "-");
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

}  // namespace

Attributes::Attributes(models::QimModel qim, std::vector<std::string> without_values,
                       std::vector<std::string> normals)
    : qim(std::move(qim)), without_values(std::move(without_values)), normals(std::move(normals)) {}

std::string Attributes::Create(const Value& attributes, const Value& included,
                               const Value& excluded) const {
  std::string text;
  process(attributes, included, excluded,
          [&text](const std::string& name, const std::string& value, bool has_value) {
            text += ' ';
            text += name;
            if (!has_value) return;
            text += "=\"";
            if (value.find('"') == std::string::npos) {
              text += value;
            } else {
              text += utils::Base64Encode(value);
            }
            text += '"';
          });
  return text;
}

void Attributes::process(const Value& attributes, const Value& included, const Value& excluded,
                         const Callback& callback) const {
  process_fixed(attributes, utils::GetPascalKeys(included), utils::GetPascalKeys(excluded),
                callback);
}

void Attributes::process_fixed(const Value& attributes, const std::vector<std::string>& included,
                               const std::vector<std::string>& excluded,
                               const Callback& callback) const {
  if (attributes.is_list()) {
    for (const Value& item : attributes.as_list()) {
      process_fixed(item, included, excluded, callback);
    }
    return;
  }
  if (!attributes.is_dict()) return;
  for (const auto& [key, value] : attributes.as_dict()) {
    std::string name = NormaliseName(key);
    // An empty list means no filter, so an included filter whose texts all reduce to nothing lets
    // every name through. A name found in both lists is dropped.
    if (!included.empty() && !Contains(included, name)) continue;
    if (!excluded.empty() && Contains(excluded, name)) continue;
    const bool has_value = !value.is_null() || Contains(without_values, name);
    // Prefixing comes after the filters, so excluding "onclick" drops that key, but excluding
    // "data-onclick" does not. The key data_role is already data-role here and is not prefixed
    // twice.
    if (!Contains(normals, name) && !name.starts_with("data-") && !name.starts_with("aria-")) {
      name.insert(0, "data-");
    }
    callback(name, has_value ? utils::ToString(value) : std::string(), has_value);
  }
}

// "disabled" and "readonly" are in both lists because the lists decide different things: without
// their entry in normals they would be written as data-disabled and data-readonly.
std::shared_ptr<Attributes> NewAttributes(models::QimModel qim) {
  return std::make_shared<Attributes>(
      std::move(qim), std::vector<std::string>{"disabled", "readonly"},
      std::vector<std::string>{"src", "class", "title", "id", "alt", "target", "href", "style",
                               "lang", "type", "name", "placeholder", "min", "max", "value", "step",
                               "disabled", "readonly"});
}

std::string JoinClasses(const List& sets) {
  List pieces;
  for (const Value& set : sets) {
    if (set.is_string()) {
      // Split on runs of spaces only; empty pieces are dropped below.
      std::string_view text = set.as_string();
      size_t start = 0;
      // start may equal text.size(), which substr still accepts: an empty text, or one ending in a
      // space, then gives a last empty piece. "a  b" gives "a", "" and "b", after which start is 5
      // and the loop ends.
      while (start <= text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        pieces.emplace_back(text.substr(start, end - start));
        start = end + 1;
      }
    } else if (set.is_list()) {
      const List& texts = set.as_list();
      // One value that is not a text discards the whole list. Texts in a list are not split, so "a
      // b" stays one piece here and is dropped later for its space.
      if (std::all_of(texts.begin(), texts.end(), [](const Value& v) { return v.is_string(); })) {
        pieces.insert(pieces.end(), texts.begin(), texts.end());
      }
    }
  }
  std::string joined;
  for (const std::string& piece : utils::GetPascalKeys(Value(std::move(pieces)))) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  return joined;
}

}  // namespace qim::application
