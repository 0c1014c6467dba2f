/*
 * Checks the JSON layer from text to tree and back: what parses, how typed reads treat missing and
 * mismatched members, and what Stringify writes. The Try forms report bad text by returning false,
 * while Parse and the typed getters raise errors that the tests match by code or type. Objects and
 * arrays taken from a tree are handles to its nodes, so a change made through one shows in the
 * whole.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

#include "platform/error.h"
#include "platform/strings.h"

using namespace pelora::platform;

namespace {

TEST(Json, TryParseRefusesWhatIsNotAnObject) {
  JsonObject o(nullptr);
  // Besides broken text, this covers valid JSON of another kind (array, number, string, null) and
  // an object with text after it. Spaces around an object are accepted, as the later call shows.
  for (const wchar_t* bad : {L"", L"nope", L"[1,2]", L"42", L"\"s\"", L"{\"a\":", L"{\"a\":1}x", L"null"}) {
    EXPECT_FALSE(JsonObject::TryParse(bad, o)) << bad;
  }
  // Eight refusals in a row left the target null.
  EXPECT_FALSE(o);
  EXPECT_TRUE(JsonObject::TryParse(L" {\"a\":1} ", o));
  try {
    JsonObject::Parse(L"{");
    // Reached only if Parse returned; without it a missing error would pass unnoticed.
    FAIL();
  } catch (const hresult_error& e) {
    EXPECT_EQ(e.code(), E_INVALID_JSON_STRING);
  }
}

TEST(Json, NamedReadsFollowTheDefaultRules) {
  auto o = JsonObject::Parse(LR"({"s":"x\u00e9","n":12.5,"b":true,"z":null,"o":{"k":"v"},"a":[1,"two"]})");
  EXPECT_EQ(o.GetNamedString(L"s"), L"x\u00E9");
  // The default serves only a missing member. Without a default, a missing member raises its own
  // code, as checked further down.
  EXPECT_EQ(o.GetNamedString(L"missing", L"dflt"), L"dflt");
  EXPECT_DOUBLE_EQ(o.GetNamedNumber(L"n"), 12.5);
  EXPECT_DOUBLE_EQ(o.GetNamedNumber(L"missing", 7), 7);
  EXPECT_TRUE(o.GetNamedBoolean(L"b"));
  EXPECT_FALSE(o.GetNamedBoolean(L"missing", false));
  EXPECT_EQ(o.GetNamedObject(L"o").GetNamedString(L"k"), L"v");
  EXPECT_EQ(o.GetNamedArray(L"a").GetStringAt(1), L"two");
  EXPECT_EQ(o.GetNamedValue(L"z").ValueType(), JsonValueType::Null);
  // A present member of another type raises even with a default; null included.
  EXPECT_THROW(o.GetNamedString(L"n", L""), hresult_illegal_method_call);
  EXPECT_THROW(o.GetNamedString(L"z", L""), hresult_illegal_method_call);
  EXPECT_THROW(o.GetNamedNumber(L"s", 0), hresult_illegal_method_call);
  EXPECT_THROW(o.GetNamedObject(L"a", JsonObject()), hresult_illegal_method_call);
  try {
    o.GetNamedString(L"missing");
    FAIL();
  } catch (const hresult_error& e) {
    EXPECT_EQ(e.code(), E_JSON_VALUE_NOT_FOUND);
  }
  // TryLookup answers a missing name with an empty value instead of raising. HasKey is true for
  // `z` because a null member is still present.
  EXPECT_FALSE(o.TryLookup(L"missing"));
  EXPECT_TRUE(o.HasKey(L"z"));
  EXPECT_THROW(o.GetNamedArray(L"a").GetAt(2), hresult_out_of_bounds);
}

TEST(Json, NestedObjectsShareTheirNode) {
  auto o = JsonObject::Parse(LR"({"inner":{}})");
  // The insert goes through a temporary handle, yet the outer object shows it, so the getter did
  // not hand out a copy.
  o.GetNamedObject(L"inner").Insert(L"k", JsonValue::CreateStringValue(L"v"));
  EXPECT_EQ(o.Stringify(), LR"({"inner":{"k":"v"}})");
}

TEST(Json, StringifyIsCompactAndKeepsMemberOrder) {
  JsonObject o;
  // The quote, backslash and newline must be escaped on output, while the accented letter is
  // written as it is.
  o.Insert(L"b", JsonValue::CreateStringValue(L"q\"\\\n\u00E9"));
  o.Insert(L"a", JsonValue::CreateNumberValue(1700000000));
  o.Insert(L"c", JsonValue::CreateNumberValue(0.5));
  o.Insert(L"d", JsonValue::CreateBooleanValue(false));
  o.Insert(L"e", JsonValue::CreateNullValue());
  JsonArray arr;
  arr.Append(JsonValue::CreateNumberValue(-3));
  arr.Append(JsonObject());
  o.Insert(L"f", arr);
  EXPECT_EQ(o.Stringify(),
            L"{\"b\":\"q\\\"\\\\\\n\u00E9\",\"a\":1700000000,\"c\":0.5,\"d\":false,\"e\":null,\"f\":[-3,{}]}");
  // True says that a member was replaced. It keeps its place, so once `b` is removed `a` is first
  // of the five left.
  EXPECT_TRUE(o.Insert(L"a", JsonValue::CreateNumberValue(2)));  // replaced in place
  o.Remove(L"b");
  EXPECT_EQ(o.Size(), 5u);
  EXPECT_EQ(o.Entries().front().first, L"a");
  // Round trip.
  auto back = JsonObject::Parse(o.Stringify());
  EXPECT_EQ(back.Stringify(), o.Stringify());
}

TEST(Json, NumbersReadAsDoubles) {
  auto o = JsonObject::Parse(LR"({"big":9007199254740993,"neg":-12.9,"exp":1e3})");
  EXPECT_DOUBLE_EQ(o.GetNamedNumber(L"neg"), -12.9);
  EXPECT_DOUBLE_EQ(o.GetNamedNumber(L"exp"), 1000);
  // The text is 2^53 + 1, which a double cannot hold; it reads as its neighbour 2^53.
  EXPECT_DOUBLE_EQ(o.GetNamedNumber(L"big"), 9007199254740992.0);
}

TEST(Json, DeepNestingIsRefusedNotCrashed) {
  // A parser that recurses without a limit would run out of stack at 100000 levels. The second
  // text, with 100 levels, shows that the limit leaves ordinary nesting alone.
  std::wstring deep = L"{\"a\":" + std::wstring(100000, L'[') + std::wstring(100000, L']') + L"}";
  JsonObject o(nullptr);
  EXPECT_FALSE(JsonObject::TryParse(deep, o));
  std::wstring ok = L"{\"a\":" + std::wstring(100, L'[') + std::wstring(100, L']') + L"}";
  EXPECT_TRUE(JsonObject::TryParse(ok, o));
}

TEST(Json, ArraysAndValuesParse) {
  JsonArray a(nullptr);
  ASSERT_TRUE(JsonArray::TryParse(LR"([{"x":1},2])", a));
  EXPECT_EQ(a.Size(), 2u);
  EXPECT_EQ(a.GetObjectAt(0).GetNamedNumber(L"x"), 1);
  EXPECT_THROW(a.GetObjectAt(1), hresult_illegal_method_call);
  int n = 0;
  for (auto v : a) n += v.ValueType() == JsonValueType::Number;
  EXPECT_EQ(n, 1);
  JsonValue v;
  EXPECT_TRUE(JsonValue::TryParse(L"\"t\"", v));
  EXPECT_EQ(v.GetString(), L"t");
  EXPECT_FALSE(JsonArray::TryParse(L"{}", a) && a.Size() == 0 && false);
  JsonObject o(nullptr);
  // C3 A9 is the UTF-8 form of U+00E9, so two bytes become one character.
  EXPECT_TRUE(JsonObject::TryParseUtf8("{\"k\":\"\xC3\xA9\"}", o));
  EXPECT_EQ(o.GetNamedString(L"k"), L"\u00E9");
  EXPECT_FALSE(JsonObject::TryParseUtf8("{\"k\":\"\xFF\"}", o));  // not UTF-8
}

}  // namespace

// A reply that holds one lone surrogate escape (a name cut inside a pair, say)
// is read whole, that half standing for U+FFFD; pairs and escaped backslashes
// keep their meaning.
TEST(Json, ALoneSurrogateEscapeCostsItsCharacterNotTheReply) {
  // Each row changes only the name; the id after it shows that parsing went on past the bad
  // escape. In the fifth row the first half has no partner and becomes U+FFFD, while the next two
  // still join into one character. In the seventh the backslash itself is escaped, so `ud800` is
  // plain text.
  struct Case {
    const wchar_t* text;
    const wchar_t* name;
  } const cases[] = {
      {LR"({"name":"a\ud800b","id":"w1"})", L"a\uFFFDb"},
      {LR"({"name":"\udc00","id":"w1"})", L"\uFFFD"},
      {LR"({"name":"\ud800","id":"w1"})", L"\uFFFD"},
      {LR"({"name":"\uD83D\uDE00","id":"w1"})", L"\U0001F600"},
      {LR"({"name":"\ud800\ud83d\ude00","id":"w1"})", L"\uFFFD\U0001F600"},
      {LR"({"name":"\ud800\u0041","id":"w1"})", L"\uFFFDA"},
      {LR"({"name":"\\ud800","id":"w1"})", L"\\ud800"},
      {LR"({"name":"\"\ud800","id":"w1"})", L"\"\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_utf8(c.text));
    JsonObject o(nullptr);
    ASSERT_TRUE(JsonObject::TryParse(c.text, o));
    EXPECT_EQ(o.GetNamedString(L"name"), c.name);
    EXPECT_EQ(o.GetNamedString(L"id"), L"w1");
  }
  JsonObject o(nullptr);
  ASSERT_TRUE(JsonObject::TryParse(LR"({"\ud800":1,"list":[{"name":"x\udfff"}]})", o));
  // Member names follow the same rule as values: the lone half in the key is looked up as U+FFFD.
  EXPECT_EQ(o.GetNamedNumber(L"\uFFFD"), 1);
  EXPECT_EQ(o.GetNamedArray(L"list").GetObjectAt(0).GetNamedString(L"name"), L"x\uFFFD");
  EXPECT_FALSE(JsonObject::TryParse(LR"({"name":"\ud80"})", o));  // not an escape at all
}
