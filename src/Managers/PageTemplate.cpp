/*
 * Splits a template's text once into placeholders, each kept with the text before it, plus a tail,
 * and builds pages by walking those pieces in order. The constructor copies the pieces, so the
 * source text need not outlive it, and translates keys without a brace on the spot. Fill changes
 * no member; its dictionary form wraps the variables in two callbacks and hands over to the
 * callback form.
 */
#include "Managers/PageTemplate.hpp"

#include "Utils/Patterns.hpp"
#include "Utils/Utils.hpp"

namespace qim::managers {

PageTemplate::PageTemplate(std::string_view text, const Translator& translate) {
  const utils::PatternsModel& patterns = utils::Patterns();
  // The pattern helper's own replacement loop finds the placeholders, so the
  // pieces are exactly the matches it replaces; each search runs on the text
  // after the previous match, which is where spans are counted from.
  std::string_view rest = text;
  patterns.Replace(text, patterns.RE_VIEWS_STRING_VARIABLES,
                   utils::PatternReplacer([&](const utils::PatternMatch& m) -> std::string {
                     const size_t start = static_cast<size_t>(m.Span[0]);
                     // The second span number is used as a length, not an end. In
                     // "<h1>{title}</h1>{{greeting}}" the first match has start 4 and length 7, so
                     // 11 bytes leave rest and the next start is 5, just after "</h1>".
                     const size_t length = static_cast<size_t>(m.Span[1]);
                     Placeholder placeholder;
                     placeholder.before = std::string(rest.substr(0, start));
                     placeholder.whole = m.Groups[0];
                     if (!m.Groups[1].empty()) {
                       placeholder.name = m.Groups[1];
                     } else {
                       placeholder.key = m.Groups[2];
                       placeholder.fixed = placeholder.key.find('{') == std::string::npos;
                       // Without a translator here the translation stays empty, and Fill then
                       // keeps the placeholder as written even if it is given a translator itself.
                       if (placeholder.fixed && translate) {
                         placeholder.translation = translate(placeholder.key, placeholder.whole);
                       }
                     }
                     // Counted before the push_back, which moves the strings away.
                     size_ += placeholder.before.size() + placeholder.whole.size() +
                              placeholder.name.size() + placeholder.key.size() +
                              (placeholder.translation ? placeholder.translation->size() : 0) +
                              sizeof(Placeholder);
                     placeholders_.push_back(std::move(placeholder));
                     rest.remove_prefix(start + length);
                     return {};
                   }));
  tail_ = std::string(rest);
  size_ += tail_.size();
}

std::string PageTemplate::Fill(const Value& variables, const Translator& translate) const {
  const Dict& names = variables.is_dict() ? variables.as_dict() : utils::EmptyDict();
  return Fill([&names](std::string_view name) { return names.find(name); },
              [&variables]() -> const Value& { return variables; }, translate);
}

std::string PageTemplate::Fill(const Lookup& find, const AllVariables& all,
                               const Translator& translate) const {
  std::string out;
  // Only a reservation hint: translations and non-string values are not counted, and the string
  // grows if they need more.
  size_t guess = tail_.size();
  for (const Placeholder& p : placeholders_) {
    guess += p.before.size() + p.whole.size();
    if (!p.name.empty()) {
      if (const Value* value = find(p.name); value && value->is_string()) {
        guess += value->as_string().size();
      }
    }
  }
  out.reserve(guess);

  for (const Placeholder& p : placeholders_) {
    out += p.before;
    if (!p.name.empty()) {
      const Value* value = find(p.name);
      if (!value) {
        out += p.whole;
      } else if (value->is_string() || value->is_bytes()) {
        // The value goes in as it is: braces inside it are not searched for placeholders.
        out += value->as_string();
      } else {
        out += utils::ToString(*value);
      }
      continue;
    }
    std::optional<std::string> raw;
    if (p.fixed) {
      raw = p.translation;
    } else if (translate) {
      raw = translate(utils::StringVariables(p.key, all()), p.whole);
    }
    // Reached with nothing both when the key has no translation and when there is no translator.
    if (!raw) {
      out += p.whole;
    } else if (raw->find('{') == std::string::npos) {
      out += *raw;
    } else {
      out += utils::StringVariables(*raw, all());
    }
  }
  out += tail_;
  return out;
}

}  // namespace qim::managers
