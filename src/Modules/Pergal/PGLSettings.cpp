/*
 * Builds a settings record from the defaults, overwriting each value for which the lookup callback
 * returns a usable kind.
 */
#include "Modules/Pergal/PGLSettings.hpp"

#include "Utils/Utils.hpp"

namespace qim::pergal {

namespace {

// A text or a list of texts replaces the list; anything else keeps it.
void ReadList(const std::function<Value(const Value&)>& lookup, const char* key,
              std::vector<std::string>& into) {
  Value value = lookup(Value::list({key}));
  if (value.is_string() || value.is_list()) into = utils::GetStrings(value);
}

}  // namespace

std::string PGLSettings::DefaultDomainSuffix() const {
  // Without this test an empty domain would give "./", which unrelated addresses can contain.
  if (default_domain.empty()) return {};
  return "." + default_domain + "/";
}

PGLSettings NewPGLSettings(const std::function<Value(const Value& keys)>& lookup) {
  PGLSettings settings;
  // Calling an empty std::function throws, so no lookup means plain defaults.
  if (!lookup) return settings;
  ReadList(lookup, "pergal_youtube_hosts", settings.youtube_hosts);
  ReadList(lookup, "pergal_vimeo_hosts", settings.vimeo_hosts);
  ReadList(lookup, "pergal_soundcloud_hosts", settings.soundcloud_hosts);
  // An empty text is accepted too and makes DefaultDomainSuffix return an empty one.
  if (Value domain = lookup(Value::list({"pergal_default_domain"})); domain.is_string()) {
    settings.default_domain = domain.as_string();
  }
  ReadList(lookup, "pergal_alternative_suffixes", settings.alternative_suffixes);
  return settings;
}

}  // namespace qim::pergal
