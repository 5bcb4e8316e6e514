#include "Drivers/HTTPDriver.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>
#include <type_traits>
#include <utility>

#include "Drivers/HTTPServer.hpp"
#include "Drivers/TLSContext.hpp"
#include "Drivers/URLPathDriver.hpp"
#include "Models/DebugModel.hpp"
#include "Models/RequestModel.hpp"
#include "Utils/ContentHash.hpp"
#include "Utils/Utils.hpp"

namespace qim::drivers {

namespace {

constexpr int32_t kDefaultPort = 38080;

// The first of keys in the server entry, then in the settings store's
// layers. A driver built without a settings store reads its entry alone.
Value Setting(const models::QimModel& qim, std::initializer_list<Value> keys, const Value& inputs) {
  Value list = Value::list(keys);
  if (qim.Settings) return qim.Settings->Get(list, inputs);
  return utils::GetValue(Want::Any, list, inputs);
}

// A configured port: a real truncated toward zero; anything else, the
// default. A real beyond the 32-bit range becomes -1, which cannot be
// listened on.
int32_t PortOf(const Value& value) {
  if (!value.is_real()) return kDefaultPort;
  double port = std::trunc(value.as_double());
  if (!(port >= std::numeric_limits<int32_t>::min() &&
        port <= std::numeric_limits<int32_t>::max())) {
    return -1;
  }
  return static_cast<int32_t>(port);
}

void PrintLine(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void PrintError(const std::string& message) {
  PrintLine("Error: " + message);
}

}  // namespace

// The listening thread; a driver that goes away while it listens leaves the
// thread running (it keeps what it needs).
struct HTTPDriver::ListenThread {
  std::thread thread;
  ~ListenThread() {
    if (thread.joinable()) thread.detach();
  }
};

std::shared_ptr<HTTPDriver> NewHTTPDriver(models::QimModel qim, const Value& inputs) {
  AddMimeType(".js", "application/javascript");

  auto driver = std::make_shared<HTTPDriver>();
  driver->qim = std::move(qim);
  Value host = Setting(driver->qim, {"http_driver_host", "http_host", "host"}, inputs);
  driver->host = host.is_string() ? host.as_string() : std::string();
  driver->port = PortOf(Setting(driver->qim, {"http_driver_port", "http_port", "port"}, inputs));
  Value listener =
      Setting(driver->qim, {"http_driver_listener", "http_listener", "listener"}, inputs);
  if (listener.is_handler()) driver->listener = listener.as_handler();
  Value autorun = Setting(driver->qim, {"http_driver_autorun", "http_autorun", "autorun"}, inputs);
  driver->autorun = autorun.is_bool() ? autorun.as_bool() : true;
  Value threads = Setting(driver->qim, {"http_driver_threads", "http_threads", "threads"}, inputs);
  if (threads.is_number() && threads.as_double() >= 1 && threads.as_double() <= 1024) {
    driver->threads = static_cast<unsigned>(
        threads.is_real() ? threads.as_double() : static_cast<double>(threads.as_int()));
  }
  Value http2 = Setting(driver->qim, {"http_driver_http2", "http_http2", "http2"}, inputs);
  if (http2.is_bool()) driver->http2 = http2.as_bool();
  driver->coding = ReadCodingSettings(driver->qim.Settings.get(), inputs);
  Value grace = Setting(
      driver->qim, {"http_driver_shutdown_timeout", "http_shutdown_timeout", "shutdown_timeout"},
      inputs);
  if (grace.is_real() && grace.as_double() >= 0 && grace.as_double() <= 86400) {
    driver->shutdown_timeout =
        std::chrono::milliseconds(static_cast<int64_t>(grace.as_double() * 1000));
  }

  // A count in [0, limit]; anything else keeps the default.
  auto count = [&](std::initializer_list<Value> keys, double limit, auto& field) {
    Value value = Setting(driver->qim, keys, inputs);
    if (value.is_real() && value.as_double() >= 0 && value.as_double() <= limit) {
      field = static_cast<std::remove_reference_t<decltype(field)>>(value.as_double());
    }
  };
  count({"http_driver_file_cache_entries", "http_file_cache_entries", "file_cache_entries"},
        1 << 20, driver->file_cache_entries);
  count({"http_driver_file_cache_size", "http_file_cache_size", "file_cache_size"},
        static_cast<double>(uint64_t{1} << 40), driver->file_cache_size);
  count(
      {"http_driver_file_cache_small_file", "http_file_cache_small_file", "file_cache_small_file"},
      static_cast<double>(uint64_t{1} << 30), driver->file_cache_small_file);

  driver->tls_setting = Setting(driver->qim, {"http_driver_tls", "http_tls", "tls"}, inputs);
  Value redirect = Setting(
      driver->qim, {"http_driver_https_redirect", "http_https_redirect", "https_redirect"}, inputs);
  if (redirect.is_real() && redirect.as_double() >= 1 && redirect.as_double() <= 65535) {
    driver->https_redirect = static_cast<int>(redirect.as_double());
  }
  Value hsts = Setting(driver->qim, {"http_driver_hsts", "http_hsts", "hsts"}, inputs);
  if (hsts.is_real() && hsts.as_double() >= 0 && hsts.as_double() <= 1e10) {
    driver->hsts = static_cast<int64_t>(hsts.as_double());
  }

  DebugPrint(driver->host + ":" + std::to_string(driver->port));
  DebugPrint(driver->host, ":", driver->port);

  if (!driver->listener) {
    driver->own_listener_ = true;
    auto record = std::make_shared<const HTTPDriver>(*driver);
    driver->listener = [record](interfaces::ResponseWriter& writer,
                                const interfaces::HTTPRequest& request) {
      record->listen(writer, request);
    };
  }
  if (driver->autorun) driver->Run();
  return driver;
}

void HTTPDriver::Run() {
  if (server) return;
  // A TLS listener whose certificates cannot be read does not start; the
  // others do.
  std::string tls_error;
  if (!tls_setting.is_null() && !tls) {
    std::vector<std::string> warnings;
    TLSOptions tls_options;
    tls_options.offer_h2 = http2;
    tls = TLSContext::Load(tls_setting, host + ":" + std::to_string(port),
                           {qim.Settings.get(), qim.Request.get()}, tls_options, &tls_error,
                           &warnings);
    for (const std::string& warning : warnings) PrintLine("Warning: " + warning);
  }
  HTTPServerOptions options;
  options.threads = threads;
  options.handler_on_loop = own_listener_;
  options.file_cache_entries = file_cache_entries;
  options.file_cache_bytes = file_cache_size;
  options.file_cache_small_file = file_cache_small_file;
  options.tls = tls;
  if (!tls) options.https_redirect = https_redirect;
  if (tls && hsts >= 0) options.hsts = "max-age=" + std::to_string(hsts);
  options.http2 = http2;
  options.coding = coding;
  server = std::make_shared<HTTPServer>(host, port, listener, options);
  std::shared_ptr<models::WaitGroup> wait_group = qim.WaitGroup;
  if (wait_group) wait_group->Add(1);
  thread_ = std::make_shared<ListenThread>();
  thread_->thread = std::thread([server = server, wait_group, tls_error]() mutable {
    PrintError(tls_error.empty() ? server->ListenAndServe() : tls_error);
    server.reset();
    if (wait_group) wait_group->Done();
  });
}

void HTTPDriver::Stop() {
  if (server) server->Shutdown();
  if (thread_ && thread_->thread.joinable()) thread_->thread.join();
}

void HTTPDriver::Shutdown() {
  if (server) server->GracefulShutdown(shutdown_timeout);
}

uint16_t HTTPDriver::WaitListening() const {
  return server ? server->WaitListening() : 0;
}

void HTTPDriver::ReloadTLS() {
  if (!tls) return;
  std::vector<std::string> warnings;
  const std::string failed = tls->Reload(&warnings);
  for (const std::string& warning : warnings) PrintLine("Warning: " + warning);
  if (!failed.empty()) PrintError(failed);
}

void HTTPDriver::listen(interfaces::ResponseWriter& writer,
                        const interfaces::HTTPRequest& request) const {
  models::RequestModel record = models::NewRequestModel(request);
  Dict response =
      qim.Applications ? qim.Applications->Go(record) : Dict{{"ok", false}, {"code", int32_t{502}}};
  WriteResponseMap(writer, response);
}

namespace {

// The page's validator: its length and a 64-bit hash of its bytes (one that
// reads them at the speed of memory: a page rendered for one request is
// hashed whole before it goes out).
std::string ContentETag(std::string_view body) {
  char text[48];
  std::snprintf(text, sizeof text, "\"%zx-%016llx\"", body.size(),
                static_cast<unsigned long long>(utils::ContentHash(body)));
  return text;
}

void SetOptions(interfaces::ResponseWriter& writer, const Value& options) {
  if (!options.is_dict()) return;
  for (const auto& [name, value] : options.as_dict()) {
    // A text is its own text: no copy to make one.
    if (value.is_string()) {
      writer.SetHeader(name, value.as_string());
    } else {
      writer.SetHeader(name, utils::ToString(value));
    }
  }
}

// The validators of the last shared bodies this thread answered with. A page
// the cache keeps goes out as the same shared text on every request, so its
// bytes are hashed once, not per request. An entry holds its text, so the
// text it names cannot go away and another take its address; the texts held
// are bounded in number and in bytes, so a page the cache has let go is not
// kept alive here for long (a larger text is hashed on each answer).
struct SharedETag {
  Value text;
  std::string etag;
};
constexpr size_t kSharedETags = 32;
constexpr size_t kSharedETagBytes = size_t{4} << 20;
struct SharedETags {
  std::array<SharedETag, kSharedETags> slots;
  size_t next = 0;
  size_t bytes = 0;

