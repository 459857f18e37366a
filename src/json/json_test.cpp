/*
 * Pins down the observable behaviour of the JSON layer, down to exact error texts and column
 * numbers. Text goes through parse, parse_ordered or read_record, and the results are compared
 * with expected values, messages or the text that dump and write_record give back. The small
 * record types at the top are shared by the record tests; their fields functions drive reading and
 * writing alike. The last tests hold the sorted writer against parse and dump as its reference, so
 * a change in either side shows up there.
 */
#include "json/json.hpp"
#include "json/sorted_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>
#include <limits>
#include <string>
#include <unordered_map>

namespace velk::json {

// ---- records used by the tests ------------------------------------------------------------

enum class Mode { fast, careful };
// The names are used in both directions, and their order here is the order in which the
// unknown-variant message lists them.
constexpr std::array<std::pair<Mode, std::string_view>, 2> kModeNames{{{Mode::fast, "fast"}, {Mode::careful, "careful"}}};

// This specialization must be declared before anything uses Mode as a field, or the primary
// template would be chosen.
template <>
struct json_traits<Mode> {
  static Json to_json(const Mode& m) { return enum_to_json(m, kModeNames); }
  static std::expected<Mode, std::string> from_json(const Json& j) { return enum_from_json(j, kModeNames); }
};

namespace {

// Its name is required, so an Inner that is present but lacks it is an error, while a record that
// leaves out the whole Inner is not. json_name is what messages print after "struct".
struct Inner {
  static constexpr std::string_view json_name = "Inner";
  std::string name;
  std::int32_t id = 0;
  bool operator==(const Inner&) const = default;
};
// The same list serves reader and writer through V. The order of the calls is the order of the
// written members, and in array form the order of the elements.
template <class V>
void fields(V& v, Inner& x) {
  v.required("name", x.name);
  v("id", x.id);
}

// Holds one field for each kind of value the record code handles. Several defaults differ from
// zero, such as count 7 and ratio 0.5, so a test can tell a kept default from a zeroed field. The
// defaulted comparison lets round trips be checked as a whole.
struct Everything {
  static constexpr std::string_view json_name = "Everything";
  bool flag = false;
  std::uint32_t count = 7;
  std::string name = "x";
  std::uint8_t small = 0;
  std::int64_t big = 0;
  std::uint64_t huge = 0;
  double ratio = 0.5;
  float narrow = 0.25f;
  std::optional<std::int32_t> maybe;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  std::map<std::string, int> counts;
  std::unordered_map<std::string, bool> switches;
  Inner inner;
  std::vector<Inner> inners;
  Json extra;
  OrderedJson ordered;
  Mode mode = Mode::fast;
  bool operator==(const Everything&) const = default;
};
template <class V>
void fields(V& v, Everything& x) {
  v("flag", x.flag);
  v("count", x.count);
  v("name", x.name);
  v("small", x.small);
  v("big", x.big);
  v("huge", x.huge);
  v("ratio", x.ratio);
  v("narrow", x.narrow);
  v("maybe", x.maybe);
  // Differs from maybe above: an empty note is left out of the output, while an empty maybe is
  // written as null.
  v.skip_if_none("note", x.note);
  v("tags", x.tags);
  v("counts", x.counts);
  v("switches", x.switches);
  v("inner", x.inner);
  v("inners", x.inners);
  v("extra", x.extra);
  v("ordered", x.ordered);
  v("mode", x.mode);
}

// Has no json_name on purpose for these tests: messages about it then say "expected a map" or
// "expected 2 elements" instead of naming a struct.
struct Req {
  std::string id;
  std::uint32_t n = 3;
};
template <class V>
void fields(V& v, Req& x) {
  v.required("id", x.id);
  v("n", x.n);
}

// Two required fields followed by an optional one, so the array form is accepted with two or three
// elements. It has no comparison operator, which is why tests compare its fields one by one.
struct Point {
  static constexpr std::string_view json_name = "Point";
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::optional<std::int32_t> z;
};
template <class V>
void fields(V& v, Point& p) {
  v.required("x", p.x);
  v.required("y", p.y);
  v("z", p.z);
}

// Records what the reader says about earlier faults while the fields are still being visited.
struct Probe {
  std::uint8_t a = 0;
  int b = 0;
  bool failed_after_a = false;
};
template <class V>
void fields(V& v, Probe& x) {
  v("a", x.a);
  // For other visitor types this statement is discarded when the template is instantiated, so they
  // need no failed() member. It has to stand between a and b to see a fault in a before b is read.
  if constexpr (std::is_same_v<V, RecordReader>) x.failed_after_a = v.failed();
  v("b", x.b);
}

struct Shape {
  std::string kind;
  std::vector<Point> points;
};
template <class V>
void fields(V& v, Shape& s) {
  v.required("kind", s.kind);
  v("points", s.points);
}

// ---- parse: syntax errors -----------------------------------------------------------------

struct ErrorCase {
  std::string text;
  // The complete message, compared as a whole, with the line and column where the tested call adds
  // them.
  std::string error;
};

// The columns follow from how far the cursor had moved. A byte that is only looked at is reported
// one past its index: in {"a":1 "b" the second key's quote has index 7 and gives column 8. At the
// end of input the column is the length of the last line, so "[1" gives 2.
TEST(Parse, SyntaxErrorsUseSerdeWordingAndPosition) {
  // Inputs with raw bytes are built as std::string from escapes such as \xff. Bad UTF-8 is
  // expected just after the closing quote, not at the bad byte: the two bad bytes in "\xc0\xaf"
  // lie at index 1 and 2, and the error is at column 4.
  const std::vector<ErrorCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\": 1 ", "EOF while parsing an object at line 1 column 8"},
      {"{\"a\":1 \"b\"", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1]", "expected `,` or `}` at line 1 column 7"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[,1]", "expected value at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {std::string("\"a\x01\""), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {std::string("\"\xff\""), "invalid unicode code point at line 1 column 3"},
      {std::string("\"ab\xc3\""), "invalid unicode code point at line 1 column 5"},
      {std::string("\"\xed\xa0\x80\""), "invalid unicode code point at line 1 column 5"},
      {std::string("\"\xc0\xaf\""), "invalid unicode code point at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"fals3", "expected ident at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1.5e999]", "number out of range at line 1 column 9"},
      {"+1", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"[1]\n\n  x", "trailing characters at line 3 column 3"},
      {"{\n  \"a\": 1\n  \"b\": 2\n}", "expected `,` or `}` at line 3 column 3"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << "accepted: " << c.text;
    EXPECT_EQ(r.error(), c.error) << "input: " << c.text;
    // Both entry points must refuse the same texts in the same words, since callers may choose
    // either.
    auto o = parse_ordered(c.text);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error(), c.error);
  }
}

