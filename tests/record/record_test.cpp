/*
 * Tests the record decoder. Each struct declares its fields through a schema, and the tests check
 * that decoding gives either the expected record or an exact failure text. There are three paths:
 * from a value nlohmann has already parsed, through the test oracle; straight from text, where
 * failures also carry "at line L column C"; and from a json::Document reply. decode_value and
 * decode_text turn each path into an Outcome, and expect_outcome compares two Outcomes. The
 * warning tests send standard error into a temporary file, turn color off so render_warn(...,
 * false) is the exact expected text, and set color back to nullopt when they finish.
 */
#include "record/record.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <variant>

#include "output/output.hpp"
#include "support/parsed_oracle.hpp"

namespace quarn {
namespace {

using std::optional;
using std::string;

// The schema lists name before color, and the array form reads fields in that order: [["a", "b"]]
// decodes as name "a" and color "b".
struct Label {
  optional<string> name;
  optional<string> color;

  static constexpr auto schema() {
    return record::schema("Label", record::field("name", &Label::name),
                          record::field("color", &Label::color));
  }
  // A defaulted == compares every member, which lets EXPECT_EQ and expect_outcome compare whole
  // decoded records.
  bool operator==(const Label&) const = default;
};

// Its one field means its array form must have exactly one element, so [] fails with "expected
// struct IssueAuthor with 1 element".
struct IssueAuthor {
  optional<string> username;

  static constexpr auto schema() {
    return record::schema("IssueAuthor", record::field("username", &IssueAuthor::username));
  }
  bool operator==(const IssueAuthor&) const = default;
};

// With six fields, an array form of Issue must have exactly six elements. Because number is u32,
// 4294967295 is accepted and 4294967296 or -1 fails with "expected u32".
struct Issue {
  optional<std::uint32_t> number;
  optional<string> title;
  optional<string> state;
  optional<bool> locked;
  optional<IssueAuthor> author;
  // Each element may be a Label object or a Label array, so [null, "x"] gives a label with no name
  // and color "x".
  optional<std::vector<Label>> labels;

  static constexpr auto schema() {
    return record::schema("Issue", record::field("number", &Issue::number),
                          record::field("title", &Issue::title),
                          record::field("state", &Issue::state),
                          record::field("locked", &Issue::locked),
                          record::field("author", &Issue::author),
                          record::field("labels", &Issue::labels));
  }
  bool operator==(const Issue&) const = default;
};

// Tests the integer limits of each width, integers given for a double, a raw JSON value kept
// whole, and a string-to-string map.
struct Numbers {
  optional<std::int32_t> i32;
  optional<std::uint64_t> u64;
  optional<std::int64_t> i64;
  optional<double> f64;
  // In the cases, "raw": null leaves this absent rather than holding a JSON null.
  optional<nlohmann::json> raw;
  optional<std::map<string, string>> env;

  static constexpr auto schema() {
    return record::schema("Numbers", record::field("i32", &Numbers::i32),
                          record::field("u64", &Numbers::u64), record::field("i64", &Numbers::i64),
                          record::field("f64", &Numbers::f64), record::field("raw", &Numbers::raw),
                          record::field("env", &Numbers::env));
  }
  bool operator==(const Numbers&) const = default;
};

// Branch gives target a second name, "sha", and no array-form limits beyond its two fields.
struct Branch {
  optional<string> name;
  optional<string> target;

  static constexpr auto schema() {
    return record::schema("Branch", record::field("name", &Branch::name),
                          record::field("target", &Branch::target).also_named("sha"));
  }
  bool operator==(const Branch&) const = default;
};

// Required and defaulted plain fields, and an array form that may stop early.
struct Settings {
  // url and parallel are plain and not defaulted, so an object without url fails with "missing
  // field `url`", and url: null is a type error, not an absence.
  string url;
  std::uint32_t parallel = 0;
  // Marked defaulted, so "never" stays when cleanup is absent. An explicit null still fails as
  // "expected a string".
  string cleanup = "never";

  static constexpr auto schema() {
    return record::schema("Settings", record::field("url", &Settings::url),
                          record::field("parallel", &Settings::parallel),
                          record::field("cleanup", &Settings::cleanup).defaulted())
        .array_minimum(2);
  }
  bool operator==(const Settings&) const = default;
};

// Lenient fields: what does not decode counts as absent; no array form.
struct Loose {
  // A lenient field that does not decode keeps its initializer, so id 42 or null leaves "unknown".
  string id = "unknown";
  optional<std::uint64_t> count;
  optional<std::vector<Label>> labels;
  // Elements are optional here, so an element that does not decode becomes nullopt instead of
  // being dropped: [1, "a", null] gives {nullopt, "a", nullopt}.
  optional<std::vector<optional<string>>> slots;
  optional<std::map<string, optional<string>>> vars;
  // The mapped type is not optional, so an entry that does not decode, like "y": "z", is left out
  // of the map.
  std::map<string, Label> named;