  void Clear(SharedETag& slot) {
    bytes -= slot.text.as_string().size();
    slot.text = Value();
  }
};
thread_local SharedETags shared_etags;

// remember: whether the text is worth keeping for the next answer (a fresh
// rendering goes out once, and a worker that kept each one would hold its
// last pages for nothing).
std::string SharedContentETag(const Value& text, bool remember) {
  const std::string* bytes = &text.as_string();
  SharedETags& known = shared_etags;
  for (const SharedETag& slot : known.slots) {
    if (!slot.text.is_null() && &slot.text.as_string() == bytes) return slot.etag;
  }
  std::string etag = ContentETag(*bytes);
  if (!remember || bytes->size() > kSharedETagBytes) return etag;
  known.Clear(known.slots[known.next]);
  // Older entries make room until the new text fits.
  for (size_t i = 1; known.bytes + bytes->size() > kSharedETagBytes && i < kSharedETags; ++i) {
    known.Clear(known.slots[(known.next + i) % kSharedETags]);
  }
  SharedETag& slot = known.slots[known.next];
  known.next = (known.next + 1) % kSharedETags;
  slot.text = text;
  slot.etag = etag;
  known.bytes += bytes->size();
  return etag;
}

// Whether name is the literal key: the lengths first, then the few bytes of
// the literal, compared inline.
template <size_t N>
bool IsKey(const std::string& name, const char (&key)[N]) {
  return name.size() == N - 1 && std::memcmp(name.data(), key, N - 1) == 0;
}

void SetContentETag(interfaces::ResponseWriter& writer, bool remember = true) {
  if (writer.status != 200 || writer.file || writer.FindHeader("ETag")) return;
  writer.SetHeader("ETag", writer.shared_body.is_null()
                               ? ContentETag(writer.body)
                               : SharedContentETag(writer.shared_body, remember));
}

}  // namespace

void WriteResponseMap(interfaces::ResponseWriter& writer, const Dict& response) {
  // The four entries read, found in one pass over the map.
  static const Value kAbsent;
  const Value* code_entry = &kAbsent;
  const Value* body_entry = &kAbsent;
  const Value* mime_entry = &kAbsent;
  const Value* options_entry = &kAbsent;
  const Value* codings_entry = &kAbsent;
  bool compression = true;
  for (const auto& [name, value] : response) {
    if (IsKey(name, "code")) {
      code_entry = &value;
    } else if (IsKey(name, "response")) {
      body_entry = &value;
    } else if (IsKey(name, "mime")) {
      mime_entry = &value;
    } else if (IsKey(name, "options")) {
      options_entry = &value;
    } else if (IsKey(name, "codings")) {
      codings_entry = &value;
    } else if (IsKey(name, "compression")) {
      compression = !value.is_bool() || value.as_bool();
    }
  }
  const Value& code = *code_entry;
  int64_t status = code.is_signed_integer() ? code.as_int()
                   : code.is_unsigned_integer()
                       ? static_cast<int64_t>(std::min<uint64_t>(code.as_uint(), 1000))
                       : -1;
  if (status < 100 || status > 999) {
    writer.SetHeader("Content-Type", "");
    writer.WriteHeader(500);
    return;
  }
  const Value& body = *body_entry;
  if (body.is_string() || body.is_bytes()) {
    writer.WriteShared(body);
  } else if (body.is_handler() && body.as_handler()) {
    static const interfaces::HTTPRequest kNoRequest;
    body.as_handler()(writer, kNoRequest);
  }
  const Value& mime = *mime_entry;
  if (mime.is_string() || !writer.FindHeader("Content-Type")) {
    writer.SetHeader("Content-Type", mime.is_string() ? std::string_view(mime.as_string()) : "");
  }
  const Value& options = *options_entry;
  SetOptions(writer, options);
  writer.compression = compression;
  if (!codings_entry->is_null()) writer.codings = *codings_entry;
  writer.WriteHeader(static_cast<int>(status));
  if (writer.deferred) {
    // The body comes later: the options and the validator follow it. A
    // body made later is a fresh one (work is deferred only to make it),
    // so its text is not kept for the answers to come.
    writer.deferred = [work = std::move(writer.deferred),
                       options](interfaces::ResponseWriter& later) {
      work(later);
      SetOptions(later, options);
      SetContentETag(later, false);
    };
    return;
  }
  SetContentETag(writer);
}

}  // namespace qim::drivers
