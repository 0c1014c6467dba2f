#include "cli/json.h"

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pelora::cli {
namespace {

TEST(JsonWrite, EscapingAndOrder) {
  json::Ordered o = json::Ordered::object();
  o["name"] = "<a & b>";
  o["params"] = json::Ordered::object();
  o["at_ms"] = 5;
  o["sep"] = "x\xe2\x80\xa8y\xe2\x80\xa9";
  o["bad"] = std::string("a\xff", 2);
  o["ctl"] = std::string("\b\f\n\x01", 4);
  EXPECT_EQ(json::write(o), R"({"name":"\u003ca \u0026 b\u003e","params":{},"at_ms":5,"sep":"x\u2028y\u2029",)"
                            R"("bad":"a\ufffd","ctl":"\b\f\n\u0001"})");
  json::Value sorted = {{"b", 1}, {"a", 2}};
  EXPECT_EQ(json::write(sorted), R"({"a":2,"b":1})");
}

TEST(JsonWrite, Numbers) {
  struct Case {
    double d;
    const char* want;
  } cases[] = {{2.0, "2"},     {0.5, "0.5"},     {1e-6, "0.000001"},
               {1e-7, "1e-7"}, {1e21, "1e+21"},  {123456789.0, "123456789"},
               {0.1, "0.1"},   {-3.25, "-3.25"}, {1e20, "100000000000000000000"}};
  for (const auto& c : cases) EXPECT_EQ(json::write(json::Value(c.d)), c.want) << c.d;
  EXPECT_EQ(json::write(json::Value(std::nan(""))), "null");
  // Negative zero is the value zero: written as a zero reads back, so a text read and written again
  // stays the same text.
  EXPECT_EQ(json::write(json::Value(-0.0)), "0");
  json::Value read;
  ASSERT_FALSE(json::parse("[-0.0, -0, 0.0]", read));
  EXPECT_EQ(json::write(read), "[0,0,0]");
}

TEST(JsonWrite, RawValuesAreCompacted) {
  json::Ordered o = json::Ordered::object();
  o["id"] = json::raw(" { \"k\" : [1, 2.50, \"<\"] } ");
  o["n"] = json::raw("null");
  EXPECT_EQ(json::write(o), R"({"id":{"k":[1,2.50,"\u003c"]},"n":null})");
  EXPECT_EQ(json::compactRaw("not json"), "not json");
}

TEST(JsonRead, SplitObjectKeepsRawMembers) {
  std::vector<std::pair<std::string, std::string>> m;
  ASSERT_FALSE(json::splitObject(R"( {"id": 7, "params" : {"a": [1, 2]}, "x":"y"} )", m));
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].first, "id");
  EXPECT_EQ(m[0].second, "7");
  EXPECT_EQ(m[1].second, R"({"a": [1, 2]})");
  EXPECT_TRUE(json::splitObject("[1]", m));
  EXPECT_TRUE(json::splitObject("{} {}", m));
}

struct Rec {
  std::string name;
  int64_t count = 7;
  bool flag = false;
  std::vector<std::string> tags;
  std::optional<double> price;
};
Error decodeJson(const json::Value& v, Rec& r) {
  json::ObjectReader o(v);
  o.field("name", r.name).field("count", r.count).field("flag", r.flag).field("tags", r.tags).field("price", r.price);
  return o.error();
}

TEST(JsonRead, RecordsLikeTheService) {
  Rec r;
  ASSERT_FALSE(json::decodeText(R"({"NAME":"x","unknown":1,"tags":["a"],"price":null} trailing)", r));
  EXPECT_EQ(r.name, "x");  // matched without regard to case
  EXPECT_EQ(r.count, 7);   // missing keys keep their defaults
  EXPECT_EQ(r.tags, std::vector<std::string>{"a"});
  EXPECT_FALSE(r.price);

  struct Bad {
    const char* text;
  } bad[] = {{R"({"count":"3"})"}, {R"({"count":1.5})"}, {R"({"tags":"a"})"}, {R"({"flag":1})"}, {"[]"}};
  for (const auto& b : bad) {
    Rec x;
    EXPECT_TRUE(json::decodeText(b.text, x)) << b.text;
  }
  Rec e;
  Error end = json::decodeText("", e);
  EXPECT_TRUE(isError(end, json::errEndOfInput()));
  EXPECT_TRUE(json::parse("{} {}", *std::make_unique<json::Value>()));  // exactly one value
}