  static constexpr auto schema() {
    return record::schema("Loose", record::field("id", &Loose::id).lenient(),
                          record::field("count", &Loose::count).lenient(),
                          record::field("labels", &Loose::labels).lenient(),
                          record::field("slots", &Loose::slots).lenient(),
                          record::field("vars", &Loose::vars).lenient(),
                          record::field("named", &Loose::named).lenient())
        .objects_only();
  }
  bool operator==(const Loose&) const = default;
};

// Either the decoded record or the exact failure text.
template <class T>
using Outcome = std::variant<T, string>;

// Pairs an input text with the record or failure text it must produce.
template <class T>
struct Case {
  const char* input;
  Outcome<T> expected;
};

// Parses with nlohmann first. Only DecodeError becomes the failure text; a syntax error thrown by
// nlohmann::json::parse is not caught here, so the cases that use this are all well-formed JSON.
template <class T>
Outcome<T> decode_value(const string& text) {
  try {
    return test::parsed::from_json<T>(nlohmann::json::parse(text));
  } catch (const record::DecodeError& e) {
    return string(e.what());
  }
}

// Decodes straight from text. Syntax errors and decode failures both arrive as DecodeError, with a
// position added.
template <class T>
Outcome<T> decode_text(const string& text) {
  try {
    return record::from_text<T>(text);
  } catch (const record::DecodeError& e) {
    return string(e.what());
  }
}

// If a failure is wanted, the decode must fail with identical text. If a record is wanted, the
// decode must succeed, and otherwise the assertion prints the decoder's message.
template <class T>
void expect_outcome(const Outcome<T>& got, const Outcome<T>& want) {
  if (std::holds_alternative<string>(want)) {
    ASSERT_TRUE(std::holds_alternative<string>(got)) << "decoded, but expected a failure";
    EXPECT_EQ(std::get<string>(got), std::get<string>(want));
  } else {
    // An ASSERT, so the test stops before std::get<T> could throw bad_variant_access on a failure.
    ASSERT_TRUE(std::holds_alternative<T>(got)) << std::get<string>(got);
    EXPECT_TRUE(std::get<T>(got) == std::get<T>(want));
  }
}

// SCOPED_TRACE attaches the input text to any failure inside the loop, which tells apart cases
// that share one expected value.
template <class T>
void run_value_cases(const std::vector<Case<T>>& cases) {
  for (const Case<T>& c : cases) {
    SCOPED_TRACE(c.input);
    expect_outcome(decode_value<T>(c.input), c.expected);
  }
}

TEST(RecordDecode, IssueFromParsedValue) {
  Issue full;
  full.number = 7;
  full.title = "a\"b\\c";
  full.author = IssueAuthor{"ann"};
  // The second label stands for the array element [null, "x"] in the input: an array maps by
  // position to name then color.
  full.labels = std::vector<Label>{{"bug", "red"}, {std::nullopt, "x"}};

  Issue last_title;
  last_title.title = "second";

  Issue null_author_name;
  null_author_name.author = IssueAuthor{};

  Issue empty_labels;
  empty_labels.labels = std::vector<Label>{};

  Issue max_number;
  max_number.number = 4294967295u;

  // Undeclared members, a key differing only in case ("Title") and the author's undeclared id are
  // ignored. A repeated member keeps its last value, as the parsed value holds it. Members given
  // as null decode as absent.
  run_value_cases<Issue>({
      {R"({})", Issue{}},
      {R"({"other": [1, {"x": null}], "zzz": true, "Title": 5})", Issue{}},
      {R"({"number": 7, "title": "a\"b\\c", "author": {"username": "ann", "id": 3},
           "labels": [{"name": "bug", "color": "red"}, [null, "x"]]})",
       full},
      {R"({"title": "first", "title": "second"})", last_title},
      {R"({"title": null, "author": null, "labels": null, "number": null})", Issue{}},
      {R"({"author": {"username": null}})", null_author_name},
      {R"({"labels": []})", empty_labels},
      {R"({"number": 4294967295})", max_number},
      // Shapes.
      {R"(null)", "invalid type: null, expected struct Issue"},
      {R"("x")", R"(invalid type: string "x", expected struct Issue)"},
      {R"(true)", "invalid type: boolean `true`, expected struct Issue"},
      {R"(-3)", "invalid type: integer `-3`, expected struct Issue"},
      {R"(2.5)", "invalid type: floating point `2.5`, expected struct Issue"},
      // Value kinds.
      {R"({"title": 3})", "invalid type: integer `3`, expected a string"},
      {R"({"locked": "yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {R"({"locked": "q\"b\\s\n\u0001\u0085"})",
       R"(invalid type: string "q\"b\\s\n\u{1}\u{85}", expected a boolean)"},
      {R"({"labels": {}})", "invalid type: map, expected a sequence"},
      {R"({"labels": [null]})", "invalid type: null, expected struct Label"},
      {R"({"labels": [{"name": "ok"}, {"name": 1}]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"author": 5})", "invalid type: integer `5`, expected struct IssueAuthor"},
      {R"({"number": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"number": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"number": 2.5})", "invalid type: floating point `2.5`, expected u32"},
      {R"({"number": 5.0})", "invalid type: floating point `5.0`, expected u32"},
      {R"({"number": 5e0})", "invalid type: floating point `5.0`, expected u32"},
      {R"({"number": "5"})", R"(invalid type: string "5", expected u32)"},
      {R"({"number": [5]})", "invalid type: sequence, expected u32"},
      // Members are taken in ascending byte order: "state" fails before "title".
      {R"({"title": 1, "state": 2})", "invalid type: integer `2`, expected a string"},
  });
}

