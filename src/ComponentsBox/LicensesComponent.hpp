// The licence badges: component trees for the licence notices an application
// shows (a GPLv3 badge, a CC BY-NC-SA 4.0 badge and a copyright line).
//
// A licence specification is a list: the licence name, then that licence's
// arguments. Known names: "gplv3", "cc_by_nc_sa_4" (no arguments) and
// "copyright" (year, authors, all-rights-reserved flag).
//
//   auto licenses = qim::components_box::NewLicensesComponent(qim);
//   List tree = licenses->Build({Value::list({"gplv3"}),
//                                Value::list({"copyright", 2024.0, "Ann", true})});
//   std::string html = qim.Components->Set({Value(tree)});
//
// A specification given as a bare text is read as that licence name with no
// arguments; anything else that is not a list has no name and is skipped, as
// are unknown names.
//
// The badges link to outside services over HTTPS. Their base addresses are
// settings, read once at construction (a trailing slash is dropped):
//   "gnu_url"               default "https://www.gnu.org"
//   "creative_commons_url"  default "https://creativecommons.org"
//   "license_buttons_url"   default "https://licensebuttons.net"
//
// Texts shown go through the translations store: the CC title under
// "cc_by_nc_sa_4", the copyright template under "copyright" (placeholders
// {year}, {authors}, {all_rights_reserved}) and "all_rights_reserved". Without
// a translations store the default wording is used.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Models/QimModel.hpp"
#include "Utils/Value.hpp"

namespace qim::components_box {

class LicensesComponent {
 public:
  // A licence builder: the licence's arguments in, one component item out.
  using Builder = std::function<List(const LicensesComponent&, const List& arguments)>;

  explicit LicensesComponent(models::QimModel qim);

  // ["span", {"class": "licenses"}, the badges of the known specifications,
  // in order].
  List Build(const List& licenses) const;
  List GPLv3() const;
  List CC_BY_NC_SA_4() const;
  // year: null or absent (no year), a number (truncated toward zero), a list
  // of numbers ("2020-2024", "2018, 2020 & 2024"); any other value reads as 0.
  // authors: a text, or a list of texts ("A & B", "A, B & C"); anything else
  // gives no authors.
  List Copyright(const Value& year, const Value& authors, bool all_rights_reserved) const;

  // Base addresses of the outside services, without a trailing slash.
  const std::string& GNUURL() const { return gnu_url; }
  const std::string& CreativeCommonsURL() const { return creative_commons_url; }
  const std::string& LicenseButtonsURL() const { return license_buttons_url; }

 private:
  // The translation of the first of texts that has one, with {name}
  // placeholders filled from inputs; the first text (or fallback) without one.
  std::string translate(const Value& texts, const Value& inputs, const std::string& fallback) const;
  std::string setting(std::string_view key, std::string_view fallback) const;

  models::QimModel qim;
  std::map<std::string, Builder, std::less<>> items;
  std::string gnu_url;
  std::string creative_commons_url;
  std::string license_buttons_url;
};

std::shared_ptr<LicensesComponent> NewLicensesComponent(models::QimModel qim);

// The text of a year value as the copyright line writes it.
std::string CopyrightYear(const Value& year);
// The text of an authors value as the copyright line writes it.
std::string CopyrightAuthors(const Value& authors);

}  // namespace qim::components_box
