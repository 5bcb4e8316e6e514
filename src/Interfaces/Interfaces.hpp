// The interfaces through which the long-lived parts reach each other.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Utils/Value.hpp"

namespace qim::interfaces {

// File access (URLPathDriver).
class URLPathInterface {
 public:
  virtual ~URLPathInterface() = default;
  // Every run of slashes and backslashes replaced by the platform separator.
  virtual std::string FixPath(std::string_view path) const = 0;
  // The first existing path formed from roots, then the driver's own roots;
  // else path unchanged.
  virtual std::string GetAbsolutePath(std::string_view path,
                                      const std::vector<std::string>& roots) const = 0;
  virtual std::string GetSlash() const = 0;
  // The file's bytes; empty when it cannot be read.
  virtual std::string LoadBinaryFile(std::string_view path) const = 0;
  // The file's text; empty when it cannot be read.
  virtual std::string LoadFile(std::string_view path) const = 0;
  // Resolves inputs (JSON text, a path, a dictionary or a list of these) and
  // hands each dictionary found to callback; with only_dictionaries false a
  // list is handed over whole.
  virtual void LoadJSON(const Value& inputs, const std::function<void(const Value&)>& callback,
                        bool only_dictionaries) const = 0;
  // As above; on_file also receives the real path of every file read on the
  // way, whether or not its content parsed (the settings store remembers its
  // secrets files this way).
  virtual void LoadJSON(const Value& inputs, const std::function<void(const Value&)>& callback,
                        bool only_dictionaries,
                        const std::function<void(const std::string&)>& on_file) const = 0;
};

// Settings (SettingsManager).
class SettingsInterface {
 public:
  virtual ~SettingsInterface() = default;
  // The value of the first of keys found in inputs, then in the store's own
  // layers; else *fallback, else null.
  virtual Value Get(const Value& keys, const Value& inputs = {},
                    const Value* fallback = nullptr) const = 0;
  // Whether path names a file that was loaded as a secrets document; such a
  // file must never be served.
  virtual bool IsSecretsFile(const std::string& path) const = 0;
};

// Translations (I18NManager).
class I18NInterface {
 public:
  virtual ~I18NInterface() = default;
  // The translation of the first of texts that has one, with {name}
  // placeholders filled from inputs; else *fallback (null when absent).
  virtual Value Get(const Value& texts, const Value& inputs = {},
                    const Value* fallback = nullptr) const = 0;
  virtual Value GetRaw(const Value& texts, const Value* fallback = nullptr) const = 0;
};

// HTML attribute builder (Attributes).
class AttributesInterface {
 public:
  virtual ~AttributesInterface() = default;
  // The attribute text of a start tag from a dictionary (or list of them),
  // filtered by the included and excluded name lists.
  virtual std::string Create(const Value& attributes, const Value& included = {},
                             const Value& excluded = {}) const = 0;
};

// HTML component renderer (Components).
class ComponentsInterface {
 public:
  virtual ~ComponentsInterface() = default;
  virtual Value CreateMainMenu(const List& items) const = 0;
  virtual Value Image(const Value& inputs) const = 0;
  virtual List LicensesBuild(const List& licenses) const = 0;
  // Renders component trees to HTML.
  virtual std::string Set(const List& items) const = 0;
};

// The HTTP request as our parts see it (no platform types).
struct HTTPRequest {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // raw request target, e.g. "/docs/index.html?x=1"
  std::string host;    // the Host header as sent, port included
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// What a handler writes back.
class ResponseWriter {
 public:
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sets a header, replacing any of the same name (case-insensitive).
  void SetHeader(std::string_view name, std::string_view value);
  void WriteHeader(int code) { status = code; }
  void Write(std::string_view data) { body.append(data); }
};

// The request record (RequestModel).
class RequestModelInterface {
 public:
  virtual ~RequestModelInterface() = default;
  virtual std::string ToJSON(std::string_view text) const = 0;
  virtual Dict ToJSONItem(std::string_view text) const = 0;
  // Accessors the applications and route tables read.
  virtual const std::string& GetDomain() const = 0;
  virtual const std::string& GetMethod() const = 0;
  virtual const std::string& GetURL() const = 0;
  virtual int64_t GetPort() const = 0;
};

// Applications (ApplicationsManager).
class ApplicationsInterface {
 public:
  virtual ~ApplicationsInterface() = default;
  // The response map for a request.
  virtual Dict Go(const RequestModelInterface& request) const = 0;
};

// One application's route table (RoutesManager).
class RoutesInterface {
 public:
  virtual ~RoutesInterface() = default;
  // The response map, and whether the application accepts the domain.
  virtual std::pair<Dict, bool> Go(const RequestModelInterface& request, const Dict& settings,
                                   const std::vector<std::string>& paths) const = 0;
};

// The HTTP servers manager: an opaque handle.
class HTTPServersInterfaces {
 public:
  virtual ~HTTPServersInterfaces() = default;
};

}  // namespace qim::interfaces