// Array elements map to fields by schema position, so [1, "t", null, null, ["u"], null] sets
// number, title and author, and author itself comes from the one-element array ["u"].
TEST(RecordDecode, ArrayForm) {
  Issue from_array;
  from_array.number = 1;
  from_array.title = "t";
  from_array.author = IssueAuthor{"u"};

  // [1, 2] fails on the type of 2 rather than on length 2, because the elements are decoded before
  // the length is judged.
  run_value_cases<Issue>({
      {R"([1, "t", null, null, ["u"], null])", from_array},
      {R"([1, "t"])", "invalid length 2, expected struct Issue with 6 elements"},
      {R"([])", "invalid length 0, expected struct Issue with 6 elements"},
      {R"([1, "t", null, null, null, null, 7])",
       "invalid length 7, expected fewer elements in array"},
      // Elements are decoded before the length is judged.
      {R"([1, 2])", "invalid type: integer `2`, expected a string"},
      {R"([1, "t", null, null, [], null])",
       "invalid length 0, expected struct IssueAuthor with 1 element"},
  });
}

// Each width is tried at its inclusive limits and one past them. Values beyond u64 range show up
// as floating point, because nlohmann stores them as a double: 18446744073709551616 is reported as
// 18446744073709552000.0.
TEST(RecordDecode, NumbersRawAndMaps) {
  Numbers limits;
  limits.i32 = -2147483648;
  limits.u64 = 18446744073709551615u;
  // Written as -9223372036854775807 - 1 because 9223372036854775808 does not fit in int64 before
  // the minus applies.
  limits.i64 = -9223372036854775807 - 1;
  // The input gives the integer 3, so an f64 field accepts integers.
  limits.f64 = 3.0;

  Numbers raw;
  raw.raw = nlohmann::json::parse(R"({"a": [1, null]})");
  // The input lists B before A; std::map orders keys, so text order does not matter to equality.
  raw.env = std::map<string, string>{{"A", "1"}, {"B", "2"}};

  run_value_cases<Numbers>({
      {R"({"i32": -2147483648, "u64": 18446744073709551615, "i64": -9223372036854775808,
           "f64": 3})",
       limits},
      {R"({"raw": {"a": [1, null]}, "env": {"B": "2", "A": "1"}})", raw},
      {R"({"raw": null})", Numbers{}},
      {R"({"i32": 2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"i32": -2147483649})", "invalid value: integer `-2147483649`, expected i32"},
      {R"({"i32": true})", "invalid type: boolean `true`, expected i32"},
      {R"({"u64": -5})", "invalid value: integer `-5`, expected u64"},
      {R"({"u64": 18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"({"i64": 9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"f64": "1.5"})", R"(invalid type: string "1.5", expected f64)"},
      {R"({"env": []})", "invalid type: sequence, expected a map"},
      {R"({"env": {"A": 1}})", "invalid type: integer `1`, expected a string"},
  });
}

// sha and target fill the same field, whether the input is an object or the two-element array
// form.
TEST(RecordDecode, SecondNameOfAField) {
  run_value_cases<Branch>({
      {R"({"name": "main", "sha": "abc"})", Branch{"main", "abc"}},
      {R"({"target": "def"})", Branch{std::nullopt, "def"}},
      {R"({"sha": "a", "target": "b"})", "duplicate field `target`"},
      {R"({"sha": null, "target": "b"})", "duplicate field `target`"},
      {R"({"sha": 5, "target": "b"})", "invalid type: integer `5`, expected a string"},
      {R"(["main", "abc"])", Branch{"main", "abc"}},
      {R"(["main"])", "invalid length 1, expected struct Branch with 2 elements"},
  });
}

// Covers required, defaulted, null and array-length behaviour for Settings.
TEST(RecordDecode, RequiredAndDefaultedFields) {
  run_value_cases<Settings>({
      {R"({"url": "u", "parallel": 2})", Settings{"u", 2, "never"}},
      {R"({"url": "u", "parallel": 2, "cleanup": "always"})", Settings{"u", 2, "always"}},
      {R"({"parallel": 2})", "missing field `url`"},
      {R"({"url": null, "parallel": 2})", "invalid type: null, expected a string"},
      {R"({"url": "u", "parallel": 2, "cleanup": null})",
       "invalid type: null, expected a string"},
      {R"(["u", 2])", Settings{"u", 2, "never"}},
      {R"(["u", 2, "always"])", Settings{"u", 2, "always"}},
      {R"(["u"])", "invalid length 1, expected struct Settings with 3 elements"},
      {R"(["u", 2, "a", 4])", "invalid length 4, expected fewer elements in array"},
  });
}

