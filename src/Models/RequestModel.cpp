/*
 * Builds a request record from an HTTP request and renders it as a dictionary or as JSON.
 * NewRequestModel lower-cases the method first, since the debug line reads it from the record,
 * then splits the Host header into domain and port. ToJSON encodes what ToJSONItem returns, so
 * both show the same fields, with the port as text.
 */
#include "Models/RequestModel.hpp"

#include <charconv>
#include <limits>
#include <optional>

#include "Models/DebugModel.hpp"
#include "Utils/Utils.hpp"

namespace qim::models {

namespace {

// Puts text in lower case into out, in place.
void AssignLower(std::string& out, std::string_view text) {
  out.assign(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// A whole text read as a base-10 signed 32-bit integer, sign allowed.
std::optional<int32_t> ParseInt32(std::string_view text) {
  bool negative = false;
  // The sign is taken off by hand because std::from_chars accepts "-" but not "+".
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Asking for a digit here rejects a second sign: "+-5" leaves "-5", which from_chars would read.
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing text such as "80a" stops the parse before the end, and a value past 64 bits sets ec;
  // both give no number.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative) value = -value;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

}  // namespace

RequestModel NewRequestModel(const interfaces::HTTPRequest& request) {
  RequestModel record;
  AssignLower(record.Method, request.method);
  {
    // "<method>:<Host header><target>", written straight into the line.
    DebugLine line(SourceLocation::current());
    std::string& text = line.Text();
    text += record.Method;
    text += ':';
    text += request.host;
    text += request.target;
    line.Write();
  }

  std::string_view host = request.host;
  size_t colon = host.find(':');
  record.Domain.assign(host.substr(0, colon));
  if (colon != std::string_view::npos) {
    std::string_view second = host.substr(colon + 1);
    // Only the text up to a second colon is the port: "localhost:8080:1" gives "8080".
    second = second.substr(0, second.find(':'));
    if (auto port = ParseInt32(second)) record.Port = *port;
  }
  record.URL = request.target;
  return record;
}

std::string RequestModel::ToJSON(std::string_view) const {
  return utils::JSONEncode(Value(ToJSONItem({})));
}

Dict RequestModel::ToJSONItem(std::string_view) const {
  return Dict{{"Domain", Domain}, {"Method", Method}, {"Port", std::to_string(Port)}, {"URL", URL}};
}

}  // namespace qim::models
