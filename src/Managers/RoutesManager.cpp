#include "Managers/RoutesManager.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "Drivers/BodyVariants.hpp"
#include "Drivers/URLPathDriver.hpp"
#include "Drivers/UnservedFiles.hpp"
#include "Models/DebugModel.hpp"
#include "Models/RequestModel.hpp"
#include "Modules/Pergal/Pergal.hpp"
#include "Utils/FileState.hpp"
#include "Utils/Patterns.hpp"
#include "Utils/Utils.hpp"

namespace qim::managers {

namespace {

// The lists of variable texts RoutesManager::Go has let go, one per thread.
thread_local std::vector<std::string_view> spare_texts;

// How deep route sources may name further sources (files listing files).
constexpr size_t kMaxLoadingDepth = 16;

const Value kDomainKeys = Value::list({"default_routes_domains", "default_routes_domain",
                                       "default_domains", "default_domain", "domains", "domain"});
const Value kOptionKeys = Value::list({"options", "route_options", "routes_options"});
const Value kRequestDomainKeys = Value::list({"default_request_domain"});
const Value kPageCacheSizeKeys = Value::list({"page_cache_size"});
const Value kCacheControlKeys = Value::list({"application_cache_control", "cache_control"});
const Value kCompressionKeys = Value::list({"application_compression", "compression"});
const char* const kRouteKeys[] = {"default_routes_files", "default_routes", "routes_files",
                                  "routes"};

bool IsRegularFile(const std::string& path) {
  std::error_code error;
  return !path.empty() && std::filesystem::is_regular_file(path, error);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The local calendar date as YYYYMMDD.
std::string LocalDate(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  if (!localtime_r(&t, &local)) return "";
  char text[64];
  std::snprintf(text, sizeof text, "%04d%02d%02d", (local.tm_year + 1900) % 10000, local.tm_mon + 1,
                local.tm_mday);
  return text;
}

// The local calendar date of a time in nanoseconds since the epoch.
std::string LocalDate(int64_t when_ns) {
  return LocalDate(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(when_ns))));
}

// The bytes "page_cache_size" asks for: a number of at least 0, else the
// default.
size_t PageCacheSize(const Value& size) {
  double bytes = -1;
  if (size.is_real()) {
    bytes = size.as_double();
  } else if (size.is_unsigned_integer()) {
    bytes = static_cast<double>(size.as_uint());
  } else if (size.is_integer()) {
    bytes = static_cast<double>(size.as_int());
  }
  if (!(bytes >= 0)) return kDefaultPageCacheSize;  // NaN too
  constexpr double kMost = static_cast<double>(size_t{1} << 62);
  return bytes >= kMost ? static_cast<size_t>(kMost) : static_cast<size_t>(bytes);
}

// Opens a file for reading without waiting (a pipe would block); -1 when it
// cannot be opened. A path with a backslash is left to the file access
// driver, which reads it with its separators rewritten.
int OpenForReading(const std::string& path) {
  if (path.empty() || path.find_first_of(std::string_view("\\\0", 2)) != std::string::npos) {
    return -1;
  }
  return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

// Closes a descriptor when the scope ends.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// "[[<the domains as JSON texts>],": how the debug line of a request starts.
std::string DomainsJSON(const std::vector<std::string>& domains) {
  std::string json = "[[";
  for (size_t i = 0; i < domains.size(); ++i) {
    if (i > 0) json += ',';
    utils::JSONAppendString(json, domains[i]);
  }
  json += "],";
  return json;
}

// A page filled from a cached document entry, with what filled it: the
// template, the application's attributes, the request's domain and its URL
// variables as they came. The document's own part (HTML, options, date) is
// the entry it is kept beside. The template is held by identity only, so an
// edited template does not live on in the pages filled from it.
struct FilledPage {
  std::weak_ptr<const PageTemplate> page_template;
  Dict settings;
  std::string domain;
  Dict url;
  Value mime;
  Value body;
  // The body's coded forms, made when first asked for and charged to the
  // cache with the page, as the response map carries them; null when the
  // application sends nothing coded.
  Value codings;
};

// What a filled page is charged in the page cache: its bytes, the texts it
// compares with, and the records of its dictionaries (the attributes' values
// themselves are shared with the application's own).
size_t FilledPageCost(const FilledPage& filled) {
  constexpr size_t kRecord = 64;  // a dictionary entry with its index node
  size_t cost = sizeof(FilledPage) + 2 * kRecord + filled.domain.size() +
                filled.mime.as_string().size() + filled.body.as_string().size();
  for (const auto& [name, value] : filled.url) {
    cost += kRecord + name.size() + (value.is_string() ? value.as_string().size() : 0);
  }
  for (const auto& [name, value] : filled.settings) cost += kRecord + name.size();
  if (!filled.codings.is_null()) cost += sizeof(drivers::BodyVariants) + kRecord;
  return cost;
}

// Whether a dictionary of header options sets Cache-Control (in any case).
bool HasCacheControl(const Dict& options) {
  for (const auto& [name, value] : options) {
    if (name.size() == 13 && std::equal(name.begin(), name.end(), "cache-control",
                                        [](char a, char b) { return std::tolower(a) == b; })) {
      return true;
    }
  }
  return false;
}

// Whether two values are equal. A copy of a value shares its text, list or
// dictionary, and a payload is equal to itself: comparing a value with its
// copy reads nothing.
bool SameValue(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::String:
    case Kind::Bytes:
      if (&a.as_string() == &b.as_string()) return true;
      break;
    case Kind::List:
      if (&a.as_list() == &b.as_list()) return true;
      break;
    case Kind::Dict:
      if (&a.as_dict() == &b.as_dict()) return true;
      break;
    default:
      break;
  }
  return a == b;
}

// Whether two dictionaries hold the same entries in the same order.
bool SameEntries(const Dict& a, const Dict& b) {
  if (a.size() != b.size()) return false;
  auto other = b.begin();
  for (const auto& [name, value] : a) {
    if (name != other->first || !SameValue(value, other->second)) return false;
    ++other;
  }
  return true;
}

// Whether weak names the object that strong holds.
template <typename T>
bool Same(const std::weak_ptr<T>& weak, const std::shared_ptr<T>& strong) {
  return !weak.owner_before(strong) && !strong.owner_before(weak) && strong;
}

}  // namespace

