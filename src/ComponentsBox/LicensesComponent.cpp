/*
 * Builds licence badges as component items, not as HTML. Build finds a badge builder by name and
 * passes it the remaining values; the builder joins base addresses with fixed paths, gets its
 * wording from translate where it is translated, and returns an item that the component renderer
 * later expands, including the nested "image" items. The base addresses are read once, in the
 * constructor, so the settings must be in the framework object by then and later changes to them
 * have no effect on an existing object.
 */
#include "ComponentsBox/LicensesComponent.hpp"

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "Utils/Utils.hpp"

namespace qim::components_box {

namespace {

// The static null gives a missing argument something to refer to. Otherwise the result refers into
// arguments and must not outlive that list.
const Value& Argument(const List& arguments, size_t i) {
  static const Value null;
  return i < arguments.size() ? arguments[i] : null;
}

// The pieces joined as "a", "a<two>b", or "a, b & c" for three or more.
std::string JoinSeries(const std::vector<std::string>& pieces, std::string_view two) {
  if (pieces.empty()) return "";
  if (pieces.size() == 1) return pieces[0];
  if (pieces.size() == 2) return pieces[0] + std::string(two) + pieces[1];
  std::string text;
  // The loop stops before the last piece, which follows the ampersand: 2019, 2020 and 2024 give
  // "2019, 2020 & 2024", while two years take the early return and give "2019-2020".
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (i > 0) text += ", ";
    text += pieces[i];
  }
  text += " & ";
  text += pieces.back();
  return text;
}

// A year value as an integer text: numbers truncated toward zero, anything
// else (and a real with no integer value, NaN or infinite) 0.
std::string YearNumber(const Value& year) {
  if (year.is_signed_integer()) return std::to_string(year.as_int());
  if (year.is_unsigned_integer()) return std::to_string(year.as_uint());
  if (!year.is_real()) return "0";
  // Truncating first makes 2024.9 into 2024. NaN and the infinities pass through trunc unchanged,
  // so they must be caught before the cast to an integer, which is undefined for them.
  const double value = std::trunc(year.as_double());
  if (!std::isfinite(value)) return "0";
  // Within the range of int64_t the conversion is exact; beyond it the real
  // is already an integer and is written in plain decimal.
  if (value > -9.2e18 && value < 9.2e18) return std::to_string(static_cast<int64_t>(value));
  return utils::RealToString(value);
}

// The paths appended to these addresses begin with a slash, so one left here would be doubled. A
// text of slashes alone becomes empty.
std::string StripTrailingSlashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

// Null and an empty list give no year at all, while a value of the wrong type counts as a year and
// gives "0", even the text "2024".
std::string CopyrightYear(const Value& year) {
  if (year.is_null()) return "";
  if (year.is_list()) {
    std::vector<std::string> years;
    for (const Value& item : year.as_list()) years.push_back(YearNumber(item));
    return JoinSeries(years, "-");
  }
  return YearNumber(year);
}

std::string CopyrightAuthors(const Value& authors) {
  if (authors.is_string()) return authors.as_string();
  if (!authors.is_list()) return "";
  std::vector<std::string> names;
  for (const Value& item : authors.as_list()) {
    // One value that is not a text drops all the authors, not just itself, so the line never shows
    // a partial list of names.
    if (!item.is_string()) return "";
    names.push_back(item.as_string());
  }
  return JoinSeries(names, " & ");
}

LicensesComponent::LicensesComponent(models::QimModel qim) : qim(std::move(qim)) {
  gnu_url = setting("gnu_url", "https://www.gnu.org");
  creative_commons_url = setting("creative_commons_url", "https://creativecommons.org");
  license_buttons_url = setting("license_buttons_url", "https://licensebuttons.net");
  items.emplace("gplv3", [](const LicensesComponent& self, const List&) { return self.GPLv3(); });
  items.emplace("cc_by_nc_sa_4",
                [](const LicensesComponent& self, const List&) { return self.CC_BY_NC_SA_4(); });
  items.emplace("copyright", [](const LicensesComponent& self, const List& arguments) {
    const Value& flag = Argument(arguments, 2);
    return self.Copyright(Argument(arguments, 0), Argument(arguments, 1), flag.as_bool());
  });
}

std::string LicensesComponent::setting(std::string_view key, std::string_view fallback) const {
  if (qim.Settings) {
    const Value value = qim.Settings->Get(Value(key));
    // Any text is accepted, even an empty one, which makes the addresses relative to the site
    // root. The fallback is used when the setting is not a text or there is no settings manager.
    if (value.is_string()) return StripTrailingSlashes(value.as_string());
  }
  return std::string(fallback);
}

std::string LicensesComponent::translate(const Value& texts, const Value& inputs,
                                         const std::string& fallback) const {
  const Value fallback_value(fallback);
  if (qim.I18N) {
    return utils::Get(Want::Text, qim.I18N->Get(texts, inputs, &fallback_value), &fallback_value)
        .as_string();
  }
  const std::vector<std::string> strings = utils::GetStrings(texts);
  // Without a translations manager the placeholders are filled in here, so the first text in texts
  // has to be a usable template and not a bare key.
  return utils::StringVariables(strings.empty() ? fallback : strings.front(), inputs);
}

List LicensesComponent::Build(const List& licenses) const {
  List kept;
  for (const Value& license : licenses) {
    std::string_view name;
    List arguments;
    if (license.is_string()) {
      name = license.as_string();
    } else if (license.is_list() && !license.as_list().empty()) {
      const List& parts = license.as_list();
      if (parts.front().is_string()) name = parts.front().as_string();
      arguments.assign(parts.begin() + 1, parts.end());
    }
    const auto builder = items.find(name);
    // An empty list, or one that does not start with a text, leaves the name empty, and no builder
    // is registered under that. Such entries and unknown names are skipped without a message, and
    // the others keep their order.
    if (builder == items.end()) continue;
    kept.emplace_back(builder->second(*this, arguments));
  }
  // kept holds only lists, so the renderer takes it as a series of items. When nothing was kept,
  // the span is still returned, without content.
  return List{"span", Dict{{"class", "licenses"}}, Value(std::move(kept))};
}

List LicensesComponent::GPLv3() const {
  return List{
      "a",
      Dict{{"class", "license gpl-v3"},
           {"href", gnu_url + "/licenses/gpl-3.0.txt"},
           {"target", "_blank"},
           {"title", "GPLv3"}},
      Value::list({
          Value::list({"span", Dict{{"class", "text"}}, "GPLv3"}),
          Value::list(
              {"image", Dict{{"sources", Value::list({gnu_url + "/graphics/gplv3-88x31.png"})},
                             {"alt", "GPLv3"}}}),
      }),
  };
}

List LicensesComponent::CC_BY_NC_SA_4() const {
  // The English wording comes before the key so that it is what appears without a translations
  // manager. The result is used for the title, the visible text and the image's alt text, which
  // therefore agree.
  const std::string title = translate(
      Value::list({"Creative Commons Attribution-NonCommertial-ShareAlike 4.0 International "
                   "(CC-SA-NC-BY 4.0)",
                   "cc_by_nc_sa_4"}),
      Value(), "");
  return List{
      "a",
      Dict{{"class", "license cc-by-nc-sa-4"},
           {"href", creative_commons_url + "/licenses/by-nc-sa/4.0/"},
           {"target", "_blank"},
           {"data_i18n", "cc_by_nc_sa_4"},
           {"data_i18n_without", true},
           {"title", title}},
      Value::list({
          Value::list({"span", Dict{{"class", "text"}}, title}),
          Value::list({"image", Dict{{"sources", Value::list({license_buttons_url +
                                                              "/l/by-nc-sa/4.0/88x31.png"})},
                                     {"data_i18n", "cc_by_nc_sa_4"},
                                     {"data_i18n_without", true},
                                     {"alt", title}}}),
      }),
  };
}

List LicensesComponent::Copyright(const Value& year, const Value& authors,
                                  bool all_rights_reserved) const {
  std::string year_text = CopyrightYear(year);
  if (!year_text.empty()) year_text = " " + year_text + ".";
  std::string authors_text = CopyrightAuthors(authors);
  if (!authors_text.empty()) authors_text = " " + authors_text + ".";
  std::string reserved;
  if (all_rights_reserved) {
    reserved =
        " " + translate(Value::list({"All rights reserved.", "all_rights_reserved"}), Value(), "");
  }
  // These keys must match the placeholders of the template, in translations too. The dictionary is
  // also written as an attribute: its JSON contains double quotes, so the attribute builder writes
  // it as Base64.
  const Value variables(Dict{{"year", std::move(year_text)},
                             {"authors", std::move(authors_text)},
                             {"all_rights_reserved", std::move(reserved)}});
  const std::string text = translate(
      Value::list({"© Copyright{year}{authors}{all_rights_reserved}", "copyright"}), variables, "");
  // The page script re-translates the line by its data-i18n key, which is the
  // key the template is stored under.
  return List{"span",
              Dict{{"class", "license copyright"},
                   {"data_i18n", "copyright"},
                   {"data_i18n_variables", variables},
                   {"title", text}},
              text};
}

std::shared_ptr<LicensesComponent> NewLicensesComponent(models::QimModel qim) {
  return std::make_shared<LicensesComponent>(std::move(qim));
}

}  // namespace qim::components_box
