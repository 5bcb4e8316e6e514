#include "ComponentsBox/LicensesComponent.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "../Support/TempTree.hpp"
#include "Application/Qim.hpp"
#include "Utils/Utils.hpp"

namespace qim::components_box {
namespace {

// A text that fails to decode is recorded as a failure but does not stop the test: a default Value
// stands in, so the comparison that follows may fail as well.
Value JSON(std::string_view text) {
  auto value = utils::JSONDecode(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(Value());
}

// The framework object built by start-up from the given settings.
models::QimModel Start(const Value& inputs) {
  return application::NewQim(inputs, std::make_shared<models::WaitGroup>());
}

TEST(CopyrightTextTest, Years) {
  struct Case {
    Value year;
    const char* text;
  };
  // Numbers are cut toward zero, not rounded: 2024.9 gives 2024 and -3.7 gives -3. The values 1e20
  // and the largest uint64_t do not fit a signed 64-bit integer, so a conversion through one would
  // show. NaN, infinity and wrong types become 0, while null and an empty list give no text. Two
  // years in a list join with a dash as a range; from three on, commas separate them and an
  // ampersand precedes the last. List elements are converted one by one, so a bad one spoils only
  // its own place.
  const Case cases[] = {
      {Value(), ""},
      {2024.0, "2024"},
      {2024.9, "2024"},
      {-3.7, "-3"},
      {1e20, "100000000000000000000"},
      {std::nan(""), "0"},
      {std::numeric_limits<double>::infinity(), "0"},
      {int64_t{1999}, "1999"},
      {uint64_t{18446744073709551615ull}, "18446744073709551615"},
      {"2024", "0"},
      {true, "0"},
      {Dict{{"y", 1.0}}, "0"},
      {JSON("[]"), ""},
      {JSON("[2024]"), "2024"},
      {JSON("[2020, 2024]"), "2020-2024"},
      {JSON("[2018, 2020, 2024]"), "2018, 2020 & 2024"},
      {JSON("[2016, 2018, 2020, 2024]"), "2016, 2018, 2020 & 2024"},
      {JSON(R"j([2020, "x"])j"), "2020-0"},
      {JSON("[null]"), "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(CopyrightYear(c.year), c.text) << utils::ToString(c.year);
}

TEST(CopyrightTextTest, Authors) {
  struct Case {
    const char* authors;  // JSON
    const char* text;
  };
  // A bare text counts as one author. Unlike with years, two names join with an ampersand, and a
  // single element that is not a text empties the whole result: ["A", 5] gives "" and not "A".
  const Case cases[] = {
      {R"j("Ann")j", "Ann"},
      {R"j([])j", ""},
      {R"j(["A"])j", "A"},
      {R"j(["A", "B"])j", "A & B"},
      {R"j(["A", "B", "C"])j", "A, B & C"},
      {R"j(["A", "B", "C", "D"])j", "A, B, C & D"},
      {R"j(["A", 5])j", ""},
      {R"j([["A"]])j", ""},
      {R"j(5)j", ""},
      {R"j(null)j", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CopyrightAuthors(JSON(c.authors)), c.text) << c.authors;
}

class LicensesTest : public ::testing::Test {
 protected:
  // The HTML of the licence specifications (a JSON list).
  std::string Render(const models::QimModel& qim, std::string_view licenses) const {
    // LicensesBuild turns the specifications into one item, and Set renders the one-element list
    // that holds it. The JSON is read with as_list, so each caller passes a list, even for a
    // single badge.
    return qim.Components->Set({Value(qim.Components->LicensesBuild(JSON(licenses).as_list()))});
  }
};

TEST_F(LicensesTest, BuildRendersBadgesWithoutTranslations) {
  // Null settings name no translation files, so the built-in English texts are what the cases
  // below expect.
  const models::QimModel qim = Start(Value());
  // This badge has no data-i18n attributes, unlike the Creative Commons one, whose title can be
  // translated.
  const std::string gpl =
      R"j(<a class="license gpl-v3" href="https://www.gnu.org/licenses/gpl-3.0.txt" target="_blank" title="GPLv3"><span class="text">GPLv3</span><span class="image" data-status="unloaded" data-sources="WyJodHRwczovL3d3dy5nbnUub3JnL2dyYXBoaWNzL2dwbHYzLTg4eDMxLnBuZyJd" data-i="0" alt="GPLv3"><img /><span></span></span></a>)j";
  // The title appears three times in the badge: as the title of the link, as its visible text and
  // as the alt text of the image.
  const std::string cc_title =
      "Creative Commons Attribution-NonCommertial-ShareAlike 4.0 International (CC-SA-NC-BY 4.0)";
  const std::string cc =
      R"j(<a class="license cc-by-nc-sa-4" href="https://creativecommons.org/licenses/by-nc-sa/4.0/" target="_blank" data-i18n="cc_by_nc_sa_4" data-i18n-without="true" title=")j" +
      cc_title + R"j("><span class="text">)j" + cc_title +
      R"j(</span><span class="image" data-status="unloaded" data-sources="WyJodHRwczovL2xpY2Vuc2VidXR0b25zLm5ldC9sL2J5LW5jLXNhLzQuMC84OHgzMS5wbmciXQ==" data-i="0" data-i18n="cc_by_nc_sa_4" data-i18n-without="true" alt=")j" +
      cc_title + R"j("><img /><span></span></span></a>)j";
  const std::string open = R"j(<span class="licenses">)j";
  const std::string close = "</span>";
  struct Case {
    const char* licenses;
    std::string html;
  };
  const Case cases[] = {
      {R"j([])j", open + close},
      {R"j([["gplv3"], ["unknown"], ["cc_by_nc_sa_4"]])j", open + gpl + cc + close},
      // Arguments of the badges are ignored; a bare name has no arguments.
      {R"j([["gplv3", 1, 2], "gplv3"])j", open + gpl + gpl + close},
      // Specifications without a name are skipped.
      {R"j([[], [5], 5, null, {"gplv3": true}, ["GPLv3"]])j", open + close},
      {R"j([["copyright", [2020, 2024], ["A", "B"], true]])j",
       open +
           R"j(<span class="license copyright" data-i18n="copyright" data-i18n-variables="eyJhbGxfcmlnaHRzX3Jlc2VydmVkIjoiIEFsbCByaWdodHMgcmVzZXJ2ZWQuIiwiYXV0aG9ycyI6IiBBIFx1MDAyNiBCLiIsInllYXIiOiIgMjAyMC0yMDI0LiJ9" title="© Copyright 2020-2024. A & B. All rights reserved.">© Copyright 2020-2024. A & B. All rights reserved.</span>)j" +
           close},
      {R"j([["copyright", 2024, "Ann", "yes"]])j",
       open +
           R"j(<span class="license copyright" data-i18n="copyright" data-i18n-variables="eyJhbGxfcmlnaHRzX3Jlc2VydmVkIjoiIiwiYXV0aG9ycyI6IiBBbm4uIiwieWVhciI6IiAyMDI0LiJ9" title="© Copyright 2024. Ann.">© Copyright 2024. Ann.</span>)j" +
           close},
      {R"j([["copyright"]])j",
       open +
           R"j(<span class="license copyright" data-i18n="copyright" data-i18n-variables="eyJhbGxfcmlnaHRzX3Jlc2VydmVkIjoiIiwiYXV0aG9ycyI6IiIsInllYXIiOiIifQ==" title="© Copyright">© Copyright</span>)j" +
           close},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(qim, c.licenses), c.html) << c.licenses;
}

TEST_F(LicensesTest, CopyrightVariablesAndText) {
  const auto licenses = NewLicensesComponent(Start(Value()));
  struct Case {
    const char* year;
    const char* authors;
    bool reserved;
    const char* text;
  };
  const Case cases[] = {
      {"null", "null", false, "© Copyright"},
      {"2024", "null", false, "© Copyright 2024."},
      {R"j("2024")j", "null", false, "© Copyright 0."},
      {"null", R"j(["A", "B", "C"])j", false, "© Copyright A, B & C."},
      {"null", "null", true, "© Copyright All rights reserved."},
      // Placeholders in the values are not filled again.
      {"null", R"j("{year}")j", false, "© Copyright {year}."},
  };
  for (const auto& c : cases) {
    const List item = licenses->Copyright(JSON(c.year), JSON(c.authors), c.reserved);
    // Must stop the test here when it fails, because the lines below index the list up to 2.
    ASSERT_EQ(item.size(), 3u);
    EXPECT_EQ(item[2], Value(c.text)) << c.year << " " << c.authors;
    const Dict& attributes = item[1].as_dict();
    EXPECT_EQ(attributes.get("title"), Value(c.text));
    // At this stage the variables are still a dictionary under a name with underscores; in the
    // rendered HTML they are one encoded string under data-i18n-variables.
    const Dict& variables = attributes.get("data_i18n_variables").as_dict();
    // All three variables are present in each case, even when the year and the authors are null.
    EXPECT_EQ(variables.size(), 3u);
    EXPECT_EQ(variables.get("all_rights_reserved"),
              Value(c.reserved ? " All rights reserved." : ""));
  }
}

// Translations read from a real file in a temporary directory.
class TranslatedLicensesTest : public LicensesTest {
 protected:
  // Must be declared before i18n: members are initialised in order of declaration, and i18n writes
  // its file into this tree.
  qim::testing::TempTree tree;
  // The reserved phrase is missing under english, so the one under french is used. It is given as
  // a list of two texts, which come out joined into one.
  const std::string i18n = tree.Write("i18n.json", R"j({
      "english": {
        "copyright": "{authors}{year} — ©{all_rights_reserved}",
        "cc_by_nc_sa_4": "CC BY-NC-SA 4.0"
      },
      "french": {"all_rights_reserved": ["Tous droits ", "réservés."]}
    })j");
};

TEST_F(TranslatedLicensesTest, TranslatedTemplatesAndTitles) {
  const models::QimModel qim = Start(Dict{{"i18n_files", i18n}});
  const auto licenses = NewLicensesComponent(qim);
  const List copyright = licenses->Copyright(JSON("[2020, 2024]"), JSON(R"j(["A", "B"])j"), true);
  // Follows the translated template: authors " A & B.", year " 2020-2024.", the dash and sign,
  // then " Tous droits réservés.". The text starts with a space because the template starts with
  // the authors, whose variable carries one.
  EXPECT_EQ(copyright[2], Value(" A & B. 2020-2024. — © Tous droits réservés."));
  EXPECT_EQ(copyright[1].as_dict().get("data_i18n_variables"),
            Value(Dict{{"year", " 2020-2024."},
                       {"authors", " A & B."},
                       {"all_rights_reserved", " Tous droits réservés."}}));

  // The translated title replaces the built-in one in all three places, while the data-i18n
  // attributes stay as they were.
  EXPECT_EQ(
      Render(qim, R"j([["cc_by_nc_sa_4"]])j"),
      R"j(<span class="licenses"><a class="license cc-by-nc-sa-4" href="https://creativecommons.org/licenses/by-nc-sa/4.0/" target="_blank" data-i18n="cc_by_nc_sa_4" data-i18n-without="true" title="CC BY-NC-SA 4.0"><span class="text">CC BY-NC-SA 4.0</span><span class="image" data-status="unloaded" data-sources="WyJodHRwczovL2xpY2Vuc2VidXR0b25zLm5ldC9sL2J5LW5jLXNhLzQuMC84OHgzMS5wbmciXQ==" data-i="0" data-i18n="cc_by_nc_sa_4" data-i18n-without="true" alt="CC BY-NC-SA 4.0"><img /><span></span></span></a></span>)j");
}

TEST_F(LicensesTest, HostsComeFromSettings) {
  struct Case {
    Value settings;
    const char* gnu;
    const char* creative_commons;
    const char* license_buttons;
  };
  const Case cases[] = {
      {Value(), "https://www.gnu.org", "https://creativecommons.org", "https://licensebuttons.net"},
      // A trailing slash is dropped; an empty text keeps the paths on the
      // site itself; a value that is not a text keeps the default.
      {Dict{{"gnu_url", "http://127.0.0.1:8080/gnu/"},
            {"creative_commons_url", ""},
            {"license_buttons_url", 5.0}},
       "http://127.0.0.1:8080/gnu", "", "https://licensebuttons.net"},
  };
  for (const auto& c : cases) {
    // The temporary returned by Start is gone after this statement, so the component has to hold
    // on to what the URL methods below need.
    const auto licenses = NewLicensesComponent(Start(c.settings));
    EXPECT_EQ(licenses->GNUURL(), c.gnu);
    EXPECT_EQ(licenses->CreativeCommonsURL(), c.creative_commons);
    EXPECT_EQ(licenses->LicenseButtonsURL(), c.license_buttons);
  }
  // The host setting may have a path of its own: /gnu/ loses its last slash and is joined with
  // /licenses/gpl-3.0.txt to /gnu/licenses/gpl-3.0.txt, without a doubled slash.
  const models::QimModel qim = Start(Dict{{"gnu_url", "http://127.0.0.1:8080/gnu/"}});
  EXPECT_EQ(
      Render(qim, R"j([["gplv3"]])j"),
      R"j(<span class="licenses"><a class="license gpl-v3" href="http://127.0.0.1:8080/gnu/licenses/gpl-3.0.txt" target="_blank" title="GPLv3"><span class="text">GPLv3</span><span class="image" data-status="unloaded" data-sources="WyJodHRwOi8vMTI3LjAuMC4xOjgwODAvZ251L2dyYXBoaWNzL2dwbHYzLTg4eDMxLnBuZyJd" data-i="0" alt="GPLv3"><img /><span></span></span></a></span>)j");
}

}  // namespace
}  // namespace qim::components_box
