/*
 * Holds the working parts of an answer under construction: its header fields, its body and its
 * deferred work, plus a per-thread mark for event loops. A body is own text, shared text or an
 * open file, and the write methods move between these forms so that one replaces another. Header
 * slots beyond count_ are leftovers kept for their string storage, so lookups must stop at count_.
 */
#include "Interfaces/Interfaces.hpp"

#include <algorithm>

namespace qim::interfaces {

namespace {

constexpr size_t kHeadersReserved = 8;

bool SameFieldName(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has. Only
  // ASCII letters are folded, whatever the locale.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) {
             return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
           };
           return lower(x) == lower(y);
         });
}

}  // namespace

void HeaderFields::Set(std::string_view name, std::string_view value) {
  auto same = [name](const Field& field) { return SameFieldName(field.first, name); };
  // Slots past this point still hold names from before a Clear and must not match.
  const auto in_use = fields_.begin() + static_cast<std::ptrdiff_t>(count_);
  auto first = std::find_if(fields_.begin(), in_use, same);
  if (first == in_use) {
    if (count_ == fields_.size()) {
      // Room for the few headers an answer has, at once.
      if (fields_.capacity() == 0) fields_.reserve(kHeadersReserved);
      fields_.emplace_back();
    }
    // After three fields and a Clear, the next new name lands in slot 0 and reuses its strings.
    Field& field = fields_[count_++];
    field.first.assign(name);
    field.second.assign(value);
    return;
  }
  // One field per name: the first one found is the only one.
  first->first.assign(name);
  first->second.assign(value);
}

const std::string* HeaderFields::Find(std::string_view name) const {
  for (const Field& field : *this) {
    if (SameFieldName(field.first, name)) return &field.second;
  }
  return nullptr;
}

// A reused writer must carry nothing into the next answer, so a member added to the class needs a
// line here too.
void ResponseWriter::Reset() {
  status = 200;
  headers.Clear();
  body.clear();
  shared_body = Value();
  file.reset();
  deferred = nullptr;
  compression = true;
  codings = Value();
  file_path.clear();
  coded = coded_file = false;
  coded_body.reset();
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
  // Sharing needs an empty writer: "abc" is shared, then "de" goes through Write, which copies
  // both into body as "abcde".
  if (!file && body.empty() && shared_body.is_null() && !text.as_string().empty()) {
    shared_body = text;
    return;
  }
  Write(text.as_string());
}

void ResponseWriter::Defer(std::function<void(ResponseWriter&)> work) {
  if (!deferred) {
    deferred = std::move(work);
    return;
  }
  // Each call wraps the earlier work, so a, b, c nest as ((a, b), c) and run in that order on one
  // writer.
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

// Keeping the previous value lets an inner scope end without clearing the outer one's mark.
EventLoopScope::EventLoopScope() : previous_(on_event_loop) {
  on_event_loop = true;
}

EventLoopScope::~EventLoopScope() {
  on_event_loop = previous_;
}

}  // namespace qim::interfaces
