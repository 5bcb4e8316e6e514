// The body a response map puts on the wire, for tests that ask the
// applications or a route table directly: a text or bytes as they are, a file
// body read from its descriptor, a deferred page rendered.
#pragma once

#include <string>

#include "Drivers/HTTPDriver.hpp"
#include "Interfaces/Interfaces.hpp"
#include "Utils/Value.hpp"

namespace qim::testing {

// The answer the driver would write for a response map.
inline interfaces::ResponseWriter WrittenResponse(const Dict& response) {
  interfaces::ResponseWriter writer;
  drivers::WriteResponseMap(writer, response);
  while (writer.deferred) {
    auto work = std::move(writer.deferred);
    writer.deferred = nullptr;
    work(writer);
  }
  return writer;
}

inline std::string ResponseBody(const Dict& response) {
  interfaces::ResponseWriter writer = WrittenResponse(response);
  if (writer.file) return writer.file->Read(0, writer.file->Size());
  return std::string(writer.Body());
}

}  // namespace qim::testing