// Wrong top-level types for each lenient field all leave Loose{}. In labels, "b" and {"name": 2}
// are dropped, while ["c", null] is kept through the array form.
TEST(RecordDecode, LenientFieldsTakeWhatDoesNotDecodeAsAbsent) {
  using Labels = std::vector<Label>;
  using Slots = std::vector<optional<string>>;
  using Vars = std::map<string, optional<string>>;
  run_value_cases<Loose>({
      {R"({})", Loose{}},
      {R"({"id": 42, "count": -1, "labels": {}, "slots": "x", "vars": [], "named": 1})", Loose{}},
      {R"({"id": null, "count": 1.5})", Loose{}},
      {R"({"id": "j", "count": 7})", Loose{"j", 7, {}, {}, {}, {}}},
      {R"({"labels": [{"name": "a"}, "b", {"name": 2}, ["c", null]]})",
       Loose{"unknown", {}, Labels{{"a", {}}, {"c", {}}}, {}, {}, {}}},
      {R"({"slots": [1, "a", null]})", Loose{"unknown", {}, {}, Slots{{}, "a", {}}, {}, {}}},
      {R"({"vars": {"A": "1", "B": 2}})", Loose{"unknown", {}, {}, {}, Vars{{"A", "1"}, {"B", {}}}, {}}},
      {R"({"named": {"x": {"name": "n"}, "y": "z"}})",
       Loose{"unknown", {}, {}, {}, {}, std::map<string, Label>{{"x", Label{"n", {}}}}}},
      {R"(["j", 7])", "invalid type: sequence, expected struct Loose"},
      {R"("j")", "invalid type: string \"j\", expected struct Loose"},
  });
}

// A vector of records can be decoded directly. Its elements may be arrays or objects, but an
// object in place of the vector fails.
TEST(RecordDecode, Lists) {
  EXPECT_EQ(test::parsed::from_json<std::vector<Label>>(nlohmann::json::parse(R"([["a", "b"], {"name": "c"}])")),
            (std::vector<Label>{{"a", "b"}, {"c", std::nullopt}}));
  EXPECT_EQ(decode_value<std::vector<Label>>(R"({"name": "x"})"),
            (Outcome<std::vector<Label>>{"invalid type: map, expected a sequence"}));
}

// Unlike the parsed path, where the last repeat wins, decoding from text rejects a repeated
// declared member. Column 20 is the closing quote of the second "title" key.
TEST(RecordDecode, FromTextFailsOnRepeatedMembers) {
  struct C {
    const char* input;
    Outcome<Issue> expected;
  };
  Issue titled;
  titled.title = "b";
  std::vector<C> cases = {
      {R"({"title":"a","title":"b"})", "duplicate field `title` at line 1 column 20"},
      {R"({"author":{"username":"a","username":"b"}})",
       "duplicate field `username` at line 1 column 36"},
      // Undeclared members may repeat.
      {R"({"x":1,"x":[2],"title":"b"})", titled},
      // Text order decides which bad member is reported.
      {R"({"title": 1, "state": 2})", "invalid type: integer `1`, expected a string at line 1 column 11"},
      {"{\n  \"title\": 3\n}", "invalid type: integer `3`, expected a string at line 2 column 12"},
      {R"([1, "t"])", "invalid length 2, expected struct Issue with 6 elements at line 1 column 8"},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.input);
    expect_outcome(decode_text<Issue>(c.input), c.expected);
  }
}

TEST(RecordDecode, FromTextKeepsRawValuesNumbersAndStrings) {
  // Inside a raw value a repeated key is allowed and keeps its last value, giving k = 2.
  Numbers n = record::from_text<Numbers>(R"({"raw": {"k": 1, "k": 2, "z": [true]}})");
  EXPECT_EQ(*n.raw, nlohmann::json::parse(R"({"k": 2, "z": [true]})"));

  // Every number keeps the kind and value a parsed value gives it.
  const string numbers = R"([0, -0, 7, -7, 1.0, 2.5e1, 1E2, 18446744073709551615, 18446744073709551616,
      -9223372036854775808, -9223372036854775809, 1e-400, -1e-400, 5e-324, 1.7976931348623157e308,
      0.1, 123456789012345678901234567890])";
  // Each value from decoding the text is compared with what nlohmann::json::parse gives for the
  // same number text.
  const nlohmann::json parsed = nlohmann::json::parse(numbers);
  n = record::from_text<Numbers>(R"({"raw": )" + numbers + "}");
  ASSERT_EQ(n.raw->size(), parsed.size());
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    SCOPED_TRACE(parsed[i].dump());
    EXPECT_EQ((*n.raw)[i].type(), parsed[i].type());
    EXPECT_EQ((*n.raw)[i], parsed[i]);
    // signbit is checked separately because == treats 0.0 and -0.0 as equal; this catches -0 or
    // -1e-400 losing its sign.
    EXPECT_EQ(std::signbit((*n.raw)[i].get<double>()), std::signbit(parsed[i].get<double>()));
  }

  // Escapes (surrogate pairs included) are undone in values and keys alike.
  Issue escaped = record::from_text<Issue>(
      R"({"ti\u0074le": "a\"b\\c\/d\b\f\n\r\t\u00e9\ud83d\ude00\u0000 ☃", "state": ""})");
  // The NUL is appended as string(1, '\0') because constructing a string from a char literal stops
  // at the first NUL.
  EXPECT_EQ(escaped.title, string("a\"b\\c/d\b\f\n\r\t\u00e9\U0001F600") + string(1, '\0') + " \u2603");
  EXPECT_EQ(escaped.state, "");
}

