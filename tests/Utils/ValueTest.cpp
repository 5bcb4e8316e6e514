#include "Utils/Value.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Interfaces/Interfaces.hpp"

namespace qim {
namespace {

TEST(ValueTest, KindsStayApart) {
  struct Case {
    Value value;
    Kind kind;
  };
  const Case cases[] = {
      {Value(), Kind::Null},
      {Value(true), Kind::Bool},
      {Value(int8_t{-7}), Kind::Int8},
      {Value(int16_t{1}), Kind::Int16},
      {Value(int32_t{1}), Kind::Int32},
      {Value(int64_t{1}), Kind::Int64},
      {Value(Natural{1}), Kind::Int},
      {Value(uint8_t{1}), Kind::UInt8},
      {Value(uint64_t{1}), Kind::UInt64},
      {Value(UNatural{1}), Kind::UInt},
      {Value(1.5f), Kind::Float32},
      {Value(1.5), Kind::Float64},
      {Value("a"), Kind::String},
      {Value(Bytes{"\x01"}), Kind::Bytes},
      {Value(List{}), Kind::List},
      {Value(Dict{}), Kind::Dict},
      {Value(Handler{}), Kind::Handler},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.kind(), c.kind);
  EXPECT_FALSE(Value(int64_t{1}) == Value(Natural{1}));
  EXPECT_FALSE(Value(1.0) == Value(int32_t{1}));
}

TEST(ValueTest, CopiesShareUntilWritten) {
  Value a = Value::list({"x", 1.0});
  Value b = a;
  b.list().push_back(Value(true));
  EXPECT_EQ(a.as_list().size(), 2u);
  EXPECT_EQ(b.as_list().size(), 3u);
  Value s = Value("abc");
  Value t = s;
  t.str() += "d";
  EXPECT_EQ(s.as_string(), "abc");
  EXPECT_EQ(t.as_string(), "abcd");
}

TEST(ValueTest, WrongKindReadsEmpty) {
  Value n = 5.0;
  EXPECT_EQ(n.as_string(), "");
  EXPECT_TRUE(n.as_list().empty());
  EXPECT_TRUE(n.as_dict().empty());
  EXPECT_FALSE(Value("true").as_bool());
  EXPECT_EQ(Value("x").as_double(), 0.0);
}

// A handler kept in its owner's block lives as long as a value holds it,
// and reads what the block holds.
TEST(ValueTest, HandlerSharedWithItsOwner) {
  struct Owner {
    std::string text = "from the block";
    Handler handler;
  };
  auto owner = std::make_shared<Owner>();
  std::string seen;
  owner->handler = [block = owner.get(), &seen](interfaces::ResponseWriter&,
                                                const interfaces::HTTPRequest&) {
    seen = block->text;
  };
  std::weak_ptr<Owner> alive = owner;
  Value value = Value::handler(std::shared_ptr<const Handler>(owner, &owner->handler));
  owner.reset();
  Value copy = value;
  value = Value();
  ASSERT_FALSE(alive.expired());
  ASSERT_TRUE(copy.is_handler());
  EXPECT_EQ(copy, copy);
  EXPECT_FALSE(copy == Value(Handler(copy.as_handler())));
  interfaces::ResponseWriter writer;
  copy.as_handler()(writer, interfaces::HTTPRequest{});
  EXPECT_EQ(seen, "from the block");
  copy = Value();
  EXPECT_TRUE(alive.expired());
}

TEST(DictTest, KeepsInsertionOrderAndPlaceOnReplace) {
  for (int n : {3, 40}) {  // below and above the hashed-index size
    Dict d;
    for (int i = n; i > 0; --i) d.set("k" + std::to_string(i), Value(Natural{i}));
    d.set("k2", Value("replaced"));
    std::vector<std::string> keys;
    for (const auto& [k, v] : d) keys.push_back(k);
    ASSERT_EQ(keys.size(), static_cast<size_t>(n));
    EXPECT_EQ(keys.front(), "k" + std::to_string(n));
    EXPECT_EQ(keys[static_cast<size_t>(n) - 2], "k2");
    EXPECT_EQ(d.get("k2").as_string(), "replaced");
    EXPECT_FALSE(d.add("k1", Value()));
    EXPECT_TRUE(d.get("missing").is_null());
    EXPECT_TRUE(d.erase("k1"));
    EXPECT_FALSE(d.contains("k1"));
    EXPECT_TRUE(d.contains("k2"));
    EXPECT_EQ(d.size(), static_cast<size_t>(n) - 1);
  }
}

// Every operation on a dictionary checked against a plain list of entries
// searched in order, while it grows past the size from which it keeps a
// hashed index and shrinks below it again; copies and moves of it must stay
// equal to the list too.
TEST(DictTest, AgreesWithAnOrderedListOfEntries) {
  using Entries = std::vector<std::pair<std::string, Value>>;
  auto lookup = [](const Entries& entries, std::string_view key) -> const Value* {
    for (const auto& [name, value] : entries)
      if (name == key) return &value;
    return nullptr;
  };
  auto same = [&](const Dict& dict, const Entries& entries) {
    ASSERT_EQ(dict.size(), entries.size());
    size_t i = 0;
    for (const auto& [name, value] : dict) {
      EXPECT_EQ(name, entries[i].first);
      EXPECT_EQ(value, entries[i].second);
      ++i;
    }
    // Keys that differ only in length or in a late byte from present ones.
    for (const std::string key : {"", "k", "k1", "k10", "k1x", "key-with-a-long-name-14",
                                  "key-with-a-long-name-15", "key-with-a-long-name-1", "absent"}) {
      const Value* want = lookup(entries, key);
      const Value* got = dict.find(key);
      ASSERT_EQ(got == nullptr, want == nullptr) << key;
      if (want) {
        EXPECT_EQ(*got, *want) << key;
      }
      EXPECT_EQ(dict.get(key), want ? *want : Value()) << key;
    }
  };

  std::mt19937 random(17);
  Dict dict;
  Entries entries;
  auto put = [&entries](Value* present, const std::string& key, const Value& value) {
    if (present) {
      *present = value;
    } else {
      entries.emplace_back(key, value);
    }
  };
  for (int step = 0; step < 3000; ++step) {
    const int n = static_cast<int>(random() % 24);
    std::string key =
        n % 5 == 4 ? "key-with-a-long-name-" + std::to_string(n) : "k" + std::to_string(n);
    if (n == 23) key.clear();
    const Value value(Natural{step});
    auto* present = const_cast<Value*>(lookup(entries, key));
    // Every other stretch of steps erases more than it adds, so the size
    // goes up and down across the indexed size.
    const bool shrinking = (step / 300) % 2 == 1;
    switch (shrinking ? (random() % 3 == 0 ? 0 : 4) : random() % 6) {
      case 0:  // a text key
        dict.set(key, value);
        put(present, key, value);
        break;
      case 1:  // a view key
        dict.set(std::string_view(key), value);
        put(present, key, value);
        break;
      case 2:
        EXPECT_EQ(dict.add(key, value), present == nullptr);
        if (!present) entries.emplace_back(key, value);
        break;
      case 3:
        dict[key] = value;
        put(present, key, value);
        break;
      case 4: {
        EXPECT_EQ(dict.erase(key), present != nullptr);
        for (auto it = entries.begin(); it != entries.end(); ++it) {
          if (it->first == key) {
            entries.erase(it);
            break;
          }
        }
        break;
      }
      default: {
        // A copy is equal and on its own; a moved dictionary works on.
        Dict copy = dict;
        same(copy, entries);
        copy.set("only-in-the-copy", Value(true));
        EXPECT_EQ(dict.find("only-in-the-copy"), nullptr);
        Dict assigned;
        assigned = dict;
        same(assigned, entries);
        Dict moved = std::move(copy);
        EXPECT_TRUE(moved.contains("only-in-the-copy"));
        dict = std::move(assigned);
      }
    }
    same(dict, entries);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace qim
