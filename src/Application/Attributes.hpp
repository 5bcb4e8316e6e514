// The attribute builder: turns a dictionary of attribute values (or a list of
// such dictionaries) into the attribute text of an HTML start tag.
//
//   auto attributes = qim::application::NewAttributes(qim);
//   attributes->Create(Dict{{"id", "main"}, {"data_role", "menu"}, {"onclick", "x()"}});
//   // ' id="main" data-role="menu" data-onclick="x()"'
//
// Names are normalised: every run of characters other than ASCII letters and
// digits becomes one hyphen, then the name is lower-cased ("Data.Value" gives
// "data-value"). A name that is not one of the standard names (`normals`) and
// does not begin with "data-" or "aria-" is written as a data attribute, so
// event attributes such as onclick never reach the output under their own
// name.
//
// Values are written with ToString (texts as they are, numbers in decimal,
// lists and dictionaries as JSON) and are not escaped, with one exception: a
// value holding a double quote anywhere is written as the Base64 of its bytes,
// so no value can end its attribute early. A null value is written as a bare
// name, except for the names of `without_values`, which are written as
// name="null".
//
// Attributes come out in the order of the input dictionary (and of the list
// of dictionaries), so the same input gives the same text on every run.
//
// The builder keeps no state after construction and is shared by every
// request thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Interfaces/Interfaces.hpp"
#include "Models/QimModel.hpp"
#include "Utils/Value.hpp"

namespace qim::application {

class Attributes : public interfaces::AttributesInterface {
 public:
  // Receives every attribute that passes the filters: its final name, its
  // value as text (empty when no value is written) and whether a value is
  // written at all.
  using Callback =
      std::function<void(const std::string& name, const std::string& value, bool has_value)>;

  Attributes(models::QimModel qim, std::vector<std::string> without_values,
             std::vector<std::string> normals);

  // The attribute text: every attribute as a space and its name, followed by
  // ="value" when it has a value. Empty when nothing passes. included and
  // excluded are texts or (nested) lists of texts; an absent or empty filter
  // filters nothing; names are compared after normalisation, before the
  // "data-" prefix.
  std::string Create(const Value& attributes, const Value& included = {},
                     const Value& excluded = {}) const override;

  // Reduces both filters to their distinct hyphenated keys, then runs
  // process_fixed.
  void process(const Value& attributes, const Value& included, const Value& excluded,
               const Callback& callback) const;
  // Walks a dictionary, or a (nested) list of dictionaries in order, and calls
  // callback for each attribute that passes the filters. Any other input
  // gives nothing.
  void process_fixed(const Value& attributes, const std::vector<std::string>& included,
                     const std::vector<std::string>& excluded, const Callback& callback) const;

  const std::vector<std::string>& WithoutValues() const { return without_values; }
  const std::vector<std::string>& Normals() const { return normals; }

 private:
  models::QimModel qim;
  // Names written with a value even when the value is null.
  std::vector<std::string> without_values;
  // Standard names written as they are.
  std::vector<std::string> normals;
};

// The attribute builder with the standard lists: without_values "disabled",
// "readonly"; normals "src", "class", "title", "id", "alt", "target", "href",
// "style", "lang", "type", "name", "placeholder", "min", "max", "value",
// "step", "disabled", "readonly".
std::shared_ptr<Attributes> NewAttributes(models::QimModel qim);

// One class attribute value from several class sets: a text is split on runs
// of spaces (tabs do not split), a list of texts gives its texts, anything
// else gives nothing. Pieces that are empty or hold characters other than
// letters, digits, "_" and "-" are dropped, and a repeated piece is kept only
// where it first appears.
//
//   JoinClasses({"image", "a  b a"})  // "image a b"
std::string JoinClasses(const List& sets);

}  // namespace qim::application
