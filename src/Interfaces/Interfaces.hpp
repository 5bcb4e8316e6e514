// The interfaces through which the long-lived parts reach each other.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Interfaces/FileBody.hpp"
#include "Utils/FileState.hpp"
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
  // What GetAbsolutePath finds, with the state of what stands there (one
  // stat per candidate tried); when nothing is found, path unchanged and a
  // state of nothing there.
  virtual std::pair<std::string, utils::FileState> StatAbsolutePath(
      std::string_view path, const std::vector<std::string>& roots) const = 0;
  // What GetAbsolutePath finds, opened: the path and what stands there (a
  // regular file comes open). One open and one fstat for the candidate that
  // exists; missing candidates cost a failed open each.
  virtual std::pair<std::string, OpenedEntry> OpenAbsolutePath(
      std::string_view path, const std::vector<std::string>& roots) const = 0;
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
  // The same for an open file, without resolving its path: whether it is a
  // file that was loaded as a secrets document (the same file, by device and
  // inode, under any name), or the file that stands at such a document's
  // path now. One status call per secrets document; none when there are
  // none.
  virtual bool IsSecretsFile(const FileBody& file) const = 0;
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

// The HTTP request as our parts see it (no platform types). It lives for the
// handler's call; the header fields are views into the request as received,
// valid as long as the request (copy what must live longer).
struct HTTPRequest {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // raw request target, e.g. "/docs/index.html?x=1"
  std::string host;    // the Host header as sent, port included
  std::vector<std::pair<std::string_view, std::string_view>> headers;
  std::string body;
};

// The header fields of an answer, in the order they were first set, one per
// name (names compare without regard to case). Cleared, it keeps the room of
// its fields, so that a writer reused from answer to answer sets the usual
// few headers without allocating.
class HeaderFields {
 public:
  using Field = std::pair<std::string, std::string>;

  HeaderFields() = default;
  HeaderFields(const HeaderFields&) = default;
  HeaderFields& operator=(const HeaderFields&) = default;
  HeaderFields(HeaderFields&& other) noexcept
      : fields_(std::move(other.fields_)), count_(std::exchange(other.count_, 0)) {}
  HeaderFields& operator=(HeaderFields&& other) noexcept {
    fields_ = std::move(other.fields_);
    count_ = std::exchange(other.count_, 0);
    return *this;
  }

  // Sets a field, replacing any of the same name.
  void Set(std::string_view name, std::string_view value);
  // The value of a field, or nullptr.
  const std::string* Find(std::string_view name) const;
  void Clear() { count_ = 0; }

  const Field* begin() const { return fields_.data(); }
  const Field* end() const { return fields_.data() + count_; }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

 private:
  std::vector<Field> fields_;  // [0, count_) in use; the rest keep their room
  size_t count_ = 0;
};

// What a handler writes back: a status, headers, and a body that is a text
// (its own, or one shared with whoever made it), an open file (SendFile), or
// the result of work that must not run on the event loop (Defer).
class ResponseWriter {
 public:
  int status = 200;
  HeaderFields headers;
  std::string body;
  // When set (a text or bytes value), the body is this text, shared rather
  // than copied (a page the cache keeps is sent from the same bytes on every
  // request); body is then empty.
  Value shared_body;
  // When set, the body is this file instead of body; the server adds its
  // validators (ETag, Last-Modified) and answers ranges and conditions.
  std::shared_ptr<const FileBody> file;
  // When set, the server runs it off the event loop, with this writer, before
  // the answer is written.
  std::function<void(ResponseWriter&)> deferred;

  // Content coding. Whether the answer may go out coded (an application can
  // forbid it); the coded forms kept beside a text body (a cached page's,
  // drivers::VariantsValue), null for none; and where a file body was found,
  // so that its precompressed siblings can be looked for (empty: none).
  bool compression = true;
  Value codings;
  std::string file_path;
  // Set by the server once it has chosen the coding: then the answer goes
  // out as coded_body (bytes in memory) when that is set, or as file (a
  // precompressed sibling) with coded_file set; a coded answer has no
  // byte ranges.
  bool coded = false;
  bool coded_file = false;
  std::shared_ptr<const std::string> coded_body;

  // Sets a header, replacing any of the same name (case-insensitive).
  void SetHeader(std::string_view name, std::string_view value) { headers.Set(name, value); }
  // The value of a header, or nullptr.
  const std::string* FindHeader(std::string_view name) const { return headers.Find(name); }
  // Back to the state of a new writer, keeping the room of its headers.
  void Reset();
  void WriteHeader(int code) { status = code; }
  // Appends to the text body (and drops a file body).
  void Write(std::string_view data);
  // Appends a text or bytes value; onto an empty body the value is shared
  // instead of copied.
  void WriteShared(const Value& text);
  // The text body as it stands (shared or own).
  std::string_view Body() const {
    return shared_body.is_null() ? std::string_view(body)
                                 : std::string_view(shared_body.as_string());
  }
  // The body is this file (the text body is dropped).
  void SendFile(std::shared_ptr<const FileBody> body_file) {
    body.clear();
    shared_body = Value();
    file = std::move(body_file);
  }
  // Work to run off the event loop; several calls run in order.
  void Defer(std::function<void(ResponseWriter&)> work);
};

// Whether the calling thread is an event loop of the HTTP server, running a
// handler there: such a handler must not block, and hands slow work to
// ResponseWriter::Defer.
bool OnEventLoop();
// Marks the calling thread as an event loop for as long as it lives.
class EventLoopScope {
 public:
  EventLoopScope();
  ~EventLoopScope();
  EventLoopScope(const EventLoopScope&) = delete;
  EventLoopScope& operator=(const EventLoopScope&) = delete;

 private:
  bool previous_;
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

// The HTTP servers manager.
class HTTPServersInterfaces {
 public:
  virtual ~HTTPServersInterfaces() = default;
  // Stops every server gracefully: no new connections, answers in progress
  // finish (each server within its own time limit); returns at once.
  virtual void Shutdown() {}
  // Reads the certificates of every TLS listener again (SIGHUP).
  virtual void Reload() {}
};

}  // namespace qim::interfaces