// input is a std::string so cases can be built by repetition and can hold arbitrary bytes.
struct SyntaxCase {
  string input;
  const char* error;
};

std::vector<SyntaxCase> syntax_cases() {
  return {
      // Where the text ends.
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"title":)", "EOF while parsing a value at line 1 column 9"},
      {R"({"title": "t")", "EOF while parsing an object at line 1 column 13"},
      {R"({"title": "t",)", "EOF while parsing a value at line 1 column 14"},
      {R"({"title")", "EOF while parsing an object at line 1 column 8"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1, 2", "EOF while parsing a list at line 1 column 5"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {R"({"title": tru)", "EOF while parsing a value at line 1 column 13"},
      {"[-", "EOF while parsing a value at line 1 column 2"},
      {"[1.", "EOF while parsing a value at line 1 column 3"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"("a\)", "EOF while parsing a string at line 1 column 3"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      // Structure.
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1]\n\n]", "trailing characters at line 3 column 1"},
      {R"({"title": "t",})", "trailing comma at line 1 column 15"},
      {"[1,\n]", "trailing comma at line 2 column 1"},
      {R"({"title" "t"})", "expected `:` at line 1 column 10"},
      {R"({"title": "t" "state": "s"})", "expected `,` or `}` at line 1 column 15"},
      {"{\n  \"title\": \"t\"\n  \"state\": 1\n}", "expected `,` or `}` at line 3 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1: 2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"[,1]", "expected value at line 1 column 2"},
      {R"({"title": x})", "expected value at line 1 column 11"},
      {"\xff", "expected value at line 1 column 1"},
      {R"({"title": nope})", "expected ident at line 1 column 12"},
      {string(200, '['), "recursion limit exceeded at line 1 column 129"},
      // Numbers.
      {"[01]", "invalid number at line 1 column 3"},
      {"[-]", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[1e+]", "invalid number at line 1 column 5"},
      {"[.5]", "expected value at line 1 column 2"},
      {"[1.5e400]", "number out of range at line 1 column 8"},
      {"[-" + string(400, '9') + "]", "number out of range at line 1 column 402"},
      // Strings.
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800x")", "unexpected end of hex escape at line 1 column 7"},
      {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"{\"title\":\"\xff\"}", "invalid unicode code point at line 1 column 12"},
      {"{\"ti\xc3\":1}", "invalid unicode code point at line 1 column 6"},
      {"\"\xed\xa0\x80\\n\"", "invalid unicode code point at line 1 column 7"},
  };
}

// Each malformed text must fail as an Issue with exactly the listed message.
TEST(RecordDecode, FromTextSyntaxErrors) {
  for (const SyntaxCase& c : syntax_cases()) {
    SCOPED_TRACE(c.input);
    expect_outcome(decode_text<Issue>(c.input), Outcome<Issue>(string(c.error)));
  }
}

// Values a record does not read (undeclared members, elements past its fields,
// the insides of an array where a string is expected) are checked exactly as
// values that are kept: the same failure at the same place.
TEST(RecordDecode, SkippedValuesFailLikeKeptOnes) {
  // Each frame puts the bad text where Issue never keeps it. These are an undeclared member,
  // inside an array where title expects a string, an undeclared member of a label, a seventh array
  // element past Issue's six fields, and a key that unescapes to the undeclared "other".
  const std::vector<std::pair<string, string>> frames = {
      {R"({"other": )", "}"},
      {R"({"title": [)", "]}"},
      {R"({"labels": [{"color": "c", "x": )", "}]}"},
      {R"([1, "t", "s", true, {}, [], )", "]"},
      {R"({"o\u0074her": {"k": )", R"(}, "title": "t"})"},
  };
  for (const SyntaxCase& c : syntax_cases()) {
    for (const auto& [before, after] : frames) {
      const string text = before + c.input + after;
      SCOPED_TRACE(text);
      // nlohmann::json keeps everything it reads, so its failure is the reference message and
      // position for the same text.
      const Outcome<nlohmann::json> kept = decode_text<nlohmann::json>(text);
      if (!std::holds_alternative<string>(kept)) continue;  // "" between brackets
      // The Issue decode of the same text must fail with the identical message, position included.
      expect_outcome(decode_text<Issue>(text), Outcome<Issue>(std::get<string>(kept)));
    }
  }
}

