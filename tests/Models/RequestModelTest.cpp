/*
 * Turns HTTP requests into request records and checks the domain, port, URL and method taken from
 * them. It also checks the debug line that building a record prints and the JSON text of a record
 * filled in by hand.
 */
#include "Models/RequestModel.hpp"

#include <gtest/gtest.h>

#include "Models/DebugModel.hpp"
#include "Utils/Utils.hpp"

namespace qim::models {
namespace {

// The port must be a whole decimal number no greater than 2147483647, otherwise 80 is used: 12ab
// and 2147483648 both fall back, while +81 gives 81 and -1 is kept. The domain keeps its letter
// case, but the method is lowered.
TEST(RequestModelTest, FieldsComeFromTheRequestLineAndHostHeader) {
  struct Case {
    const char* method;
    const char* host;
    const char* target;
    const char* domain;
    int64_t port;
    const char* lower_method;
  };
  const Case cases[] = {
      {"GET", "localhost:8080", "/a?b=1", "localhost", 8080, "get"},
      {"GET", "localhost", "/", "localhost", 80, "get"},
      {"PoSt", "Example.COM:443", "/x%20y?q=%41", "Example.COM", 443, "post"},
      {"HEAD", "h:abc", "/", "h", 80, "head"},
      {"GET", "h:", "/", "h", 80, "get"},
      {"GET", "h:+81", "/", "h", 81, "get"},
      {"GET", "h:-1", "/", "h", -1, "get"},
      {"GET", "h:2147483647", "/", "h", 2147483647, "get"},
      {"GET", "h:2147483648", "/", "h", 80, "get"},
      {"GET", "h:99999999999999999999999", "/", "h", 80, "get"},
      {"GET", "h:12ab", "/", "h", 80, "get"},
      {"GET", "h:8080:9", "/", "h", 8080, "get"},
      {"GET", "[::1]:8080", "/", "[", 80, "get"},
      {"GET", "", "/", "", 80, "get"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    interfaces::HTTPRequest request;
    request.method = c.method;
    request.host = c.host;
    request.target = c.target;
    RequestModel record = NewRequestModel(request);
    EXPECT_EQ(record.Domain, c.domain);
    EXPECT_EQ(record.Port, c.port);
    // The target is kept as received, so its query and percent-encoding remain.
    EXPECT_EQ(record.URL, c.target);
    EXPECT_EQ(record.Method, c.lower_method);
    // Reading through the interface checks that the getters agree with the fields.
    const interfaces::RequestModelInterface& through = record;
    EXPECT_EQ(through.GetDomain(), c.domain);
    EXPECT_EQ(through.GetPort(), c.port);
    EXPECT_EQ(through.GetURL(), c.target);
    EXPECT_EQ(through.GetMethod(), c.lower_method);
  }
}

TEST(RequestModelTest, PrintsTheRequestAsOneDebugLine) {
  interfaces::HTTPRequest request;
  request.method = "GET";
  request.host = "localhost:8080";
  request.target = "/index.html";
  ::testing::internal::CaptureStderr();
  // The record is not needed; building it is what prints the line.
  NewRequestModel(request);
  DebugFlush();  // the lines made so far are written
  std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(line.rfind(">[DEV]>[", 0), 0u) << line;
  // The method, a colon, the host with its port and the target are joined without spaces.
  EXPECT_NE(line.find("RequestModel.cpp(qim::models::NewRequestModel): "
                      "get:localhost:8080/index.html\n"),
            std::string::npos)
      << line;
}

TEST(RequestModelTest, ToJSONHoldsTheFourFields) {
  RequestModel record;
  record.Domain = "a<b";
  record.Method = "get";
  record.URL = "/x";
  record.Port = 8080;
  // The port is a number in the record but a quoted string in the JSON, and "<" is escaped.
  EXPECT_EQ(record.ToJSON(""), R"({"Domain":"a\u003cb","Method":"get","Port":"8080","URL":"/x"})");
}

}  // namespace
}  // namespace qim::models
