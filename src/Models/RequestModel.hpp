// The request record: what the applications and route tables know of a
// request.
//
//   RequestModel record = NewRequestModel(request);  // Host "localhost:8080"
//   record.Domain == "localhost", record.Port == 8080, record.Method == "get"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Interfaces/Interfaces.hpp"
#include "Utils/Value.hpp"

namespace qim::models {

class RequestModel : public interfaces::RequestModelInterface {
 public:
  // The Host header before its first colon, case kept.
  std::string Domain;
  // The method in lower case ("get", "post", ...).
  std::string Method;
  // The request target as received: path and query, not decoded.
  std::string URL;
  // The Host header's port; 80 when it names none or not a 32-bit decimal.
  int64_t Port = 80;

  // The record's four fields as a JSON object; text is not used.
  std::string ToJSON(std::string_view text) const override;
  // The record's four fields as texts; text is not used.
  Dict ToJSONItem(std::string_view text) const override;

  const std::string& GetDomain() const override { return Domain; }
  const std::string& GetMethod() const override { return Method; }
  const std::string& GetURL() const override { return URL; }
  int64_t GetPort() const override { return Port; }
};

// The record for a request; prints the debug line
// "<method>:<Host header><target>" (get:localhost:8080/index.html).
RequestModel NewRequestModel(const interfaces::HTTPRequest& request);

}  // namespace qim::models
