// Base64, and values carried as Base64 of their JSON text.
#include "Utils/Utils.hpp"

namespace qim::utils {

std::string Base64Encode(std::string_view text) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((text.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= text.size(); i += 3) {
    // Three bytes form 24 bits, read as four 6-bit indexes: "Man" gives "TWFu". The unsigned casts
    // keep bytes above 127 from sign-extending over their neighbours.
    const uint32_t n = (static_cast<unsigned char>(text[i]) << 16) |
                       (static_cast<unsigned char>(text[i + 1]) << 8) |
                       static_cast<unsigned char>(text[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  const size_t rest = text.size() - i;
  if (rest > 0) {
    // One or two bytes remain, with the missing low bits zero; "=" fills the group, so "M" gives
    // "TQ==".
    uint32_t n = static_cast<unsigned char>(text[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(text[i + 1]) << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string VariablesEncode(const Value& value) {
  std::string json = JSONEncode(value);
  if (json.empty()) return {};
  return Base64Encode(json);
}

}  // namespace qim::utils
