/*
 * Implements the dynamic value and its ordered dictionary. A scalar lives in the value's union,
 * while a text, byte string, list, dictionary or handler lives behind one type-erased shared
 * pointer, so the kind tag alone says which cast is valid. Reads check the tag and fall back to
 * shared static empties; mutable access first fixes the kind, then makes the payload unshared. The
 * dictionary keeps its entries in a vector and, from kIndexFrom entries on, a hash table of
 * positions into it, which has to be updated whenever entries are added or shift.
 */
#include "Utils/Value.hpp"

namespace qim::utils {

namespace {

template <class T>
std::shared_ptr<void> Box(T&& v) {
  // The pointer is made for the decayed type, so its control block still destroys the right type
  // after conversion to void.
  return std::make_shared<std::decay_t<T>>(std::forward<T>(v));
}

// Gives the caller its own copy of a shared payload before a write.
template <class T>
T& Detach(std::shared_ptr<void>& p) {
  // A sole owner is written in place; otherwise the payload is copied and the other holders keep
  // the old one. T must be the type the kind stands for, as nothing checks the cast.
  if (p.use_count() > 1) p = std::make_shared<T>(*static_cast<const T*>(p.get()));
  return *static_cast<T*>(p.get());
}

}  // namespace

const std::string& EmptyString() noexcept {
  static const std::string empty;
  return empty;
}
const List& EmptyList() noexcept {
  static const List empty;
  return empty;
}
const Dict& EmptyDict() noexcept {
  static const Dict empty;
  return empty;
}
static const Handler& EmptyHandler() noexcept {
  static const Handler empty;
  return empty;
}

// A null pointer becomes the empty text, not a null value.
Value::Value(const char* s) : Value(std::string(s ? s : "")) {}
Value::Value(std::string s) : kind_(Kind::String), p_(Box(std::move(s))) {
  u_.u = 0;
}
Value::Value(std::string_view s) : Value(std::string(s)) {}
// Only the inner string is boxed, so String and Bytes share one payload type and as_string() and
// str() serve both.
Value::Value(Bytes b) : kind_(Kind::Bytes), p_(Box(std::move(b.data))) {
  u_.u = 0;
}
Value::Value(List l) : kind_(Kind::List), p_(Box(std::move(l))) {
  u_.u = 0;
}
Value::Value(Dict d) : kind_(Kind::Dict), p_(Box(std::move(d))) {
  u_.u = 0;
}
Value::Value(Handler h) : kind_(Kind::Handler), p_(Box(std::move(h))) {
  u_.u = 0;
}

Value Value::list(std::initializer_list<Value> items) {
  return Value(List(items));
}

Value Value::handler(std::shared_ptr<const Handler> shared) {
  Value value;
  value.kind_ = Kind::Handler;
  // The payload pointer is not const, hence the cast; as_handler() hands the handler out as const
  // again.
  value.p_ = std::const_pointer_cast<Handler>(std::move(shared));
  return value;
}

int64_t Value::as_int() const noexcept {
  if (is_signed_integer()) return u_.i;
  // Values above the signed range wrap: the largest uint64_t reads as -1.
  if (is_unsigned_integer()) return static_cast<int64_t>(u_.u);
  return 0;
}

uint64_t Value::as_uint() const noexcept {
  if (is_unsigned_integer()) return u_.u;
  // A negative integer wraps modulo 2^64, so -1 reads as 18446744073709551615.
  if (is_signed_integer()) return static_cast<uint64_t>(u_.i);
  return 0;
}

double Value::as_double() const noexcept {
  if (kind_ == Kind::Float64) return u_.d;
  if (kind_ == Kind::Float32) return u_.f;
  return 0.0;
}

const std::string& Value::as_string() const noexcept {
  if (kind_ == Kind::String || kind_ == Kind::Bytes)
    return *static_cast<const std::string*>(p_.get());
  return EmptyString();
}

const List& Value::as_list() const noexcept {
  return kind_ == Kind::List ? *static_cast<const List*>(p_.get()) : EmptyList();
}

const Dict& Value::as_dict() const noexcept {
  return kind_ == Kind::Dict ? *static_cast<const Dict*>(p_.get()) : EmptyDict();
}

const Handler& Value::as_handler() const noexcept {
  return kind_ == Kind::Handler ? *static_cast<const Handler*>(p_.get()) : EmptyHandler();
}

std::string& Value::str() {
  // Bytes keep their kind here; only other kinds are replaced by an empty text.
  if (kind_ != Kind::String && kind_ != Kind::Bytes) *this = Value(std::string());
  return Detach<std::string>(p_);
}

List& Value::list() {
  if (kind_ != Kind::List) *this = Value(List());
  return Detach<List>(p_);
}

Dict& Value::dict() {
  if (kind_ != Kind::Dict) *this = Value(Dict());
  return Detach<Dict>(p_);
}

bool operator==(const Value& a, const Value& b) {
  // Kinds must match first, so an Int32 5 differs from an Int64 5.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return a.u_.b == b.u_.b;
    case Kind::Float32:
      return a.u_.f == b.u_.f;
    case Kind::Float64:
      return a.u_.d == b.u_.d;
    case Kind::String:
    case Kind::Bytes:
      return a.as_string() == b.as_string();
    case Kind::List:
      return a.as_list() == b.as_list();
    case Kind::Dict:
      return a.as_dict() == b.as_dict();
    case Kind::Handler:
      // Functions cannot be compared, so two handlers are equal only when they share one payload,
      // as copies of a value do.
      return a.p_ == b.p_;
    default:
      return a.u_.u == b.u_.u;
  }
}