// What a record does not read is checked but stepped over.
TEST(RecordDecode, FromTextStepsOverWhatTheRecordDoesNotRead) {
  // The repeated undeclared "x", including its nested arrays and objects, is stepped over, and
  // only title is set.
  EXPECT_EQ(decode_text<Issue>(R"({"x": [1, {"y": [[], {}]}], "title": "t", "x": 3})"),
            Outcome<Issue>(Issue{std::nullopt, "t", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  // The two extra elements are read through before the length is judged, so the failure points at
  // the closing bracket, column 52.
  EXPECT_EQ(decode_text<Issue>(R"([1, "t", "s", true, null, [], "extra", {"big": [1]}])"),
            Outcome<Issue>(string("invalid length 8, expected fewer elements in array at line 1 "
                                  "column 52")));
  // A skipped value does not hide a syntax error: the missing closing brace is still reported at
  // column 48.
  EXPECT_EQ(decode_text<Issue>(R"({"x": [1, {"y": [[], {}]}], "title": "t", "x": 3)"),
            Outcome<Issue>(string("EOF while parsing an object at line 1 column 48")));
}

// A reply kept as its text reads as the parsed value does.
TEST(ReplyText, ReadsAsTheParsedValue) {
  // The text holds a repeated key, an escaped NUL in a key, a "~" and "/" in a key, integer
  // limits, a number beyond u64 range, an underflowing exponent and a capital E.
  const string text =
      R"({"b": 1, "a": {"x": "é\"\u00e9", "x": [1, 2.5, -3, 1e400, true, null]}, "a\u0000": {},)"
      R"( "k~/": [{"z": {}}, []], "n": 18446744073709551615, "m": -9223372036854775808,)"
      R"( "big": 100000000000000000000, "tiny": 1e-400, "e": 1E2})";
  // nlohmann reads 1e400 as a failure: the reply is then no JSON.
  EXPECT_THROW(json::Document::from_body(text), ApiError);
  string fixed = text;
  fixed.replace(fixed.find("1e400"), 5, "4e4");
  // After 1e400 is replaced by 4e4 the text parses both as a Document and with nlohmann, so the
  // two can be compared.
  const json::Document reply = json::Document::from_body(fixed);
  const nlohmann::json parsed = nlohmann::json::parse(fixed);
  EXPECT_EQ(record::decode<nlohmann::json>(reply), parsed);
  // Indents -1, 0, 2 and 4 cover compact and pretty output. Each must match nlohmann's dump, which
  // writes members in sorted key order and only the last "x".
  for (int indent : {-1, 0, 2, 4}) {
    string written;
    json::write_json(reply, indent, [&](std::string_view piece) { written += piece; });
    EXPECT_EQ(written, parsed.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace)) << indent;
  }
  EXPECT_EQ(record::as_u64(record::member(reply, "b")), 1u);
  EXPECT_EQ(record::as_u64(record::pointer(reply, "/a/x/0")), 1u);
  EXPECT_EQ(record::as_double(record::pointer(reply, "/a/x/1")), 2.5);
  // An index with a leading zero, an index past the end and a pointer without a leading slash all
  // find nothing.
  EXPECT_FALSE(record::pointer(reply, "/a/x/01"));
  EXPECT_FALSE(record::pointer(reply, "/a/x/9"));
  EXPECT_FALSE(record::pointer(reply, "a"));
  // In JSON Pointer syntax ~0 stands for "~" and ~1 for "/", so this reaches the key "k~/".
  EXPECT_TRUE(record::pointer(reply, "/k~0~1/0/z"));
  EXPECT_EQ(record::member(reply, "k~/")->size(), 2u);
  // The root has nine distinct keys; the repeated "x" sits inside "a" and does not add to this
  // count.
  EXPECT_EQ(reply.root().size(), 9u);
  EXPECT_EQ(record::as_u64(record::member(reply, "n")), 18446744073709551615u);
  // 1e-400 underflows, so it reads as 0.0.
  EXPECT_EQ(record::as_double(record::member(reply, "tiny")), 0.0);
  EXPECT_EQ(record::elements(*record::member(reply, "k~/")).size(), 2u);
  EXPECT_TRUE(record::elements(reply).empty());
  // "/nothing" is absent, so "/a/x" is taken. It is an array, so as_string gives nullopt.
  EXPECT_EQ(record::as_string(record::first_present(reply, {"/nothing", "/a/x"})), std::nullopt);
  // When no candidate is present, pick returns the whole reply, which is an object.
  EXPECT_TRUE(record::pick(reply, {"none"}).is_object());
}