std::string DecodeRoutePath(std::string_view path) {
  size_t end = 0;
  while (end < path.size() && path[end] != '?' && path[end] != '#') ++end;
  path = path.substr(0, end);
  // Most names hold no escape: they are their own text.
  const size_t first = path.find('%');
  if (first == std::string_view::npos) return std::string(path);
  std::string out;
  out.reserve(path.size());
  out.append(path.substr(0, first));
  for (size_t i = first; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && HexDigit(path[i + 1]) >= 0 &&
        HexDigit(path[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(path[i + 1]) * 16 + HexDigit(path[i + 2]));
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

bool HasParentSegment(std::string_view path) {
  // One pass: a segment ends at a slash, a backslash or the end.
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
    if (i - start == 2 && path[start] == '.' && path[start + 1] == '.') return true;
    start = i + 1;
  }
  return false;
}

std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

RoutesManager::RoutesManager(models::QimModel qim)
    : qim(std::move(qim)),
      domains_json_(DomainsJSON({})),
      indexes(default_indexes),
      pergal_html_file(default_pergal_html),
      page_cache_(std::make_shared<PageCache>(kDefaultPageCacheSize)) {}

std::shared_ptr<RoutesManager> NewRoutesManager(models::QimModel qim, const Value& inputs) {
  auto manager = std::make_shared<RoutesManager>(std::move(qim));
  const interfaces::SettingsInterface* settings = manager->qim.Settings.get();
  if (!settings) return manager;

  if (Value alternatives = settings->Get("alternative_domains", inputs); alternatives.is_dict()) {
    Dict table;
    for (const auto& [name, suffix] : alternatives.as_dict()) {
      table.set(name, suffix.is_string() ? suffix : Value(""));
    }
    manager->alternative_domains = std::move(table);
  }
  manager->domains = utils::GetStrings(settings->Get(kDomainKeys, inputs));
  manager->domains_json_ = DomainsJSON(manager->domains);
  manager->indexes = default_indexes;
  if (Value html = settings->Get("pergal_html", inputs); html.is_string()) {
    manager->pergal_html_file = html.as_string();
  }
  if (Value domain = settings->Get(kRequestDomainKeys, inputs); domain.is_string()) {
    manager->default_request_domain = domain.as_string();
  }
  const size_t cache_size = PageCacheSize(settings->Get(kPageCacheSizeKeys, inputs));
  manager->page_cache_ = cache_size > 0 ? std::make_shared<PageCache>(cache_size) : nullptr;
  if (Value compression = settings->Get(kCompressionKeys, inputs); compression.is_bool()) {
    manager->compression_ = compression.as_bool();
  }
  if (Value policy = settings->Get(kCacheControlKeys, inputs); policy.is_dict()) {
    for (const auto& [prefix, value] : policy.as_dict()) {
      // A value that is not a text sends nothing.
      if (value.is_string()) manager->cache_control_.emplace_back(prefix, value);
    }
    std::stable_sort(manager->cache_control_.begin(), manager->cache_control_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  }

  // Option groups are handed to each route string; the table does not keep
  // them.
  Dict groups;
  if (Value options = settings->Get(kOptionKeys, inputs); options.is_dict()) {
    for (const auto& [name, headers] : options.as_dict()) {
      if (headers.is_dict()) groups.set(name, Dict(headers.as_dict()));
    }
  }
  for (const char* key : kRouteKeys) manager->Add(settings->Get(key, inputs), true, groups);
  return manager;
}

void RoutesManager::prepareCacheOptions() {
  cache_options_.clear();
  if (cache_control_.empty()) return;
  cache_options_.resize(routes.size() + 1);
  for (size_t row = 0; row <= routes.size(); ++row) {
    const models::RoutesModel* route = row < routes.size() ? &routes[row] : nullptr;
    for (size_t prefix = 0; prefix < cache_control_.size(); ++prefix) {
      cache_options_[row].push_back(cacheOptions(route, prefix));
    }
  }
}

Value RoutesManager::cacheOptions(const models::RoutesModel* route, size_t prefix) const {
  const bool own = route && route->Options && route->Options->is_dict();
  if (own && HasCacheControl(route->Options->as_dict())) return *route->Options;
  Dict options = own ? route->Options->as_dict() : Dict();
  options.set("Cache-Control", cache_control_[prefix].second);
  return Value(std::move(options));
}

size_t RoutesManager::cachePrefix(const std::string& url) const {
  if (cache_control_.empty()) return 0;
  // The path as a file is looked up by: cut at "?" or "#", decoded (most
  // paths hold no escape and are compared as they are).
  std::string_view path(url);
  path = path.substr(0, path.find_first_of("?#"));
  std::string decoded;
  if (path.find('%') != std::string_view::npos) {
    decoded = DecodeRoutePath(path);
    path = decoded;
  }
  for (size_t i = 0; i < cache_control_.size(); ++i) {
    if (path.starts_with(cache_control_[i].first)) return i;
  }
  return cache_control_.size();
}

void RoutesManager::Add(const Value& inputs, bool overwrite, const Dict& options) {
  std::vector<std::string> loading;
  add(inputs, overwrite, options, loading);
  prepareCacheOptions();
}

void RoutesManager::add(const Value& inputs, bool overwrite, const Dict& options,
                        std::vector<std::string>& loading) {
  if (inputs.is_list()) {
    for (const Value& item : inputs.as_list()) add(item, overwrite, options, loading);
    return;
  }
  if (!inputs.is_string()) return;

  // A JSON text is always a source of routes: most inline lists, such as
  // ["get:/ /Public"], would otherwise also read as one odd route string
  // (method ["get, target /Public"]).
  const bool json = utils::JSONDecode(inputs.as_string()).has_value();
  models::RoutesModel route;
  if (!json) route = models::NewRoutesModel(inputs.as_string(), options);
  if (route.Ok) {
    auto same = std::find_if(routes.begin(), routes.end(),
                             [&route](const models::RoutesModel& r) { return r.IsSame(route); });
    if (same == routes.end()) {
      route.I = static_cast<int64_t>(routes.size());
      routes.push_back(std::move(route));
    } else if (overwrite) {
      route.I = same->I;
      *same = std::move(route);
    }
    return;
  }

  // A JSON text or a file that yields more. A file that is already being
  // loaded further up (a file naming itself) is skipped.
  if (!qim.Request || loading.size() >= kMaxLoadingDepth) return;
  std::vector<std::string> files;
  qim.Request->LoadJSON(
      inputs,
      [&](const Value& loaded) {
        for (const std::string& file : files) {
          if (std::find(loading.begin(), loading.end(), file) != loading.end()) return;
        }
        const size_t depth = loading.size();
        loading.insert(loading.end(), files.begin(), files.end());
        if (loading.size() == depth) loading.emplace_back();  // an inline text counts too
        add(loaded, overwrite, options, loading);
        loading.resize(depth);
      },
      false, [&files](const std::string& file) { files.push_back(file); });
}

std::pair<std::string, bool> RoutesManager::GetOwnFullPath(
    std::string_view subpath, const std::vector<std::string>& roots) const {
  std::string path(subpath);
  if (IsRegularFile(path)) return {path, true};
  if (!qim.Request) return {path, false};
  path = qim.Request->GetAbsolutePath(subpath, roots);
  const bool found = IsRegularFile(path);
  return {std::move(path), found};
}

std::string RoutesManager::StringVariables(std::string_view _string, const Value& inputs) const {
  const PageTemplate::Translator translate = translator();
  return PageTemplate(_string, translate)
      .Fill(Value(utils::GetDictionary(inputs, false)), translate);
}

std::string RoutesManager::requestDomain(const std::string& domain) const {
  if (alternative_domains) {
    for (const auto& [name, suffix] : *alternative_domains) {
      if (std::string_view(domain).ends_with(suffix.as_string())) return name;
    }
  }
  return default_request_domain ? *default_request_domain : domain;
}

std::pair<Dict, bool> RoutesManager::Go(const interfaces::RequestModelInterface& request,
                                        const Dict& settings,
                                        const std::vector<std::string>& paths) const {
  const std::string& domain = request.GetDomain();
  const std::string& url = request.GetURL();

  {
    // The line shows the domains accepted and the request's, as the JSON
    // list [[domains...], domain]; written straight into the line.
    models::DebugLine line(models::SourceLocation::current());
    std::string& text = line.Text();
    text += domains_json_;
    // The host name's JSON text is made once for a run of requests with the
    // same name (every application is asked about the same request).
    thread_local std::string last_domain;
    thread_local std::string last_domain_json;
    if (last_domain_json.empty() || domain != last_domain) {
      last_domain = domain;
      last_domain_json.clear();
      utils::JSONAppendString(last_domain_json, domain);
    }
    text += last_domain_json;
    text += ']';
    line.Write();
  }

  const bool accepted =
      std::any_of(domains.begin(), domains.end(),
                  [&domain](const std::string& d) { return d.empty() || d == domain; });
  if (!accepted) {
    // The same answer every time: copied whole rather than built.
    static const Dict kRefused{{"ok", false}, {"code", Value(int64_t{502})}};
    return {kRefused, false};
  }

  // Room for what an answer holds: ok, code, mime, response, options,
  // codings, compression.
  Dict response;
  response.reserve(7);
  response.set("ok", false);
  response.set("code", Value(int64_t{502}));

  int64_t code = 404;
  // The route whose options the answer carries.
  const models::RoutesModel* options_route = nullptr;
  // The variables' texts: one list per thread, kept from request to request
  // (a call made while it is out finds none and makes its own).
  struct Texts {
    std::vector<std::string_view> list = std::move(spare_texts);
    ~Texts() {
      list.clear();
      spare_texts = std::move(list);
    }
  } lease;
  std::vector<std::string_view>& texts = lease.list;
  for (const models::RoutesModel& route : routes) {
    if (!route.MatchURL(url, texts)) continue;
    switch (route.Type) {
      case models::RouteTypePath:
        // "path" is the route's last variable: its text is the last one.
        if (texts.size() != route.Variables.size() || texts.empty()) {
          code = 501;
        } else if (int64_t served = serveFile(route, texts, request, settings, paths, response)) {
          code = served;
        }
        break;
      case models::RouteTypeView:
      case models::RouteTypeController:
        code = 503;
        break;
      default:
        code = 500;
    }
    response.set("code", Value(code));
    if (route.Options && code >= 200 && code <= 299) {
      response.set("options", *route.Options);
      options_route = &route;
    }
  }
  if (code == 200 && response.get("ok").as_bool()) {
    // A served answer: the caching policy of its path, and whether it may
    // go out coded.
    if (const size_t prefix = cachePrefix(url); prefix < cache_control_.size()) {
      const size_t row = options_route ? static_cast<size_t>(options_route->I) : routes.size();
      if (row < cache_options_.size() && (!options_route || &routes[row] == options_route)) {
        response.set("options", cache_options_[row][prefix]);
      } else {
        response.set("options", cacheOptions(options_route, prefix));
      }
    }
    if (!compression_) response.set("compression", false);
  }
  return {std::move(response), true};
}

int64_t RoutesManager::serveFile(const models::RoutesModel& route,
                                 const std::vector<std::string_view>& texts,
                                 const interfaces::RequestModelInterface& request,
                                 const Dict& settings, const std::vector<std::string>& paths,
                                 Dict& response) const {
  if (!qim.Request) return 0;
  // The file name is the decoded path without query or fragment; it may
  // never climb out of the route's directory nor carry a NUL.
  const std::string name = DecodeRoutePath(texts.back());
  if (HasParentSegment(name) || name.find('\0') != std::string::npos) return 0;

  const std::string slash = qim.Request->GetSlash();
  const std::string candidate = route.Path + slash + name;
  auto [found, entry] = openOwnFullPath(candidate, paths);
  if (entry.kind == interfaces::OpenedEntry::kDirectory) {
    // A directory named without its final slash: the relative links of its
    // index page would resolve against its parent. Send the client to the
    // name with the slash.
    const std::string& url = request.GetURL();
    const size_t query = url.find('?');
    const std::string_view url_path = std::string_view(url).substr(0, query);
    if (!url_path.empty() && !url_path.ends_with('/')) {
      // One leading slash only: "//name" or "/\name" in a Location is read
      // by browsers as another host.
      const size_t lead = url_path.find_first_not_of("/\\");
      std::string location = "/";
      if (lead != std::string_view::npos) location.append(url_path.substr(lead));
      if (!location.ends_with('/')) location += '/';
      if (query != std::string::npos) location.append(url, query, std::string::npos);
      response.set("options", Dict{{"Location", Value(std::move(location))}});
      return 301;
    }
  }
  for (size_t i = 0; entry.kind != interfaces::OpenedEntry::kFile && i < indexes.size(); ++i) {
    std::tie(found, entry) = openOwnFullPath(candidate + slash + indexes[i], paths);
  }
  if (entry.kind != interfaces::OpenedEntry::kFile) return 0;
  // Secrets documents are never served, wherever they lie.
  // The open file is asked about by its identity: no walk of its path.
  if (qim.Settings && qim.Settings->IsSecretsFile(*entry.file)) return 0;
  // Nor are the keys and certificates of the TLS listeners.
  if (drivers::IsUnservedFile(*entry.file)) return 0;

  if (found.ends_with(".md")) {
    // On an event loop only a page the cache still holds is built at once;
    // a rendering is deferred off the loop.
    // The entry found valid here is used as it is: the document is checked
    // once per request.
    const bool on_loop = interfaces::OnEventLoop();
    // The URL variables as a dictionary, a later name replacing an earlier.
    Dict variables;
    for (size_t i = 0; i < texts.size(); ++i) variables.set(route.Variables[i], Value(texts[i]));
    std::shared_ptr<const PageCache::Entry> cached;
    std::shared_ptr<const void> filled;
    if (on_loop && page_cache_ && qim.Pergal) {
      // The state the file was opened with is this request's check of it.
      cached = page_cache_->Find(PageCache::Kind::kPage, found, entry.file->Descriptor(), filled,
                                 &entry.file->State());
    }
    if (on_loop && !cached) {
      // The rendering reads the document through the descriptor opened here.
      deferPage(found, variables, request, settings, paths, response, std::move(entry.file));
    } else {
      buildPage(found, variables, request, settings, paths, response, std::move(cached),
                std::move(filled), entry.file->Descriptor());
    }
  } else {
    sendFile(found, std::move(entry.file), response);
  }
  return 200;
}

std::pair<std::string, interfaces::OpenedEntry> RoutesManager::openOwnFullPath(
    const std::string& subpath, const std::vector<std::string>& roots) const {
  // The path taken at the file-system root comes first and is seldom there.
  interfaces::OpenedEntry entry = drivers::OpenEntryIfPresent(subpath);
  if (entry.kind == interfaces::OpenedEntry::kFile || !qim.Request) {
    return {subpath, std::move(entry)};
  }
  return qim.Request->OpenAbsolutePath(subpath, roots);
}

void RoutesManager::buildPage(const std::string& found, const Dict& url_variables,
                              const interfaces::RequestModelInterface& request,
                              const Dict& settings, const std::vector<std::string>& paths,
                              Dict& response, std::shared_ptr<const PageCache::Entry> page,
                              std::shared_ptr<const void> last, int document) const {
  if (!page) page = renderDocument(found, last, document);

  const auto [template_path, template_state] = findTemplate(paths);
  const std::shared_ptr<const PageCache::Entry> page_template =
      loadTemplate(template_path, template_state);

  // The same document, template, attributes, domain and URL variables fill
  // the same page: the last one filled from a cached entry is sent again.
  const std::string& request_domain = request.GetDomain();
  if (const auto* filled = static_cast<const FilledPage*>(last.get());
      filled && Same(filled->page_template, page_template->page_template) &&
      filled->domain == request_domain && SameEntries(filled->url, url_variables) &&
      SameEntries(filled->settings, settings)) {
    response.set("ok", true);
    response.set("mime", filled->mime);
    response.set("response", filled->body);
    if (!filled->codings.is_null()) response.set("codings", filled->codings);
    return;
  }

  // The page's variables, each layer replacing entries of the same name in
  // the ones before: the URL variables (which come from the outside: they
  // reach the page escaped), "contents", "version", "request_domain", the
  // application's attributes, the document's options. A placeholder looks
  // its name up from the last layer back; the layers are merged into one
  // dictionary only when a translation key or text needs them all.
  Dict url;
  for (const auto& [name, value] : url_variables) {
    url.set(name, value.is_string() ? Value(EscapeHTML(value.as_string())) : value);
  }
  const Value domain(requestDomain(request_domain));
  Dict options;
  for (const auto& [name, value] : page->options) options.set(name, Value(value));
  const Value version(page->version);
  auto find = [&](std::string_view name) -> const Value* {
    if (const Value* value = options.find(name)) return value;
    if (const Value* value = settings.find(name)) return value;
    if (name == "request_domain") return &domain;
    if (name == "version") return &version;
    if (name == "contents") return &page->html;
    return url.find(name);
  };
  std::optional<Value> merged;
  auto all = [&]() -> const Value& {
    if (!merged) {
      Dict variables = url;
      variables.reserve(url.size() + settings.size() + options.size() + 3);
      variables.set("contents", page->html);
      variables.set("version", version);
      variables.set("request_domain", domain);
      for (const auto& [name, value] : settings) variables.set(name, value);
      for (const auto& [name, value] : options) variables.set(name, value);
      merged.emplace(std::move(variables));
    }
    return *merged;
  };

  const Value* charset = find("charset");
  Value mime("text/html;charset=" +
             (charset && charset->is_string() ? charset->as_string() : std::string("utf-8")));
  Value body(page_template->page_template->Fill(find, all, translator()));
  response.set("ok", true);
  response.set("mime", mime);
  response.set("response", body);
  if (page_cache_) {
    // Kept beside the document's entry, and charged with it, while the cache
    // holds that entry.
    auto filled = std::make_shared<FilledPage>();
    filled->page_template = page_template->page_template;
    filled->settings = settings;
    filled->domain = request_domain;
    filled->url = url_variables;
    filled->mime = std::move(mime);
    filled->body = std::move(body);
    if (compression_) {
      // Each coding is charged to the page when it is made, and only while
      // this filled page is the one kept beside it.
      auto charge = [cache = std::weak_ptr<PageCache>(page_cache_), path = found,
                     entry = std::weak_ptr<const PageCache::Entry>(page),
                     derived = std::weak_ptr<const void>(filled)](size_t cost) {
        const auto kept = cache.lock();
        const auto current = entry.lock();
        return kept && current &&
               kept->ChargeDerived(PageCache::Kind::kPage, path, current, derived, cost);
      };
      filled->codings = drivers::VariantsValue(
          std::make_shared<drivers::BodyVariants>(filled->body, std::move(charge)));
    }
    const size_t cost = FilledPageCost(*filled);
    const Value codings = filled->codings;
    // Coded forms are offered only for a page that is kept: one that is not
    // is made again on the next request, and so are its codings.
    if (page_cache_->Derive(PageCache::Kind::kPage, found, page, std::move(filled), cost) &&
        !codings.is_null()) {
      response.set("codings", codings);
    }
  }
}

std::shared_ptr<const PageCache::Entry> RoutesManager::renderDocument(
    const std::string& found, std::shared_ptr<const void>& filled, int document) const {
  filled.reset();
  if (page_cache_ && qim.Pergal) {
    // The caller's descriptor when it has one (it stays the caller's).
    const Descriptor own(document >= 0 ? -1 : OpenForReading(found));
    const int fd = document >= 0 ? document : own.get();
    if (fd >= 0) {
      if (auto entry = page_cache_->Find(PageCache::Kind::kPage, found, fd, filled)) {
        return entry;
      }
      // The recording starts before the document's state is taken, so that
      // the state's time stamps are judged against a moment before it.
      PageCache::Recording recording = page_cache_->Record();
      const utils::FileState state = utils::FileState::OfDescriptor(fd);
      auto read = std::make_shared<std::string>();
      if (state.IsRegular() && utils::ReadDescriptor(fd, state.size, *read)) {
        // The recording keeps the document's bytes (while its time stamps
        // are recent) by sharing them: no copy.
        const std::shared_ptr<const std::string> text = std::move(read);
        recording.AddShared(found, state, text);
        std::pair<std::string, pergal::PGLOptions> rendered;
        {
          pergal::PGLContext context;
          context.consulted = recording.Observer();
          rendered = qim.Pergal->Process(*text, pergal::PGL.HTML, found, context);
        }
        return page_cache_->Store(PageCache::Kind::kPage, found, std::move(recording),
                                  {.html = Value(std::move(rendered.first)),
                                   .options = std::move(rendered.second),
                                   .version = LocalDate(state.modified_ns)});
      }
    }
  }

  auto entry = std::make_shared<PageCache::Entry>();
  if (qim.Pergal) {
    auto [html, options] =
        qim.Pergal->Process(qim.Request->LoadFile(found), pergal::PGL.HTML, found);
    entry->html = Value(std::move(html));
    entry->options = std::move(options);
  }
  const auto modified = drivers::LastDateModified(found);
  entry->version = LocalDate(modified ? *modified : std::chrono::system_clock::now());
  return entry;
}

std::pair<std::string, utils::FileState> RoutesManager::findTemplate(
    const std::vector<std::string>& paths) const {
  // GetOwnFullPath, each candidate looked at once: the state that found a
  // file is the one returned.
  auto lookup = [&](const std::string& subpath) -> std::pair<std::string, utils::FileState> {
    utils::FileState state = utils::FileState::Current(subpath);
    if (state.IsRegular() || !qim.Request) return {subpath, state};
    auto found = qim.Request->StatAbsolutePath(subpath, paths);
    // Nothing found leaves the path as it was, whose state was just taken.
    if (!found.second.Exists()) return {subpath, state};
    return found;
  };
  auto found = lookup(pergal_html_file);
  // The default is looked up only when it is another path: the lookup of the
  // same path has just been made.
  if (!found.second.IsRegular() && pergal_html_file != default_pergal_html) {
    found = lookup(default_pergal_html);
  }
  return found;
}

std::shared_ptr<const PageCache::Entry> RoutesManager::loadTemplate(
    const std::string& path, const utils::FileState& state) const {
  if (page_cache_) {
    // The template is only opened when it has to be read.
    std::shared_ptr<const void> unused;
    if (auto entry = page_cache_->Find(PageCache::Kind::kTemplate, path, -1, unused, &state)) {
      return entry;
    }
    const Descriptor file(OpenForReading(path));
    if (file.get() >= 0) {
      PageCache::Recording recording = page_cache_->Record();
      const utils::FileState state = utils::FileState::OfDescriptor(file.get());
      std::string text;
      if (state.IsRegular() && utils::ReadDescriptor(file.get(), state.size, text)) {
        recording.Add(path, state, &text);
        return page_cache_->Store(
            PageCache::Kind::kTemplate, path, std::move(recording),
            {.page_template = std::make_shared<const PageTemplate>(text, translator())});
      }
    }
  }
  auto entry = std::make_shared<PageCache::Entry>();
  entry->page_template =
      std::make_shared<const PageTemplate>(qim.Request->LoadFile(path), translator());
  return entry;
}

PageTemplate::Translator RoutesManager::translator() const {
  if (!qim.I18N) return nullptr;
  const interfaces::I18NInterface* i18n = qim.I18N.get();
  return [i18n](const std::string& key, const std::string& whole) -> std::optional<std::string> {
    // The whole placeholder is offered as the text to fall back on, so a key
    // that nothing translates keeps its placeholder.
    const Value fallback(whole);
    Value raw = i18n->GetRaw(Value::list({fallback, Value(key)}), &fallback);
    if (!raw.is_string() || raw.as_string() == whole) return std::nullopt;
    return raw.as_string();
  };
}

void RoutesManager::deferPage(const std::string& found, const Dict& variables,
                              const interfaces::RequestModelInterface& request,
                              const Dict& settings, const std::vector<std::string>& paths,
                              Dict& response,
                              std::shared_ptr<const interfaces::FileBody> file) const {
  // What the rendering needs, copied once and shared by the handler and the
  // work it defers.
  struct Deferred {
    std::string found;
    Dict variables;
    models::RequestModel record;
    Dict settings;
    std::vector<std::string> paths;
    std::shared_ptr<const interfaces::FileBody> file;
  };
  auto deferred = std::make_shared<Deferred>();
  deferred->found = found;
  deferred->variables = variables;
  deferred->record.Domain = request.GetDomain();
  deferred->record.Method = request.GetMethod();
  deferred->record.URL = request.GetURL();
  deferred->record.Port = request.GetPort();
  deferred->settings = settings;
  deferred->paths = paths;
  deferred->file = std::move(file);
  response.set("ok", true);
  response.set(
      "response",
      Value(Handler([this, page = std::shared_ptr<const Deferred>(std::move(deferred))](
                        interfaces::ResponseWriter& writer, const interfaces::HTTPRequest&) {
        writer.Defer([this, page](interfaces::ResponseWriter& off_loop) {
          Dict answer;
          buildPage(page->found, page->variables, page->record, page->settings, page->paths, answer,
                    nullptr, nullptr, page->file ? page->file->Descriptor() : -1);
          off_loop.WriteShared(answer.get("response"));
          off_loop.SetHeader("Content-Type", answer.get("mime").as_string());
          if (const Value* codings = answer.find("codings")) off_loop.codings = *codings;
        });
      })));
}

void RoutesManager::sendFile(const std::string& found,
                             std::shared_ptr<const interfaces::FileBody> file,
                             Dict& response) const {
  response.set("ok", true);
  response.set("mime", drivers::GetMimeValue(found));
  // The body is sent from the open file: never read into memory here. The
  // handler and the file it sends share one block, which the response's
  // value holds; the handler names the block by address, small enough to
  // be kept inside the function object without an allocation of its own.
  struct FileAnswer {
    std::shared_ptr<const interfaces::FileBody> file;
    std::string path;  // where its precompressed siblings are looked for
    Handler send;
  };
  auto answer = std::make_shared<FileAnswer>();
  answer->file = std::move(file);
  answer->path = found;
  answer->send = [body = answer.get()](interfaces::ResponseWriter& writer,
                                       const interfaces::HTTPRequest&) {
    writer.SendFile(body->file);
    writer.file_path = body->path;
  };
  response.set("response", Value::handler(std::shared_ptr<const Handler>(answer, &answer->send)));
}

}  // namespace qim::managers
