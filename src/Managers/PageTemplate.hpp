// A page template split once at its placeholders, so that filling it for a
// request searches nothing: the pieces are the matches the placeholder
// pattern (RE_VIEWS_STRING_VARIABLES) finds, in order, and filling gives what
// replacing every match in the text gives.
//
//   PageTemplate page("<h1>{title}</h1>{{greeting}}", translate);
//   std::string html = page.Fill(variables, translate);
//
// {name} takes the variable's value as text; a name that is no variable stays
// as written. {{key}} takes the translation of key (its {name} parts filled
// from the variables first), with {name} parts of the translation filled in
// turn; an untranslated key stays as written. Translations are fixed once
// read, so a key without {name} parts is translated when the template is
// split.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Utils/Value.hpp"

namespace qim::managers {

class PageTemplate {
 public:
  // The translation of key, or nothing when it has none (whole is the
  // placeholder as written).
  using Translator =
      std::function<std::optional<std::string>(const std::string& key, const std::string& whole)>;

  // The value of the variable name, or null.
  using Lookup = std::function<const Value*(std::string_view name)>;
  // Every variable as one dictionary value (what Lookup finds), asked for
  // only by a key with {name} parts or a translation with {name} parts.
  using AllVariables = std::function<const Value&()>;

  PageTemplate(std::string_view text, const Translator& translate);

  // The template with every placeholder filled; variables is a dictionary.
  std::string Fill(const Value& variables, const Translator& translate) const;
  // The same with the variables looked up one by one.
  std::string Fill(const Lookup& find, const AllVariables& all, const Translator& translate) const;

  // Bytes the split template holds.
  size_t Size() const { return size_; }

 private:
  struct Placeholder {
    std::string before;  // the text since the previous placeholder
    std::string whole;   // the placeholder as written
    std::string name;    // {name}: the variable; empty for {{key}}
    std::string key;     // {{key}}: the key as written
    bool fixed = false;  // a key without {name} parts, translated once:
    std::optional<std::string> translation;
  };
  std::vector<Placeholder> placeholders_;
  std::string tail_;
  size_t size_ = 0;
};

}  // namespace qim::managers
