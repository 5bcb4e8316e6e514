// What the markup engine needs to know about the outside world: the host
// names of the video and audio services that the media module recognises, and
// the default domain with its alternative suffixes that the presentation-links
// module uses for avatars and favicons.
//
// The engine is built before the settings store, so it holds its own copy of
// these values: NewPergal() starts from the defaults below, and a caller that
// knows better passes its own record (NewPergal(settings)) or reads one from
// the settings store with NewPGLSettings. Start-up (NewQim) does the latter
// once the settings store exists, before the engine is shared:
//
//   auto engine = qim::pergal::NewPergal();
//   ...
//   engine->settings = qim::pergal::NewPGLSettings(
//       [&](const Value& keys) { return qim.Settings->Get(keys); });
//
// Defaults:
//   youtube_hosts         "youtube.com", "youtu.be"
//   vimeo_hosts           "vimeo.com"
//   soundcloud_hosts      "soundcloud.com"
//   default_domain        "localhost"
//   alternative_suffixes  ".local/", ".lan/", ".test/"
//
// The services are reached over https by the page script; here a host name
// only identifies a link (a plain substring test). An address is on the
// default domain when it contains ".", the default domain and "/" (so
// "https://docs.localhost/a.png" is, "https://localhost/a.png" is not); the
// alternative suffixes, each written as ".name/", stand for other
// installations of the same sites and replace that ".localhost/" suffix.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Utils/Value.hpp"

namespace qim::pergal {

struct PGLSettings {
  // A video link holding one of these is a YouTube or Vimeo link; an audio link
  // holding one of soundcloud_hosts a SoundCloud link. Empty names are ignored.
  std::vector<std::string> youtube_hosts{"youtube.com", "youtu.be"};
  std::vector<std::string> vimeo_hosts{"vimeo.com"};
  std::vector<std::string> soundcloud_hosts{"soundcloud.com"};
  // Host name of the sites' main installation, without dots around it.
  std::string default_domain = "localhost";
  // Suffixes of the other installations, in order, each ".name/". The first
  // also gives the second favicon of a link on the default domain.
  std::vector<std::string> alternative_suffixes{".local/", ".lan/", ".test/"};

  // ".", default_domain, "/": the text that marks an address on the default
  // domain; empty when default_domain is.
  std::string DefaultDomainSuffix() const;
};

// The defaults with every value that lookup finds replaced. lookup receives a
// list of alias keys and returns the value of the first one present (null when
// none is). Keys: "pergal_youtube_hosts", "pergal_vimeo_hosts",
// "pergal_soundcloud_hosts" (a host name or a list of them),
// "pergal_default_domain" (a text), "pergal_alternative_suffixes" (a text or a
// list of texts). A value of another kind leaves the default in place.
PGLSettings NewPGLSettings(const std::function<Value(const Value& keys)>& lookup);

}  // namespace qim::pergal
