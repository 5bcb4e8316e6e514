// The dynamic value: what configuration, component trees and page variables
// are made of.
//
// A Value is null, a boolean, an integer of a given width and signedness, a
// real of 32 or 64 bits, a text, a byte string, a list, a dictionary or a
// request handler. Every width of integer is a kind of its own, and the
// natural-size integer (`long long`) is distinct from `int64_t`.
//
// Texts, byte strings, lists and dictionaries are held by shared, copy-on-write
// payloads, so copying a Value is a reference-count increment. Mutating access
// (`list()`, `dict()`, `str()`) detaches a shared payload first.
//
// Dictionaries keep insertion order; replacing an entry keeps its place.
//
//   qim::Value v = qim::Dict{{"name", "Qim"}, {"port", 8080.0}};
//   if (const qim::Value* p = v.as_dict().find("port")) { ... p->as_double() ... }
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qim::interfaces {
struct HTTPRequest;
class ResponseWriter;
}  // namespace qim::interfaces

namespace qim::utils {

class Value;
class Dict;
using List = std::vector<Value>;
// A request handler: an embedding program's replacement for the HTTP driver's
// own listener.
using Handler = std::function<void(interfaces::ResponseWriter&, const interfaces::HTTPRequest&)>;

// The natural-size integers, distinct types from int64_t/uint64_t on LP64.
using Natural = long long;
using UNatural = unsigned long long;

enum class Kind : uint8_t {
  Null,
  Bool,
  Int8,
  Int16,
  Int32,
  Int64,
  Int,  // natural size
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  UInt,  // natural size
  Float32,
  Float64,
  String,
  Bytes,
  List,
  Dict,
  Handler,
};

// Byte strings: a response body that is not text.
struct Bytes {
  std::string data;
};

class Value {
 public:
  Value() noexcept : kind_(Kind::Null) { u_.u = 0; }
  Value(std::nullptr_t) noexcept : Value() {}
  Value(bool b) noexcept : kind_(Kind::Bool) { u_.b = b; }
  Value(int8_t v) noexcept : kind_(Kind::Int8) { u_.i = v; }
  Value(int16_t v) noexcept : kind_(Kind::Int16) { u_.i = v; }
  Value(int32_t v) noexcept : kind_(Kind::Int32) { u_.i = v; }
  Value(int64_t v) noexcept : kind_(Kind::Int64) { u_.i = v; }
  Value(Natural v) noexcept : kind_(Kind::Int) { u_.i = v; }
  Value(uint8_t v) noexcept : kind_(Kind::UInt8) { u_.u = v; }
  Value(uint16_t v) noexcept : kind_(Kind::UInt16) { u_.u = v; }
  Value(uint32_t v) noexcept : kind_(Kind::UInt32) { u_.u = v; }
  Value(uint64_t v) noexcept : kind_(Kind::UInt64) { u_.u = v; }
  Value(UNatural v) noexcept : kind_(Kind::UInt) { u_.u = v; }
  Value(float v) noexcept : kind_(Kind::Float32) { u_.f = v; }
  Value(double v) noexcept : kind_(Kind::Float64) { u_.d = v; }
  Value(const char* s);
  Value(std::string s);
  Value(std::string_view s);
  Value(Bytes b);
  Value(List l);
  Value(Dict d);
  Value(Handler h);

  // Makes a list from the given items: Value::list({"a", 1.0}).
  static Value list(std::initializer_list<Value> items);
  // A handler held where its owner put it (an aliasing pointer into a block
  // that also holds what the handler works on): one allocation for both. A
  // handler that refers to its own block is only to be called through a
  // value that holds the block.
  static Value handler(std::shared_ptr<const Handler> shared);

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == Kind::Null; }
  bool is_bool() const noexcept { return kind_ == Kind::Bool; }
  bool is_string() const noexcept { return kind_ == Kind::String; }
  bool is_bytes() const noexcept { return kind_ == Kind::Bytes; }
  bool is_list() const noexcept { return kind_ == Kind::List; }
  bool is_dict() const noexcept { return kind_ == Kind::Dict; }
  bool is_handler() const noexcept { return kind_ == Kind::Handler; }
  bool is_signed_integer() const noexcept { return kind_ >= Kind::Int8 && kind_ <= Kind::Int; }
  bool is_unsigned_integer() const noexcept { return kind_ >= Kind::UInt8 && kind_ <= Kind::UInt; }
  bool is_integer() const noexcept { return is_signed_integer() || is_unsigned_integer(); }
  bool is_real() const noexcept { return kind_ == Kind::Float32 || kind_ == Kind::Float64; }
  bool is_number() const noexcept { return is_integer() || is_real(); }
  bool is_float64() const noexcept { return kind_ == Kind::Float64; }