TEST(JsonRead, InvalidUtf8BecomesReplacement) {
  json::Value v;
  ASSERT_FALSE(json::parse("\"a\xff\"", v));
  EXPECT_EQ(v.get<std::string>(), "a\xef\xbf\xbd");
}

// A surrogate escape that is not half of a pair names no character: it reads
// as U+FFFD, as an invalid byte does, and the rest of the text stands.
TEST(JsonRead, LoneSurrogatesBecomeReplacement) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {R"("\ud800")", fffd},
      {R"("a\uDBFFb")", "a" + fffd + "b"},
      {R"("\udc00\ud800")", fffd + fffd},                      // a low half first, then a high one alone
      {R"("\ud800\u0041")", fffd + "A"},                       // a high half before a character that is no low half
      {R"("\ud800\ud800\udc00")", fffd + "\xf0\x90\x80\x80"},  // a lone half, then a pair
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},               // a pair stays the character
      {R"("\\ud800")", "\\ud800"},                             // an escaped backslash: the text \ud800
      {R"("\"\ud800")", "\"" + fffd},                          // after an escaped quote, still inside the text
  };
  for (const Case& c : cases) {
    json::Value v;
    Error e = json::parse(c.text, v);
    ASSERT_FALSE(e) << c.text << ": " << e.text();
    EXPECT_EQ(v.get<std::string>(), c.want) << c.text;
  }
  // One such name in a list costs that name, not the list.
  json::Value list;
  ASSERT_FALSE(json::parse(R"({"workstations":[{"name":"\ud800x"},{"name":"ok"}]})", list));
  EXPECT_EQ(list["workstations"][0]["name"], fffd + "x");
  EXPECT_EQ(list["workstations"][1]["name"], "ok");
  // Member names too, whole-text and raw.
  std::vector<std::pair<std::string, std::string>> m;
  ASSERT_FALSE(json::splitObject(R"({"\udfff":1,"id":"\ud800"})", m));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].first, fffd);
  EXPECT_EQ(m[1].second, R"("\ud800")");
  // A raw value goes back as it came: its lone escape stays one.
  EXPECT_EQ(json::compactRaw(R"( [ "<\ud800>" , "\ud83d\ude00" ] )"),
            "[\"\\u003c\\ud800\\u003e\",\"\xf0\x9f\x98\x80\"]");
}

// A refused text says why in the library's words without its prefix, a text cut short is the end
// of input, and the value handed in is left as it was.
TEST(JsonRead, RefusedTextsSayWhy) {
  struct Case {
    const char* text;
    bool strict;
    const char* why;  // nullptr: the end of input
  } cases[] = {
      {R"({"a": )", true, nullptr},
      {"[1,", false, nullptr},
      {R"({"a" 1})", true,
       "parse error at line 1, column 6: syntax error while parsing object separator - unexpected number literal; "
       "expected ':'"},
      {"[1] 2", true,
       "parse error at line 1, column 5: syntax error while parsing value - unexpected number literal; expected end of "
       "input"},
      {"nul", true,
       "parse error at line 1, column 4: syntax error while parsing value - invalid literal; last read: 'nul'"},
      {"1e999", true, "number overflow parsing '1e999'"},
  };
  for (const auto& c : cases) {
    json::Value v = "kept";
    const Error e = c.strict ? json::parse(c.text, v) : json::parseFirst(c.text, v);
    ASSERT_TRUE(e) << c.text;
    if (c.why == nullptr) {
      EXPECT_TRUE(isError(e, json::errEndOfInput())) << c.text << ": " << e.text();
    } else {
      EXPECT_EQ(e.text(), c.why) << c.text;
    }
    EXPECT_EQ(v, "kept") << c.text;
  }
}

TEST(JsonRead, StreamStopsAfterFirstValue) {
  std::istringstream in(R"(  {"refresh_token": "r"} rest)");
  json::Value v;
  ASSERT_FALSE(json::parseFirst(in, v));
  std::string rest;
  in >> rest;
  EXPECT_EQ(rest, "rest");
  std::istringstream bad("{\"t\": \"a\xff\"}");
  ASSERT_FALSE(json::parseFirst(bad, v));
  EXPECT_EQ(v["t"], "a\xef\xbf\xbd");
  std::istringstream number("42 43");
  ASSERT_FALSE(json::parseFirst(number, v));
  EXPECT_EQ(v, 42);
  std::istringstream empty("");
  EXPECT_TRUE(isError(json::parseFirst(empty, v), json::errEndOfInput()));
}

}  // namespace
}  // namespace pelora::cli