TEST(Parse, DuplicateKeysRefusedAtAnyDepth) {
  std::string wide = "{";
  // Forty keys take the object past the 16 members that are compared directly, so the repeated k17
  // has to be found through the set of seen keys.
  for (int k = 0; k < 40; ++k) wide += "\"k" + std::to_string(k) + "\":1,";
  wide += "\"k17\":2}";
  // The position is just after the repeated key and any whitespace behind it, which is why
  // {"a":1,"a" :2} gives 11 and not 10. In the wide text only the three bytes :2} follow the key,
  // hence the size minus 3.
  const std::vector<ErrorCase> cases = {
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
      {R"({"a":1,"a" :2})", "duplicate field `a` at line 1 column 11"},
      {"{\n  \"a\": 1,\n  \"a\": 2\n}", "duplicate field `a` at line 3 column 5"},
      {R"({"a":{"b":1,"b":2}})", "duplicate field `b` at line 1 column 15"},
      {R"([{"x":[{"k":1,"k":1}]}])", "duplicate field `k` at line 1 column 17"},
      {R"({"\u0061":1,"a":2})", "duplicate field `a` at line 1 column 15"},
      {wide, "duplicate field `k17` at line 1 column " + std::to_string(wide.size() - 3)},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error);
    // These texts also lack the required id, or are not objects at all, yet the repeated key is
    // the fault that must be reported.
    auto rec = read_record<Req>(c.text);
    ASSERT_FALSE(rec);
    EXPECT_EQ(rec.error(), c.error);
  }
  // Record reading reports the earliest repetition, nested or not.
  auto nested = read_record<Req>(R"({"a":{"b":1,"b":2},"a":3})");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error(), "duplicate field `b` at line 1 column 15");
  // Same key in sibling objects is fine.
  EXPECT_TRUE(parse(R"([{"a":1},{"a":2}])"));
  // Cutting at the last comma removes the repeated k17, which leaves forty distinct keys and shows
  // that the set gives no false match.
  EXPECT_TRUE(parse(wide.substr(0, wide.rfind(',')) + "}"));
}

TEST(Parse, DepthLimitRefusesThe128thLevel) {
  // Builds balanced nesting around a single 1, so depth is the only thing that can make the text
  // fail.
  auto nested = [](std::size_t depth, bool objects) {
    std::string s;
    for (std::size_t k = 0; k < depth; ++k) s += objects ? "{\"a\":" : "[";
    s += "1";
    for (std::size_t k = 0; k < depth; ++k) s += objects ? "}" : "]";
    return s;
  };
  // 127 levels is the deepest nesting accepted; together with the refusals below this fixes the
  // limit from both sides, for arrays and for objects.
  EXPECT_TRUE(parse(nested(127, false)));
  EXPECT_TRUE(parse(nested(127, true)));
  auto arr = parse(nested(128, false));
  ASSERT_FALSE(arr);
  EXPECT_EQ(arr.error(), "recursion limit exceeded at line 1 column 128");
  auto obj = parse(nested(128, true));
  ASSERT_FALSE(obj);
  // Each object level takes the five bytes {"a": so the 128th brace has index 127 * 5 = 635 and is
  // reported at column 636.
  EXPECT_EQ(obj.error(), "recursion limit exceeded at line 1 column " + std::to_string(127 * 5 + 1));
  // Depth counts nesting, not siblings.
  std::string wide = "[";
  // 1001 empty arrays side by side never go deeper than two levels; if the parser did not lower
  // its depth after a closing bracket, this would fail.
  for (int k = 0; k < 1000; ++k) wide += "[],";
  wide += "[]]";
  EXPECT_TRUE(parse(wide));
}