  // Typed reads. Each expects the value to be of that kind; on another kind it
  // returns the empty value of the kind asked for (false, 0, "", empty list,
  // empty dictionary, empty handler).
  bool as_bool() const noexcept { return kind_ == Kind::Bool && u_.b; }
  int64_t as_int() const noexcept;    // any integer kind, converted
  uint64_t as_uint() const noexcept;  // any unsigned integer kind
  double as_double() const noexcept;  // Float32 or Float64
  float as_float() const noexcept { return kind_ == Kind::Float32 ? u_.f : 0.0f; }
  const std::string& as_string() const noexcept;  // String or Bytes payload
  const List& as_list() const noexcept;
  const Dict& as_dict() const noexcept;
  const Handler& as_handler() const noexcept;

  // Mutable access; turns a value of another kind into an empty one of the
  // kind asked for first, and detaches a shared payload.
  std::string& str();
  List& list();
  Dict& dict();

  // Structural equality: same kind and same content (reals by ==, handlers by
  // identity).
  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_;
  union {
    bool b;
    int64_t i;
    uint64_t u;
    float f;
    double d;
  } u_;
  std::shared_ptr<void> p_;  // std::string, List, Dict or Handler
};

// An ordered dictionary from texts to values. Lookups are by hash once the
// dictionary holds more than a handful of entries.
class Dict {
 public:
  using Entry = std::pair<std::string, Value>;
  using const_iterator = std::vector<Entry>::const_iterator;
  using iterator = std::vector<Entry>::iterator;

  Dict() = default;
  Dict(std::initializer_list<Entry> entries);
  Dict(const Dict& other);
  Dict& operator=(const Dict& other);
  Dict(Dict&&) noexcept = default;
  Dict& operator=(Dict&&) noexcept = default;
  ~Dict() = default;

  size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  iterator begin() noexcept { return entries_.begin(); }
  iterator end() noexcept { return entries_.end(); }

  const Value* find(std::string_view key) const noexcept;
  Value* find(std::string_view key) noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  // The value under key, or null when absent.
  const Value& get(std::string_view key) const noexcept;

  // Sets key to value: a new key goes last, an existing one keeps its place.
  // A key given as a view or a C text is copied only when it is new.
  void set(std::string key, Value value);
  void set(std::string_view key, Value value);
  // Inlined so that the length of a literal key is known where it is written.
  [[gnu::always_inline]] void set(const char* key, Value value) {
    set(std::string_view(key), std::move(value));
  }
  // Adds key only when it is absent; returns whether it was added.
  bool add(std::string key, Value value);
  // The value under key, added as null when absent.
  Value& operator[](std::string_view key);
  bool erase(std::string_view key);
  void reserve(size_t n) { entries_.reserve(n); }

  friend bool operator==(const Dict& a, const Dict& b);

 private:
  static constexpr size_t kIndexFrom = 8;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  using Index = std::unordered_map<std::string, size_t, Hash, std::equal_to<>>;
  // Whether a key equals text: the lengths first, and short keys byte by
  // byte (no call for the few bytes most keys have).
  static bool same_key(const std::string& key, std::string_view text) noexcept {
    const size_t n = text.size();
    if (key.size() != n) return false;
    const char* a = key.data();
    const char* b = text.data();
    if (n > 16) return std::char_traits<char>::compare(a, b, n) == 0;
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  // Inline: a small dictionary is searched in order where it is asked.
  long index_of(std::string_view key) const noexcept {
    if (index_) return hashed_index_of(key);
    const size_t n = entries_.size();
    for (size_t i = 0; i < n; ++i) {
      if (same_key(entries_[i].first, key)) return static_cast<long>(i);
    }
    return -1;
  }
  long hashed_index_of(std::string_view key) const noexcept;
  void reindex();
  // Puts a key known to be absent last.
  void append(std::string key, Value value);
  // The same, the key's text made in place.
  void append(std::string_view key, Value&& value);
  // Indexes the entry just put last.
  void index_last() {
    if (index_) {
      hash_last();
    } else if (entries_.size() >= kIndexFrom) {
      reindex();
    }
  }
  void hash_last();

  std::vector<Entry> entries_;
  // Only a dictionary of kIndexFrom entries or more has one: a small one is
  // searched in order, and making, moving and dropping it costs no table.
  std::unique_ptr<Index> index_;
};

// The shared empty values returned by the typed reads.
const std::string& EmptyString() noexcept;
const List& EmptyList() noexcept;
const Dict& EmptyDict() noexcept;

}  // namespace qim::utils

namespace qim {
using utils::Bytes;
using utils::Dict;
using utils::Handler;
using utils::Kind;
using utils::List;
using utils::Natural;
using utils::UNatural;
using utils::Value;
}  // namespace qim