// ---- Dict ---------------------------------------------------------------

Dict::Dict(std::initializer_list<Entry> entries) {
  entries_.reserve(entries.size());
  for (const auto& e : entries) {
    const long i = index_of(e.first);
    if (i >= 0) {
      // A repeated key takes the later value in the earlier place: a=1, b=2, a=3 gives a=3, b=2.
      entries_[static_cast<size_t>(i)].second = e.second;
    } else {
      append(e.first, e.second);
    }
  }
}

Dict::Dict(const Dict& other)
    : entries_(other.entries_),
      index_(other.index_ ? std::make_unique<Index>(*other.index_) : nullptr) {}

Dict& Dict::operator=(const Dict& other) {
  if (this != &other) {
    entries_ = other.entries_;
    index_ = other.index_ ? std::make_unique<Index>(*other.index_) : nullptr;
  }
  return *this;
}

long Dict::hashed_index_of(std::string_view key) const noexcept {
  // Requires index_ to be set; index_of() checks that before calling.
  auto it = index_->find(key);
  return it == index_->end() ? -1 : static_cast<long>(it->second);
}

void Dict::reindex() {
  // Shrinking from 8 entries to 7 drops the table, and lookups go back to scanning.
  if (entries_.size() < kIndexFrom) {
    index_.reset();
    return;
  }
  if (index_) {
    index_->clear();
  } else {
    index_ = std::make_unique<Index>();
  }
  index_->reserve(entries_.size() * 2);
  for (size_t i = 0; i < entries_.size(); ++i) index_->emplace(entries_[i].first, i);
}

const Value* Dict::find(std::string_view key) const noexcept {
  long i = index_of(key);
  // The pointer refers into the entry vector, so adding or erasing entries can invalidate it.
  return i < 0 ? nullptr : &entries_[static_cast<size_t>(i)].second;
}

Value* Dict::find(std::string_view key) noexcept {
  long i = index_of(key);
  return i < 0 ? nullptr : &entries_[static_cast<size_t>(i)].second;
}

const Value& Dict::get(std::string_view key) const noexcept {
  static const Value null;
  const Value* v = find(key);
  return v ? *v : null;
}

void Dict::append(std::string key, Value value) {
  entries_.emplace_back(std::move(key), std::move(value));
  index_last();
}

void Dict::append(std::string_view key, Value&& value) {
  // Builds the key directly from the view inside the new entry, without a temporary string.
  entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                        std::forward_as_tuple(std::move(value)));
  index_last();
}

void Dict::hash_last() {
  index_->emplace(entries_.back().first, entries_.size() - 1);
}

void Dict::set(std::string key, Value value) {
  if (Value* v = find(key)) {
    *v = std::move(value);
    return;
  }
  append(std::move(key), std::move(value));
}

void Dict::set(std::string_view key, Value value) {
  if (Value* v = find(key)) {
    *v = std::move(value);
    return;
  }
  append(key, std::move(value));
}

bool Dict::add(std::string key, Value value) {
  if (find(key)) return false;
  append(std::move(key), std::move(value));
  return true;
}

Value& Dict::operator[](std::string_view key) {
  if (Value* v = find(key)) return *v;
  append(key, Value());
  return entries_.back().second;
}

bool Dict::erase(std::string_view key) {
  long i = index_of(key);
  if (i < 0) return false;
  entries_.erase(entries_.begin() + i);
  // Erasing moves every later entry down by one, so the stored positions are stale until the table
  // is rebuilt.
  reindex();
  return true;
}

bool operator==(const Dict& a, const Dict& b) {
  // With equal sizes and unique keys, finding each entry of a in b is enough; order does not
  // matter.
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    const Value* o = b.find(k);
    if (!o || !(*o == v)) return false;
  }
  return true;
}

}  // namespace qim::utils