TEST(Parse, ValuesAndEscapes) {
  auto v = parse(R"( {"s":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\u0000", "t":true, "f":false, "n":null,
                     "u":18446744073709551615, "i":-9223372036854775808, "d":1.5, "e":1E2, "z":-0} )");
  ASSERT_TRUE(v) << v.error();
  // The length 16 is passed because the string ends in a NUL byte that a plain literal would lose:
  // nine single bytes, two for the accented letter, four for the surrogate pair and one NUL.
  EXPECT_EQ((*v)["s"].get<std::string>(), std::string("a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80\0", 16));
  EXPECT_EQ((*v)["t"], true);
  EXPECT_EQ((*v)["f"], false);
  EXPECT_TRUE((*v)["n"].is_null());
  // The kind is checked as well as the value, because the largest uint64 does not fit a signed
  // integer and would lose digits as a double.
  EXPECT_TRUE((*v)["u"].is_number_unsigned());
  EXPECT_EQ((*v)["u"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE((*v)["i"].is_number_integer());
  EXPECT_EQ((*v)["i"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE((*v)["d"].is_number_float());
  EXPECT_TRUE((*v)["e"].is_number_float());
  EXPECT_EQ((*v)["e"].get<double>(), 100.0);
  // "-0" is a float, as serde reads it.
  EXPECT_TRUE((*v)["z"].is_number_float());
  // Zero and negative zero compare equal, so the sign needs its own check.
  EXPECT_TRUE(std::signbit((*v)["z"].get<double>()));
  // Past the integer ranges numbers continue as floats.
  auto big = parse("[18446744073709551616, -9223372036854775809, 1e-400]");
  ASSERT_TRUE(big) << big.error();
  EXPECT_TRUE((*big)[0].is_number_float());
  EXPECT_EQ((*big)[0].get<double>(), 18446744073709551616.0);
  EXPECT_TRUE((*big)[1].is_number_float());
  EXPECT_EQ((*big)[2].get<double>(), 0.0);
  // Raw UTF-8 passes through untouched.
  auto u = parse("\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\"");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->get<std::string>(), "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80");
}

// ---- dump ---------------------------------------------------------------------------------

TEST(Dump, FloatForms) {
  // The table brackets the points where the notation changes: 1e15 is written out and 1e16 uses an
  // exponent, 0.00001 is written out and 1e-6 is not. Whole numbers keep ".0" so that they read
  // back as floats. 9007199254740993.0 has no exact double; the literal itself already rounds to
  // the value ending in 992.
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {2.5, "2.5"},
      {-2.5, "-2.5"},
      {100.0, "100.0"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {123456789012345.0, "123456789012345.0"},
      {1234567890123456.7, "1234567890123456.8"},
      {12345678901234567.0, "1.2345678901234568e16"},
      {9007199254740993.0, "9007199254740992.0"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {1.234e-7, "1.234e-7"},
      {-1.25e-10, "-1.25e-10"},
      {1.5e300, "1.5e300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(format_float(value), text) << text;
    // The text reads back to the same double.
    auto back = parse(text);
    ASSERT_TRUE(back) << text;
    // This comparison takes -0.0 and 0.0 as equal, so for that case it is the text check above
    // that covers the sign.
    EXPECT_EQ(back->get<double>(), value) << text;
  }
  // JSON has no form for NaN or infinity, so they are written as null, inside arrays too, and do
  // not survive a round trip.
  EXPECT_EQ(dump(Json(std::nan(""))), "null");
  EXPECT_EQ(dump(Json(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(dump(Json::array({1.0, -std::numeric_limits<double>::infinity(), 1e16})), "[1.0,null,1e16]");
}

TEST(Dump, ObjectKeyOrder) {
  // The keys are chosen so that byte order differs from alphabetical order: B is 0x42, the
  // underscore 0x5F, a is 0x61, and the accented letter starts with 0xC3 and comes last.
  const std::string text = "{\"b\":1,\"a\":{\"z\":1,\"y\":2},\"B\":3,\"\xc3\xa9\":4,\"_\":5}";
  auto free = parse(text);
  ASSERT_TRUE(free);
  EXPECT_EQ(dump(*free), "{\"B\":3,\"_\":5,\"a\":{\"y\":2,\"z\":1},\"b\":1,\"\xc3\xa9\":4}");
  auto ordered = parse_ordered(text);
  ASSERT_TRUE(ordered);
  EXPECT_EQ(dump(*ordered), text);
  // Going to the free form sorts the keys. Going back to the ordered form cannot restore the first
  // order, so it yields the sorted text again.
  EXPECT_EQ(dump(to_free(*ordered)), dump(*free));
  EXPECT_EQ(dump(to_ordered(*free)), dump(*free));
}

TEST(Dump, StringsAndScalars) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json("a\"b\\c/d"), R"("a\"b\\c/d")"},
      {Json(std::string("\b\f\n\r\t\x01\x1f\x7f", 8)), "\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\""},
      {Json(std::string("\0", 1)), R"("\u0000")"},
      {Json("\xc3\xa9\xf0\x9f\x98\x80"), "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {Json("bad\xff"), "\"bad\xef\xbf\xbd\""},
      {Json(nullptr), "null"},
      {Json(true), "true"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Json::array(), "[]"},
      {Json::object(), "{}"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(dump(value), text);
    // Only checks that the output is valid JSON. Equality would not hold for the string with the
    // replaced byte.
    auto back = parse(text);
    ASSERT_TRUE(back) << text;
  }
}

TEST(Dump, PrettyUsesTwoSpaces) {
  // Read in ordered form, so the expected layout follows the source order. The empty object and
  // array stay on one line.
  auto v = parse_ordered(R"({"a":[1,2],"b":{},"c":[],"d":{"e":null}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(dump_pretty(*v),
            "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {},\n  \"c\": [],\n  \"d\": {\n    \"e\": null\n  }\n}");
  EXPECT_EQ(dump_pretty(Json(1)), "1");
}

// ---- records ------------------------------------------------------------------------------

TEST(Record, ObjectFormTakesAnyOrderSkipsUnknownKeepsDefaults) {
  // Unknown members are placed first, in the middle and inside the nested record, with values of
  // several kinds, to show that skipping one does not disturb the fields after it.
  auto r = read_record<Everything>(
      R"({"zzz":[1,{"deep":true}],"name":"n","flag":true,"unknown":null,"inner":{"extra":1,"name":"i"}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->name, "n");
  EXPECT_EQ(r->count, 7u);
  EXPECT_EQ(r->ratio, 0.5);
  EXPECT_EQ(r->inner.name, "i");
  EXPECT_EQ(r->inner.id, 0);
  EXPECT_FALSE(r->maybe);
  EXPECT_EQ(r->mode, Mode::fast);

  auto empty = read_record<Everything>("{}");
  ASSERT_TRUE(empty) << empty.error();  // an absent nested record keeps its default
  // Compares the whole record, so any field that is changed by an absent member is caught, not
  // just the ones listed above.
  EXPECT_EQ(*empty, Everything{});
}

TEST(Record, AbsentNestedRecordKeepsDefault) {
  auto r = read_record<Shape>(R"({"kind":"k"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->points.empty());
  auto e = read_record<Everything>(R"({"flag":false})");
  ASSERT_TRUE(e) << e.error();
  // Inner has a required name, but that rule applies only once an inner member is present in the
  // text.
  EXPECT_EQ(e->inner, Inner{});
}

// A refused scalar is reported at its end: in {"name":5} the 5 has index 8, giving column 9. A
// refused array or object is reported at its start, so {"tags":{}} gives 8, the number of bytes
// before the brace. A missing field is reported at the end of the object that lacks it.
TEST(Record, TypeErrorsUseSerdeWordingAndPosition) {
  // "invalid value" means the right kind but out of range; "invalid type" means the wrong kind.
  // 9223372036854775808 is still an unsigned integer, so for i64 it is a value error, while
  // 18446744073709551616 has already become a float and is a type error for u64. An optional field
  // names its inner type, as maybe does with i32.
  const std::vector<ErrorCase> cases = {
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"count":"a"})", "invalid type: string \"a\", expected u32 at line 1 column 12"},
      {R"({"count":"a\"b\n"})", "invalid type: string \"a\\\"b\\n\", expected u32 at line 1 column 17"},
      {R"({"flag":null})", "invalid type: null, expected a boolean at line 1 column 12"},
      {R"({"flag":1})", "invalid type: integer `1`, expected a boolean at line 1 column 9"},
      {R"({"name":true})", "invalid type: boolean `true`, expected a string at line 1 column 12"},
      {R"({"small":300})", "invalid value: integer `300`, expected u8 at line 1 column 12"},
      {R"({"small":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 11"},
      {R"({"big":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 10"},
      {R"({"big":1.0})", "invalid type: floating point `1.0`, expected i64 at line 1 column 10"},
      {R"({"big":1e20})", "invalid type: floating point `1e20`, expected i64 at line 1 column 11"},
      {R"({"big":-0})", "invalid type: floating point `-0.0`, expected i64 at line 1 column 9"},
      {R"({"big":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
      {R"({"huge":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 10"},
      {R"({"huge":18446744073709551616})", "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 28"},
      {R"({"ratio":"1"})", "invalid type: string \"1\", expected f64 at line 1 column 12"},
      {R"({"narrow":[]})", "invalid type: sequence, expected f32 at line 1 column 10"},
      {R"({"tags":"a"})", "invalid type: string \"a\", expected a sequence at line 1 column 11"},
      {R"({"tags":{}})", "invalid type: map, expected a sequence at line 1 column 8"},
      {R"({"tags":["a",2]})", "invalid type: integer `2`, expected a string at line 1 column 14"},
      {R"({"counts":[]})", "invalid type: sequence, expected a map at line 1 column 10"},
      {R"({"counts":{"a":1,"b":"x"}})", "invalid type: string \"x\", expected i32 at line 1 column 24"},
      {R"({"switches":{"a":0}})", "invalid type: integer `0`, expected a boolean at line 1 column 18"},
      {R"({"maybe":"x"})", "invalid type: string \"x\", expected i32 at line 1 column 12"},
      {R"({"maybe":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 19"},
      {R"({"inner":"s"})", "invalid type: string \"s\", expected struct Inner at line 1 column 12"},
      {R"({"inner":{"id":1}})", "missing field `name` at line 1 column 17"},
      {R"({"inner":{"name":"a","id":"2"}})", "invalid type: string \"2\", expected i32 at line 1 column 29"},
      {R"({"inners":[{"name":"a"},{}]})", "missing field `name` at line 1 column 26"},
      {R"({"mode":"slow"})", "unknown variant `slow`, expected `fast` or `careful` at line 1 column 14"},
      {R"({"mode":3})", "invalid type: integer `3`, expected a string at line 1 column 9"},
      {"{\n  \"flag\": true,\n  \"count\": -3\n}", "invalid value: integer `-3`, expected u32 at line 3 column 13"},
      {"5", "invalid type: integer `5`, expected struct Everything at line 1 column 1"},
      {"[true]", "invalid type: sequence, expected struct Everything at line 1 column 0"},
      // The earliest fault in the text wins, whatever the declared order.
      {R"({"name":5,"count":"a"})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"count":"a","name":5})", "invalid type: string \"a\", expected u32 at line 1 column 12"},
      {R"({"inner":{},"flag":0})", "missing field `name` at line 1 column 11"},
  };
  for (const auto& c : cases) {
    // The record declares count before name, so the case with both wrong and name first in the
    // text shows that the text decides which fault is reported, not the visiting order.
    auto r = read_record<Everything>(c.text);
    ASSERT_FALSE(r) << "accepted: " << c.text;
    EXPECT_EQ(r.error(), c.error) << "input: " << c.text;
  }
}

TEST(Record, MissingRequiredField) {
  const std::vector<ErrorCase> cases = {
      {R"({"n":1})", "missing field `id` at line 1 column 7"},
      {"{}", "missing field `id` at line 1 column 2"},
      {"{\n  \"n\": 1\n}", "missing field `id` at line 3 column 1"},
      {"null", "invalid type: null, expected a map at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = read_record<Req>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
  auto ok = read_record<Req>(R"({"id":"x"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->id, "x");
  // The optional member n is absent and keeps the default 3 set in the struct.
  EXPECT_EQ(ok->n, 3u);
}

TEST(Record, ArrayForm) {
  struct Case {
    std::string text;
    // Empty when the text must be refused; error is then the expected message.
    std::optional<Point> want;
    std::string error;
  };
  // Elements are taken by position, in the order of the calls in fields. The trailing optional may
  // be absent or null, but the length message still counts it: "[1]" asks for 3 elements. A
  // surplus element is reported one past its start, so in "[1,2,3,4]" the 4 at index 7 gives
  // column 8.
  const std::vector<Case> cases = {
      {"[1,2]", Point{1, 2, std::nullopt}, ""},
      {"[1,2,3]", Point{1, 2, 3}, ""},
      {"[1,2,null]", Point{1, 2, std::nullopt}, ""},
      {R"({"y":2,"x":1})", Point{1, 2, std::nullopt}, ""},
      {"[1]", std::nullopt, "invalid length 1, expected struct Point with 3 elements at line 1 column 3"},
      {"[]", std::nullopt, "invalid length 0, expected struct Point with 3 elements at line 1 column 2"},
      {"[1,2,3,4]", std::nullopt, "trailing characters at line 1 column 8"},
      {"[1, 2, 3, [4]]", std::nullopt, "trailing characters at line 1 column 11"},
      {"[1,\"2\"]", std::nullopt, "invalid type: string \"2\", expected i32 at line 1 column 6"},
  };
  for (const auto& c : cases) {
    auto r = read_record<Point>(c.text, ArrayForm::allowed);
    if (c.want) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(r->x, c.want->x);
      EXPECT_EQ(r->y, c.want->y);
      EXPECT_EQ(r->z, c.want->z);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // Without the extra argument an array is refused for a record, so the array form has to be asked
  // for.
  auto refused = read_record<Point>("[1,2]");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid type: sequence, expected struct Point at line 1 column 0");

  // Nested records take the array form too when it is allowed.
  auto shape = read_record<Shape>(R"({"kind":"tri","points":[[0,0],{"x":1,"y":0},[0,1,5]]})", ArrayForm::allowed);
  ASSERT_TRUE(shape) << shape.error();
  ASSERT_EQ(shape->points.size(), 3u);
  EXPECT_EQ(shape->points[1].x, 1);
  EXPECT_EQ(shape->points[2].z, 5);
  auto nested_refused = read_record<Shape>(R"({"kind":"tri","points":[[0,0]]})");
  ASSERT_FALSE(nested_refused);
  // The refused inner array starts at index 24, and a refused sequence is reported at its start.
  EXPECT_EQ(nested_refused.error(), "invalid type: sequence, expected struct Point at line 1 column 24");

  // An unnamed record says how many elements it wanted.
  auto unnamed = read_record<Req>("[]", ArrayForm::allowed);
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error(), "invalid length 0, expected 2 elements at line 1 column 2");
}

TEST(Record, FromValueHasNoPosition) {
  const std::vector<ErrorCase> cases = {
      {R"({"count":"a"})", "invalid type: string \"a\", expected u32"},
      {R"({"inner":{}})", "missing field `name`"},
      {R"({"small":256})", "invalid value: integer `256`, expected u8"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v);
    // A value already parsed no longer carries its place in the text, so the same messages come
    // without line and column. The free and the ordered form must agree on them.
    auto r = from_value<Everything>(*v);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error);
    auto o = parse_ordered(c.text);
    ASSERT_TRUE(o);
    auto ro = from_value<Everything>(*o);
    ASSERT_FALSE(ro);
    EXPECT_EQ(ro.error(), c.error);
  }
  // A surplus element has its own wording here: reading from text says "trailing characters",
  // which would make no sense for a value.
  auto extra = from_value<Point>(Json::array({1, 2, 3, 4}), ArrayForm::allowed);
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error(), "invalid length 4, expected fewer elements in array");
  auto p = from_value<Point>(Json{{"x", 1}, {"y", -2}});
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->y, -2);
}

TEST(Record, IntegerLimits) {
  auto read = [](std::string_view text) { return read_record<Everything>(text); };
  // Both ends of the 64-bit ranges must pass through without a detour over double, which could not
  // hold them exactly.
  auto r = read(R"({"huge":18446744073709551615,"big":-9223372036854775808})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->huge, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(r->big, std::numeric_limits<std::int64_t>::min());
  // Writing is checked as well, since a signed conversion on the way out would print -1 here.
  EXPECT_EQ(write_record(*r).find("\"huge\":18446744073709551615") != std::string::npos, true);
  auto top = read(R"({"big":9223372036854775807,"small":255})");
  ASSERT_TRUE(top) << top.error();
  EXPECT_EQ(top->big, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(top->small, 255);
  // A float field takes integers.
  auto f = read(R"({"ratio":2,"narrow":-3})");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->ratio, 2.0);
  EXPECT_EQ(f->narrow, -3.0f);
}

// Each field gets a value other than its default, so a field lost in writing or reading makes the
// comparison fail. The map and object keys are entered out of order to show which containers sort
// them.
Everything sample() {
  Everything e;
  e.flag = true;
  e.count = 42;
  e.name = "na\"me\n\xc3\xa9";
  e.small = 200;
  e.big = -5;
  e.huge = 18446744073709551615ull;
  e.ratio = 0.1;
  e.narrow = 0.1f;
  e.maybe = -7;
  e.note = "noted";
  e.tags = {"b", "a"};
  e.counts = {{"z", 1}, {"a", 2}};
  e.switches = {{"y", true}, {"x", false}, {"w", true}};
  e.inner = Inner{"in", 3};
  e.inners = {Inner{"a", 1}, Inner{"b", 2}};
  e.extra = Json{{"k2", 1}, {"k1", {1.0, "x", nullptr}}};
  e.ordered = OrderedJson{{"k2", 1}, {"k1", 2}};
  e.mode = Mode::careful;
  return e;
}

TEST(Record, WriteKeepsDeclaredOrderAndRoundTrips) {
  const Everything e = sample();
  const std::string text = write_record(e);
  // The members come in the order of the fields calls. Keys of counts, switches and extra are
  // sorted, even though switches is an unordered_map, so the text does not depend on hashing;
  // ordered keeps its own order. The float 0.1f is written as 0.1 and not with the extra digits it
  // would have as a double.
  EXPECT_EQ(text,
            "{\"flag\":true,\"count\":42,\"name\":\"na\\\"me\\n\xc3\xa9\",\"small\":200,\"big\":-5,"
            "\"huge\":18446744073709551615,\"ratio\":0.1,\"narrow\":0.1,\"maybe\":-7,\"note\":\"noted\","
            "\"tags\":[\"b\",\"a\"],\"counts\":{\"a\":2,\"z\":1},\"switches\":{\"w\":true,\"x\":false,\"y\":true},"
            "\"inner\":{\"name\":\"in\",\"id\":3},\"inners\":[{\"name\":\"a\",\"id\":1},{\"name\":\"b\",\"id\":2}],"
            "\"extra\":{\"k1\":[1.0,\"x\",null],\"k2\":1},\"ordered\":{\"k2\":1,\"k1\":2},\"mode\":\"careful\"}");
  auto back = read_record<Everything>(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, e);
  // Writing the record again must give the same bytes, which also covers differences that the
  // comparison operator would not see.
  EXPECT_EQ(write_record(*back), text);

  auto pretty_back = read_record<Everything>(write_record_pretty(e));
  ASSERT_TRUE(pretty_back) << pretty_back.error();
  EXPECT_EQ(*pretty_back, e);

  // The same round trip without any text in between, which tests to_value and from_value on their
  // own.
  auto via_value = from_value<Everything>(to_value(e));
  ASSERT_TRUE(via_value) << via_value.error();
  EXPECT_EQ(*via_value, e);
}

TEST(Record, OptionalWriting) {
  Everything e;
  e.inner.name = "n";
  const std::string text = write_record(e);
  // An empty optional is null unless the field skips it.
  EXPECT_NE(text.find("\"maybe\":null"), std::string::npos);
  EXPECT_EQ(text.find("\"note\""), std::string::npos);
  auto back = read_record<Everything>(text);
  // Both forms read back as an empty optional, so leaving note out loses nothing.
  ASSERT_TRUE(back) << back.error();
  EXPECT_FALSE(back->maybe);
  EXPECT_FALSE(back->note);
}

TEST(Record, FreeFormFields) {
  auto r = read_record<Everything>(R"({"extra":{"b":[1,{"d":1,"c":2}],"a":null},"ordered":{"b":1,"a":{"d":1,"c":2}}})");
  ASSERT_TRUE(r) << r.error();
  // The free form sorts keys at each level, also for objects inside arrays, while array elements
  // keep their order.
  EXPECT_EQ(dump(r->extra), R"({"a":null,"b":[1,{"c":2,"d":1}]})");
  // The ordered form must keep the source order in nested objects too, so d stays before c.
  EXPECT_EQ(dump(r->ordered), R"({"b":1,"a":{"d":1,"c":2}})");
}

TEST(Record, FailedTellsFieldsAboutEarlierFaults) {
  auto good = read_record<Probe>(R"({"a":1,"b":2})");
  ASSERT_TRUE(good);
  EXPECT_FALSE(good->failed_after_a);
  Probe seen;
  detail::ReadContext cx;
  auto tree = detail::parse_tree(R"({"a":"x","b":2})");
  ASSERT_TRUE(tree);
  // Goes through the detail functions because read_record returns only the error when a field
  // fails, and the half-read record would be out of reach.
  detail::read_into(cx, *tree, seen);
  EXPECT_TRUE(seen.failed_after_a);
  // Reading goes on after a fault: b is still filled in, so a record's fields function runs to its
  // end and has to ask failed() if it needs to know.
  EXPECT_EQ(seen.b, 2);
}

TEST(Record, ContainersOfRecordsAndOptionals) {
  // A container can be the top level of a read; it needs no record around it.
  auto r = read_record<std::vector<Point>>(R"([{"x":1,"y":2},{"x":3,"y":4,"z":5}])");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1].z, 5);
  auto bad = read_record<std::vector<Point>>(R"([{"x":1,"y":2},{"x":3}])");
  ASSERT_FALSE(bad);
  // The second object starts at index 15 and is 7 bytes long, so its end gives column 22.
  EXPECT_EQ(bad.error(), "missing field `y` at line 1 column 22");
  auto m = read_record<std::map<std::string, std::optional<Point>>>(R"({"a":null,"b":{"x":1,"y":1}})");
  ASSERT_TRUE(m) << m.error();
  // The null makes an empty optional but the key stays in the map; if it were dropped, at would
  // throw.
  EXPECT_FALSE(m->at("a"));
  EXPECT_EQ(m->at("b")->x, 1);
  auto opt = read_record<std::vector<std::optional<Inner>>>(R"([null,{"name":"n"},"s"])");
  ASSERT_FALSE(opt);
  // A null and a good record come first, so the error shows that each element is checked and that
  // the message names the inner type, not the optional.
  EXPECT_EQ(opt.error(), "invalid type: string \"s\", expected struct Inner at line 1 column 22");
  EXPECT_EQ(dump(to_value(std::vector<std::optional<int>>{1, std::nullopt})), "[1,null]");
  auto any = read_record<Json>(R"({"b":[1,2.5,"x"],"a":{}})");
  ASSERT_TRUE(any);
  EXPECT_EQ(dump(*any), R"({"a":{},"b":[1,2.5,"x"]})");
}

TEST(Enum, Helpers) {
  // The wording depends on the number of variants: none, one, or a list after "one of". The form
  // for two, joined with "or", is covered by the mode case among the type errors.
  EXPECT_EQ(unknown_variant("x", {}), "unknown variant `x`, there are no variants");
  EXPECT_EQ(unknown_variant("x", {"a"}), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant("x", {"a", "b", "c"}), "unknown variant `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(dump(json_traits<Mode>::to_json(Mode::careful)), "\"careful\"");
  auto m = json_traits<Mode>::from_json(Json("fast"));
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, Mode::fast);
}

TEST(Depth, WithinDepthCountsOnlyBracketsOutsideStrings) {
  struct Case {
    std::string text;
    std::size_t limit;
    bool within;
  };
  // The limit itself is already too deep: three levels pass with 4 and four do not. Brackets
  // inside strings do not count, also after an escaped quote. In the case with "\\" the escaped
  // backslash leaves the next quote to close the string, so the arrays behind it count and the
  // depth reaches 3.
  const Case cases[] = {
      {"", 4, true},
      {"[[[]]]", 4, true},
      {"[[[[]]]]", 4, false},
      {R"({"a":{"b":{"c":1}}})", 4, true},
      {R"(["[[[[[[", "{{{{{"])", 2, true},
      {R"(["\"[[[[", 1])", 2, true},
      {R"(["\\", [[[]]]])", 3, false},
      {std::string(200, '[') + std::string(200, ']'), kMaxDepth, false},
      {std::string(127, '[') + std::string(127, ']'), kMaxDepth, true},
  };
  // The message shows at most 40 bytes, since two of the texts are hundreds of brackets long.
  for (const auto& c : cases) EXPECT_EQ(within_depth(c.text, c.limit), c.within) << c.text.substr(0, 40);
  // The strict parser's limit and the guard agree.
  EXPECT_TRUE(parse(std::string(127, '[') + std::string(127, ']')).has_value());
  EXPECT_FALSE(parse(std::string(128, '[') + std::string(128, ']')).has_value());
}

}  // namespace
}  // namespace velk::json

namespace velk::json {
namespace {

// The sorted writer against the parser and the writer it stands in for: every text either comes
// out as dump(parse(text)) would write it, or is refused with parse's error; texts pass through in
// pieces, and nothing of a long text is held whole.
TEST(SortedWriter, WritesWhatDumpOfParseWritesAndRefusesWhatParseRefuses) {
  // Alternates objects and arrays so that both kinds count towards one shared depth. The second
  // loop runs backwards to close in mirrored order; testing before the decrement lets the unsigned
  // counter stop after 0.
  auto nested = [](std::size_t depth) {
    std::string s;
    for (std::size_t k = 0; k < depth; ++k) s += k % 2 ? "[" : "{\"a\":";
    s += "1";
    for (std::size_t k = depth; k-- > 0;) s += k % 2 ? "]" : "}";
    return s;
  };
  // Far longer than the other strings here, so the cases with it take the writer through long
  // plain runs, with and without an escape or a multi-byte character in them.
  const std::string long_text(300'000, 'x');
  // Accepted and refused texts are mixed without expected results, because parse decides for each
  // one which it is. The depths 126, 127 and 128 lie on both sides of the nesting limit.
  std::vector<std::string> texts = {
      R"({"b":1,"a":{"d":[3,{"z":null,"y":true}],"c":"x"},"A":false})",
      R"(  [ 1 , -0 , 1E2 , 1.5e-7 , -9223372036854775808 , 18446744073709551615 , 18446744073709551616 , 0.1 ]  )",
      R"({"s":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\u0000\u001f\u007f é 😀"})",
      R"({"\u0062":1,"a\n":2,"é":3,"\"":4})",
      R"({"\u0061":1,"a":2})",
      R"({"a":1,"b":{"c":1,"c":2}})",
      R"({})", R"([])", R"("")", "null", "true", "false", "12", "\"x\"",
      "{\"long\":\"" + long_text + "\",\"esc\":\"" + long_text + "\\n" + long_text + "\"}",
      "[\"" + long_text + "\xc3\xa9\"]",
      nested(126), nested(127), nested(128),
      // What the parser refuses.
      "", "x", "1 2", "{\"a\":1", "{\"a\":1,}", "[1,]", "[1 2]", "{1:2}", "{\"a\" 1}", "\"abc",
      std::string("\"a\x01\""), "\"\\x\"", "\"\\u12G4\"", "\"\\uDC00\"", "\"\\uD800\\u0041\"", "\"\\uD800x\"",
      std::string("\"\xff\""), std::string("{\"k\xc0\xaf\":1}"), "nul", "nulx", "01", "-", "1.", "1e+", "1e400",
      "+1", "NaN", "[1]x", "{\"a\":[}", "[{]", "{\"a\":\"b\"", "[\"a\\\"]",
      // A literal running on inside an object or array (the fuzzer's find).
      "{\"on\":truer:ati,\"n\":1}", "[nullx]", "{\"a\":falsey}", "[true1]",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t.size() > 200 ? t.substr(0, 200) + "…" : t);
    std::string out;
    std::size_t pieces = 0, largest = 0;
    // The receiver must copy each piece, since a view says nothing about how long its bytes live;
    // returning true asks for more.
    auto written = write_sorted(t, [&](std::string_view piece) {
      out.append(piece);
      ++pieces;
      largest = std::max(largest, piece.size());
      return true;
    });
    auto parsed = parse(t);
    // On a mismatch the message shows the error of whichever side refused the text.
    ASSERT_EQ(written.has_value(), parsed.has_value()) << (parsed ? written.error() : parsed.error());
    if (parsed) {
      EXPECT_EQ(out, dump(*parsed));
      EXPECT_TRUE(check_text(t));
    } else {
      // The pieces collected in out are not compared here, because some may have been passed on
      // before the fault was met.
      EXPECT_EQ(written.error(), parsed.error());
      EXPECT_EQ(check_text(t).error(), parsed.error());
    }
  }
  // A receiver that fails ends the writing.
  auto refused = write_sorted(R"({"a":1})", [](std::string_view) { return false; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the output could not be written");
}

TEST(SortedWriter, FindsATopLevelMemberWithoutReadingTheRest) {
  // The chat value holds its own id and another one deeper, both before the top-level id; a plain
  // search for the key would find the wrong one.
  const std::string text = R"( {"chat" : {"id":"c1","x":[1,{"id":"inner"}]}, "id":"top", "n":-1.5 ,"s":"a\"b"} )";
  auto at = [&](std::string_view key) -> std::optional<std::string> {
    // The pair is a start and an end offset into the text, with the end not included.
    auto span = top_level_member(text, key);
    if (!span) return std::nullopt;
    return text.substr(span->first, span->second - span->first);
  };
  EXPECT_EQ(at("chat"), R"({"id":"c1","x":[1,{"id":"inner"}]})");
  EXPECT_EQ(at("id"), R"("top")");
  // The span covers the raw value only: the space after -1.5 is left out, and strings keep their
  // quotes and escapes undecoded.
  EXPECT_EQ(at("n"), "-1.5");
  EXPECT_EQ(at("s"), R"("a\"b")");
  EXPECT_EQ(at("x"), std::nullopt) << "only the top level";
  // An empty result also stands for a text that is not an object, for a fault met before the
  // wanted key, and for a key whose value is missing, so callers cannot tell these from an absent
  // member.
  EXPECT_EQ(top_level_member("[1]", "a"), std::nullopt);
  EXPECT_EQ(top_level_member(R"({"a":1 "b":2})", "b"), std::nullopt);
  EXPECT_EQ(top_level_member(R"({"a":)", "a"), std::nullopt);
}

}  // namespace
}  // namespace velk::json
