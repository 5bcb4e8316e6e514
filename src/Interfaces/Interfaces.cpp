#include "Interfaces/Interfaces.hpp"

#include <algorithm>

namespace qim::interfaces {

namespace {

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
    headers.emplace_back(std::string(name), std::string(value));
    return;
  }
  first->first = std::string(name);
  first->second = std::string(value);
  headers.erase(std::remove_if(first + 1, headers.end(), same), headers.end());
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
