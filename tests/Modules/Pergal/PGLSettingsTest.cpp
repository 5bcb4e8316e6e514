/*
 * Follows the markup settings from their source to the engine: first built through a lookup
 * function, with and without values, then passed in at application start-up and read back from the
 * engine it created.
 */
#include "Modules/Pergal/PGLSettings.hpp"

#include <gtest/gtest.h>

#include "Application/Qim.hpp"
#include "Modules/Pergal/Pergal.hpp"
#include "Utils/Utils.hpp"

namespace qim::pergal {
namespace {

TEST(PGLSettingsTest, DefaultsAndOverridesFromALookup) {
  // A null lookup is allowed and leaves every setting checked here at its default.
  const PGLSettings defaults = NewPGLSettings(nullptr);
  EXPECT_EQ(defaults.youtube_hosts, (std::vector<std::string>{"youtube.com", "youtu.be"}));
  EXPECT_EQ(defaults.vimeo_hosts, (std::vector<std::string>{"vimeo.com"}));
  EXPECT_EQ(defaults.soundcloud_hosts, (std::vector<std::string>{"soundcloud.com"}));
  // The domain is stored bare and gets its leading dot and closing slash here, so example.com
  // gives .example.com/. The alternative suffixes are stored with both already in place.
  EXPECT_EQ(defaults.DefaultDomainSuffix(), ".localhost/");
  EXPECT_EQ(defaults.alternative_suffixes,
            (std::vector<std::string>{".local/", ".lan/", ".test/"}));

  Dict values;
  // A single string is accepted where a list is expected and becomes a list of one host.
  values.set("pergal_youtube_hosts", Value("tube.example"));
  values.set("pergal_vimeo_hosts", Value::list({"v1.example", "v2.example"}));
  values.set("pergal_soundcloud_hosts", Value(3.0));  // wrong kind: default kept
  values.set("pergal_default_domain", Value("example.com"));
  values.set("pergal_alternative_suffixes", Value::list({".example.net/"}));
  const Value source(values);
  // The lambda holds source by reference, so source must outlive the call.
  const PGLSettings settings =
      NewPGLSettings([&](const Value& keys) { return utils::GetValue(Want::Any, keys, source); });
  EXPECT_EQ(settings.youtube_hosts, (std::vector<std::string>{"tube.example"}));
  EXPECT_EQ(settings.vimeo_hosts, (std::vector<std::string>{"v1.example", "v2.example"}));
  EXPECT_EQ(settings.soundcloud_hosts, defaults.soundcloud_hosts);
  EXPECT_EQ(settings.DefaultDomainSuffix(), ".example.com/");
  EXPECT_EQ(settings.alternative_suffixes, (std::vector<std::string>{".example.net/"}));

  PGLSettings none;
  none.default_domain.clear();
  EXPECT_EQ(none.DefaultDomainSuffix(), "");
}

TEST(PGLSettingsTest, StartUpHandsTheSettingsToTheEngine) {
  const auto qim =
      application::NewQim(Dict{{"pergal_default_domain", Value("example.com")},
                               {"pergal_soundcloud_hosts", Value::list({"sounds.example"})}},
                          std::make_shared<models::WaitGroup>());
  // Stops the test here on a null engine, since the next lines dereference it.
  ASSERT_NE(qim.Pergal, nullptr);
  EXPECT_EQ(qim.Pergal->settings.default_domain, "example.com");
  EXPECT_EQ(qim.Pergal->settings.soundcloud_hosts, (std::vector<std::string>{"sounds.example"}));
  // A key left out at start-up keeps its default, even when other settings are given.
  EXPECT_EQ(qim.Pergal->settings.youtube_hosts, PGLSettings().youtube_hosts);
}

}  // namespace
}  // namespace qim::pergal