// Every reading failure, nlohmann's syntax messages included, surfaces as an ApiError whose text
// begins with "HTTP error: error decoding response body:".
TEST(ReplyText, FailuresAreTheClientsOwn) {
  struct C {
    string body;
    string error;
  };
  for (const C& c : std::vector<C>{
           {"", "HTTP error: error decoding response body: parse error at line 1, column 1: syntax "
                "error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
           {string(129, '[') + string(129, ']'),
            "HTTP error: error decoding response body: recursion limit exceeded"},
           {"{} x", "HTTP error: error decoding response body: parse error at line 1, column 4: "
                    "syntax error while parsing value - invalid literal; last read: '{} x'; "
                    "expected end of input"},
       }) {
    SCOPED_TRACE(c.body);
    try {
      json::Document::from_body(c.body);
      ADD_FAILURE() << "read";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  // nlohmann's reader steps over a byte order mark.
  EXPECT_EQ(record::decode<nlohmann::json>(json::Document::from_body("\xEF\xBB\xBF[1]")),
            nlohmann::json::array({1}));
}

// from_reply_text turns a DecodeError into an ApiError of kind Http, keeping the line and column.
TEST(RecordDecode, FromReplyTextIsTheClientsDecodingFailure) {
  struct C {
    const char* input;
    const char* error;
  };
  for (const C& c : std::vector<C>{
           {"{", "HTTP error: error decoding response body: EOF while parsing an object at line 1 "
                 "column 1"},
           {R"({"title": 5})", "HTTP error: error decoding response body: invalid type: integer "
                               "`5`, expected a string at line 1 column 11"},
       }) {
    SCOPED_TRACE(c.input);
    try {
      record::from_reply_text<Issue>(c.input);
      ADD_FAILURE() << "decoded";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.kind(), ApiError::Kind::Http);
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

// Runs f with standard error sent to a temporary file and returns what it wrote.
string capture_stderr(const std::function<void()>& f) {
  // A temporary file removed when it is closed. Standard error's descriptor 2 is pointed at it
  // while f runs.
  std::FILE* tmp = std::tmpfile();
  // A duplicate of descriptor 2 is kept so the real standard error can be put back after f.
  const int saved = ::dup(2);
  ::dup2(::fileno(tmp), 2);
  f();
  ::dup2(saved, 2);
  ::close(saved);
  // Descriptor 2 is restored before reading, so later test output goes to the real standard error;
  // the file is then read from the start.
  std::rewind(tmp);
  string out;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
  std::fclose(tmp);
  return out;
}

// Color is off so the captured warning equals render_warn's plain form. It is set back to nullopt
// at the end.
TEST(RecordDecode, ListOrWarn) {
  output::set_color_for_testing(false);
  const json::Document good = json::Document::from_body(R"([["a", "b"]])");
  record::List<Label> labels;
  string err = capture_stderr([&] { labels = record::list_or_warn<Label>(good); });
  EXPECT_EQ(labels, record::List<Label>(std::vector<Label>{{"a", "b"}}));
  EXPECT_EQ(err, "");

  const json::Document bad = json::Document::from_body(R"([{"name": 1}])");
  err = capture_stderr([&] { labels = record::list_or_warn<Label>(bad); });
  // On a failed element the whole list comes back empty, not partly filled, and one warning gives
  // the decoder's message.
  EXPECT_TRUE(labels.empty());
  EXPECT_EQ(err, output::render_warn("Unreadable list in the server's reply: invalid type: "
                                     "integer `1`, expected a string",
                                     false));
  output::set_color_for_testing(std::nullopt);
}

// With a member name, the list is read from that member. A reply that is not an object, or lacks
// the member, gives "missing field `labels`", and a null member is a type error.
TEST(RecordDecode, ListOrWarnUnderOneMember) {
  output::set_color_for_testing(false);
  const string missing = output::render_warn(
      "Unreadable list in the server's reply: missing field `labels`", false);
  struct C {
    const char* reply;
    std::vector<Label> expected;
    string warning;
  };
  const std::vector<C> cases = {
      {R"({"labels": [["a", "b"]], "data": [["x", "y"]]})", {{"a", "b"}}, ""},
      {R"({"labels": []})", {}, ""},
      {R"({"data": [["a", "b"]]})", {}, missing},
      {R"([["a", "b"]])", {}, missing},
      {R"("labels")", {}, missing},
      {R"({"labels": null})", {},
       output::render_warn("Unreadable list in the server's reply: invalid type: null, expected "
                           "a sequence",
                           false)},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.reply);
    const json::Document reply = json::Document::from_body(c.reply);
    // Starting from a stale entry shows that the result replaces the list even when decoding
    // fails.
    record::List<Label> labels(std::vector<Label>{{"stale", std::nullopt}});
    const string err = capture_stderr([&] { labels = record::list_or_warn<Label>(reply, "labels"); });
    EXPECT_EQ(labels, record::List<Label>(c.expected));
    EXPECT_EQ(err, c.warning);
  }
  output::set_color_for_testing(std::nullopt);
}

// The first present candidate wins even when its value is null. Names starting with "/" are
// pointers and others are member names; if nothing matches, the whole reply is returned.
TEST(RecordPick, PresenceDecides) {
  const string text = R"({"labels": null, "data": [1], "issue": {"number": 5},
                          "n": -1, "big": 18446744073709551615, "s": "x"})";
  const json::Document reply = json::Document::from_body(text);
  const nlohmann::json whole = nlohmann::json::parse(text);
  struct C {
    std::vector<std::string_view> candidates;
    nlohmann::json expected;
  };
  for (const C& c : std::vector<C>{{{"labels", "data"}, nullptr},
                                   {{"missing", "data"}, nlohmann::json::array({1})},
                                   {{"missing", "nothing"}, whole},
                                   {{"/issue/number", "/data/number", "number"}, 5},
                                   {{"/issue/missing", "data"}, nlohmann::json::array({1})},
                                   {{"/data/0"}, 1},
                                   {{"~bad", "/data/01"}, whole}}) {
    SCOPED_TRACE(nlohmann::json(c.candidates).dump());
    EXPECT_EQ(record::decode<nlohmann::json>(record::pick(reply, c.candidates)), c.expected);
  }
  EXPECT_FALSE(record::first_present(reply, {"nope", "/x/y"}));
  EXPECT_FALSE(record::pointer(reply, "no-slash"));
  EXPECT_FALSE(record::member(json::Document::from_body("[]"), "a"));

  EXPECT_EQ(record::as_u64(record::pointer(reply, "/issue/number")), 5u);
  // -1 is not a u64 and a number is not a string; both give nullopt instead of throwing.
  EXPECT_EQ(record::as_u64(record::member(reply, "n")), std::nullopt);
  EXPECT_EQ(record::as_u64(record::member(reply, "big")), 18446744073709551615u);
  EXPECT_EQ(record::as_string(record::member(reply, "s")), "x");
  EXPECT_EQ(record::as_string(record::member(reply, "n")), std::nullopt);
  EXPECT_EQ(record::as_string(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

// A list read from a reply's text gives, visit after visit, the records the
// parsed value gives, and warns as list_or_warn warns.
TEST(ReplyList, RecordsAreBuiltOneAtATimeAsTheyAreVisited) {
  output::set_color_for_testing(false);
  struct C {
    const char* reply;
    string warning;  // empty: the list reads as the parsed value's
  };
  const std::vector<C> cases = {
      {R"({"labels": []})", ""},
      {R"({"labels": [ {"name": "a"} ]})", ""},
      {R"({"labels": [{"name":"a","color":"b"},["c","d"] ,{}, {"name":"e","x":[[{}],{"y":1}],"name":"f"}]})",
       ""},
      {R"({"labels" : [ { } , { "color" : "\"]," } ] , "after": [1]})", ""},
      {R"({"labels": [{"name": "a"}, {"name": 1}]})",
       "Unreadable list in the server's reply: invalid type: integer `1`, expected a string"},
      {R"({"labels": {"name": "a"}})",
       "Unreadable list in the server's reply: invalid type: map, expected a sequence"},
      {R"({"data": []})", "Unreadable list in the server's reply: missing field `labels`"},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.reply);
    const json::Document reply = json::Document::from_body(c.reply);
    record::List<Label> list;
    const string err = capture_stderr([&] { list = record::list_or_warn<Label>(reply, "labels"); });
    EXPECT_EQ(err, c.warning.empty() ? "" : output::render_warn(c.warning, false));
    const std::vector<Label> expected =
        c.warning.empty() ? test::parsed::from_json<std::vector<Label>>(nlohmann::json::parse(c.reply)["labels"])
                          : std::vector<Label>{};
    // A second walk checks that visiting does not use up or change the list.
    for (int visit = 0; visit < 2; ++visit) {
      std::vector<Label> seen(list.begin(), list.end());
      EXPECT_EQ(seen, expected) << "visit " << visit;
    }
    // size, empty and equality must agree with the records the walks produced.
    EXPECT_EQ(list.size(), expected.size());
    EXPECT_EQ(list.empty(), expected.empty());
    EXPECT_EQ(list, record::List<Label>(expected));
  }
  output::set_color_for_testing(std::nullopt);
}

// A list inside a record reads as the parsed value's list; the elements of an
// array are places in the text, read as they are visited.
TEST(ReplyList, ListsInsideRecordsAndElements) {
  // Its fields are record::List, which HoldsPlaces reports for Run and for containers of Run, but
  // not for Issue.
  struct Run {
    optional<record::List<Label>> labels;
    optional<record::List<string>> messages;
    static constexpr auto schema() {
      return record::schema("Run", record::field("labels", &Run::labels),
                            record::field("messages", &Run::messages));
    }
    bool operator==(const Run&) const = default;
  };
  static_assert(record::detail::HoldsPlaces<Run>::value);
  static_assert(record::detail::HoldsPlaces<std::vector<optional<Run>>>::value);
  static_assert(!record::detail::HoldsPlaces<Issue>::value);

  const string text = R"({"labels": [{"name": "a"}, ["b", null]], "messages": ["x", "y\n"]})";
  const json::Document reply = json::Document::from_body(text);
  // The record decoded from the reply must equal the one decoded from the parsed value.
  const Run from_text = record::decode<Run>(reply);
  const Run from_value = test::parsed::from_json<Run>(nlohmann::json::parse(text));
  EXPECT_EQ(from_text, from_value);
  EXPECT_EQ(from_text.labels, record::List<Label>({{"a", std::nullopt}, {"b", std::nullopt}}));
  EXPECT_EQ(from_text.messages, record::List<string>({"x", "y\n"}));
  // A bad element inside a List fails when the record is decoded, not later when the list is
  // visited.
  EXPECT_THROW(record::decode<Run>(json::Document::from_body(R"({"messages": ["x", 1]})")),
               record::DecodeError);

  std::vector<string> names;
  // Each element is a Value located in the text. Decoding it to nlohmann::json and dumping gives
  // its compact form.
  for (const json::Value& v : record::elements(*record::member(reply, "labels"))) {
    names.push_back(record::decode<nlohmann::json>(v).dump());
  }
  EXPECT_EQ(names, (std::vector<string>{R"({"name":"a"})", R"(["b",null])"}));
}

}  // namespace
}  // namespace quarn
