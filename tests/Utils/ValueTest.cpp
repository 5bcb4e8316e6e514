#include "Utils/Value.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qim
