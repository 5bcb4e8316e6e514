#include "Interfaces/Interfaces.hpp"

#include <algorithm>

namespace qim::interfaces {

namespace {

constexpr size_t kHeadersReserved = 8;

bool SameFieldName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) {
             return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
           };
           return lower(x) == lower(y);
         });
}

}  // namespace

void ResponseWriter::SetHeader(std::string_view name, std::string_view value) {
  auto same = [name](const auto& header) { return SameFieldName(header.first, name); };
  auto first = std::find_if(headers.begin(), headers.end(), same);
  if (first == headers.end()) {
    // Room for the few headers an answer has, at once.
    if (headers.capacity() == 0) headers.reserve(kHeadersReserved);
    headers.emplace_back(std::string(name), std::string(value));
    return;
  }
  first->first = std::string(name);
  first->second = std::string(value);
  headers.erase(std::remove_if(first + 1, headers.end(), same), headers.end());
}

void ResponseWriter::Write(std::string_view data) {
  file.reset();
  if (!shared_body.is_null()) {
    // Own the text from now on.
    body = shared_body.as_string();
    shared_body = Value();
  }
  body.append(data);
}

void ResponseWriter::WriteShared(const Value& text) {
  if (!file && body.empty() && shared_body.is_null() && !text.as_string().empty()) {
    shared_body = text;
    return;
  }
  Write(text.as_string());
}

const std::string* ResponseWriter::FindHeader(std::string_view name) const {
  for (const auto& header : headers) {
    if (SameFieldName(header.first, name)) return &header.second;
  }
  return nullptr;
}

void ResponseWriter::Defer(std::function<void(ResponseWriter&)> work) {
  if (!deferred) {
    deferred = std::move(work);
    return;
  }
  deferred = [first = std::move(deferred), then = std::move(work)](ResponseWriter& writer) {
    first(writer);
    then(writer);
  };
}

namespace {
thread_local bool on_event_loop = false;
}  // namespace

bool OnEventLoop() {
  return on_event_loop;
}

EventLoopScope::EventLoopScope() : previous_(on_event_loop) {
  on_event_loop = true;
}

EventLoopScope::~EventLoopScope() {
  on_event_loop = previous_;
}

}  // namespace qim::interfaces
